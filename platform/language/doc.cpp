/*
 * Checks tokenized documents and reads them. The checking constructor verifies a tokenizer's
 * output against its text once. After that, token_text and Span::text slice the text by token
 * offsets without checking again. A Span keeps a pointer to its Doc, so it reads the document's
 * text as it stands and must not outlive it.
 */
#include "platform/language/doc.hpp"

#include <stdexcept>

#include "platform/language/text.hpp"

namespace language {

std::string_view Span::text() const noexcept {
    // An empty span has no first token; without this check, tokens[start_] would read past the end
    // when start_ equals size().
    if (start_ == end_) {
        return {};
    }
    const auto& tokens = doc_->tokens();
    const std::size_t from = tokens[start_].offset;
    // The span ends at the last token's own end, so that token's trailing space is left out while
    // the spaces between tokens stay in.
    const std::size_t to = tokens[end_ - 1].end();
    return std::string_view(doc_->text()).substr(from, to - from);
}

Doc::Doc(std::string text, std::vector<Token> tokens)
    : text_(std::move(text)), tokens_(std::move(tokens)) {
    check_utf8(text_);
    const auto at_boundary = [this](std::size_t pos) {
        // A byte of the form 10xxxxxx continues a code point; the end of the text counts as a
        // boundary.
        return pos >= text_.size() || (static_cast<unsigned char>(text_[pos]) & 0xC0) != 0x80;
    };
    std::size_t covered = 0;
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        const Token& token = tokens_[i];
        // end includes the trailing space, and the next token must start at or after it.
        const std::size_t end = token.end() + (token.space_after ? 1 : 0);
        // In "ab c", {0,2,space} covers 0..3 and {3,1} covers 3..4, while a second token at offset
        // 2 fails offset < covered. Because end > size is tested first, text_[token.end()] is read
        // only when a space was claimed and that position lies inside the text.
        if (token.offset < covered || token.end() < token.offset || end > text_.size() ||
            !at_boundary(token.offset) || !at_boundary(token.end()) ||
            (token.space_after && text_[token.end()] != ' ')) {
            throw std::invalid_argument("token " + std::to_string(i) +
                                        " does not fit its document text");
        }
        covered = end;
    }
}

std::string_view Doc::token_text(std::size_t i) const {
    if (i >= tokens_.size()) {
        throw std::out_of_range("token index " + std::to_string(i) + " out of range for a doc of " +
                                std::to_string(tokens_.size()) + " tokens");
    }
    // This relies on every token lying inside the text, which the checking constructor enforces.
    return std::string_view(text_).substr(tokens_[i].offset, tokens_[i].length);
}

Span Doc::span(std::size_t start, std::size_t end) const {
    // start == end == size() is allowed and yields an empty span.
    if (start > end || end > tokens_.size()) {
        throw std::out_of_range("span [" + std::to_string(start) + ", " + std::to_string(end) +
                                ") out of range for a doc of " + std::to_string(tokens_.size()) +
                                " tokens");
    }
    return Span(*this, start, end);
}

}  // namespace language
