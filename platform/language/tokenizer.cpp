#include "platform/language/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "platform/language/ascii_lanes.hpp"
#include "platform/language/text.hpp"
#include "platform/language/tokenizer_detail.hpp"

namespace language {
namespace {

constexpr char32_t kEllipsis = 0x2026;

bool is_hyphen(char32_t c) {
    return c == '-' || c == '~' || (c >= 0x2010 && c <= 0x2015);
}

bool is_letter_or_digit(char32_t c) {
    return is_letter(c) || is_digit(c);
}

// Start of the code point that ends at `pos` (exclusive); `pos` > 0 in valid UTF-8.
std::size_t previous_boundary(std::string_view text, std::size_t pos) {
    do {
        --pos;
    } while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
    return pos;
}

CodePoint decode_before(std::string_view text, std::size_t pos) {
    return decode_utf8(text, previous_boundary(text, pos));
}

// Length of the run of code points starting at `pos` (before `end`) that satisfy `pred`.
template <typename Pred>
std::size_t run_forward(std::string_view text, std::size_t pos, std::size_t end, Pred pred) {
    std::size_t p = pos;
    while (p < end) {
        const CodePoint cp = decode_utf8(text, p);
        if (!pred(cp.value)) {
            break;
        }
        p += cp.length;
    }
    return p - pos;
}

// Length of the run of code points ending at `end` (after `begin`) that satisfy `pred`.
template <typename Pred>
std::size_t run_backward(std::string_view text, std::size_t begin, std::size_t end, Pred pred) {
    std::size_t p = end;
    while (p > begin) {
        const std::size_t q = previous_boundary(text, p);
        if (!pred(decode_utf8(text, q).value)) {
            break;
        }
        p = q;
    }
    return end - p;
}

bool is_dot(char32_t c) {
    return c == '.';
}

// Length of the punctuation unit that starts [begin, end): a run of dots or hyphens, or one
// punctuation or symbol character; 0 when the text starts with anything else.
std::size_t prefix_length(std::string_view text, std::size_t begin, std::size_t end) {
    const CodePoint first = decode_utf8(text, begin);
    if (first.value == '.') {
        return run_forward(text, begin, end, is_dot);
    }
    if (is_hyphen(first.value)) {
        return run_forward(text, begin, end, is_hyphen);
    }
    return is_punct_or_symbol(first.value) ? first.length : 0;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != b[i]) {
            return false;
        }
    }
    return true;
}

// Length of a contraction ending of [begin, end) that follows a letter, or 0.
std::size_t contraction_length(std::string_view text, std::size_t begin, std::size_t end) {
    // Endings written after the apostrophe, lower-case; "n't" carries its letter before it.
    static constexpr std::array<std::string_view, 6> kAfterApostrophe = {"s",  "m",  "d",
                                                                         "ll", "re", "ve"};
    const std::string_view word = text.substr(begin, end - begin);
    // Every ending has its apostrophe (one byte, or three for U+2019) among its last five
    // bytes.
    const std::string_view tail = word.substr(word.size() - std::min<std::size_t>(word.size(), 5));
    if (tail.find('\'') == std::string_view::npos &&
        tail.find("\u2019") == std::string_view::npos) {
        return 0;
    }
    const auto followed_letter = [&](std::size_t ending_length) {
        const std::size_t start = end - ending_length;
        return start > begin && is_letter(decode_before(text, start).value);
    };
    for (const std::string_view apostrophe : {std::string_view("'"), std::string_view("\u2019")}) {
        // "n't"
        const std::size_t nt = 1 + apostrophe.size() + 1;
        if (word.size() > nt && ascii_iequal(word.substr(word.size() - 1), "t") &&
            word.substr(word.size() - 1 - apostrophe.size(), apostrophe.size()) == apostrophe &&
            ascii_iequal(word.substr(word.size() - nt, 1), "n") && followed_letter(nt)) {
            return nt;
        }
        for (const std::string_view rest : kAfterApostrophe) {
            const std::size_t length = apostrophe.size() + rest.size();
            if (word.size() > length &&
                ascii_iequal(word.substr(word.size() - rest.size()), rest) &&
                word.substr(word.size() - length, apostrophe.size()) == apostrophe &&
                followed_letter(length)) {
                return length;
            }
        }
    }
    return 0;
}

// Length of the unit that ends [begin, end): a run of dots or hyphens, one punctuation or
// symbol character, or a contraction ending; 0 when there is none.
std::size_t suffix_length(std::string_view text, std::size_t begin, std::size_t end) {
    const std::size_t last_start = previous_boundary(text, end);
    const char32_t last = decode_utf8(text, last_start).value;
    if (last == '.') {
        return run_backward(text, begin, end, is_dot);
    }
    if (is_hyphen(last)) {
        return run_backward(text, begin, end, is_hyphen);
    }
    if (is_punct_or_symbol(last)) {
        return end - last_start;
    }
    return contraction_length(text, begin, end);
}

// Length of an infix that starts at `pos` inside a word [begin, end), where `before` is the
// code point just before `pos`; 0 when none starts there.
std::size_t infix_length(std::string_view text, std::size_t pos, std::size_t end, char32_t before) {
    const CodePoint cp = decode_utf8(text, pos);
    const auto after = [&](std::size_t length) -> char32_t {
        return pos + length < end ? decode_utf8(text, pos + length).value : 0;
    };
    if (cp.value == kEllipsis) {
        return cp.length;
    }
    if (cp.value == '.') {
        const std::size_t run = run_forward(text, pos, end, is_dot);
        return run >= 2 ? run : 0;
    }
    if (is_digit(before) &&
        (cp.value == '+' || cp.value == '-' || cp.value == '*' || cp.value == '^')) {
        const char32_t next = after(cp.length);
        if (is_digit(next) || next == '-') {
            return cp.length;
        }
    }
    if (is_hyphen(cp.value)) {
        const std::size_t run = run_forward(text, pos, end, is_hyphen);
        return is_letter_or_digit(before) && is_letter(after(run)) ? run : 0;
    }
    if (cp.value == ',') {
        return is_letter(before) && is_letter(after(cp.length)) ? cp.length : 0;
    }
    if (cp.value == ':' || cp.value == '<' || cp.value == '>' || cp.value == '=' ||
        cp.value == '/') {
        return is_letter_or_digit(before) && is_letter(after(cp.length)) ? cp.length : 0;
    }
    return 0;
}

class TokenSink {
  public:
    explicit TokenSink(std::vector<Token>& tokens) : tokens_(tokens) {}

    void add(std::size_t begin, std::size_t end) {
        if (end > begin) {
            tokens_.push_back(Token{static_cast<std::uint32_t>(begin),
                                    static_cast<std::uint32_t>(end - begin), false});
        }
    }
    void mark_space_after() {
        if (!tokens_.empty()) {
            tokens_.back().space_after = true;
        }
    }

  private:
    std::vector<Token>& tokens_;
};

bool is_ascii_alnum(unsigned char byte) {
    return byte < 0x80 &&
           (detail::kAsciiClasses[byte] & (detail::kAsciiLetter | detail::kAsciiDigit));
}

// Where the run of ASCII letters and digits that goes on at `pos` ends: 16 bytes at a time.
inline std::size_t end_of_alnum(std::string_view text, std::size_t pos) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
#if defined(__SSE2__)
    while (text.size() - pos >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
        const auto alnum = static_cast<unsigned>(_mm_movemask_epi8(detail::ascii_alnum_lanes(v)));
        if (alnum != 0xFFFF) {
            return pos + static_cast<unsigned>(std::countr_one(alnum));
        }
        pos += 16;
    }
#endif
    while (pos < text.size() && is_ascii_alnum(bytes[pos])) {
        ++pos;
    }
    return pos;
}

// Splits the infixes of a word that has no prefix or suffix left.
void split_infixes(std::string_view text, std::size_t begin, std::size_t end, TokenSink& sink) {
    std::size_t piece_start = begin;
    std::size_t pos = begin;
    char32_t before = 0;
    while (pos < end) {
        // No infix starts with an ASCII letter or digit.
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (is_ascii_alnum(byte)) {
            before = byte;
            ++pos;
            continue;
        }
        const std::size_t infix = pos > begin ? infix_length(text, pos, end, before) : 0;
        if (infix > 0) {
            sink.add(piece_start, pos);
            sink.add(pos, pos + infix);
            pos += infix;
            piece_start = pos;
            before = decode_before(text, pos).value;
            continue;
        }
        const CodePoint cp = decode_utf8(text, pos);
        before = cp.value;
        pos += cp.length;
    }
    sink.add(piece_start, end);
}

// Splits [begin, end), ASCII punctuation only, into the units the prefix and suffix rules take
// off a word: runs of dots, runs of hyphens ('-', '~'), single characters otherwise.
void add_punctuation_units(std::string_view text, std::size_t begin, std::size_t end,
                           TokenSink& sink) {
    while (begin < end) {
        const char first = text[begin];
        std::size_t unit = begin + 1;
        if (first == '.' || is_hyphen(static_cast<unsigned char>(first))) {
            const bool dots = first == '.';
            while (unit < end &&
                   (dots ? text[unit] == '.' : is_hyphen(static_cast<unsigned char>(text[unit])))) {
                ++unit;
            }
        }
        sink.add(begin, unit);
        begin = unit;
    }
}

// Tokenizes one run of non-space text [begin, end).
void split_word(std::string_view text, std::size_t begin, std::size_t end, TokenSink& sink,
                std::vector<std::size_t>& suffix_starts) {
    // Plain ASCII letters and digits, which no rule splits.
    std::size_t plain = begin;
    while (plain < end && is_ascii_alnum(static_cast<unsigned char>(text[plain]))) {
        ++plain;
    }
    if (plain == end) {
        sink.add(begin, end);
        return;
    }
    suffix_starts.clear();
    const std::size_t word_end = end;
    bool changed = true;
    while (begin < end && changed) {
        changed = false;
        if (const std::size_t prefix = prefix_length(text, begin, end); prefix > 0) {
            sink.add(begin, begin + prefix);
            begin += prefix;
            changed = true;
        }
        if (begin < end) {
            if (const std::size_t suffix = suffix_length(text, begin, end); suffix > 0) {
                end -= suffix;
                suffix_starts.push_back(end);
                changed = true;
            }
        }
    }
    split_infixes(text, begin, end, sink);
    // Suffixes were taken from the outside in; they are emitted from the inside out.
    for (std::size_t i = suffix_starts.size(); i-- > 0;) {
        const std::size_t stop = i == 0 ? word_end : suffix_starts[i - 1];
        sink.add(suffix_starts[i], stop);
    }
}

}  // namespace

std::vector<Token> Tokenizer::operator()(std::string_view text) const {
    return detail::tokenize(text, true);
}

namespace detail {

std::vector<Token> tokenize(std::string_view text, bool shortcuts) {
    check_utf8(text);
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("text too long to tokenize (more than 2^32 - 1 bytes)");
    }
    std::vector<Token> tokens;
    tokens.reserve(text.size() / 4 + 1);
    TokenSink sink(tokens);
    std::vector<std::size_t> suffix_starts;
    const std::size_t n = text.size();
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    std::size_t pos = 0;
    while (pos < n) {
        // A run of white space: one token, apart from a single space after a word, which
        // belongs to the word.
        const std::size_t space_start = pos;
        while (pos < n) {
            const unsigned char byte = byte_at(pos);
            if (byte < 0x80) {
                if ((detail::kAsciiClasses[byte] & detail::kAsciiSpace) == 0) {
                    break;
                }
                ++pos;
                continue;
            }
            const CodePoint cp = decode_utf8(text, pos);
            if (!is_space(cp.value)) {
                break;
            }
            pos += cp.length;
        }
        sink.add(space_start, pos);
        if (pos == n) {
            break;
        }
        // A word: everything up to the next white space. Its shape, as long as it is ASCII:
        // punctuation, then letters and digits, then punctuation.
        const std::size_t word_start = pos;
        std::size_t plain_start = pos;
        std::size_t plain_end = pos;
        enum { kLeading, kPlain, kTrailing, kOther } shape = kLeading;
        while (pos < n) {
            const unsigned char byte = byte_at(pos);
            if (byte >= 0x80) {
                const CodePoint cp = decode_utf8(text, pos);
                if (is_space(cp.value)) {
                    break;
                }
                shape = kOther;
                pos += cp.length;
                continue;
            }
            const std::uint8_t classes = detail::kAsciiClasses[byte];
            if ((classes & detail::kAsciiSpace) != 0) {
                break;
            }
            if ((classes & (detail::kAsciiLetter | detail::kAsciiDigit)) != 0) {
                if (shape == kLeading) {
                    shape = kPlain;
                    plain_start = pos;
                    pos = end_of_alnum(text, pos + 1);
                    continue;
                }
                if (shape == kTrailing) {
                    shape = kOther;
                }
            } else if ((classes & detail::kAsciiPunct) != 0) {
                if (shape == kPlain) {
                    shape = kTrailing;
                    plain_end = pos;
                }
            } else {
                shape = kOther;
            }
            ++pos;
        }
        if (shape == kPlain) {
            plain_end = pos;
        }
        if (shortcuts && (shape == kPlain || shape == kTrailing)) {
            // Most words: no rule splits letters and digits, and the prefix and suffix rules
            // take ASCII punctuation off unit by unit.
            if (plain_start != word_start) {
                add_punctuation_units(text, word_start, plain_start, sink);
            }
            sink.add(plain_start, plain_end);
            if (plain_end != pos) {
                add_punctuation_units(text, plain_end, pos, sink);
            }
        } else {
            split_word(text, word_start, pos, sink, suffix_starts);
        }
        if (pos < n && byte_at(pos) == ' ') {
            sink.mark_space_after();
            ++pos;
        }
    }
    return tokens;
}

}  // namespace detail
}  // namespace language
