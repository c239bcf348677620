#pragma once

// What the fuzz targets share: properties that end the run when they break, and Unicode text
// drawn from the input.

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fuzz {

// Ends the run as a crash that libFuzzer keeps, naming the broken property. The text goes where
// the sanitizers write their reports, so it is seen even when the target's own standard error
// is closed (-close_fd_mask=2).
[[noreturn]] inline void fail(const std::string& what) {
    __sanitizer_report_error_summary(("broken property: " + what).c_str());
    std::abort();
}

inline void require(bool holds, std::string_view what) {
    if (!holds) {
        fail(std::string(what));
    }
}

// `inner` inside `depth` lists, built without recursion.
inline nlohmann::ordered_json nested(nlohmann::ordered_json inner, std::size_t depth) {
    for (std::size_t i = 0; i < depth; ++i) {
        nlohmann::ordered_json outer = nlohmann::ordered_json::array();
        outer.push_back(std::move(inner));
        inner = std::move(outer);
    }
    return inner;
}

// Characters picked for what they do to word boundaries, case folding and tokenizing: ASCII
// letters, digits and separators; letters whose case mapping is not one to one (sharp s, long
// s, Kelvin sign, dotted and dotless i, sigmas, a ligature, a titlecase digraph); a combining
// mark; apostrophes and dashes; spaces and line breaks of several kinds; digits and numbers of
// other scripts; a CJK ideograph and an emoji.
inline constexpr char32_t kAlphabet[] = {
    'a',    'b',    'h',     'o',    'w',    't',    's',    'k',    'i',    'A',    'B',
    'H',    'S',    'K',     'I',    '0',    '1',    '_',    ' ',    ' ',    ' ',    '\n',
    '\t',   '.',    ',',     '-',    '\'',   '!',    '/',    '(',    ')',    ':',    '+',
    0x00DF, 0x1E9E, 0x017F,  0x212A, 0x0130, 0x0131, 0x03A3, 0x03C3, 0x03C2, 0xFB01, 0x01C5,
    0x0307, 0x00E9, 0x00C9,  0x2019, 0x2014, 0x2013, 0x00A0, 0x2028, 0x3000, 0x0663, 0x00BD,
    0x2167, 0x4E00, 0x1F600, 0x0410, 0x0430, 0x05D0, 0x0301, 0x2026, 0x00AD,
};

inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

inline char32_t character(FuzzedDataProvider& data) {
    return kAlphabet[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kAlphabet) - 1)];
}

// Up to `max_chars` characters of the alphabet.
inline std::string text(FuzzedDataProvider& data, std::size_t max_chars) {
    std::string out;
    const auto count = data.ConsumeIntegralInRange<std::size_t>(0, max_chars);
    for (std::size_t i = 0; i < count && data.remaining_bytes() > 0; ++i) {
        append_utf8(out, character(data));
    }
    return out;
}

// Up to `max_phrases` short phrases of the alphabet.
inline std::vector<std::string> phrases(FuzzedDataProvider& data, std::size_t max_phrases) {
    std::vector<std::string> out(data.ConsumeIntegralInRange<std::size_t>(0, max_phrases));
    for (std::string& phrase : out) {
        phrase = text(data, 8);
    }
    return out;
}

// A text of up to `max_pieces` pieces, each a character of the alphabet or one of `phrases`,
// so that phrases occur in it often, beside every kind of neighbour.
inline std::string text_with(FuzzedDataProvider& data, const std::vector<std::string>& phrases,
                             std::size_t max_pieces) {
    std::string out;
    const auto pieces = data.ConsumeIntegralInRange<std::size_t>(0, max_pieces);
    for (std::size_t i = 0; i < pieces && data.remaining_bytes() > 0; ++i) {
        const auto pick = data.ConsumeIntegral<std::uint8_t>();
        if (!phrases.empty() && pick % 3 == 0) {
            std::string phrase = phrases[pick / 3 % phrases.size()];
            if (pick & 0x80) {  // upper-case its ASCII letters
                for (char& c : phrase) {
                    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
                }
            }
            out += phrase;
        } else {
            append_utf8(out, character(data));
        }
    }
    return out;
}

}  // namespace fuzz
