#include "platform/language/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/record/utf8.hpp"

namespace language {
namespace {

bool is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & 0x8080808080808080ULL) != 0) {
            return false;
        }
        p += 8;
        n -= 8;
    }
    for (; n > 0; --n, ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

InvalidUtf8Error::InvalidUtf8Error(std::size_t offset)
    : std::invalid_argument("text is not valid UTF-8: ill-formed byte sequence at offset " +
                            std::to_string(offset)),
      offset_(offset) {}

bool is_valid_utf8(std::string_view text) noexcept { return record::utf8::is_valid(text); }

void check_utf8(std::string_view text) {
    if (const auto bad = record::utf8::find_invalid(text)) {
        throw InvalidUtf8Error(*bad);
    }
}

void to_lower(std::string_view text, std::string& out) {
    if (is_ascii(text)) {
        out.resize(text.size());
        const char* in = text.data();
        char* dst = out.data();
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(in[i]);
            dst[i] = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
        }
        return;
    }
    check_utf8(text);
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("text too long to lower-case (more than 2^31 - 1 bytes)");
    }
    out.clear();
    out.reserve(text.size() + text.size() / 2);
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: no language-specific rules (a null locale would mean the
    // process default, which could be Turkish or Lithuanian).
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("lower-casing failed: ") + u_errorName(status));
    }
}

std::string to_lower(std::string_view text) {
    std::string out;
    to_lower(text, out);
    return out;
}

namespace detail {

char32_t fold_case_slow(char32_t c) noexcept {
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

bool is_letter_slow(char32_t c) noexcept {
    return u_isalpha(static_cast<UChar32>(c)) != 0;
}

bool is_digit_slow(char32_t c) noexcept {
    return u_isdigit(static_cast<UChar32>(c)) != 0;
}

bool is_word_char_slow(char32_t c) noexcept {
    const auto uc = static_cast<UChar32>(c);
    return u_isalpha(uc) != 0 || u_getIntPropertyValue(uc, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_space_slow(char32_t c) noexcept {
    return u_isspace(static_cast<UChar32>(c)) != 0;
}

bool is_punct_or_symbol_slow(char32_t c) noexcept {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

CodePoint decode_multibyte(std::string_view text, std::size_t pos) {
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
    std::int32_t offset = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data() + pos), offset, window, c);
    if (c < 0) {
        throw InvalidUtf8Error(pos);
    }
    return {static_cast<char32_t>(c), static_cast<std::size_t>(offset)};
}

}  // namespace detail
}  // namespace language
