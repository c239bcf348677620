#pragma once

// A tokenized text: the text itself and its tokens as offsets into it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/language/export.hpp"

namespace language {

/// One token: where it stands in its document's text and whether a single space follows it.
/// Tokens cover the text without gaps apart from those trailing spaces, so the text between
/// two tokens is always the original spacing.
struct Token {
    std::uint32_t offset = 0;  ///< byte offset of the token in the document text
    std::uint32_t length = 0;  ///< byte length of the token
    bool space_after = false;  ///< a single U+0020 follows the token and belongs to it

    std::size_t end() const noexcept { return std::size_t{offset} + length; }
    bool operator==(const Token&) const = default;
};

class Doc;
class Language;

/// The tokens [start, end) of a document. A view: valid while its document lives.
class KAVO_LANGUAGE_API Span {
  public:
    Span(const Doc& doc, std::size_t start, std::size_t end) noexcept
        : doc_(&doc), start_(start), end_(end) {}

    std::size_t start() const noexcept { return start_; }
    std::size_t end() const noexcept { return end_; }
    std::size_t size() const noexcept { return end_ - start_; }

    /// The document text from the first token's start to the last token's end, with the
    /// original spacing in between; empty for an empty span.
    std::string_view text() const noexcept;

  private:
    const Doc* doc_;
    std::size_t start_;
    std::size_t end_;
};

/// A document: it owns its text and holds the tokens as offsets into it.
class KAVO_LANGUAGE_API Doc {
  public:
    Doc() = default;
    /// Takes a text and its tokens, as a tokenizer produces them. Throws record::EncodingError for
    /// text that is not well-formed UTF-8, and std::invalid_argument when the tokens do not
    /// lie within the text in order, without overlapping (a trailing space counts as part of
    /// its token) and on code point boundaries.
    Doc(std::string text, std::vector<Token> tokens);

    const std::string& text() const noexcept { return text_; }
    const std::vector<Token>& tokens() const noexcept { return tokens_; }
    std::size_t size() const noexcept { return tokens_.size(); }
    bool empty() const noexcept { return tokens_.empty(); }

    const Token& operator[](std::size_t i) const noexcept { return tokens_[i]; }
    auto begin() const noexcept { return tokens_.begin(); }
    auto end() const noexcept { return tokens_.end(); }

    /// Text of token `i`; throws std::out_of_range when there is no such token.
    std::string_view token_text(std::size_t i) const;

    /// Tokens [start, end); throws std::out_of_range unless start <= end <= size().
    Span span(std::size_t start, std::size_t end) const;

  private:
    friend class Language;
    struct Trusted {};
    // A text and the tokens a tokenizer made of it, taken without checking them again.
    Doc(std::string text, std::vector<Token> tokens, Trusted) noexcept
        : text_(std::move(text)), tokens_(std::move(tokens)) {}

    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace language
