#include "platform/regex/char_trie.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/language/text.hpp"
#include "platform/regex/block_scan.hpp"

namespace phrase_regex::detail {

// A trie over case-folded code points, laid out for searching: nodes in breadth-first order
// (node 0 is the root) with each node's children numbered consecutively in code point order,
// so that the levels near the root, which every search visits, lie together in memory. A
// node finds its child for an ASCII code point through a bit set and a population count;
// other code points through a sorted list of edges.
//
// On top of the trie, a hash table of whole-word steps: for each run of ASCII word characters
// ([a-z0-9_]) in a phrase, the node where the run begins and the run lead to the node where it
// ends. A run of such characters in the text always lies between word boundaries, and no
// match can end inside it, so a search takes the whole run in one step instead of walking the
// trie one character at a time; this keeps the cost per word flat when many phrases share
// their first words.
struct PhraseTrie {
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // What every step of a search reads; the rest of a node lies in the arrays below.
    struct Node {
        std::array<std::uint64_t, 2> ascii_children{};  // bit c: a child for code point c
        std::uint32_t first_child = 0;  // children are first_child, first_child + 1, ...
        std::uint32_t best = kNone;     // lowest phrase index ending here
    };
    struct WideRange {
        std::uint32_t first = 0;  // edges for code points above ASCII, in wide_edges
        std::uint32_t count = 0;
    };
    struct WideEdge {
        char32_t folded;
        std::uint32_t child;
    };
    struct WordEdge {
        std::uint64_t head = 0;  // the run's first eight bytes, zero-padded
        std::uint32_t from = 0;
        std::uint32_t to = 0;
        std::uint32_t length = 0;  // bytes
        std::uint32_t tail = 0;    // where bytes 8 onwards lie in word_tails
    };

    std::size_t phrase_count = 0;
    std::vector<Node> nodes;
    std::vector<std::uint32_t> deeper_best;  // per node: lowest phrase index ending below it
    std::vector<WideRange> wide_ranges;      // per node
    std::vector<WideEdge> wide_edges;
    // For each ASCII byte: bit 0 set for a word character, bit 1 when some phrase starts with
    // it (case folded).
    std::array<std::uint8_t, 128> ascii_start{};

    std::vector<WordEdge> word_edges;
    std::vector<std::uint32_t> word_slots;  // open addressing: index in word_edges + 1, 0 empty
    std::uint64_t word_slot_mask = 0;
    std::string word_tails;
    std::size_t longest_word = 0;  // bytes in the longest run
};

namespace {

constexpr std::uint32_t kNone = PhraseTrie::kNone;
constexpr std::uint32_t kNoNode = 0;  // the root is never a child
constexpr std::size_t kMaxIndex = std::numeric_limits<std::uint32_t>::max() - 1;

constexpr std::uint64_t kLaneLowBits = 0x0101010101010101ULL;

// Packs bit 0 of each byte lane of `lanes` (whose other bits are clear) into bits 0..7, lane
// j to bit j.
inline std::uint64_t pack_lane_bits(std::uint64_t lanes) {
    return (lanes * 0x0102040810204080ULL) >> 56;
}

// Population count without relying on a hardware instruction the target may lack.
inline unsigned count_bits(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<unsigned>((x * kLaneLowBits) >> 56);
}

// One code point as the search sees it.
struct Unit {
    char32_t folded;
    bool word;
    std::size_t length;
};

inline Unit read_unit(std::string_view text, std::size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
        return {language::fold_case(byte), language::is_word_char(byte), 1};
    }
    const language::CodePoint cp = language::decode_utf8(text, pos);
    return {language::fold_case(cp.value), language::is_word_char(cp.value), cp.length};
}

inline std::uint32_t child(const PhraseTrie& trie, std::uint32_t node, char32_t folded) {
    const PhraseTrie::Node& n = trie.nodes[node];
    if (folded < 128) {
        const std::uint64_t low = n.ascii_children[0];
        const std::uint64_t word = n.ascii_children[folded >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (folded & 63);
        if ((word & bit) == 0) {
            return kNoNode;
        }
        const unsigned rank = count_bits(word & (bit - 1)) + (folded >= 64 ? count_bits(low) : 0);
        return n.first_child + static_cast<std::uint32_t>(rank);
    }
    const PhraseTrie::WideRange range = trie.wide_ranges[node];
    const PhraseTrie::WideEdge* first = trie.wide_edges.data() + range.first;
    const PhraseTrie::WideEdge* last = first + range.count;
    const auto* e = std::lower_bound(
        first, last, folded,
        [](const PhraseTrie::WideEdge& edge, char32_t c) { return edge.folded < c; });
    return (e != last && e->folded == folded) ? e->child : kNoNode;
}

// For each byte: the byte lower-cased when it is an ASCII word character, 0 otherwise.
constexpr std::array<unsigned char, 256> kAsciiWordLower = [] {
    std::array<unsigned char, 256> table{};
    for (unsigned c = 0; c < 128; ++c) {
        if ((language::detail::ascii_class(c) & language::detail::kAsciiWord) != 0) {
            table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
    }
    return table;
}();

constexpr std::uint64_t kTailMultiplier = 0x100000001B3ULL;

// Hash of a whole-word step; `tail_hash` covers the bytes after the first eight (0 when none).
inline std::uint64_t word_hash(std::uint32_t from, std::uint64_t head, std::size_t length,
                               std::uint64_t tail_hash) {
    const std::uint64_t h =
        (head ^ tail_hash ^
         (static_cast<std::uint64_t>(from) << 8 | length) * 0x9E3779B97F4A7C15ULL) *
        0xD6E8FEB86659FD93ULL;
    return h ^ (h >> 29);
}

// The eight bytes at `at`, each ASCII word byte lower-cased (the others are never used).
inline std::uint64_t lower_word_bytes(const unsigned char* at) {
    std::uint64_t x;
    std::memcpy(&x, at, 8);
    if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap64(x);  // lane j holds byte j, as the word table's keys do
    }
    return lower_ascii_word(x);
}

// The node reached from `from` through the run of `length` ASCII word bytes at `run` (whose
// first eight bytes, lower-cased, are `head`), or kNoNode when no phrase has that run there.
std::uint32_t word_step(const PhraseTrie& trie, std::uint32_t from, const unsigned char* run,
                        std::size_t length, std::uint64_t head, std::uint64_t tail_hash) {
    for (std::uint64_t slot = word_hash(from, head, length, tail_hash) & trie.word_slot_mask;;
         slot = (slot + 1) & trie.word_slot_mask) {
        const std::uint32_t index = trie.word_slots[slot];
        if (index == 0) {
            return kNoNode;
        }
        const PhraseTrie::WordEdge& edge = trie.word_edges[index - 1];
        if (edge.head != head || edge.from != from || edge.length != length) {
            continue;
        }
        const char* tail = trie.word_tails.data() + edge.tail;
        std::size_t i = 8;
        while (i < length && kAsciiWordLower[run[i]] == static_cast<unsigned char>(tail[i - 8])) {
            ++i;
        }
        if (i >= length) {
            return edge.to;
        }
    }
}

inline bool has_ascii_child(const PhraseTrie::Node& node, unsigned char folded) {
    return ((node.ascii_children[folded >> 6] >> (folded & 63)) & 1U) != 0;
}

inline bool is_word_at(std::string_view text, std::size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
        return kAsciiWordLower[byte] != 0;
    }
    return language::is_word_char(language::decode_utf8(text, pos).value);
}

// What match_at found: the phrase (kNone when none), where the match ends and whether its last
// character is a word character.
struct Found {
    std::uint32_t alternative = kNone;
    std::size_t end = 0;
    bool ends_in_word = false;
};

// The phrase that matches at `pos` (a word boundary) and is followed by a word boundary: the
// lowest-numbered one when several do, as alternatives tried in list order would give.
//
// Runs of ASCII word characters that end before an ASCII non-word character (or the end of
// the text) are taken whole through the word table; everything else one code point at a time.
Found match_at(const PhraseTrie& trie, std::string_view text, std::size_t pos) {
    const std::size_t n = text.size();
    const auto* const s = reinterpret_cast<const unsigned char*>(text.data());
    const PhraseTrie::Node* const nodes = trie.nodes.data();
    const std::uint32_t* const deeper_best = trie.deeper_best.data();
    Found found;
    std::uint32_t node = 0;
    std::size_t p = pos;
    // Whether a phrase's run of ASCII word characters can begin at `node`: at the root, and
    // after any character that is not one.
    bool run_start = true;
    while (true) {  // p < n here
        const unsigned char first = kAsciiWordLower[s[p]];
        if (run_start && first != 0) {
            if (!has_ascii_child(nodes[node], first)) {
                break;
            }
            // Find the end of the run, looking at most one byte past the longest run of a
            // phrase.
            const std::size_t limit = std::min(n, p + trie.longest_word + 1);
            std::size_t q = p + 1;
            while (q < limit && kAsciiWordLower[s[q]] != 0) {
                ++q;
            }
            const std::size_t length = q - p;
            if (length > trie.longest_word) {
                break;  // longer than any run of a phrase
            }
            if (q == n || s[q] < 0x80) {
                std::uint64_t head = 0;
                std::uint64_t tail_hash = 0;
                if (length <= 8 && n - p >= 8) {
                    head = lower_word_bytes(s + p);
                    if (length < 8) {
                        head &= (std::uint64_t{1} << (8 * length)) - 1;
                    }
                } else {
                    for (std::size_t i = 0; i < length; ++i) {
                        const std::uint64_t c = kAsciiWordLower[s[p + i]];
                        if (i < 8) {
                            head |= c << (8 * i);
                        } else {
                            tail_hash = (tail_hash ^ c) * kTailMultiplier;
                        }
                    }
                }
                node = word_step(trie, node, s + p, length, head, tail_hash);
                if (node == kNoNode) {
                    break;
                }
                p = q;
                // A word character followed by a non-word one or the end: a boundary.
                const std::uint32_t here = nodes[node].best;
                if (here < found.alternative) {
                    found = Found{here, p, true};
                }
                if (p == n ||
                    (found.alternative != kNone && deeper_best[node] >= found.alternative)) {
                    break;  // nothing further along can win
                }
                run_start = false;  // an ASCII non-word character comes next
                continue;
            }
            // A non-ASCII character continues the word: go one code point at a time.
        }
        const Unit current = read_unit(text, p);
        node = child(trie, node, current.folded);
        if (node == kNoNode) {
            break;
        }
        p += current.length;
        const bool more = p < n;
        const bool next_word = more && is_word_at(text, p);
        const std::uint32_t here = nodes[node].best;
        if (here < found.alternative && current.word != next_word) {
            found = Found{here, p, current.word};
        }
        if (!more || (found.alternative != kNone && deeper_best[node] >= found.alternative)) {
            break;  // nothing further along can win
        }
        run_start = current.folded >= 0x80 || kAsciiWordLower[current.folded] == 0;
    }
    return found;
}

bool all_ascii(const char* block64) {
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < 64; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, block64 + i, 8);
        bits |= word;
    }
    return (bits & kHighBits) == 0;
}

// The trie as it is built, before it is laid out for searching.
struct BuildTrie {
    struct BuildNode {
        std::uint32_t best = kNone;
        std::vector<std::pair<char32_t, std::uint32_t>> children;
    };
    std::vector<BuildNode> nodes{BuildNode{}};
    std::unordered_map<std::uint64_t, std::uint32_t> edges;

    std::uint32_t child_or_insert(std::uint32_t node, char32_t folded) {
        if (nodes.size() >= kMaxIndex) {
            throw std::length_error("phrase pattern too large");
        }
        const std::uint64_t key = (static_cast<std::uint64_t>(node) << 21) | folded;
        const auto [it, inserted] =
            edges.try_emplace(key, static_cast<std::uint32_t>(nodes.size()));
        if (inserted) {
            nodes[node].children.emplace_back(folded, it->second);
            nodes.emplace_back();
        }
        return it->second;
    }
};

// A run of ASCII word characters in a phrase: the node where it begins, the node where it
// ends, and where its bytes lie in the buffer of runs.
struct RunStep {
    std::uint32_t from;
    std::uint32_t to;
    std::uint32_t offset;
    std::uint32_t length;
};

// Fills the trie's table of whole-word steps from the runs of the phrases (nodes in build
// numbering; `new_id` gives the search numbering).
void build_word_steps(PhraseTrie& trie, std::vector<RunStep>& runs, const std::string& bytes,
                      const std::vector<std::uint32_t>& new_id) {
    const auto text_of = [&](const RunStep& run) {
        return std::string_view(bytes).substr(run.offset, run.length);
    };
    // Phrases that share a beginning share its runs: keep one of each.
    std::sort(runs.begin(), runs.end(), [&](const RunStep& a, const RunStep& b) {
        return a.from != b.from ? a.from < b.from : text_of(a) < text_of(b);
    });
    runs.erase(std::unique(runs.begin(), runs.end(),
                           [&](const RunStep& a, const RunStep& b) {
                               return a.from == b.from && text_of(a) == text_of(b);
                           }),
               runs.end());

    std::size_t slots = 16;
    while (slots < 2 * runs.size()) {
        slots *= 2;
    }
    trie.word_slots.assign(slots, 0);
    trie.word_slot_mask = slots - 1;
    trie.word_edges.reserve(runs.size());
    for (const RunStep& run : runs) {
        const std::string_view text = text_of(run);
        PhraseTrie::WordEdge edge;
        std::uint64_t tail_hash = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (i < 8) {
                edge.head |= static_cast<std::uint64_t>(c) << (8 * i);
            } else {
                tail_hash = (tail_hash ^ c) * kTailMultiplier;
            }
        }
        edge.from = new_id[run.from];
        edge.to = new_id[run.to];
        edge.length = run.length;
        edge.tail = static_cast<std::uint32_t>(trie.word_tails.size());
        if (text.size() > 8) {
            trie.word_tails.append(text.substr(8));
        }
        trie.longest_word = std::max<std::size_t>(trie.longest_word, text.size());
        std::uint64_t slot = word_hash(edge.from, edge.head, edge.length, tail_hash);
        while (trie.word_slots[slot &= trie.word_slot_mask] != 0) {
            ++slot;
        }
        trie.word_edges.push_back(edge);
        trie.word_slots[slot] = static_cast<std::uint32_t>(trie.word_edges.size());
    }
}

std::shared_ptr<const PhraseTrie> build(const std::vector<std::string>& phrases) {
    if (phrases.size() > kMaxIndex) {
        throw std::length_error("too many phrases for one pattern");
    }
    BuildTrie built;
    std::vector<RunStep> runs;
    std::string run_bytes;
    std::string lowered;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        language::to_lower(phrases[i], lowered);
        std::uint32_t node = 0;
        RunStep run{0, 0, 0, 0};
        const auto close_run = [&] {
            if (run.length != 0) {
                run.to = node;
                runs.push_back(run);
                run.length = 0;
            }
        };
        for (std::size_t pos = 0; pos < lowered.size();) {
            const language::CodePoint cp = language::decode_utf8(lowered, pos);
            const char32_t folded = language::fold_case(cp.value);
            const bool in_run = folded < 0x80 && kAsciiWordLower[folded] != 0;
            if (!in_run) {
                close_run();
            } else if (run.length == 0) {
                run = RunStep{node, 0, static_cast<std::uint32_t>(run_bytes.size()), 0};
            }
            node = built.child_or_insert(node, folded);
            pos += cp.length;
            if (in_run) {
                if (run_bytes.size() >= kMaxIndex) {
                    throw std::length_error("phrase pattern too large");
                }
                run_bytes.push_back(static_cast<char>(folded));
                ++run.length;
            }
        }
        close_run();
        if (node != 0) {  // an empty phrase ends at the root and never matches
            auto& best = built.nodes[node].best;
            best = std::min(best, static_cast<std::uint32_t>(i));
        }
    }

    auto trie = std::make_shared<PhraseTrie>();
    trie->phrase_count = phrases.size();
    const std::size_t count = built.nodes.size();

    // Number the nodes breadth-first, children in code point order.
    std::vector<std::uint32_t> order;  // build ids in breadth-first order
    std::vector<std::uint32_t> new_id(count, 0);
    order.reserve(count);
    order.push_back(0);
    for (std::size_t head = 0; head < order.size(); ++head) {
        auto& children = built.nodes[order[head]].children;
        std::sort(children.begin(), children.end());
        for (const auto& entry : children) {
            new_id[entry.second] = static_cast<std::uint32_t>(order.size());
            order.push_back(entry.second);
        }
    }

    trie->nodes.resize(count);
    trie->deeper_best.assign(count, kNone);
    trie->wide_ranges.resize(count);
    std::vector<std::uint32_t> parent(count, 0);
    for (std::size_t id = 0; id < count; ++id) {
        const auto& source = built.nodes[order[id]];
        PhraseTrie::Node& node = trie->nodes[id];
        node.best = source.best;
        PhraseTrie::WideRange& wide = trie->wide_ranges[id];
        wide.first = static_cast<std::uint32_t>(trie->wide_edges.size());
        if (!source.children.empty()) {
            node.first_child = new_id[source.children.front().second];
        }
        for (const auto& [folded, source_child] : source.children) {
            const std::uint32_t to = new_id[source_child];
            parent[to] = static_cast<std::uint32_t>(id);
            if (folded < 128) {
                node.ascii_children[folded >> 6] |= std::uint64_t{1} << (folded & 63);
            } else {
                trie->wide_edges.push_back(PhraseTrie::WideEdge{folded, to});
                ++wide.count;
            }
        }
    }
    // Children come after their parents: one backward pass gives every node the best phrase
    // below it.
    for (std::size_t id = count; id-- > 1;) {
        auto& up = trie->deeper_best[parent[id]];
        up = std::min({up, trie->nodes[id].best, trie->deeper_best[id]});
    }
    build_word_steps(*trie, runs, run_bytes, new_id);
    for (char32_t c = 0; c < 128; ++c) {
        const bool starts = child(*trie, 0, language::fold_case(c)) != kNoNode;
        trie->ascii_start[c] =
            static_cast<std::uint8_t>((language::is_word_char(c) ? 1U : 0U) | (starts ? 2U : 0U));
    }
    return trie;
}

}  // namespace

CharTrie::CharTrie(const std::vector<std::string>& phrases) : trie_(build(phrases)) {}

CharTrie::~CharTrie() = default;

std::vector<Match> CharTrie::find_all(std::string_view text) const {
    language::check_utf8(text);
    const PhraseTrie& trie = *trie_;
    std::vector<Match> matches;
    if (trie.nodes.size() <= 1) {
        return matches;
    }
    const std::size_t n = text.size();
    const char* const s = text.data();
    bool previous_word = false;  // the start of the text counts as a non-word character
    std::size_t pos = 0;
    bool ends_in_word = false;  // of the last match taken in a block

    while (pos < n) {
        if (n - pos >= 64 && all_ascii(s + pos)) {
            // A block of 64 ASCII bytes: find the word boundaries where some phrase can start
            // with bit masks, then try only those.
            std::uint64_t word_bits = 0;
            std::uint64_t start_bits = 0;
            for (unsigned group = 0; group < 64; group += 8) {
                // The class of eight bytes, one per byte lane, then their bits packed.
                std::uint64_t lanes = 0;
                for (unsigned j = 0; j < 8; ++j) {
                    const auto byte = static_cast<unsigned char>(s[pos + group + j]);
                    lanes |= static_cast<std::uint64_t>(trie.ascii_start[byte]) << (8 * j);
                }
                word_bits |= pack_lane_bits(lanes & kLaneLowBits) << group;
                start_bits |= pack_lane_bits((lanes >> 1) & kLaneLowBits) << group;
            }
            const std::uint64_t before_bits = (word_bits << 1) | (previous_word ? 1U : 0U);
            std::uint64_t candidates = (word_bits ^ before_bits) & start_bits;
            std::size_t resume = pos;
            while (candidates != 0) {
                const std::size_t at = pos + static_cast<unsigned>(std::countr_zero(candidates));
                candidates &= candidates - 1;
                if (at < resume) {
                    continue;  // inside the previous match
                }
                const Found found = match_at(trie, text, at);
                if (found.alternative != kNone) {
                    matches.push_back(Match{at, found.end, found.alternative});
                    resume = found.end;
                    ends_in_word = found.ends_in_word;
                }
            }
            if (resume > pos + 64) {
                pos = resume;
                previous_word = ends_in_word;
            } else {
                pos += 64;
                previous_word = (word_bits >> 63) != 0;
            }
            continue;
        }
        // Otherwise go one code point at a time to the end of this block.
        const std::size_t block_end = std::min(n, pos + 64);
        while (pos < block_end) {
            const Unit unit = read_unit(text, pos);
            if (unit.word != previous_word) {
                const Found found = match_at(trie, text, pos);
                if (found.alternative != kNone) {
                    matches.push_back(Match{pos, found.end, found.alternative});
                    pos = found.end;
                    previous_word = found.ends_in_word;
                    continue;
                }
            }
            previous_word = unit.word;
            pos += unit.length;
        }
    }
    return matches;
}

}  // namespace phrase_regex::detail
