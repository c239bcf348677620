#pragma once

// Matches token sequences of pattern documents in a document, comparing lower-cased token
// texts.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/language/doc.hpp"
#include "platform/language/export.hpp"

namespace language {

/// Finds every occurrence of registered pattern documents in a document. Tokens are compared
/// by their lower-cased text (full Unicode lower-case mapping), so "HOW to Hack" matches a
/// pattern made from "how to hack". Spacing between tokens is not compared: tokens only.
///
/// The patterns form a trie over token ids with failure links, so a document is read once,
/// token by token, however the patterns begin.
///
/// Building (add) needs exclusive access; matching is const and safe from several threads at
/// once.
class KAVO_LANGUAGE_API PhraseMatcher {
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
    std::size_t size() const noexcept { return key_ends_.size(); }
    bool contains(std::string_view key) const;
    /// Keys in the order they were first added; a Match's `key` indexes this list.
    std::vector<std::string> keys() const;

    /// Every occurrence of every pattern in `doc`, overlapping ones included, ordered by
    /// start token, then end token, then key.
    std::vector<Match> operator()(const Doc& doc) const;

  private:
    // Lower-cased token texts that occur in some pattern, each with an id (its index): the
    // first eight bytes inline, the text in vocab_text_.
    struct VocabEntry {
        std::uint64_t head;
        std::uint32_t offset;  // in vocab_text_
        std::uint32_t length;
    };
    // One trie edge below the root, in an open-addressing table (node kNoNode when empty).
    struct EdgeSlot {
        std::uint32_t node;
        std::uint32_t token;
        std::uint32_t child;
    };
    // A key whose pattern ends at a node: the node's keys form a list sorted by key.
    struct Ending {
        std::uint32_t key;
        std::uint32_t next;  // index + 1 of the next ending of the node, 0 at the end
    };

    std::uint32_t token_id(std::string_view lowered) const;
    // The same for a lower-cased text of at most eight bytes, given as a word.
    std::uint32_t short_token_id(std::uint64_t head, std::size_t length) const;
    std::uint32_t child(std::uint32_t node, std::uint32_t token) const;  // 0: none
    std::uint32_t find_key(std::string_view key) const;                  // kNoKey: none
    void place_edge(const EdgeSlot& edge);
    // Builds the failure links once after patterns were added; safe from several threads.
    void link() const;

    std::string_view key(std::uint32_t index) const noexcept;

    // The keys one after another: key i is key_text_[key_ends_[i - 1], key_ends_[i]).
    std::string key_text_;
    std::vector<std::uint32_t> key_ends_;
    std::vector<std::uint32_t> key_slots_;  // open addressing: key index + 1, 0 when empty

    // Per trie node (0 is the root): the node it hangs from, the token on the way, its depth in
    // tokens, and its first ending (index + 1, 0 when none).
    std::vector<std::uint32_t> parent_ = std::vector<std::uint32_t>(1, 0);
    std::vector<std::uint32_t> label_ = std::vector<std::uint32_t>(1, 0);
    std::vector<std::uint32_t> depth_ = std::vector<std::uint32_t>(1, 0);
    std::vector<std::uint32_t> first_ending_ = std::vector<std::uint32_t>(1, 0);
    std::vector<Ending> endings_;

    std::string vocab_text_;
    std::vector<VocabEntry> vocab_;
    std::vector<std::uint32_t> vocab_slots_;    // open addressing: vocab id + 1, 0 when empty
    std::vector<std::uint32_t> root_children_;  // per vocab id: child of the root, 0 when none
    // Edges below the root, and a Bloom filter over them, small enough to stay in cache, that
    // turns away most lookups of edges that do not exist before they touch the table.
    std::vector<EdgeSlot> edge_slots_;
    std::vector<std::uint64_t> edge_filter_;
    std::size_t edge_count_ = 0;

    // Failure links (Aho-Corasick), built on the first match after patterns were added: per
    // node, the longest proper suffix of its token path that is a node, and the nearest node
    // on that chain (itself included) where some pattern ends.
    mutable std::vector<std::uint32_t> fail_;
    mutable std::vector<std::uint32_t> output_;
    mutable std::atomic<bool> linked_{false};
    mutable std::mutex link_mutex_;
};

}  // namespace language
