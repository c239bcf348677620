#pragma once

// Unicode text helpers shared by the language pipeline and the phrase expression: UTF-8
// checking and decoding, lower-casing, case folding and character classes, all through ICU,
// with ASCII fast paths.
//
// Text that is not well-formed UTF-8 (stray or missing continuation bytes, overlong forms,
// encoded surrogates, values above U+10FFFF) is refused with record::EncodingError, whose
// offset() is that of the first ill-formed sequence, rather than repaired, so nothing
// downstream ever sees a guessed-at text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/language/export.hpp"
#include "platform/record/errors.hpp"

namespace language {

/// True when every byte of `text` is ASCII.
KAVO_LANGUAGE_API bool is_ascii(std::string_view text) noexcept;

/// Throws record::EncodingError "text is not valid UTF-8: ill-formed byte sequence at offset
/// <offset>" unless `text` is well-formed UTF-8.
KAVO_LANGUAGE_API void check_utf8(std::string_view text);

/// Throws the error of check_utf8 for the ill-formed sequence at byte `offset`.
[[noreturn]] KAVO_LANGUAGE_API void throw_invalid_utf8(std::size_t offset);

/// Full Unicode lower-case mapping of UTF-8 text in the root locale, with the context rules
/// that need it (a capital sigma at the end of a word becomes a final sigma; U+0130 becomes
/// "i" followed by U+0307). The result may differ from the input in byte length.
/// Throws record::EncodingError for ill-formed input.
KAVO_LANGUAGE_API std::string to_lower(std::string_view text);

/// Same as to_lower(text), writing into `out` (replacing its contents) so that a caller can
/// reuse one buffer.
KAVO_LANGUAGE_API void to_lower(std::string_view text, std::string& out);

/// The part [begin, end) of `text` as it reads inside to_lower(text): lower-cased with the
/// context of the whole text (a capital sigma at the edge of the part is final or not by what
/// stands around it). `begin` and `end` must be code point boundaries of well-formed text.
KAVO_LANGUAGE_API std::string to_lower_part(std::string_view text, std::size_t begin,
                                            std::size_t end);

/// The code point that `c`, found at byte `pos` of `text`, becomes in to_lower(text). Not for
/// U+0130, which becomes two code points.
KAVO_LANGUAGE_API char32_t lower_case_at(std::string_view text, std::size_t pos, char32_t c);

namespace detail {

enum AsciiClass : std::uint8_t {
    kAsciiWord = 1,
    kAsciiLetter = 2,
    kAsciiDigit = 4,
    kAsciiSpace = 8,
    kAsciiPunct = 16,
};

constexpr std::uint8_t ascii_class(char32_t c) noexcept {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool digit = c >= '0' && c <= '9';
    std::uint8_t bits = 0;
    if (lower || upper) {
        bits |= kAsciiWord | kAsciiLetter;
    }
    if (digit) {
        bits |= kAsciiWord | kAsciiDigit;
    }
    if (c == '_') {
        bits |= kAsciiWord;
    }
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) {
        bits |= kAsciiSpace;
    }
    if (c > ' ' && c < 0x7F && !lower && !upper && !digit) {
        bits |= kAsciiPunct;
    }
    return bits;
}

inline constexpr std::array<std::uint8_t, 128> kAsciiClasses = [] {
    std::array<std::uint8_t, 128> table{};
    for (char32_t c = 0; c < 128; ++c) {
        table[c] = ascii_class(c);
    }
    return table;
}();

/// Case folding and word class of every code point from U+0080 up, for the scanners that look
/// at each code point of a text: one table look-up instead of calls into ICU. Built from ICU once
/// per process, on first use; code points above the Basic Multilingual Plane are asked of ICU
/// directly.
class KAVO_LANGUAGE_API CodePointTable {
  public:
    /// Flags of an entry (its low three bits); the rest is the folded code point's distance
    /// from the code point itself.
    static constexpr std::int32_t kWord = 1;  ///< a word character (is_word_char)
    /// U+0130 and U+0345, which the phrase expression treats apart: the first lower-cases to
    /// two code points, the second is not a word character although it folds to one.
    static constexpr std::int32_t kRare = 2;
    /// Some code point that folds to the same one lower-cases to another code point ('s' and
    /// U+017F, the two small sigmas, ...): lower-cased texts that fold alike may differ here.
    static constexpr std::int32_t kAmbiguous = 4;

    static const CodePointTable& get() noexcept;

    /// The entry of `c` (c >= 0x80).
    [[gnu::always_inline]] std::int32_t entry(char32_t c) const noexcept {
        if (c < kDirect) {
            return direct_[c];
        }
        if (c < 0x10000) {
            return stage2_[(static_cast<std::uint32_t>(stage1_[c >> kShift]) << kShift) |
                           (c & ((1U << kShift) - 1))];
        }
        return supplementary_entry(c);
    }
    static char32_t folded(char32_t c, std::int32_t entry) noexcept {
        return static_cast<char32_t>(static_cast<std::int32_t>(c) + (entry >> 3));
    }

    CodePointTable();

  private:
    static constexpr unsigned kShift = 5;
    static constexpr char32_t kDirect = 0x800;  // code points of at most two UTF-8 bytes
    static std::int32_t supplementary_entry(char32_t c) noexcept;

    std::array<std::uint16_t, (0x10000 >> kShift)> stage1_{};  // block of each 32 code points
    std::vector<std::int32_t> stage2_;                         // distinct blocks, one after another
    std::array<std::int32_t, kDirect> direct_{};               // the first code points, directly
};

inline char32_t fold_case_slow(char32_t c) noexcept {
    return CodePointTable::folded(c, CodePointTable::get().entry(c));
}
inline bool is_word_char_slow(char32_t c) noexcept {
    return (CodePointTable::get().entry(c) & CodePointTable::kWord) != 0;
}
KAVO_LANGUAGE_API bool is_letter_slow(char32_t c) noexcept;
KAVO_LANGUAGE_API bool is_digit_slow(char32_t c) noexcept;
KAVO_LANGUAGE_API bool is_space_slow(char32_t c) noexcept;
KAVO_LANGUAGE_API bool is_punct_or_symbol_slow(char32_t c) noexcept;

}  // namespace detail

/// Simple (one code point to one code point) case folding, the equivalence used for
/// case-insensitive comparison.
inline char32_t fold_case(char32_t c) noexcept {
    if (c < 0x80) {
        return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    }
    return detail::fold_case_slow(c);
}

/// Word characters of a regular expression's \w over Unicode text: letters (L*), characters
/// with a numeric value (decimal digits, other digits, numeric letters and symbols), and '_'.
inline bool is_word_char(char32_t c) noexcept {
    return c < 0x80 ? (detail::kAsciiClasses[c] & detail::kAsciiWord) != 0
                    : detail::is_word_char_slow(c);
}

/// Letters (general category L*).
inline bool is_letter(char32_t c) noexcept {
    return c < 0x80 ? (detail::kAsciiClasses[c] & detail::kAsciiLetter) != 0
                    : detail::is_letter_slow(c);
}

/// Decimal digits (general category Nd).
inline bool is_digit(char32_t c) noexcept {
    return c < 0x80 ? (detail::kAsciiClasses[c] & detail::kAsciiDigit) != 0
                    : detail::is_digit_slow(c);
}

/// White space as a tokenizer understands it: ASCII tab, line feed, vertical tab, form feed,
/// carriage return, the separators U+001C..U+001F, U+0085 and the categories Zs, Zl, Zp.
inline bool is_space(char32_t c) noexcept {
    return c < 0x80 ? (detail::kAsciiClasses[c] & detail::kAsciiSpace) != 0
                    : detail::is_space_slow(c);
}

/// Punctuation (P*) and symbols (S*).
inline bool is_punct_or_symbol(char32_t c) noexcept {
    return c < 0x80 ? (detail::kAsciiClasses[c] & detail::kAsciiPunct) != 0
                    : detail::is_punct_or_symbol_slow(c);
}

/// One decoded code point and the number of bytes it takes.
struct CodePoint {
    char32_t value;
    std::size_t length;
};

namespace detail {
KAVO_LANGUAGE_API CodePoint decode_multibyte(std::string_view text, std::size_t pos);
}  // namespace detail

/// Decodes the code point that starts at byte `pos` of `text`. `pos` must be a code point
/// boundary before the end of a text that has passed check_utf8; ill-formed bytes throw
/// record::EncodingError rather than being read as something else.
inline CodePoint decode_utf8(std::string_view text, std::size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
        return {byte, 1};
    }
    return detail::decode_multibyte(text, pos);
}

}  // namespace language
