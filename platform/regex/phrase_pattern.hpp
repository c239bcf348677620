#pragma once

// A compiled alternation of literal phrases, matched case-insensitively between word
// boundaries.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace phrase_regex {

namespace detail {
struct PhraseTrie;
}  // namespace detail

/// One match: byte offsets [begin, end) into the searched text, and the index of the phrase
/// that matched in the list the pattern was built from.
struct Match {
    std::size_t begin;
    std::size_t end;
    std::size_t alternative;

    /// The matched part of `searched`, which must be the text that was searched.
    std::string_view text_in(std::string_view searched) const {
        return searched.substr(begin, end - begin);
    }
    bool operator==(const Match&) const = default;
};

/// Behaves as the regular expression \b(p0|p1|...)\b compiled case-insensitively, where each
/// pi is the lower-cased phrase taken literally (no character is special), over Unicode text:
///
/// - word characters are letters, characters with a numeric value, and '_'; a word boundary
///   lies between a word character and anything else (or the start or end of the text);
/// - letters compare by simple case folding, one code point against one code point;
/// - at each position, the phrases are tried in list order and the first one that matches and
///   is followed by a word boundary is taken (not the longest);
/// - matches are found from left to right without overlapping;
/// - an empty phrase never matches.
///
/// The phrases are held in a trie over case-folded code points, so the cost of a search
/// grows with the length of the text and of the phrases that partly match it, not with the
/// number of phrases. Immutable once built, and safe to search from several threads at once.
class CompiledPhrasePattern {
  public:
    /// Lower-cases (full Unicode mapping) and compiles `phrases`. Throws
    /// language::InvalidUtf8Error when a phrase is not well-formed UTF-8, std::length_error
    /// when there are more than 2^32 - 2 phrases or trie nodes.
    explicit CompiledPhrasePattern(const std::vector<std::string>& phrases);

    /// Number of phrases the pattern was built from, empty ones included.
    std::size_t size() const noexcept;

    /// Every match in `text`, from left to right. Throws language::InvalidUtf8Error when
    /// `text` is not well-formed UTF-8.
    std::vector<Match> find_all(std::string_view text) const;

  private:
    // Immutable once built; copies of a pattern share it.
    std::shared_ptr<const detail::PhraseTrie> trie_;
};

}  // namespace phrase_regex
