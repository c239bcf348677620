#pragma once

// An English tokenizer for phrase matching.

#include <string_view>
#include <vector>

#include "platform/language/doc.hpp"
#include "platform/language/export.hpp"

namespace language {

/// Splits English text into tokens the way phrase matching needs:
///
/// - White space separates tokens. A single space after a token belongs to it
///   (`Token::space_after`); any other white space (a second space, tabs, line breaks,
///   no-break spaces) becomes a token of its own, so "a  b" and "a\nb" have three tokens.
/// - Punctuation and symbols at the start and end of a word come off one by one ("(hi!)" gives
///   "(", "hi", "!", ")"); runs of dots ("...") and of hyphens ("--") come off whole.
/// - Contraction endings come off a word that ends in a letter before them: "n't", "'s", "'m",
///   "'d", "'ll", "'re", "'ve", with ' or U+2019 ("don't" gives "do", "n't").
/// - Inside a word: hyphens and dashes between a letter or digit and a letter ("well-known"),
///   '+', '-', '*' and '^' between digits, ',' between letters, ':', '<', '>', '=' and '/'
///   between a letter or digit and a letter, and runs of dots or an ellipsis split it; the
///   separator is a token of its own. Other inner punctuation ("3.14", "rock'n'roll") stays.
///
/// Tokens refer to the text by byte offsets, so the text of any run of tokens, with its
/// original spacing, can be taken from the input. Letter case is kept. Stateless and safe to
/// use from several threads at once.
class KAVO_LANGUAGE_API Tokenizer {
  public:
    /// Tokens of `text`. Throws record::EncodingError when `text` is not well-formed UTF-8, and
    /// std::length_error for a text of 2^32 bytes or more.
    std::vector<Token> operator()(std::string_view text) const;
};

}  // namespace language
