#pragma once

// A compiled alternation of literal phrases, matched case-insensitively between word
// boundaries.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/export.hpp"

namespace phrase_regex {

namespace detail {
struct Automaton;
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

/// The text that CompiledPhrasePattern::search_lowered ran over: the caller's text, read as if
/// it were lower-cased, or (for the few texts that cannot be read so) a lower-cased copy of it.
/// Offsets of matches refer to `text`.
struct KAVO_REGEX_API SearchedText {
    std::string_view text;
    bool is_lowered_copy;

    /// The text of `match` as it reads in the lower-cased text.
    std::string lowered(const Match& match) const;
};

/// A match of a search of lower-cased text.
struct LoweredMatch {
    Match match;
    /// Whether the matched text, lower-cased, is the phrase lower-cased, byte for byte. It can
    /// differ only where letters that fold alike lower-case differently (U+017F and 's', final
    /// and medial sigma, ...).
    bool same_as_phrase;
};

/// Receives the matches of CompiledPhrasePattern::search_lowered, from left to right.
class KAVO_REGEX_API LoweredMatchSink {
  public:
    virtual void on_match(const LoweredMatch& match, const SearchedText& searched) = 0;
    /// The search starts over on a lower-cased copy of the text: forget every match reported
    /// so far.
    virtual void restart() = 0;

  protected:
    ~LoweredMatchSink() = default;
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
/// A match always covers whole runs of word characters and of other characters, so the text is
/// read a run at a time: runs are looked up in a hash table of the phrases' runs and fed to an
/// automaton over runs with failure links (Aho-Corasick over words), so every run is read once
/// however the phrases begin. Each phrase is anchored on its rarest word; between the
/// neighbourhoods of anchors found in the text, a search only classifies bytes (64 at a time)
/// and hashes words against a filter small enough to stay in the fastest cache. The cost of a
/// search grows with the length of the text, not with the number of phrases; only a match
/// that lies inside a longer phrase which comes earlier in the list and is still being matched
/// makes a search read runs again (at most the length of that phrase).
///
/// Immutable once built; copies share it; safe to search from several threads at once.
class KAVO_REGEX_API CompiledPhrasePattern {
  public:
    /// Lower-cases (full Unicode mapping) and compiles `phrases`. Throws
    /// record::EncodingError when a phrase is not well-formed UTF-8, std::length_error
    /// when there are more than 2^32 - 2 phrases, runs or automaton states.
    explicit CompiledPhrasePattern(const std::vector<std::string>& phrases);

    /// Number of phrases the pattern was built from, empty ones included.
    std::size_t size() const noexcept;

    /// Phrase `i` as it was given (0 <= i < size()).
    std::string_view phrase(std::size_t i) const noexcept;

    /// Every match in `text`, from left to right. Throws record::EncodingError when
    /// `text` is not well-formed UTF-8.
    std::vector<Match> find_all(std::string_view text) const;

    /// Every match in language::to_lower(text), from left to right, handed to `sink` with
    /// whether its lower-cased text is the phrase's. The lower-cased text is not built: the
    /// text is read as if lower-cased, which changes neither word boundaries nor folding,
    /// except for U+0130 (which lower-cases to two code points): a text that holds it is
    /// lower-cased first, and the search starts over on that copy. Throws
    /// record::EncodingError when `text` is not well-formed UTF-8 (after reporting the
    /// matches before the offending bytes, possibly).
    void search_lowered(std::string_view text, LoweredMatchSink& sink) const;

  private:
    // Immutable once built; copies of a pattern share it.
    std::shared_ptr<const detail::Automaton> automaton_;
};

}  // namespace phrase_regex
