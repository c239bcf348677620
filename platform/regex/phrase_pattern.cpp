#include "platform/regex/phrase_pattern.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/language/text.hpp"
#include "platform/regex/block_scan.hpp"
#include "platform/regex/char_trie.hpp"

namespace phrase_regex {
namespace detail {

// How a text is read: runs and their keys.
//
// A text divides into maximal runs of word characters and of other characters. Every match of
// the expression covers whole runs: its ends are word boundaries, which are the edges of runs,
// and folding keeps a code point's class (U+0345, a non-word character that folds to iota, is
// the one exception, see CharTrie). So a phrase is a sequence of runs, and the text matches it
// where its runs are the phrase's, one for one. Runs compare by their canonical bytes: the
// UTF-8 of their case-folded code points, read as little-endian 64-bit words (the last one
// padded with zero bytes), and hashed word by word.
//
// The compiled form:
//
// - the runs of the phrases, numbered from 1 (0 stands for any other run), in an
//   open-addressing hash table;
// - a trie over run numbers with failure links (an Aho-Corasick automaton over runs), states
//   numbered breadth-first with each state's children consecutive and in run order. A phrase
//   that another phrase earlier in the list begins (or equals) can never be the match taken
//   and is left out, so along any path of the trie each phrase ending deeper comes earlier in
//   the list than those above it;
// - for each phrase an anchor: its rarest word (or, for a phrase without words, its run). A
//   match of the phrase holds its anchor, at most `anchor_back` words after where the match
//   starts. A search hashes the words of the text against a filter of the anchors, and runs the
//   automaton only over the neighbourhoods of the anchors it finds.
struct Automaton {
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    struct Run {
        std::uint64_t hash = 0;
        std::uint64_t head = 0;    // the first canonical word
        std::uint32_t tail = 0;    // where the other canonical words are, in run_words
        std::uint32_t length = 0;  // canonical bytes
    };

    std::size_t phrase_count = 0;
    // The phrases as given: phrase i is given_text[given_end[i - 1], given_end[i]).
    std::string given_text;
    std::vector<std::uint32_t> given_end;

    std::vector<Run> runs;  // run number - 1
    std::vector<std::uint64_t> run_words;
    // The table of runs, by open addressing: each slot holds a run's first canonical word,
    // number (0 for an empty slot) and length, so that short runs compare within the slot.
    struct RunSlot {
        std::uint64_t head = 0;
        std::uint32_t id = 0;
        std::uint32_t length = 0;
    };
    std::vector<RunSlot> run_slots;
    std::uint64_t run_slot_mask = 0;
    unsigned run_slot_shift = 64;   // the top bits of a hash pick its first slot
    std::uint32_t longest_run = 0;  // canonical bytes of the longest run
    std::uint32_t space_run = 0;    // the number of the run " ", the commonest of all

    // Anchors: a phrase of several words is anchored on two adjacent words, a phrase of one
    // word on that word, and a phrase without words on its run. Each anchor knows how many
    // words before its last word a match that holds it can start ("back").
    //
    // Per run number (0 included): the back of the anchor on that run alone, or kNone.
    std::vector<std::uint32_t> anchor_back;
    // Anchors on two words, by open addressing on their filter hash (with its low bit set, so
    // that 0 marks an empty slot); the run numbers tell pairs with the same hash apart.
    struct PairAnchor {
        std::uint64_t key = 0;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        std::uint32_t back = 0;
    };
    std::vector<PairAnchor> pair_anchors;
    // The filter hashes of the anchors on one run, the same way: a filter bit that is set by
    // chance costs one probe here rather than looking the run up.
    std::vector<std::uint64_t> single_keys;
    // One bit per anchor, at the top bits of its filter hash (see filter_hash, pair_hash): one
    // filter for anchors on one run, one for anchors on two words.
    struct Filter {
        std::vector<std::uint64_t> words;
        unsigned shift = 64;  // 64 minus the number of bits that pick a bit

        void build(const std::vector<std::uint64_t>& hashes) {
            // About 32 bits per anchor, from 4,096 bits (512 bytes) to 2^18 (32 KiB, which stays
            // in the fastest cache).
            const std::size_t bits = std::clamp<std::size_t>(std::bit_ceil(32 * hashes.size() + 1),
                                                             4096, std::size_t{1} << 18);
            words.assign(bits / 64, 0);
            shift = 64 - static_cast<unsigned>(std::countr_zero(bits));
            for (const std::uint64_t hash : hashes) {
                const std::uint64_t bit = hash >> shift;
                words[bit >> 6] |= std::uint64_t{1} << (bit & 63);
            }
        }
        bool may_hold(std::uint64_t hash) const noexcept {
            const std::uint64_t bit = hash >> shift;
            return ((words[bit >> 6] >> (bit & 63)) & 1U) != 0;
        }
    };
    Filter single_filter;
    Filter pair_filter;
    std::uint32_t max_back = 0;    // largest back
    bool nonword_anchors = false;  // some anchor is a run of non-word characters

    static std::uint64_t key_of_hash(std::uint64_t hash) noexcept { return hash | 1; }

    // Whether some anchor on two words has the pair hash `hash`.
    bool has_pair_hash(std::uint64_t hash) const noexcept {
        const std::uint64_t key = key_of_hash(hash);
        const std::size_t mask = pair_anchors.size() - 1;
        for (std::size_t slot = key >> 40 & mask;; slot = (slot + 1) & mask) {
            if (pair_anchors[slot].key == key) {
                return true;
            }
            if (pair_anchors[slot].key == 0) {
                return false;
            }
        }
    }
    // The back of the anchor on the words `first` then `second`, whose pair hash is `hash`, or
    // kNone.
    std::uint32_t pair_back(std::uint64_t hash, std::uint32_t first,
                            std::uint32_t second) const noexcept {
        const std::uint64_t key = key_of_hash(hash);
        const std::size_t mask = pair_anchors.size() - 1;
        for (std::size_t slot = key >> 40 & mask;; slot = (slot + 1) & mask) {
            const PairAnchor& entry = pair_anchors[slot];
            if (entry.key == 0) {
                return kNone;
            }
            if (entry.key == key && entry.first == first && entry.second == second) {
                return entry.back;
            }
        }
    }
    // Whether some anchor on one run has the filter hash `hash`.
    bool has_single_hash(std::uint64_t hash) const noexcept {
        const std::uint64_t key = key_of_hash(hash);
        const std::size_t mask = single_keys.size() - 1;
        for (std::size_t slot = key >> 40 & mask;; slot = (slot + 1) & mask) {
            if (single_keys[slot] == key) {
                return true;
            }
            if (single_keys[slot] == 0) {
                return false;
            }
        }
    }

    // The automaton; state 0 is the root.
    std::vector<std::uint32_t> root_child;   // per run number: the root's child, 0 when none
    std::vector<std::uint32_t> first_child;  // per state, and one more: children are
                                             // [first_child[s], first_child[s + 1])
    std::vector<std::uint32_t> label;        // per state: the run that leads to it
    std::vector<std::uint32_t> fail;         // per state: longest proper suffix in the trie
    std::vector<std::uint32_t> out;          // per state: nearest state on its failure chain,
                                             // itself included, where a phrase ends; 0: none
    std::vector<std::uint32_t> best;         // per state: the phrase ending there, or kNone
    std::vector<std::uint32_t> depth;        // per state: runs from the root
    std::uint32_t max_depth = 0;
    // Per state: whether a search may stop there. Not when the state, or a suffix of it on its
    // failure chain, begins a phrase whose anchor it has already read: no anchor still to come
    // would lead back to that phrase.
    std::vector<std::uint8_t> may_stop;

    // Whether a match's lower-cased text is its phrase's: always, for a phrase without a code
    // point whose folding class lower-cases two ways (a "plain" phrase). For a phrase whose
    // lower-cased form is ASCII, the code points of the text above ASCII must lower-case to
    // what they fold to; the other phrases are compared with their lower-cased form, kept in
    // lowered_text.
    std::vector<std::uint64_t> plain;  // one bit per phrase
    std::vector<std::uint64_t> ascii;  // one bit per phrase
    struct Lowered {
        std::uint32_t phrase;
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::vector<Lowered> lowered_index;  // sorted by phrase
    std::string lowered_text;

    // Some phrase holds a code point that folds to iota: a text holding U+0345 is then matched
    // with the code point trie, built on first need from every phrase's lower-cased form.
    bool iota = false;
    mutable std::once_flag char_trie_once;
    mutable std::unique_ptr<CharTrie> char_trie;

    static bool bit(const std::vector<std::uint64_t>& bits, std::size_t i) noexcept {
        return ((bits[i >> 6] >> (i & 63)) & 1U) != 0;
    }

    std::string_view lowered_phrase(std::size_t phrase) const noexcept {
        const auto it =
            std::lower_bound(lowered_index.begin(), lowered_index.end(), phrase,
                             [](const Lowered& entry, std::size_t p) { return entry.phrase < p; });
        if (it == lowered_index.end() || it->phrase != phrase) {
            return {};
        }
        return std::string_view(lowered_text).substr(it->offset, it->length);
    }

    const CharTrie& code_point_trie() const {
        std::call_once(char_trie_once, [this] {
            std::vector<std::string> phrases(phrase_count);
            for (std::size_t i = 0; i < phrase_count; ++i) {
                phrases[i] = std::string(lowered_phrase(i));
            }
            char_trie = std::make_unique<CharTrie>(phrases);
        });
        return *char_trie;
    }
};

}  // namespace detail

namespace {

using detail::Automaton;
using detail::kHighBits;
using detail::lower_ascii_word;
using language::detail::CodePointTable;
constexpr std::uint32_t kNone = Automaton::kNone;
constexpr std::size_t kMaxIndex = std::numeric_limits<std::uint32_t>::max() - 1;

// --- Canonical words and their hash -------------------------------------------------------------

// The hash of a run: its first canonical word, mixed with the others for a run longer than
// eight bytes, times an odd constant. The top bits of the product pick a slot of the table of
// runs.
constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

inline std::uint64_t run_hash(std::uint64_t head, std::uint64_t tail_mix) noexcept {
    return (head ^ tail_mix) * kMultiplier;
}

// Mixes one more canonical word (after the first) into `t`, which starts as the run's length.
inline std::uint64_t mix_tail(std::uint64_t t, std::uint64_t word) noexcept {
    t = (t ^ word) * 0xD6E8FEB86659FD93ULL;
    return t ^ (t >> 32);
}

// The mix of a run's canonical words after the first (`tail`, which holds all of them) for a
// run of `length` bytes.
inline std::uint64_t tail_mix_of(const std::uint64_t* tail, std::size_t length) noexcept {
    std::uint64_t t = length;
    for (std::size_t i = 0; i < (length - 1) / 8; ++i) {
        t = mix_tail(t, tail[i]);
    }
    return t;
}

// The low `bytes` bytes of a word (bytes < 8).
inline std::uint64_t low_bytes(std::uint64_t word, std::size_t bytes) noexcept {
    return word & ((std::uint64_t{1} << (8 * bytes)) - 1);
}

// The UTF-8 form of `c` as a little-endian word, and its length.
[[gnu::always_inline]] inline std::uint32_t utf8_bytes(char32_t c) noexcept {
    if (c < 0x80) {
        return c;
    }
    if (c < 0x800) {
        return (0xC0 | (c >> 6)) | ((0x80 | (c & 0x3F)) << 8);
    }
    if (c < 0x10000) {
        return (0xE0 | (c >> 12)) | ((0x80 | ((c >> 6) & 0x3F)) << 8) | ((0x80 | (c & 0x3F)) << 16);
    }
    return (0xF0 | (c >> 18)) | ((0x80 | ((c >> 12) & 0x3F)) << 8) |
           ((0x80 | ((c >> 6) & 0x3F)) << 16) | ((0x80U | (c & 0x3F)) << 24);
}

[[gnu::always_inline]] inline unsigned utf8_length(char32_t c) noexcept {
    return c < 0x80 ? 1U : c < 0x800 ? 2U : c < 0x10000 ? 3U : 4U;
}

// The low `n` bytes of a word, for n from 0 to 8.
constexpr std::array<std::uint64_t, 9> kLengthMasks = [] {
    std::array<std::uint64_t, 9> masks{};
    for (unsigned n = 1; n < 8; ++n) {
        masks[n] = (std::uint64_t{1} << (8 * n)) - 1;
    }
    masks[8] = ~std::uint64_t{0};
    return masks;
}();

// Eight bytes from `at`, as a little-endian word; fewer (zero-padded) when the text ends first.
inline std::uint64_t load_word(const unsigned char* at, const unsigned char* end) noexcept {
    std::uint64_t x = 0;
    if (end - at >= 8) {
        std::memcpy(&x, at, 8);
    } else {
        std::memcpy(&x, at, static_cast<std::size_t>(end - at));
    }
    if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap64(x);
    }
    return x;
}

// Builds the canonical words of a run one code point at a time.
class CanonicalRun {
  public:
    explicit CanonicalRun(std::vector<std::uint64_t>& tail) : tail_(tail) { tail_.clear(); }

    [[gnu::always_inline]] void add(char32_t folded) {
        const std::uint64_t bytes = utf8_bytes(folded);
        const unsigned size = utf8_length(folded);
        current_ |= bytes << (8 * fill_);
        fill_ += size;
        length_ += size;
        if (fill_ >= 8) {
            flush();
            fill_ -= 8;
            // The bytes that did not fit go on in the next word.
            current_ = fill_ == 0 ? 0 : bytes >> (8 * (size - fill_));
        }
    }

    std::size_t length() const noexcept { return length_; }

    // The hash and the first word; the other words are in the tail given at construction.
    std::pair<std::uint64_t, std::uint64_t> finish_key() {
        if (fill_ != 0) {
            flush();
            fill_ = 0;
            current_ = 0;
        }
        return {run_hash(head_, length_ > 8 ? tail_mix_of(tail_.data(), length_) : 0), head_};
    }

  private:
    void flush() {
        if (!have_head_) {
            head_ = current_;
            have_head_ = true;
        } else {
            tail_.push_back(current_);
        }
    }

    std::vector<std::uint64_t>& tail_;
    bool have_head_ = false;
    std::uint64_t head_ = 0;
    std::uint64_t current_ = 0;
    unsigned fill_ = 0;
    std::size_t length_ = 0;
};

// A run's key: its hash, first canonical word and canonical length; the other words are kept
// by whoever made the key.
struct RunKey {
    std::uint64_t hash;
    std::uint64_t head;
    std::size_t length;
};

// The run numbered by `key` (with `tail` its canonical words after the first), or 0.
std::uint32_t find_run(const Automaton& a, const RunKey& key, const std::uint64_t* tail) noexcept {
    for (std::uint64_t slot = key.hash >> a.run_slot_shift;; slot = (slot + 1) & a.run_slot_mask) {
        const Automaton::RunSlot& entry = a.run_slots[slot];
        if (entry.id == 0) {
            return 0;
        }
        if (entry.head == key.head && entry.length == key.length &&
            (key.length <= 8 || std::equal(tail, tail + (key.length - 1) / 8,
                                           a.run_words.data() + a.runs[entry.id - 1].tail))) {
            return entry.id;
        }
    }
}

// The hash that the anchor filter uses: the first canonical word without its 0x20 bits. Upper
// and lower case differ only in that bit for ASCII letters, so a search hashes an ASCII word's
// bytes as they are, without lower-casing them first, and other classes of ASCII characters
// still differ. Longer runs that begin alike share a filter bit.
constexpr std::uint64_t kCaseBits = 0x2020202020202020ULL;

inline std::uint64_t filter_hash(std::uint64_t head) noexcept {
    return (head & ~kCaseBits) * kMultiplier;
}

// The filter hash of two adjacent words, from theirs.
inline std::uint64_t pair_hash(std::uint64_t first, std::uint64_t second) noexcept {
    return std::rotl(first, 17) ^ second;
}

// The child of `state` along `run`, or 0.
std::uint32_t child(const Automaton& a, std::uint32_t state, std::uint32_t run) noexcept {
    if (state == 0) {
        return a.root_child[run];
    }
    const std::uint32_t* first = a.label.data() + a.first_child[state];
    const std::uint32_t* last = a.label.data() + a.first_child[state + 1];
    if (last - first == 1) {  // most states lie on one phrase's path
        return *first == run ? static_cast<std::uint32_t>(first - a.label.data()) : 0;
    }
    if (last - first <= 8) {
        for (const std::uint32_t* c = first; c != last; ++c) {
            if (*c == run) {
                return static_cast<std::uint32_t>(c - a.label.data());
            }
        }
        return 0;
    }
    const std::uint32_t* c = std::lower_bound(first, last, run);
    return (c != last && *c == run) ? static_cast<std::uint32_t>(c - a.label.data()) : 0;
}

// --- Code points --------------------------------------------------------------------------------

// Thrown inside a search that cannot go on reading the text as it is; caught by the search.
struct NeedsLowering {};       // U+0130 in a text read as lower-cased
struct NeedsCodePointTrie {};  // U+0345 while some phrase folds to iota

// How a search reads the text.
struct Reading {
    const Automaton& automaton;
    const CodePointTable& table;
    bool as_lowered;  // read as if lower-cased: U+0130 cannot be read in place

    // The table entry of the code point `c` (c >= 0x80) at a place where it is read.
    [[gnu::always_inline]] std::int32_t entry(char32_t c) const {
        const std::int32_t e = table.entry(c);
        if ((e & CodePointTable::kRare) != 0) {
            if (c == 0x130 && as_lowered) {
                throw NeedsLowering{};
            }
            if (c == 0x345 && automaton.iota) {
                throw NeedsCodePointTrie{};
            }
        }
        return e;
    }
};

// Throws record::EncodingError with the offset of `at` from `base`: the bytes at `at` are not
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
[[noreturn, gnu::cold, gnu::noinline]] void throw_invalid(const unsigned char* base,
                                                          const unsigned char* at) {
    language::throw_invalid_utf8(static_cast<std::size_t>(at - base));
}

[[gnu::always_inline]] inline language::CodePoint decode_at(const unsigned char* base,
                                                            const unsigned char* at,
                                                            const unsigned char* end) {
    const unsigned lead = at[0];
    const std::ptrdiff_t room = end - at;
    if (lead >= 0xC2 && lead <= 0xDF && room >= 2 && (at[1] & 0xC0) == 0x80) {
        return {static_cast<char32_t>(((lead & 0x1F) << 6) | (at[1] & 0x3FU)), 2};
    }
    if (lead >= 0xE0 && lead <= 0xEF && room >= 3 && (at[1] & 0xC0) == 0x80 &&
        (at[2] & 0xC0) == 0x80) {
        const auto c =
            static_cast<char32_t>(((lead & 0x0F) << 12) | ((at[1] & 0x3FU) << 6) | (at[2] & 0x3FU));
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
            return {c, 3};
        }
    } else if (lead >= 0xF0 && lead <= 0xF4 && room >= 4 && (at[1] & 0xC0) == 0x80 &&
               (at[2] & 0xC0) == 0x80 && (at[3] & 0xC0) == 0x80) {
        const auto c = static_cast<char32_t>(((lead & 0x07) << 18) | ((at[1] & 0x3FU) << 12) |
                                             ((at[2] & 0x3FU) << 6) | (at[3] & 0x3FU));
        if (c >= 0x10000 && c <= 0x10FFFF) {
            return {c, 4};
        }
    }
    throw_invalid(base, at);
}

constexpr std::array<bool, 128> kAsciiWord = [] {
    std::array<bool, 128> table{};
    for (unsigned c = 0; c < 128; ++c) {
        table[c] = (language::detail::ascii_class(c) & language::detail::kAsciiWord) != 0;
    }
    return table;
}();

// Tables for text of two-byte code points.
struct TwoByteTables {
    // The canonical bytes of each code point below U+0800 whose folding takes two bytes too, as
    // a little-endian 16-bit word; 0 for the others (U+017F folds to 's', U+023A to three
    // bytes, ...), for ASCII, and for the rare code points that a search must see through the
    // code point table.
    std::array<std::uint16_t, 0x800> folds{};
    // The class of each lead byte 0xC0 to 0xDF (see detail::classify_leads): mixed for the
    // invalid ones and for those that begin a rare code point.
    std::array<unsigned char, 32> lead_classes{};

    static const TwoByteTables& get() {
        static const TwoByteTables tables;
        return tables;
    }

    TwoByteTables() {
        const CodePointTable& codes = CodePointTable::get();
        lead_classes[0] = lead_classes[1] = detail::kLeadMixed;
        for (unsigned lead = 2; lead < 32; ++lead) {
            unsigned words = 0;
            bool rare = false;
            for (unsigned low = 0; low < 64; ++low) {
                const char32_t c = (lead << 6) | low;
                const std::int32_t e = codes.entry(c);
                const char32_t folded = CodePointTable::folded(c, e);
                rare = rare || (e & CodePointTable::kRare) != 0;
                words += (e & CodePointTable::kWord) != 0 ? 1 : 0;
                if ((e & CodePointTable::kRare) == 0 && folded >= 0x80 && folded < 0x800) {
                    folds[c] = static_cast<std::uint16_t>(utf8_bytes(folded));
                }
            }
            lead_classes[lead] = rare || (words != 0 && words != 64) ? detail::kLeadMixed
                                 : words == 64                       ? detail::kLeadWord
                                                                     : 0;
        }
    }
};

// --- Building -----------------------------------------------------------------------------------

// The hundred or so commonest English words: a phrase is not anchored on one of them when it
// has another word.
constexpr std::array<std::string_view, 104> kCommonWords = {
    "a",    "about", "after", "all",   "also", "an",    "and",   "any",  "are",   "as",    "at",
    "be",   "been",  "but",   "by",    "can",  "come",  "could", "day",  "did",   "do",    "does",
    "down", "each",  "even",  "first", "for",  "from",  "get",   "give", "go",    "good",  "had",
    "has",  "have",  "he",    "her",   "him",  "his",   "how",   "i",    "if",    "in",    "into",
    "is",   "it",    "its",   "just",  "know", "like",  "look",  "made", "make",  "many",  "may",
    "me",   "more",  "most",  "much",  "my",   "new",   "no",    "not",  "now",   "of",    "on",
    "one",  "only",  "or",    "other", "our",  "out",   "over",  "said", "see",   "she",   "so",
    "some", "take",  "than",  "that",  "the",  "their", "them",  "then", "there", "these", "they",
    "this", "time",  "to",    "two",   "up",   "us",    "use",   "was",  "way",   "we",    "were",
    "what", "when",  "which", "who",   "will",
};

class Builder {
  public:
    explicit Builder(Automaton& a) : a_(a) {}

    void build(const std::vector<std::string>& phrases) {
        if (phrases.size() > kMaxIndex) {
            throw std::length_error("too many phrases for one pattern");
        }
        a_.phrase_count = phrases.size();
        std::size_t total = 0;
        for (const std::string& phrase : phrases) {
            total += phrase.size();
        }
        if (total >= kMaxIndex) {
            throw std::length_error("phrase pattern too large");
        }
        a_.given_text.reserve(total);
        a_.given_end.reserve(phrases.size());
        for (const std::string& phrase : phrases) {
            a_.given_text += phrase;
            a_.given_end.push_back(static_cast<std::uint32_t>(a_.given_text.size()));
        }
        a_.plain.assign((phrases.size() + 63) / 64, 0);
        a_.ascii.assign((phrases.size() + 63) / 64, 0);
        read_phrases(phrases);
        build_trie();
        choose_anchors();
        mark_stops();
        link_failures();
    }

  private:
    // Splits every lower-cased phrase into runs, numbers the runs, and notes which phrases are
    // plain.
    void read_phrases(const std::vector<std::string>& phrases) {
        const CodePointTable& table = CodePointTable::get();
        a_.run_slots.assign(16, Automaton::RunSlot{});
        a_.run_slot_mask = 15;
        a_.run_slot_shift = 60;
        sequence_start_.reserve(phrases.size() + 1);
        sequence_start_.push_back(0);
        std::string lowered;
        std::vector<std::uint64_t> tail;
        // The lower-cased forms of the phrases that are not plain (of every phrase when one
        // folds to iota); kept after the loop.
        std::vector<std::pair<std::uint32_t, std::string>> kept;
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            language::to_lower(phrases[i], lowered);
            bool plain = true;
            bool ascii = true;
            std::size_t pos = 0;
            while (pos < lowered.size()) {
                // One run: code points of the same class, the class of their folded form.
                CanonicalRun run(tail);
                bool run_word = false;
                bool first = true;
                while (pos < lowered.size()) {
                    const language::CodePoint cp = language::decode_utf8(lowered, pos);
                    char32_t folded = cp.value;
                    bool word = false;
                    const std::int32_t e = table.entry(cp.value);
                    plain = plain && (e & CodePointTable::kAmbiguous) == 0;
                    if (cp.value < 0x80) {
                        folded = language::fold_case(cp.value);
                        word = kAsciiWord[cp.value];
                    } else {
                        folded = CodePointTable::folded(cp.value, e);
                        word = (e & CodePointTable::kWord) != 0 || cp.value == 0x345;
                        ascii = false;
                        if (folded == 0x3B9) {
                            a_.iota = true;
                        }
                    }
                    if (first) {
                        run_word = word;
                        first = false;
                    } else if (word != run_word) {
                        break;
                    }
                    run.add(folded);
                    pos += cp.length;
                }
                const auto [hash, head] = run.finish_key();
                const std::uint32_t id = intern(RunKey{hash, head, run.length()}, tail, run_word);
                sequences_.push_back(id);
            }
            if (sequences_.size() >= kMaxIndex) {
                throw std::length_error("phrase pattern too large");
            }
            sequence_start_.push_back(static_cast<std::uint32_t>(sequences_.size()));
            if (plain) {
                a_.plain[i >> 6] |= std::uint64_t{1} << (i & 63);
            }
            if (ascii) {
                a_.ascii[i >> 6] |= std::uint64_t{1} << (i & 63);
            } else if (!plain) {
                kept.emplace_back(static_cast<std::uint32_t>(i), lowered);
            }
        }
        if (a_.iota) {
            // The code point trie needs every phrase: lower-case again those not kept.
            std::vector<bool> have(phrases.size(), false);
            for (const auto& entry : kept) {
                have[entry.first] = true;
            }
            for (std::size_t i = 0; i < phrases.size(); ++i) {
                if (!have[i]) {
                    kept.emplace_back(static_cast<std::uint32_t>(i),
                                      language::to_lower(phrases[i]));
                }
            }
            std::sort(kept.begin(), kept.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
        }
        for (const auto& [phrase, text] : kept) {
            a_.lowered_index.push_back(
                Automaton::Lowered{phrase, static_cast<std::uint32_t>(a_.lowered_text.size()),
                                   static_cast<std::uint32_t>(text.size())});
            a_.lowered_text += text;
        }
        a_.lowered_text.shrink_to_fit();
        const std::uint64_t space = ' ';
        a_.space_run = find_run(a_, RunKey{run_hash(space, 0), space, 1}, &space);
        a_.runs.shrink_to_fit();
        a_.run_words.shrink_to_fit();
    }

    // The number of the run with `key` and canonical words `tail` after the first, numbering it
    // when it is new.
    std::uint32_t intern(const RunKey& key, const std::vector<std::uint64_t>& tail, bool word) {
        if (const std::uint32_t id = find_run(a_, key, tail.data()); id != 0) {
            ++occurrences_[id];
            return id;
        }
        if (a_.runs.size() >= kMaxIndex - 1 || a_.run_words.size() + tail.size() >= kMaxIndex) {
            throw std::length_error("phrase pattern too large");
        }
        a_.runs.push_back(Automaton::Run{key.hash, key.head,
                                         static_cast<std::uint32_t>(a_.run_words.size()),
                                         static_cast<std::uint32_t>(key.length)});
        a_.run_words.insert(a_.run_words.end(), tail.begin(), tail.end());
        a_.longest_run = std::max(a_.longest_run, static_cast<std::uint32_t>(key.length));
        const auto id = static_cast<std::uint32_t>(a_.runs.size());
        if (occurrences_.empty()) {
            occurrences_.push_back(0);
            run_is_word_.push_back(false);
        }
        occurrences_.push_back(1);
        run_is_word_.push_back(word);
        if (2 * a_.runs.size() > a_.run_slots.size()) {
            a_.run_slots.assign(2 * a_.run_slots.size(), Automaton::RunSlot{});
            a_.run_slot_mask = a_.run_slots.size() - 1;
            a_.run_slot_shift = 64 - static_cast<unsigned>(std::countr_zero(a_.run_slots.size()));
            for (std::uint32_t other = 1; other <= a_.runs.size(); ++other) {
                place(other);
            }
        } else {
            place(id);
        }
        return id;
    }

    void place(std::uint32_t id) {
        for (std::uint64_t slot = a_.runs[id - 1].hash >> a_.run_slot_shift;;
             slot = (slot + 1) & a_.run_slot_mask) {
            if (a_.run_slots[slot].id == 0) {
                a_.run_slots[slot] =
                    Automaton::RunSlot{a_.runs[id - 1].head, id, a_.runs[id - 1].length};
                return;
            }
        }
    }

    std::uint32_t length_of(std::uint32_t phrase) const {
        return sequence_start_[phrase + 1] - sequence_start_[phrase];
    }
    std::uint32_t run_at(std::uint32_t phrase, std::uint32_t index) const {
        return sequences_[sequence_start_[phrase] + index];
    }

    // Builds the trie breadth-first from the phrases sorted by their runs: the phrases below a
    // state are a contiguous range of the sorted list, and its children are the distinct runs
    // at the next position within that range. A phrase that a phrase earlier in the list
    // begins (or equals) is dropped where the earlier one ends.
    void build_trie() {
        std::vector<std::uint32_t> order;
        for (std::uint32_t i = 0; i < a_.phrase_count; ++i) {
            if (length_of(i) > 0) {  // an empty phrase never matches
                order.push_back(i);
            }
        }
        std::sort(order.begin(), order.end(), [this](std::uint32_t x, std::uint32_t y) {
            const auto* xs = sequences_.data() + sequence_start_[x];
            const auto* ys = sequences_.data() + sequence_start_[y];
            if (std::lexicographical_compare(xs, xs + length_of(x), ys, ys + length_of(y))) {
                return true;
            }
            if (std::lexicographical_compare(ys, ys + length_of(y), xs, xs + length_of(x))) {
                return false;
            }
            return x < y;
        });
        a_.root_child.assign(a_.runs.size() + 1, 0);
        end_of_.assign(a_.phrase_count, 0);
        std::vector<std::uint32_t> range_begin{0};
        std::vector<std::uint32_t> range_end{static_cast<std::uint32_t>(order.size())};
        parent_.push_back(0);
        a_.label.push_back(0);
        a_.depth.push_back(0);
        for (std::size_t state = 0; state < a_.label.size(); ++state) {
            const std::uint32_t d = a_.depth[state];
            std::uint32_t begin = range_begin[state];
            std::uint32_t end = range_end[state];
            // Phrases that end here sort first; the first of them in the list is the one taken.
            std::uint32_t best = kNone;
            while (begin < end && length_of(order[begin]) == d) {
                best = std::min(best, order[begin]);
                ++begin;
            }
            a_.best.push_back(best);
            if (best != kNone) {
                survivors_.push_back(best);
                end_of_[best] = static_cast<std::uint32_t>(state);
                // Below here, only phrases earlier in the list than `best` can ever be taken.
                std::uint32_t kept = begin;
                for (std::uint32_t i = begin; i < end; ++i) {
                    if (order[i] < best) {
                        order[kept++] = order[i];
                    }
                }
                end = kept;
            }
            a_.first_child.push_back(static_cast<std::uint32_t>(a_.label.size()));
            for (std::uint32_t i = begin; i < end;) {
                const std::uint32_t run = run_at(order[i], d);
                std::uint32_t j = i + 1;
                while (j < end && run_at(order[j], d) == run) {
                    ++j;
                }
                if (a_.label.size() >= kMaxIndex) {
                    throw std::length_error("phrase pattern too large");
                }
                const auto child = static_cast<std::uint32_t>(a_.label.size());
                if (state == 0) {
                    a_.root_child[run] = child;
                }
                a_.label.push_back(run);
                a_.depth.push_back(d + 1);
                parent_.push_back(static_cast<std::uint32_t>(state));
                range_begin.push_back(i);
                range_end.push_back(j);
                a_.max_depth = std::max(a_.max_depth, d + 1);
                i = j;
            }
        }
        a_.first_child.push_back(static_cast<std::uint32_t>(a_.label.size()));
        for (auto* v : {&a_.first_child, &a_.label, &a_.best, &a_.depth}) {
            v->shrink_to_fit();
        }
    }

    // A state deeper than a phrase's anchor, on the path to where the phrase ends, has read that
    // anchor: a search must not stop there, nor at a state whose failure chain leads there.
    void mark_stops() {
        std::vector<std::uint8_t> read_anchor(a_.label.size(), 0);
        for (const auto& [phrase, at] : anchor_at_) {
            std::uint32_t state = end_of_[phrase];
            while (state != 0 && a_.depth[state] > at) {
                read_anchor[state] = 1;
                state = parent_[state];
            }
        }
        a_.may_stop = std::move(read_anchor);  // flipped once the failure links are known
        anchor_at_ = {};
    }

    void link_failures() {
        const std::size_t count = a_.label.size();
        a_.fail.assign(count, 0);
        a_.out.assign(count, 0);
        for (std::size_t state = 1; state < count; ++state) {
            const std::uint32_t up = parent_[state];
            const std::uint32_t run = a_.label[state];
            std::uint32_t f = 0;
            if (up != 0) {
                for (std::uint32_t s = a_.fail[up];; s = a_.fail[s]) {
                    if (const std::uint32_t c = child(a_, s, run); c != 0) {
                        f = c;
                        break;
                    }
                    if (s == 0) {
                        break;
                    }
                }
            }
            a_.fail[state] = f;
            a_.out[state] = a_.best[state] != kNone ? static_cast<std::uint32_t>(state) : a_.out[f];
            // may_stop still holds "has read an anchor" here; the failure state is done.
            a_.may_stop[state] = a_.may_stop[state] == 0 && (f == 0 || a_.may_stop[f] != 0) ? 1 : 0;
        }
        a_.may_stop[0] = 1;
        parent_ = {};
        end_of_ = {};
    }

    // Anchors each phrase that can be taken. A phrase of several words is anchored on its
    // rarest pair of adjacent words: two words follow each other far less often than either
    // occurs alone, even when both are common. Rarest: fewer of the commonest English words,
    // used by fewer phrases, longer.
    void choose_anchors() {
        a_.anchor_back.assign(a_.runs.size() + 1, kNone);
        std::vector<bool> common(a_.runs.size() + 1, false);
        const std::uint64_t no_tail[1] = {0};  // the common words are all short
        for (const std::string_view word : kCommonWords) {
            std::uint64_t head = 0;
            for (std::size_t i = 0; i < word.size(); ++i) {
                head |= static_cast<std::uint64_t>(static_cast<unsigned char>(word[i])) << (8 * i);
            }
            const RunKey key{run_hash(head, 0), head, word.size()};
            if (const std::uint32_t id = find_run(a_, key, no_tail); id != 0) {
                common[id] = true;
            }
        }
        const auto pair_key = [](std::uint32_t first, std::uint32_t second) {
            return static_cast<std::uint64_t>(first) << 32 | second;
        };
        // How many phrases hold each pair of adjacent words.
        std::unordered_map<std::uint64_t, std::uint32_t> pair_uses;
        for (std::uint32_t phrase = 0; phrase < a_.phrase_count; ++phrase) {
            for (std::uint32_t i = 0; i + 2 < length_of(phrase); ++i) {
                if (run_is_word_[run_at(phrase, i)]) {
                    ++pair_uses[pair_key(run_at(phrase, i), run_at(phrase, i + 2))];
                }
            }
        }
        std::unordered_map<std::uint64_t, std::uint32_t> pairs;  // pair -> back
        std::vector<std::uint64_t> single_hashes;
        std::vector<std::uint64_t> pair_hashes;
        for (const std::uint32_t phrase : survivors_) {
            const std::uint32_t length = length_of(phrase);
            // Words lie at even positions when the phrase starts with one, else at odd ones.
            const std::uint32_t first_word = run_is_word_[run_at(phrase, 0)] ? 0 : 1;
            std::uint32_t at = 0;  // the anchor's (last) run
            bool paired = false;
            std::array<std::uint32_t, 3> best_score{};
            for (std::uint32_t i = first_word; i + 2 < length; i += 2) {
                const std::uint32_t a = run_at(phrase, i);
                const std::uint32_t b = run_at(phrase, i + 2);
                const std::array<std::uint32_t, 3> score = {
                    static_cast<std::uint32_t>(common[a]) + static_cast<std::uint32_t>(common[b]),
                    pair_uses[pair_key(a, b)], ~(a_.runs[a - 1].length + a_.runs[b - 1].length)};
                if (!paired || score < best_score) {
                    best_score = score;
                    at = i + 2;
                    paired = true;
                }
            }
            if (!paired) {
                // One run of words, or none: the run itself.
                at = first_word < length ? first_word : 0;
            }
            anchor_at_.emplace_back(phrase, at);
            // Runs alternate between words and other characters: `at` runs back lie
            // (at + 1) / 2 words at most, counting the word before a phrase that starts with
            // other characters.
            const std::uint32_t back = (at + 1) / 2;
            a_.max_back = std::max(a_.max_back, back);
            const std::uint32_t run = run_at(phrase, at);
            if (paired) {
                const std::uint32_t before = run_at(phrase, at - 2);
                const auto [it, added] = pairs.try_emplace(pair_key(before, run), back);
                it->second = std::max(it->second, back);
                if (added) {
                    pair_hashes.push_back(pair_hash(filter_hash(a_.runs[before - 1].head),
                                                    filter_hash(a_.runs[run - 1].head)));
                }
                continue;
            }
            std::uint32_t& entry = a_.anchor_back[run];
            if (entry == kNone) {
                entry = back;
                a_.nonword_anchors = a_.nonword_anchors || !run_is_word_[run];
                single_hashes.push_back(filter_hash(a_.runs[run - 1].head));
            } else {
                entry = std::max(entry, back);
            }
        }
        a_.pair_anchors.assign(std::bit_ceil(2 * pairs.size() + 1), Automaton::PairAnchor{});
        for (const auto& [pair, back] : pairs) {
            const auto first = static_cast<std::uint32_t>(pair >> 32);
            const auto second = static_cast<std::uint32_t>(pair);
            const std::uint64_t key = Automaton::key_of_hash(pair_hash(
                filter_hash(a_.runs[first - 1].head), filter_hash(a_.runs[second - 1].head)));
            const std::size_t mask = a_.pair_anchors.size() - 1;
            std::size_t slot = key >> 40 & mask;
            while (a_.pair_anchors[slot].key != 0) {
                slot = (slot + 1) & mask;
            }
            a_.pair_anchors[slot] = Automaton::PairAnchor{key, first, second, back};
        }
        a_.single_keys.assign(std::bit_ceil(2 * single_hashes.size() + 1), 0);
        for (const std::uint64_t hash : single_hashes) {
            const std::uint64_t key = Automaton::key_of_hash(hash);
            const std::size_t mask = a_.single_keys.size() - 1;
            std::size_t slot = key >> 40 & mask;
            while (a_.single_keys[slot] != 0 && a_.single_keys[slot] != key) {
                slot = (slot + 1) & mask;
            }
            a_.single_keys[slot] = key;
        }
        a_.single_filter.build(single_hashes);
        a_.pair_filter.build(pair_hashes);
    }

    Automaton& a_;
    std::vector<std::uint32_t> sequences_;       // runs of every phrase, one after another
    std::vector<std::uint32_t> sequence_start_;  // per phrase, and one more
    std::vector<std::uint32_t> occurrences_;     // per run number: uses in all phrases
    std::vector<bool> run_is_word_;              // per run number
    std::vector<std::uint32_t> parent_;          // per state, while linking
    std::vector<std::uint32_t> survivors_;       // phrases that can be taken
    std::vector<std::uint32_t> end_of_;          // per phrase taken: the state where it ends
    std::vector<std::pair<std::uint32_t, std::uint32_t>> anchor_at_;  // phrase, anchor's run
};

// --- Searching ----------------------------------------------------------------------------------

// One search of one text. `Emit` receives (begin, end, phrase) of each match, in order.
template <class Emit>
class Search {
  public:
    Search(const Automaton& a, std::string_view text, bool as_lowered, Emit& emit)
        : a_(a),
          reading_{a, CodePointTable::get(), as_lowered},
          base_(reinterpret_cast<const unsigned char*>(text.data())),
          n_(text.size()),
          end_(base_ + n_),
          emit_(emit),
          two_byte_(TwoByteTables::get()),
          word_ring_(std::bit_ceil(std::size_t{a.max_back} + 2)),
          run_ring_(std::bit_ceil(std::size_t{a.max_depth} + 2)) {}

    void run() {
        constexpr std::size_t kChunk = 16;  // blocks of 64 bytes classified at once
        std::array<detail::BlockMasks, kChunk> masks;
        std::size_t pos = 0;
        while (pos < n_) {
            const std::size_t whole = std::min(kChunk, (n_ - pos) / 64);
            std::size_t blocks = whole;
            if (whole > 0) {
                detail::classify_blocks(base_ + pos, whole, masks.data());
            } else {
                masks[0] = detail::classify_partial_block(base_ + pos, n_ - pos);
                blocks = 1;
            }
            for (std::size_t b = 0; b < blocks; ++b) {
                // The next block's classes, when known, tell where a word that crosses
                // into it ends.
                scan_block(pos + 64 * b, masks[b], b + 1 < blocks ? &masks[b + 1] : nullptr);
            }
            pos += 64 * blocks;
            // Neighbourhoods that no anchor still to come can reach before are searched now.
            while (has_pending() && pending_[pending_head_].last_word + a_.max_back < word_index_) {
                search_next_pending();
            }
        }
        while (has_pending()) {
            search_next_pending();
        }
    }

  private:
    struct Pending {
        std::size_t begin;
        std::size_t end;
        std::uint64_t last_word;  // the word index of the latest anchor in it
    };

    bool has_pending() const noexcept { return pending_head_ < pending_.size(); }

    // --- The filter pass over blocks of 64 bytes ---
    //
    // Each block finds the runs that start in it and checks them against the anchor filter; a
    // run that crosses into the next block is taken whole, and handled_until_ marks where it
    // ends. Blocks of ASCII, with a few code points above it, or whose code points above it all
    // take two bytes, are read through bit masks of their classes; blocks dense in longer code
    // points are read one code point at a time.

    void scan_block(std::size_t at, detail::BlockMasks masks, const detail::BlockMasks* next) {
        std::uint64_t word = masks.word;
        const bool two_byte =
            masks.high != 0 && n_ - at >= 64 && classify_two_byte(at, masks.high, word);
        if (!two_byte && std::popcount(masks.high) > 16) {
            scan_code_points(at);
            return;
        }
        std::uint64_t high = two_byte ? 0 : masks.high;
        const std::uint64_t valid =
            n_ - at >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n_ - at)) - 1;
        if (!two_byte && carry_ != 0) {
            // The end of a code point begun in the block before.
            const std::uint64_t bits = (std::uint64_t{1} << carry_) - 1;
            high &= ~bits;
            if (carry_word_) {
                word |= bits;
            }
            carry_ = 0;
        }
        while (high != 0) {
            // Each code point above ASCII: checked, and classed by the table.
            const auto i = static_cast<unsigned>(std::countr_zero(high));
            const language::CodePoint cp = decode_at(base_, base_ + at + i, end_);
            const bool is_word = (reading_.entry(cp.value) & CodePointTable::kWord) != 0;
            const unsigned span = std::min<unsigned>(static_cast<unsigned>(cp.length), 64 - i);
            const std::uint64_t bits = ((std::uint64_t{1} << span) - 1) << i;
            if (is_word) {
                word |= bits;
            }
            high &= ~bits;
            if (i + cp.length > 64) {
                carry_ = static_cast<unsigned>(i + cp.length - 64);
                carry_word_ = is_word;
            }
        }
        const std::uint64_t shifted = (word << 1) | previous_word_;
        if (masks.high == 0 && !a_.nonword_anchors && n_ - at >= 64 + 8) {
            // A word that crosses into an ASCII block ends where that block's word bits do.
            const unsigned next_stop =
                next != nullptr && next->high == 0 && ~next->word != 0
                    ? 64U + static_cast<unsigned>(std::countr_zero(~next->word))
                    : 0U;
            scan_ascii_words(at, word, shifted, next_stop);
        } else {
            scan_runs(at, word, shifted, masks.high, valid);
        }
        previous_word_ = word >> 63;
    }

    // A whole block whose code points above ASCII all take two bytes (Latin supplements,
    // Greek, Cyrillic, ...): checks them and adds their word bits to `word`, from the lead
    // bytes' positions, without decoding the block one code point at a time. Returns false,
    // with nothing changed, for any other block, which is then read the general way.
    bool classify_two_byte(std::size_t at, std::uint64_t high, std::uint64_t& word) {
        const unsigned char* block = base_ + at;
        const std::uint64_t cont = detail::continuation_mask(block);
        const std::uint64_t carried = (std::uint64_t{1} << carry_) - 1;
        const std::uint64_t leads = high & ~cont;
        // Each lead byte is followed by exactly one continuation byte; the block's first
        // `carry_` bytes end a code point begun before.
        if (((leads << 1) | carried) != cont) {
            return false;
        }
        const bool crossing = (leads >> 63) != 0;
        if (crossing && (n_ - at == 64 || (block[64] & 0xC0) != 0x80)) {
            return false;
        }
        const detail::LeadMasks classes =
            detail::classify_leads(block, two_byte_.lead_classes.data());
        if ((classes.long_lead & leads) != 0) {
            return false;
        }
        const std::uint64_t word_leads = classes.word & leads;
        // A code point that crosses into the next block loses its second bit here.
        std::uint64_t bits = (carry_word_ ? carried : 0) | word_leads | (word_leads << 1);
        // The leads whose code points differ in class, or are rare, one at a time.
        for (std::uint64_t rest = classes.mixed & leads; rest != 0; rest &= rest - 1) {
            const auto i = static_cast<unsigned>(std::countr_zero(rest));
            const unsigned lead = block[i];
            if (lead < 0xC2 || lead > 0xDF) {
                return false;
            }
            const auto c = static_cast<char32_t>(((lead & 0x1F) << 6) | (block[i + 1] & 0x3F));
            if ((reading_.entry(c) & CodePointTable::kWord) != 0) {
                bits |= std::uint64_t{3} << i;
            }
        }
        word |= bits;
        carry_ = crossing ? 1 : 0;
        carry_word_ = crossing && (bits >> 63) != 0;
        return true;
    }

    // The common case: a block of ASCII inside the text (eight bytes can be read past its end)
    // where only words can be anchors. The k-th word that starts in the block ends at the k-th
    // end of a word that began in it.
    void scan_ascii_words(std::size_t at, std::uint64_t word, std::uint64_t shifted,
                          unsigned next_stop) {
        std::uint64_t starts = word & ~shifted;
        std::uint64_t ends = ~word & shifted;
        if (previous_word_ != 0) {
            ends &= ends - 1;  // the end of a word begun before this block
        }
        const unsigned char* block = base_ + at;
        const std::uint64_t* single_filter = a_.single_filter.words.data();
        const unsigned single_shift = a_.single_filter.shift;
        const std::uint64_t* pair_filter = a_.pair_filter.words.data();
        const unsigned pair_shift = a_.pair_filter.shift;
        std::size_t* ring = word_ring_.data();
        const std::size_t ring_mask = word_ring_.size() - 1;
        std::uint64_t index = word_index_;
        std::uint64_t previous = previous_hash_;
        for (; starts != 0; starts &= starts - 1) {
            const auto i = static_cast<unsigned>(std::countr_zero(starts));
            ring[++index & ring_mask] = at + i;
            unsigned stop = next_stop;
            if (ends != 0) {
                stop = static_cast<unsigned>(std::countr_zero(ends));
                ends &= ends - 1;
            } else if (stop == 0) {
                word_index_ = index;
                previous_hash_ = previous;
                check_crossing_run(at + i, true);
                return;
            } else {
                handled_until_ = at + stop;
            }
            const unsigned length = stop - i;
            std::uint64_t x;
            std::memcpy(&x, block + i, 8);
            if constexpr (std::endian::native == std::endian::big) {
                x = __builtin_bswap64(x);
            }
            if (length < 8) {
                x &= kLengthMasks[length];
            }
            const std::uint64_t hash = filter_hash(x);
            const std::uint64_t single = hash >> single_shift;
            const std::uint64_t pair = pair_hash(previous, hash) >> pair_shift;
            const bool pair_hit = ((pair_filter[pair >> 6] >> (pair & 63)) & 1U) != 0;
            if ((((single_filter[single >> 6] >> (single & 63)) & 1U) != 0) | pair_hit) {
                word_index_ = index;
                pair_before_ = previous;
                check_word(at + i, at + stop, hash, pair_hit);
            }
            previous = hash;
        }
        word_index_ = index;
        previous_hash_ = previous;
    }

    // Any other block read through masks: runs that hold characters above ASCII, runs near the
    // end of the text, and runs of non-word characters when some anchor is one.
    void scan_runs(std::size_t at, std::uint64_t word, std::uint64_t shifted, std::uint64_t high,
                   std::uint64_t valid) {
        const std::uint64_t word_starts = word & ~shifted;
        std::uint64_t starts = word_starts;
        if (a_.nonword_anchors) {
            starts |= ~word & shifted & valid;  // runs of other characters after a word
        }
        for (; starts != 0; starts &= starts - 1) {
            const auto i = static_cast<unsigned>(std::countr_zero(starts));
            const bool is_word = ((word_starts >> i) & 1U) != 0;
            const std::uint64_t after = (is_word ? ~word : word) & (~std::uint64_t{0} << i);
            if (is_word) {
                ++word_index_;
                word_ring_[word_index_ & (word_ring_.size() - 1)] = at + i;
            }
            if (after == 0) {
                check_crossing_run(at + i, is_word);
                continue;
            }
            const auto stop = static_cast<unsigned>(std::countr_zero(after));
            const unsigned length = stop - i;
            const std::size_t end = std::min<std::size_t>(at + stop, n_);
            if (length <= 8 && ((high >> i) & ((std::uint64_t{2} << (length - 1)) - 1)) == 0) {
                // A short ASCII run inside the block.
                const std::uint64_t x = load_word(base_ + at + i, end_);
                on_run(at + i, end, is_word, filter_hash(length == 8 ? x : low_bytes(x, length)));
                continue;
            }
            on_run(at + i, end, is_word, filter_hash(head_of(at + i, end)));
        }
    }

    // A run that starts at `begin` and reaches the end of its block: taken whole.
    void check_crossing_run(std::size_t begin, bool is_word) {
        const std::size_t block_end = begin - begin % 64 + 64;
        // It goes on after the code point that crosses into the next block, if any.
        handled_until_ = std::min(end_of_run(block_end + carry_, is_word), n_);
        check_run(begin, handled_until_, is_word);
    }

    // A code point as the filter pass reads it.
    struct Unit {
        char32_t folded;
        bool word;
        std::size_t size;  // bytes
    };

    [[gnu::always_inline]] Unit read_unit(std::size_t pos) const {
        const unsigned char byte = base_[pos];
        if (byte < 0x80) {
            return {language::fold_case(byte), kAsciiWord[byte], 1};
        }
        const language::CodePoint cp = decode_at(base_, base_ + pos, end_);
        const std::int32_t e = reading_.entry(cp.value);
        return {CodePointTable::folded(cp.value, e), (e & CodePointTable::kWord) != 0, cp.length};
    }

    // A block dense in code points above ASCII, read one code point at a time: each run that
    // starts in the block is classed, folded and hashed for the filter as it is read, and read
    // on into the next blocks when it crosses.
    void scan_code_points(std::size_t at) {
        const std::size_t block_end = std::min(at + 64, n_);
        // Past the end of a code point begun in the block before, and of a run taken whole.
        std::size_t pos = std::max(at + carry_, handled_until_);
        bool continuing = pos == at + carry_;  // a run begun before may go on here
        carry_ = 0;
        bool run_word = previous_word_ != 0;
        while (pos < block_end) {
            // One run: [begin, pos) and its first eight canonical bytes.
            const std::size_t begin = pos;
            Unit unit = read_unit(pos);
            if (continuing && unit.word == run_word) {
                // The rest of a run begun before this block, not an anchor.
                pos = end_of_run(pos, run_word);
                continuing = false;
                continue;
            }
            continuing = false;
            run_word = unit.word;
            std::uint64_t head = utf8_bytes(unit.folded);
            unsigned fill = utf8_length(unit.folded);
            pos += unit.size;
            while (pos < n_) {
                const unsigned char byte = base_[pos];
                if (byte < 0x80) {
                    if (kAsciiWord[byte] != run_word) {
                        break;
                    }
                    if (fill < 8) {
                        head |= static_cast<std::uint64_t>(language::fold_case(byte)) << (8 * fill);
                        ++fill;
                    }
                    ++pos;
                    continue;
                }
                unit = read_unit(pos);
                if (unit.word != run_word) {
                    break;
                }
                if (fill < 8) {
                    head |= static_cast<std::uint64_t>(utf8_bytes(unit.folded)) << (8 * fill);
                    fill += utf8_length(unit.folded);
                }
                pos += unit.size;
            }
            if (run_word) {
                ++word_index_;
                word_ring_[word_index_ & (word_ring_.size() - 1)] = begin;
            }
            on_run(begin, pos, run_word, filter_hash(head));
        }
        handled_until_ = std::max(handled_until_, pos);
        if (at + 64 < n_) {
            // What the next block must know: the class of this block's last byte, and the
            // bytes of a code point that crosses into it.
            std::size_t last = at + 63;
            while ((base_[last] & 0xC0) == 0x80) {
                --last;
            }
            bool is_word = false;
            std::size_t size = 1;
            if (base_[last] < 0x80) {
                is_word = kAsciiWord[base_[last]];
            } else {
                const language::CodePoint cp = decode_at(base_, base_ + last, end_);
                is_word = (reading_.entry(cp.value) & CodePointTable::kWord) != 0;
                size = cp.length;
            }
            previous_word_ = is_word ? 1 : 0;
            carry_ = static_cast<unsigned>(last + size > at + 64 ? last + size - (at + 64) : 0);
            carry_word_ = is_word;
        }
    }

    // Where the run of word (or non-word) characters that goes on at `pos` ends.
    std::size_t end_of_run(std::size_t pos, bool word) {
        while (pos < n_) {
            const unsigned char byte = base_[pos];
            if (byte < 0x80) {
                if (kAsciiWord[byte] != word) {
                    break;
                }
                ++pos;
                continue;
            }
            const language::CodePoint cp = decode_at(base_, base_ + pos, end_);
            if (((reading_.entry(cp.value) & CodePointTable::kWord) != 0) != word) {
                break;
            }
            pos += cp.length;
        }
        return pos;
    }

    // Checks the run [begin, end), whose filter hash is `hash`, against the anchor filter: a
    // word alone and with the word before it, a run of other characters (after a word) alone.
    [[gnu::always_inline]] void on_run(std::size_t begin, std::size_t end, bool is_word,
                                       std::uint64_t hash) {
        if (is_word) {
            const bool pair = a_.pair_filter.may_hold(pair_hash(previous_hash_, hash));
            pair_before_ = previous_hash_;
            previous_hash_ = hash;
            if (pair || a_.single_filter.may_hold(hash)) {
                check_word(begin, end, hash, pair);
            }
        } else if (a_.nonword_anchors && begin != 0 && a_.single_filter.may_hold(hash) &&
                   a_.has_single_hash(hash)) {
            if (const std::uint32_t id = run_id(begin, end);
                id != 0 && a_.anchor_back[id] != kNone) {
                note_anchor(a_.anchor_back[id], end);
            }
        }
    }

    // The same for a run whose first canonical word is not known yet.
    void check_run(std::size_t begin, std::size_t end, bool is_word) {
        on_run(begin, end, is_word, filter_hash(head_of(begin, end)));
    }

    // The first canonical word of the run [begin, end), whose code points have been checked:
    // only its first code points are folded.
    [[gnu::always_inline]] std::uint64_t head_of(std::size_t begin, std::size_t end) const {
        const std::size_t length = end - begin;
        const std::uint64_t mask = kLengthMasks[std::min<std::size_t>(length, 8)];
        const std::uint64_t x = load_word(base_ + begin, end_);
        if ((x & mask & kHighBits) == 0) {
            return lower_ascii_word(x & mask);
        }
        if (length >= 8 || (length & 1) == 0) {
            // Up to four two-byte code points that fold to two bytes each: folded by table
            // look-ups, without a branch per code point.
            constexpr std::uint64_t kPairMask = 0xC0E0C0E0C0E0C0E0ULL;
            constexpr std::uint64_t kPairBits = 0x80C080C080C080C0ULL;
            if ((((x & kPairMask) ^ kPairBits) & mask) == 0) {
                std::uint64_t head = 0;
                for (unsigned k = 0; k < 4; ++k) {
                    const auto pair = static_cast<unsigned>(x >> (16 * k));
                    const unsigned c = ((pair & 0x1F) << 6) | ((pair >> 8) & 0x3F);
                    head |= static_cast<std::uint64_t>(two_byte_.folds[c]) << (16 * k);
                }
                // A lead byte without its high bit: a code point the table leaves out.
                constexpr std::uint64_t kLeadBits = 0x0080008000800080ULL;
                if (((head | ~mask) & kLeadBits) == kLeadBits) {
                    return head & mask;
                }
            }
        }
        return head_by_code_points(begin, end);
    }

    [[gnu::noinline]] std::uint64_t head_by_code_points(std::size_t begin, std::size_t end) const {
        std::uint64_t head = 0;
        unsigned fill = 0;
        for (std::size_t pos = begin; pos < end && fill < 8;) {
            const unsigned char byte = base_[pos];
            if (byte < 0x80) {
                head |= static_cast<std::uint64_t>(language::fold_case(byte)) << (8 * fill);
                ++fill;
                ++pos;
                continue;
            }
            const language::CodePoint cp = decode_at(base_, base_ + pos, end_);
            const char32_t folded = CodePointTable::folded(cp.value, reading_.entry(cp.value));
            head |= static_cast<std::uint64_t>(utf8_bytes(folded)) << (8 * fill);
            fill += static_cast<unsigned>(utf8_length(folded));
            pos += cp.length;
        }
        return head;
    }

    // The number of the run [begin, end), or 0.
    std::uint32_t run_id(std::size_t begin, std::size_t end) {
        const auto key = key_of(begin, end);
        return key ? find_run(a_, *key, tail_.data()) : 0;
    }

    // A word whose filter hash is `hash` and that passed a filter: notes the neighbourhoods of
    // the anchors it ends, alone and (when `pair`) with the word before it.
    void check_word(std::size_t begin, std::size_t end, std::uint64_t hash, bool pair) {
        const std::uint64_t both = pair_hash(pair_before_, hash);
        const bool single = a_.has_single_hash(hash);
        pair = pair && a_.has_pair_hash(both);
        if (!single && !pair) {
            return;
        }
        const std::uint32_t id = run_id(begin, end);
        if (id == 0) {
            return;
        }
        if (single && a_.anchor_back[id] != kNone) {
            note_anchor(a_.anchor_back[id], end);
        }
        if (pair && word_index_ > 1) {
            const std::size_t before = word_ring_[(word_index_ - 1) & (word_ring_.size() - 1)];
            const std::uint32_t first = run_id(before, end_of_run(before, true));
            const std::uint32_t back = first == 0 ? kNone : a_.pair_back(both, first, id);
            if (back != kNone) {
                note_anchor(back, end);
            }
        }
    }

    // An anchor that ends at `end`, where a match that holds it can start up to `back` words
    // before the current one: notes the neighbourhood to search.
    void note_anchor(std::uint64_t back, std::size_t end) {
        if (end <= searched_) {
            return;
        }
        // The word `back` words before this one (or the start of the text): the earliest start
        // of a match that holds this anchor.
        std::size_t from = 0;
        if (word_index_ > back) {
            from = word_ring_[(word_index_ - back) & (word_ring_.size() - 1)];
        }
        from = std::max(from, searched_);
        std::uint64_t last_word = word_index_;
        while (has_pending() && from <= pending_.back().end) {
            from = std::min(from, pending_.back().begin);
            end = std::max(end, pending_.back().end);
            last_word = std::max(last_word, pending_.back().last_word);
            pending_.pop_back();
        }
        if (!has_pending()) {
            pending_.clear();
            pending_head_ = 0;
        }
        pending_.push_back(Pending{from, end, last_word});
    }

    // The key of the run [begin, end), or nothing when it is longer than every run of the
    // phrases. Canonical words after the first are left in tail_.
    std::optional<RunKey> key_of(std::size_t begin, std::size_t end) {
        const unsigned char* p = base_ + begin;
        const std::size_t length = end - begin;
        if (length <= 8) {
            const std::uint64_t x = load_word(p, end_);
            const std::uint64_t bytes = length == 8 ? x : low_bytes(x, length);
            if ((bytes & kHighBits) == 0) {
                if (length > a_.longest_run) {
                    return std::nullopt;
                }
                const std::uint64_t head = lower_ascii_word(bytes);
                return RunKey{run_hash(head, 0), head, length};
            }
            return unicode_key(begin, end);
        }
        // Folding shrinks a code point by two bytes at most (three-byte signs that fold to ASCII
        // letters), so a longer run cannot be one of the phrases'.
        if (length > 3 * std::size_t{a_.longest_run}) {
            return std::nullopt;
        }
        tail_.clear();
        std::uint64_t head = 0;
        std::uint64_t tail_mix = length;
        for (std::size_t i = 0; i < length; i += 8) {
            std::uint64_t x = load_word(p + i, end_);
            if (length - i < 8) {
                x = low_bytes(x, length - i);
            }
            if ((x & kHighBits) != 0) {
                return unicode_key(begin, end);
            }
            x = lower_ascii_word(x);
            if (i == 0) {
                head = x;
            } else {
                tail_.push_back(x);
                tail_mix = mix_tail(tail_mix, x);
            }
        }
        if (length > a_.longest_run) {
            return std::nullopt;
        }
        return RunKey{run_hash(head, tail_mix), head, length};
    }

    std::optional<RunKey> unicode_key(std::size_t begin, std::size_t end) {
        CanonicalRun run(tail_);
        for (std::size_t pos = begin; pos < end;) {
            const unsigned char byte = base_[pos];
            if (byte < 0x80) {
                run.add(language::fold_case(byte));
                ++pos;
            } else {
                const language::CodePoint cp = decode_at(base_, base_ + pos, end_);
                run.add(CodePointTable::folded(cp.value, reading_.entry(cp.value)));
                pos += cp.length;
            }
            if (run.length() > a_.longest_run) {
                return std::nullopt;
            }
        }
        const auto [hash, head] = run.finish_key();
        return RunKey{hash, head, run.length()};
    }

    // --- The automaton over the neighbourhoods of anchors ---

    void search_next_pending() {
        const Pending next = pending_[pending_head_++];
        if (next.end > searched_) {
            run_automaton(std::max(next.begin, searched_), next.end);
        }
    }

    // The run that starts at `pos`: where it ends and its number (0 for a run of no phrase, and
    // for non-word characters at the start or end of the text, which no match can begin or
    // end with).
    std::pair<std::size_t, std::uint32_t> read_run(std::size_t pos) {
        const unsigned char first = base_[pos];
        if (first < 0x80) {
            // Sixteen bytes at a time while the run stays ASCII.
            const bool word = kAsciiWord[first];
            std::size_t q = pos + 1;
            while (n_ - q >= 16) {
                const std::uint32_t classes = detail::classify16(base_ + q);
                const std::uint32_t stop = ((word ? ~classes : classes) | (classes >> 16)) & 0xFFFF;
                if (stop != 0) {
                    q += static_cast<unsigned>(std::countr_zero(stop));
                    break;
                }
                q += 16;
            }
            while (q < n_ && base_[q] < 0x80 && kAsciiWord[base_[q]] == word) {
                ++q;
            }
            if (q == n_ || base_[q] < 0x80) {
                if (!word && (pos == 0 || q == n_)) {
                    return {q, 0};
                }
                const std::size_t length = q - pos;
                if (length == 1 && first == ' ') {
                    return {q, a_.space_run};
                }
                if (length <= 8) {
                    const std::uint64_t x = load_word(base_ + pos, end_);
                    const std::uint64_t head =
                        lower_ascii_word(length == 8 ? x : low_bytes(x, length));
                    return {q, find_run(a_, RunKey{run_hash(head, 0), head, length}, tail_.data())};
                }
                const auto key = key_of(pos, q);
                return {q, key ? find_run(a_, *key, tail_.data()) : 0};
            }
            // A code point above ASCII follows: read the run one code point at a time.
        }
        // One pass: the end of the run and its canonical words.
        CanonicalRun run(tail_);
        Unit unit = read_unit(pos);
        const bool word = unit.word;
        std::size_t q = pos;
        bool fits = true;
        while (true) {
            if (fits) {
                run.add(unit.folded);
                fits = run.length() <= a_.longest_run;
            }
            q += unit.size;
            if (q == n_) {
                break;
            }
            unit = read_unit(q);
            if (unit.word != word) {
                break;
            }
        }
        if (!fits || (!word && (pos == 0 || q == n_))) {
            return {q, 0};
        }
        const auto [hash, head] = run.finish_key();
        return {q, find_run(a_, RunKey{hash, head, run.length()}, tail_.data())};
    }

    std::uint32_t step(std::uint32_t state, std::uint32_t run) const {
        while (true) {
            if (const std::uint32_t c = child(a_, state, run); c != 0 || state == 0) {
                return c;
            }
            state = a_.fail[state];
        }
    }

    // Runs the automaton from `pos` (the start of a run, where no match is in progress) until
    // it is past `until` with no match to take, taking matches leftmost first.
    //
    // The state is the longest suffix of the runs read that begins a phrase; its depth tells
    // where the earliest match still possible starts. The candidate is the best match found so
    // far: the one that starts first, and among those the deepest (which, as the trie was
    // built, comes earliest in the list). It is taken once nothing still in progress starts at
    // or before it. Then the search goes on from its end: in place when no other match has
    // been seen since it was found (the state is cut back to what starts after it), else by
    // reading again from its end.
    void run_automaton(std::size_t pos, std::size_t until) {
        const std::size_t ring_mask = run_ring_.size() - 1;
        std::uint64_t r = 0;  // runs read
        run_ring_[0] = pos;
        std::uint32_t state = 0;
        bool have = false;
        bool seen_other = false;
        std::uint64_t cand_start = 0;
        std::uint64_t cand_end = 0;
        std::uint32_t cand_phrase = 0;
        const auto take = [&] {
            emit_(run_ring_[cand_start & ring_mask], run_ring_[cand_end & ring_mask], cand_phrase);
            have = false;
        };
        while (true) {
            if (pos >= n_) {
                if (!have) {
                    break;
                }
                take();
                if (!seen_other) {
                    break;
                }
                pos = run_ring_[cand_end & ring_mask];
                r = cand_end;
                state = 0;
                seen_other = false;
                continue;
            }
            while (has_pending() && pending_[pending_head_].begin <= pos) {
                until = std::max(until, pending_[pending_head_++].end);
            }
            const auto [run_end, run] = read_run(pos);
            std::uint32_t next = run == 0 ? 0 : step(state, run);
            const std::uint64_t after = r + 1;
            if (have && after - a_.depth[next] > cand_start) {
                take();
                if (seen_other) {
                    pos = run_ring_[cand_end & ring_mask];
                    r = cand_end;
                    state = 0;
                    seen_other = false;
                    continue;
                }
                while (after - a_.depth[next] < cand_end) {
                    next = a_.fail[next];
                }
            }
            state = next;
            r = after;
            pos = run_end;
            run_ring_[r & ring_mask] = pos;
            if (const std::uint32_t o = a_.out[state]; o != 0) {
                const std::uint64_t start = r - a_.depth[o];
                if (!have || start <= cand_start) {
                    seen_other =
                        seen_other || (have && start < cand_start) || a_.out[a_.fail[o]] != 0;
                    have = true;
                    cand_start = start;
                    cand_end = r;
                    cand_phrase = a_.best[o];
                } else {
                    seen_other = true;
                }
            }
            if (!have && pos >= until && a_.may_stop[state] != 0) {
                // Past the neighbourhood with nothing to take: everything that starts before the
                // earliest prefix still being matched is decided. A later neighbourhood that
                // needs more reads on from there.
                searched_ = run_ring_[(r - a_.depth[state]) & ring_mask];
                return;
            }
        }
        searched_ = pos;
    }

    const Automaton& a_;
    Reading reading_;
    const unsigned char* base_;
    std::size_t n_;
    const unsigned char* end_;
    Emit& emit_;
    const TwoByteTables& two_byte_;

    // The filter pass.
    std::uint64_t previous_word_ = 0;  // bit 0: the byte before the block is a word character
    unsigned carry_ = 0;               // bytes of the next block that end a code point begun here
    bool carry_word_ = false;
    std::uint64_t word_index_ = 0;        // words seen, the current one included
    std::size_t handled_until_ = 0;       // the end of the last run taken whole
    std::uint64_t previous_hash_ = 0;     // the filter hash of the latest word
    std::uint64_t pair_before_ = 0;       // the one of the word before the word checked
    std::vector<std::size_t> word_ring_;  // where the latest words start, by word index
    std::vector<std::uint64_t> tail_;     // canonical words of the current key after the first
    // Neighbourhoods still to search, in order: [pending_head_, size).
    std::vector<Pending> pending_;
    std::size_t pending_head_ = 0;

    // The automaton.
    std::size_t searched_ = 0;           // everything before is decided
    std::vector<std::size_t> run_ring_;  // where the latest runs end, by run index
};

template <class Emit>
void search(const Automaton& a, std::string_view text, bool as_lowered, Emit& emit) {
    if (a.label.size() <= 1 || text.empty()) {
        language::check_utf8(text);
        return;
    }
    Search<Emit>(a, text, as_lowered, emit).run();
}

// Whether the text of a match, read as lower-cased, is the phrase's lower-cased form `phrase`.
bool same_as_phrase(std::string_view text, const Match& m, std::string_view phrase) {
    std::size_t p = m.begin;
    std::size_t q = 0;
    while (p < m.end && q < phrase.size()) {
        const language::CodePoint c = language::decode_utf8(text, p);
        const language::CodePoint l = language::decode_utf8(phrase, q);
        if (c.value != l.value && language::lower_case_at(text, p, c.value) != l.value) {
            return false;
        }
        p += c.length;
        q += l.length;
    }
    return p == m.end && q == phrase.size();
}

// The same for a phrase whose lower-cased form is ASCII: there, every code point of the match
// lower-cases to what it folds to (ASCII letters always do).
bool same_as_ascii_phrase(std::string_view text, const Match& m) {
    for (std::size_t p = m.begin; p < m.end;) {
        const language::CodePoint c = language::decode_utf8(text, p);
        if (c.value >= 0x80 &&
            language::lower_case_at(text, p, c.value) != language::fold_case(c.value)) {
            return false;
        }
        p += c.length;
    }
    return true;
}

}  // namespace

std::string SearchedText::lowered(const Match& match) const {
    if (is_lowered_copy) {
        return std::string(match.text_in(text));
    }
    return language::to_lower_part(text, match.begin, match.end);
}

CompiledPhrasePattern::CompiledPhrasePattern(const std::vector<std::string>& phrases) {
    auto automaton = std::make_shared<Automaton>();
    Builder(*automaton).build(phrases);
    automaton_ = std::move(automaton);
}

std::size_t CompiledPhrasePattern::size() const noexcept {
    return automaton_->phrase_count;
}

std::string_view CompiledPhrasePattern::phrase(std::size_t i) const noexcept {
    const Automaton& a = *automaton_;
    const std::size_t begin = i == 0 ? 0 : a.given_end[i - 1];
    return std::string_view(a.given_text).substr(begin, a.given_end[i] - begin);
}

std::vector<Match> CompiledPhrasePattern::find_all(std::string_view text) const {
    std::vector<Match> matches;
    const auto collect = [&](std::size_t begin, std::size_t end, std::uint32_t phrase) {
        matches.push_back(Match{begin, end, phrase});
    };
    try {
        search(*automaton_, text, false, collect);
    } catch (const NeedsCodePointTrie&) {
        return automaton_->code_point_trie().find_all(text);
    }
    return matches;
}

void CompiledPhrasePattern::search_lowered(std::string_view text, LoweredMatchSink& sink) const {
    const Automaton& a = *automaton_;
    SearchedText searched{text, false};
    const auto report = [&](std::size_t begin, std::size_t end, std::uint32_t phrase) {
        const Match m{begin, end, phrase};
        bool same = Automaton::bit(a.plain, phrase);
        if (!same && Automaton::bit(a.ascii, phrase)) {
            // ASCII text that folds to the phrase lower-cases to it.
            same = language::is_ascii(m.text_in(searched.text)) ||
                   (!searched.is_lowered_copy && same_as_ascii_phrase(searched.text, m));
        } else if (!same) {
            same = searched.is_lowered_copy
                       ? m.text_in(searched.text) == a.lowered_phrase(phrase)
                       : same_as_phrase(searched.text, m, a.lowered_phrase(phrase));
        }
        sink.on_match(LoweredMatch{m, same}, searched);
    };
    std::string lowered;
    try {
        search(a, text, true, report);
        return;
    } catch (const NeedsLowering&) {
    } catch (const NeedsCodePointTrie&) {
    }
    // Search a lower-cased copy instead; it no longer holds U+0130, but U+0345 is left as it is.
    sink.restart();
    language::to_lower(text, lowered);
    searched = SearchedText{lowered, true};
    try {
        search(a, lowered, false, report);
    } catch (const NeedsCodePointTrie&) {
        sink.restart();
        for (const Match& m : a.code_point_trie().find_all(lowered)) {
            report(m.begin, m.end, static_cast<std::uint32_t>(m.alternative));
        }
    }
}

}  // namespace phrase_regex
