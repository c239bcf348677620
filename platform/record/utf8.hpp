#pragma once

// Strict UTF-8 decoding and the project's one UTF-8 validity check (is_valid), shared by
// everything that must tell text from bytes: overlong forms, encoded surrogates, code points above
// U+10FFFF and truncated sequences are all invalid. Text found invalid is refused with
// record::EncodingError.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace record::utf8 {

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes taken by the encoded form, 1 to 4
};

// Decodes the code point starting at text[pos] (pos < text.size()); nullopt when the bytes
// there are not a valid UTF-8 sequence.
inline std::optional<CodePoint> decode(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return CodePoint{lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80;   // bounds of the second byte, which rule out overlong forms,
    unsigned char high = 0xBF;  // surrogates and values above U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return std::nullopt;
    }
    if (text.size() - pos < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi) {
            return std::nullopt;
        }
        value = (value << 6) | (next & 0x3F);
    }
    return CodePoint{value, length};
}

// Offset of the first byte that does not start a valid UTF-8 sequence; nullopt when the whole
// text is valid. ASCII runs are skipped eight bytes at a time.
inline std::optional<std::size_t> find_invalid(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (text.size() - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            pos += 8;
        }
        if (pos == text.size()) {
            break;
        }
        const auto cp = decode(text, pos);
        if (!cp) {
            return pos;
        }
        pos += cp->length;
    }
    return std::nullopt;
}

// Whether `text` is well-formed UTF-8.
inline bool is_valid(std::string_view text) noexcept {
    return !find_invalid(text);
}

// `text` with every byte that does not start a valid UTF-8 sequence written as \xHH, so that
// bytes from outside can go where only text may (a message, a record); valid text is returned
// unchanged.
inline std::string escape_invalid(std::string_view text) {
    std::optional<std::size_t> bad = find_invalid(text);
    if (!bad) {
        return std::string(text);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(text.substr(0, *bad));
    std::size_t pos = *bad;
    while (pos < text.size()) {
        if (const auto cp = decode(text, pos)) {
            out.append(text.substr(pos, cp->length));
            pos += cp->length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[pos++]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

}  // namespace record::utf8
