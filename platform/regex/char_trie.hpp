#pragma once

// The phrase expression matched one code point at a time, for the texts that the word-level
// matcher of CompiledPhrasePattern cannot take apart into whole runs.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/phrase_pattern.hpp"

namespace phrase_regex::detail {

struct PhraseTrie;

/// The same expression as CompiledPhrasePattern, matched by walking a trie of case-folded code
/// points from every word boundary where a phrase can start. Slower, but it makes no assumption
/// about how phrases and text divide into words: a code point that folds to a word character
/// without being one (U+0345 folds to iota) may match anywhere.
class CharTrie {
  public:
    /// Lower-cases (full Unicode mapping) and compiles `phrases`. Throws
    /// record::EncodingError for a phrase that is not well-formed UTF-8.
    explicit CharTrie(const std::vector<std::string>& phrases);
    ~CharTrie();

    /// Every match in `text` as given, from left to right. Throws record::EncodingError
    /// when `text` is not well-formed UTF-8.
    std::vector<Match> find_all(std::string_view text) const;

  private:
    std::shared_ptr<const PhraseTrie> trie_;
};

}  // namespace phrase_regex::detail
