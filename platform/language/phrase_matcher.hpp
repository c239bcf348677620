#pragma once

// Matches token sequences of pattern documents in a document, comparing lower-cased token
// texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/language/doc.hpp"

namespace language {

/// Finds every occurrence of registered pattern documents in a document. Tokens are compared
/// by their lower-cased text (full Unicode lower-case mapping), so "HOW to Hack" matches a
/// pattern made from "how to hack". Spacing between tokens is not compared: tokens only.
///
/// Building (add) needs exclusive access; matching is const and safe from several threads at
/// once.
class PhraseMatcher {
  public:
    /// One occurrence: the key it was registered under and the tokens [start, end) it covers.
    struct Match {
        std::size_t key;  ///< index of the key, in the order keys were first added
        std::size_t start;
        std::size_t end;
        bool operator==(const Match&) const = default;
    };

    /// Registers each of `patterns` under `key`; a key that exists keeps its patterns and
    /// gains these. A pattern document without tokens is accepted but never matches. The
    /// same pattern may stand under several keys, and then matches once for each.
    void add(std::string_view key, const std::vector<Doc>& patterns);

    /// Number of keys.
    std::size_t size() const noexcept { return keys_.size(); }
    bool contains(std::string_view key) const;
    /// Keys in the order they were first added; a Match's `key` indexes this list.
    const std::vector<std::string>& keys() const noexcept { return keys_; }

    /// Every occurrence of every pattern in `doc`, overlapping ones included, ordered by
    /// start token, then end token, then key.
    std::vector<Match> operator()(const Doc& doc) const;

  private:
    // Lower-cased token texts that occur in some pattern, each with an id (its index).
    struct VocabEntry {
        std::uint64_t hash;
        std::size_t offset;  // in vocab_text_
        std::size_t length;
    };
    // One trie edge: (node << 32 | token id) -> child node.
    struct EdgeSlot {
        std::uint64_t key;
        std::uint32_t child;
    };

    std::uint32_t token_id(std::string_view lowered) const;
    std::uint32_t child(std::uint32_t node, std::uint32_t token) const;  // 0: none

    std::vector<std::string> keys_;
    std::unordered_map<std::string, std::uint32_t> key_index_;
    std::vector<std::vector<std::uint32_t>> node_keys_ =
        std::vector<std::vector<std::uint32_t>>(1);  // per trie node (0 is the root):
                                                     // keys whose pattern ends there
    std::string vocab_text_;
    std::vector<VocabEntry> vocab_;
    std::vector<std::uint32_t> vocab_slots_;    // open addressing: vocab id + 1, 0 when empty
    std::vector<std::uint32_t> root_children_;  // per vocab id: child of the root, 0 when none
    // Edges below the root: an open-addressing table (key ~0 when empty) and a Bloom filter
    // over the same keys, small enough to stay in cache, that turns away most lookups of
    // edges that do not exist before they touch the table.
    std::vector<EdgeSlot> edge_slots_;
    std::vector<std::uint64_t> edge_filter_;
    std::size_t edge_count_ = 0;
};

}  // namespace language
