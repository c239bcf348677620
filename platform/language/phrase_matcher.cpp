/*
 * Finds lower-cased token sequences, each registered under a key, in a document's tokens with an
 * Aho-Corasick automaton kept as a trie. add interns token texts into a vocabulary, extends the
 * trie and records which keys end at each node. link derives the failure and output links once
 * after each change, and operator() walks the document once and reports every match. The key,
 * vocabulary and edge tables use linear probing over power-of-two sizes, storing index + 1 so that
 * 0 marks an empty slot; root edges sit in a direct array indexed by token. add needs the matcher
 * to itself, while concurrent matching relies on link's flag and mutex.
 */
#include "platform/language/phrase_matcher.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/language/text.hpp"

namespace language {
namespace {

constexpr std::uint32_t kNoToken = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoKey = std::numeric_limits<std::uint32_t>::max();
// Every count and offset is kept below kLimit, so it fits a uint32 and never equals the maximum
// that the kNo* sentinels take.
constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max() - 1;

std::uint64_t mix(std::uint64_t x) {
    // Folds the high half into the low half around a multiplication so that nearby inputs spread.
    // It serves edge hashes, the filter, and the chaining of eight-byte blocks in long texts.
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ULL;
    x ^= x >> 32;
    return x;
}

// Up to the first eight bytes of `text` as a little-endian word.
std::uint64_t head_of(std::string_view text) {
    // Byte i goes to bits 8i..8i+7, so "ab" gives 0x6261. Shorter texts leave the upper bytes
    // zero, which is the same word operator() gets by masking what it reads from the document.
    std::uint64_t word = 0;
    const std::size_t n = std::min<std::size_t>(text.size(), 8);
    for (std::size_t i = 0; i < n; ++i) {
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    }
    return word;
}

// The hash of a text whose first eight bytes are `head`: one multiplication for short texts.
// Tables take its top bits (slot_of).
std::uint64_t hash_text(std::uint64_t head, std::string_view text) {
    // Mixing in the size keeps "a" and "a\0" apart although their heads are equal. Texts of at
    // most eight bytes skip the loop, so their hash is just (head ^ size) times the multiplier,
    // the formula short_token_id repeats.
    std::uint64_t h = (head ^ text.size()) * 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 8; i < text.size(); i += 8) {
        h = (mix(h) ^ head_of(text.substr(i))) * 0x9E3779B97F4A7C15ULL;
    }
    return h;
}

// The first slot of a hash in a table of `size` slots (a power of two, at least 2).
std::size_t slot_of(std::uint64_t hash, std::size_t size) {
    // Takes the top log2(size) bits, where the multiplication mixes most. For size 16, countr_zero
    // gives 4 and the shift is 60.
    return static_cast<std::size_t>(hash >> (64 - std::countr_zero(size)));
}

std::uint64_t edge_hash(std::uint32_t node, std::uint32_t token) {
    // The node goes in the high half and the token in the low half, so distinct pairs give
    // distinct inputs before mixing.
    return mix((static_cast<std::uint64_t>(node) << 32) | token);
}

// The two filter bits of an edge, from the two halves of its hash.
std::uint64_t filter_hash(std::uint32_t node, std::uint32_t token) {
    // XOR with a constant makes this hash differ from edge_hash for the same edge, so the filter
    // bits and the table slot are not taken from one value.
    return mix(((static_cast<std::uint64_t>(node) << 32) | token) ^ 0x5851F42D4C957F2DULL);
}

void filter_insert(std::vector<std::uint64_t>& filter, std::uint32_t node, std::uint32_t token) {
    const std::uint64_t h = filter_hash(node, token);
    // The filter has 64 bits per word and a power-of-two number of words (a quarter of the edge
    // slots), so masking picks one bit. Each edge sets two bits, one from each 32-bit half of the
    // hash.
    const std::size_t mask = filter.size() * 64 - 1;
    const std::size_t a = h & mask;
    const std::size_t b = (h >> 32) & mask;
    filter[a >> 6] |= std::uint64_t{1} << (a & 63);
    filter[b >> 6] |= std::uint64_t{1} << (b & 63);
}

bool filter_may_contain(const std::vector<std::uint64_t>& filter, std::uint32_t node,
                        std::uint32_t token) {
    const std::uint64_t h = filter_hash(node, token);
    const std::size_t mask = filter.size() * 64 - 1;
    const std::size_t a = h & mask;
    const std::size_t b = (h >> 32) & mask;
    // This is true only when both bits are set. A false answer proves the edge absent; a true one
    // still needs the table probe.
    return ((filter[a >> 6] >> (a & 63)) & (filter[b >> 6] >> (b & 63)) & 1U) != 0;
}

// Whether a word of ASCII bytes holds a capital letter, or a byte above ASCII.
bool needs_lowering(std::uint64_t word) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // With high bits cleared, adding 0x3F sets a byte's high bit exactly when it is at least 'A'
    // (0x41 + 0x3F = 0x80), and adding 0x25 when it is above 'Z' (0x5B + 0x25 = 0x80). No byte
    // exceeds 0xBE, so no carry crosses into the next byte. A byte is a capital when the first bit
    // is set and the second is not, and or-ing in the original word flags bytes of 0x80 and above.
    const std::uint64_t seven = word & 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t from_a = seven + 0x3F3F3F3F3F3F3F3FULL;  // high bit: at least 'A'
    const std::uint64_t past_z = seven + 0x2525252525252525ULL;  // high bit: above 'Z'
    return ((from_a & ~past_z) | word) & kHigh;
}

bool needs_lowering(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Unsigned wrap-around makes byte - 'A' huge for bytes below 'A', so one comparison tests
        // 'A'..'Z'.
        if (static_cast<unsigned>(byte - 'A') < 26U || byte >= 0x80) {
            return true;
        }
    }
    return false;
}

// Lower-cased text of a token; `scratch` holds it when it differs from the token itself.
std::string_view lowered(std::string_view token, std::string& scratch) {
    // A token that is already lower-case ASCII is returned as it is, without a copy. Otherwise the
    // result views scratch and is valid until the next call that uses it.
    if (!needs_lowering(token)) {
        return token;
    }
    to_lower(token, scratch);
    return scratch;
}

// Grows an open-addressing table of indexes + 1 to twice `count` slots at least, placing every
// index again with `hash`.
template <class Hash>
void grow_slots(std::vector<std::uint32_t>& slots, std::size_t count, Hash hash) {
    // Keeps the tables at most half full, so every probe reaches an empty slot. With 7 entries in
    // 16 slots nothing happens, while 8 entries grow the table to 32.
    if (2 * count < slots.size()) {
        return;
    }
    // Every index is placed again, because a slot position depends on the table size. Sizes start
    // at 16 and double, so they stay powers of two.
    slots.assign(std::max<std::size_t>(16, 2 * slots.size()), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t id = 0; id < count; ++id) {
        for (std::size_t i = slot_of(hash(id), slots.size());; i = (i + 1) & mask) {
            if (slots[i] == 0) {
                slots[i] = id + 1;
                break;
            }
        }
    }
}

}  // namespace

std::uint32_t PhraseMatcher::find_key(std::string_view key) const {
    if (key_slots_.empty()) {
        return kNoKey;
    }
    const std::size_t mask = key_slots_.size() - 1;
    // An empty slot ends the probe and proves the key absent; a hit is confirmed by comparing the
    // key's full text.
    for (std::size_t i = slot_of(hash_text(head_of(key), key), key_slots_.size());;
         i = (i + 1) & mask) {
        const std::uint32_t slot = key_slots_[i];
        if (slot == 0) {
            return kNoKey;
        }
        if (this->key(slot - 1) == key) {
            return slot - 1;
        }
    }
}

std::string_view PhraseMatcher::key(std::uint32_t index) const noexcept {
    // key_ends_ holds each key's end offset in key_text_, so key i runs from key_ends_[i-1] to
    // key_ends_[i]. For example, keys "ab" and "c" give the text "abc" and the ends 2, 3.
    const std::uint32_t begin = index == 0 ? 0 : key_ends_[index - 1];
    return std::string_view(key_text_).substr(begin, key_ends_[index] - begin);
}

std::vector<std::string> PhraseMatcher::keys() const {
    std::vector<std::string> all;
    all.reserve(key_ends_.size());
    for (std::uint32_t i = 0; i < key_ends_.size(); ++i) {
        all.emplace_back(key(i));
    }
    return all;
}

bool PhraseMatcher::contains(std::string_view key) const {
    return find_key(key) != kNoKey;
}

void PhraseMatcher::place_edge(const EdgeSlot& edge) {
    const std::size_t mask = edge_slots_.size() - 1;
    filter_insert(edge_filter_, edge.node, edge.token);
    // Sets the edge's filter bits and takes the first free slot from its home. Callers grow the
    // table at half load, so a free slot exists.
    for (std::size_t i = edge_hash(edge.node, edge.token) & mask;; i = (i + 1) & mask) {
        if (edge_slots_[i].node == kNoNode) {
            edge_slots_[i] = edge;
            return;
        }
    }
}

void PhraseMatcher::add(std::string_view key, const std::vector<Doc>& patterns) {
    // Lower-case every pattern first: that is what can fail, and the matcher must stay as it
    // was when it does.
    std::vector<std::vector<std::string>> lowered_patterns;
    lowered_patterns.reserve(patterns.size());
    std::size_t total_tokens = 0;
    for (const Doc& pattern : patterns) {
        auto& texts = lowered_patterns.emplace_back();
        texts.reserve(pattern.size());
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            texts.push_back(to_lower(pattern.token_text(i)));
        }
        total_tokens += pattern.size();
    }
    // Uses total_tokens as an upper bound on the new nodes and vocabulary entries, and checks
    // before anything changes, so all indexes and offsets stay below kLimit.
    if (key_ends_.size() >= kLimit || parent_.size() + total_tokens >= kLimit ||
        vocab_.size() + total_tokens >= kLimit || vocab_text_.size() >= kLimit ||
        key_text_.size() + key.size() >= kLimit) {
        throw std::length_error("phrase matcher too large");
    }

    // Adding under a key that already exists reuses its index and adds the patterns to that key.
    std::uint32_t key_id = find_key(key);
    if (key_id == kNoKey) {
        key_id = static_cast<std::uint32_t>(key_ends_.size());
        if (key_ends_.size() == key_ends_.capacity()) {
            key_ends_.reserve(2 * key_ends_.size() + 16);  // nothing below fails half-way
        }
        key_text_ += key;
        key_ends_.push_back(static_cast<std::uint32_t>(key_text_.size()));
        // The table grows before the new key is placed, so a rehash already puts it in at key_id.
        // The probe below then stops on a slot that is either empty or already holds key_id + 1.
        grow_slots(key_slots_, key_ends_.size(), [this](std::uint32_t id) {
            return hash_text(head_of(this->key(id)), this->key(id));
        });
        const std::size_t mask = key_slots_.size() - 1;
        for (std::size_t i = slot_of(hash_text(head_of(key), key), key_slots_.size());;
             i = (i + 1) & mask) {
            if (key_slots_[i] == 0 || key_slots_[i] == key_id + 1) {
                key_slots_[i] = key_id + 1;
                break;
            }
        }
    }
    // Any change makes the failure links stale, so the next match relinks.
    linked_.store(false, std::memory_order_relaxed);  // add has the matcher to itself

    for (const auto& texts : lowered_patterns) {
        if (texts.empty()) {
            continue;  // an empty pattern never matches
        }
        // Node 0 is the root. The walk follows an existing child for each token, or creates one.
        std::uint32_t node = 0;
        for (const auto& text : texts) {
            std::uint32_t token = token_id(text);
            if (token == kNoToken) {
                token = static_cast<std::uint32_t>(vocab_.size());
                // The head is stored so that lookups compare the first eight bytes as one word and
                // use memcmp only for the rest.
                vocab_.push_back(VocabEntry{head_of(text),
                                            static_cast<std::uint32_t>(vocab_text_.size()),
                                            static_cast<std::uint32_t>(text.size())});
                vocab_text_ += text;
                grow_slots(vocab_slots_, vocab_.size(), [this](std::uint32_t id) {
                    return hash_text(
                        vocab_[id].head,
                        std::string_view(vocab_text_).substr(vocab_[id].offset, vocab_[id].length));
                });
                const std::size_t mask = vocab_slots_.size() - 1;
                for (std::size_t i = slot_of(hash_text(head_of(text), text), vocab_slots_.size());;
                     i = (i + 1) & mask) {
                    if (vocab_slots_[i] == 0 || vocab_slots_[i] == token + 1) {
                        vocab_slots_[i] = token + 1;
                        break;
                    }
                }
            }
            // 0 means no child. This cannot be confused with a real node, because the root, node
            // 0, is nobody's child.
            std::uint32_t next = child(node, token);
            if (next == 0) {
                next = static_cast<std::uint32_t>(parent_.size());
                parent_.push_back(node);
                label_.push_back(token);
                depth_.push_back(depth_[node] + 1);
                first_ending_.push_back(0);
                if (node == 0) {
                    // root_children_ is indexed by token id. Resizing it to the whole vocabulary
                    // covers this token and every token added before it.
                    if (root_children_.size() <= token) {
                        root_children_.resize(vocab_.size(), 0);
                    }
                    root_children_[token] = next;
                } else {
                    ++edge_count_;
                    // Edges are rehashed at half load, like the other tables. Old entries are
                    // placed again because their slots depend on the mask.
                    if (edge_count_ * 2 >= edge_slots_.size()) {
                        // Grow the table and the filter (16 bits per edge) together.
                        std::vector<EdgeSlot> old = std::move(edge_slots_);
                        edge_slots_.assign(std::max<std::size_t>(16, old.size() * 2),
                                           EdgeSlot{kNoNode, 0, 0});
                        edge_filter_.assign(edge_slots_.size() / 4, 0);
                        for (const EdgeSlot& slot : old) {
                            if (slot.node != kNoNode) {
                                place_edge(slot);
                            }
                        }
                    }
                    // Root edges never enter this table, so edge_count_ counts inner edges only.
                    place_edge(EdgeSlot{node, token, next});
                }
            }
            node = next;
        }
        // Insert the key into the node's list, kept sorted.
        std::uint32_t before = 0;  // the ending after which it goes (index + 1), 0: first
        std::uint32_t at = first_ending_[node];
        // Stops at the first ending whose key is not below key_id. For a list of keys 1 -> 4 and
        // key_id 3, it stops at 4, with before pointing at the ending of 1.
        while (at != 0 && endings_[at - 1].key < key_id) {
            before = at;
            at = endings_[at - 1].next;
        }
        // A key that ends at this node already is not stored again, so a repeated pattern still
        // gives one match.
        if (at == 0 || endings_[at - 1].key != key_id) {
            endings_.push_back(Ending{key_id, at});
            const auto added = static_cast<std::uint32_t>(endings_.size());
            (before == 0 ? first_ending_[node] : endings_[before - 1].next) = added;
        }
    }
}

std::uint32_t PhraseMatcher::token_id(std::string_view text) const {
    if (vocab_slots_.empty()) {
        return kNoToken;
    }
    const std::uint64_t head = head_of(text);
    const std::size_t mask = vocab_slots_.size() - 1;
    // The cheap fields are compared first: the stored head, then the length, and only for texts
    // over eight bytes the bytes past the head.
    for (std::size_t i = slot_of(hash_text(head, text), vocab_slots_.size());; i = (i + 1) & mask) {
        const std::uint32_t slot = vocab_slots_[i];
        if (slot == 0) {
            return kNoToken;
        }
        const VocabEntry& entry = vocab_[slot - 1];
        if (entry.head == head && entry.length == text.size() &&
            (text.size() <= 8 || std::memcmp(vocab_text_.data() + entry.offset + 8, text.data() + 8,
                                             text.size() - 8) == 0)) {
            return slot - 1;
        }
    }
}

// For a text of at most eight bytes, the head and the length identify it. This repeats hash_text's
// short formula, so it probes from the same slot token_id would.
std::uint32_t PhraseMatcher::short_token_id(std::uint64_t head, std::size_t length) const {
    if (vocab_slots_.empty()) {
        return kNoToken;
    }
    const std::size_t mask = vocab_slots_.size() - 1;
    for (std::size_t i = slot_of((head ^ length) * 0x9E3779B97F4A7C15ULL, vocab_slots_.size());;
         i = (i + 1) & mask) {
        const std::uint32_t slot = vocab_slots_[i];
        if (slot == 0) {
            return kNoToken;
        }
        const VocabEntry& entry = vocab_[slot - 1];
        if (entry.head == head && entry.length == length) {
            return slot - 1;
        }
    }
}

std::uint32_t PhraseMatcher::child(std::uint32_t node, std::uint32_t token) const {
    // Root edges come from the direct array. Inner edges must first pass the filter, which turns
    // most misses into two bit tests.
    if (node == 0) {
        return token < root_children_.size() ? root_children_[token] : 0;
    }
    if (edge_slots_.empty() || !filter_may_contain(edge_filter_, node, token)) {
        return 0;
    }
    const std::size_t mask = edge_slots_.size() - 1;
    // Kept under half full, so the probe ends at a kNoNode slot when the edge is absent. Real node
    // ids stay below kLimit and never equal kNoNode.
    for (std::size_t i = edge_hash(node, token) & mask;; i = (i + 1) & mask) {
        const EdgeSlot& slot = edge_slots_[i];
        if (slot.node == node && slot.token == token) {
            return slot.child;
        }
        if (slot.node == kNoNode) {
            return 0;
        }
    }
}

void PhraseMatcher::link() const {
    // Double-checked: the acquire load pairs with the release store at the end. A thread that sees
    // linked_ true therefore also sees fail_ and output_ fully written.
    if (linked_.load(std::memory_order_acquire)) {
        return;
    }
    // Only one thread builds the links. Others wait on the mutex and then find linked_ already
    // set.
    std::lock_guard lock(link_mutex_);
    if (linked_.load(std::memory_order_relaxed)) {
        return;
    }
    // Nodes by depth, so that a node's failure link is known before its children's.
    const std::size_t count = parent_.size();
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return depth_[a] < depth_[b]; });
    fail_.assign(count, 0);
    output_.assign(count, 0);
    for (const std::uint32_t node : order) {
        if (node == 0) {
            continue;
        }
        const std::uint32_t up = parent_[node];
        // Children of the root fail to the root.
        std::uint32_t f = 0;
        if (up != 0) {
            // Follows failure links from the parent's until some state has a child on this node's
            // token, trying the root last. For patterns "a b" and "b c", node "a b" fails to node
            // "b": the parent "a" fails to the root, which has a child "b".
            for (std::uint32_t s = fail_[up];; s = fail_[s]) {
                if (const std::uint32_t c = child(s, label_[node]); c != 0) {
                    f = c;
                    break;
                }
                if (s == 0) {
                    break;
                }
            }
        }
        fail_[node] = f;
        // output_ names the nearest node on the failure chain, the node itself included, at which
        // some key ends, or 0 when there is none. Matching thus visits only nodes that have
        // endings.
        output_[node] = first_ending_[node] != 0 ? node : output_[f];
    }
    linked_.store(true, std::memory_order_release);
}

std::vector<PhraseMatcher::Match> PhraseMatcher::operator()(const Doc& doc) const {
    std::vector<Match> matches;
    // A matcher holding only the root has no patterns. Nothing can match, and link is not run.
    if (parent_.size() <= 1 || doc.empty()) {
        return matches;
    }
    link();
    // One pass over the tokens; the patterns that end at each token follow from the state's
    // output links.
    std::string scratch;
    const std::string_view text = doc.text();
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const Token& t = doc[i];
        std::uint32_t token;
        // The eight-byte read needs eight bytes of text from the token's start, even for a shorter
        // token. Tokens near the end of the text take the slower path.
        if (t.length <= 8 && text.size() - t.offset >= 8) {
            // Most tokens: eight bytes read at once, hashed as they are when they need no
            // lower-casing.
            std::uint64_t word;
            std::memcpy(&word, text.data() + t.offset, 8);
            if constexpr (std::endian::native == std::endian::big) {
                word = __builtin_bswap64(word);
            }
            if (t.length < 8) {
                // Masks off the bytes past the token so that the word equals head_of of the token;
                // a length of 3 keeps the low 24 bits.
                word &= (std::uint64_t{1} << (8 * t.length)) - 1;
            }
            // A word with no capitals and no bytes above ASCII is its own lower-case form. It is
            // looked up by head and length alone, without touching scratch.
            token = needs_lowering(word)
                        ? token_id(lowered(text.substr(t.offset, t.length), scratch))
                        : short_token_id(word, t.length);
        } else {
            token = token_id(lowered(text.substr(t.offset, t.length), scratch));
        }
        if (token == kNoToken) {
            // A token that is in no pattern cannot continue any match, so the walk restarts at the
            // root.
            state = 0;
            continue;
        }
        // From the root the direct array is read; otherwise failure links are followed until a
        // state has a child on the token or the root is reached.
        std::uint32_t next = state != 0                      ? child(state, token)
                             : token < root_children_.size() ? root_children_[token]
                                                             : 0;
        while (next == 0 && state != 0) {
            state = fail_[state];
            next = child(state, token);
        }
        state = next;
        // Matches come by end, and at one end by start, then key: each goes back before those
        // that start after it, which ends the list ordered by start, end and key.
        for (std::uint32_t node = output_[state]; node != 0; node = output_[fail_[node]]) {
            for (std::uint32_t e = first_ending_[node]; e != 0; e = endings_[e - 1].next) {
                // A pattern of depth d that ends at token i covers the tokens [i + 1 - d, i + 1).
                const Match match{endings_[e - 1].key, i + 1 - depth_[node], i + 1};
                std::size_t at = matches.size();
                matches.push_back(match);
                // In "a b c" with the patterns "b" and "a b c", the match [1, 2) is found first,
                // and [0, 3) is later shifted in front of it.
                for (; at > 0 && matches[at - 1].start > match.start; --at) {
                    matches[at] = matches[at - 1];
                }
                matches[at] = match;
            }
        }
    }
    return matches;
}

}  // namespace language
