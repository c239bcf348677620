#include "platform/language/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/record/utf8.hpp"

namespace language {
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

void throw_invalid_utf8(std::size_t offset) {
    throw record::EncodingError(
        "text is not valid UTF-8: ill-formed byte sequence at offset " + std::to_string(offset),
        offset);
}

void check_utf8(std::string_view text) {
    if (const auto bad = record::utf8::find_invalid(text)) {
        throw_invalid_utf8(*bad);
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

namespace {

constexpr char32_t kCapitalSigma = 0x3A3;

bool case_ignorable(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE) != 0;
}

// Start of the code point that ends at `pos` (pos > 0, well-formed text).
std::size_t previous_start(std::string_view text, std::size_t pos) noexcept {
    do {
        --pos;
    } while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
    return pos;
}

// Whether a cased letter comes before `pos` (backward) or from `pos` on (forward), past any
// case-ignorable code points: the context of the final sigma rule. A code point that is both
// counts as case-ignorable, as the lower-casing itself has it.
bool cased_letter_before(std::string_view text, std::size_t pos) {
    while (pos > 0) {
        pos = previous_start(text, pos);
        const char32_t c = decode_utf8(text, pos).value;
        if (!case_ignorable(c)) {
            return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) != 0;
        }
    }
    return false;
}

bool cased_letter_from(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const CodePoint cp = decode_utf8(text, pos);
        if (!case_ignorable(cp.value)) {
            return u_hasBinaryProperty(static_cast<UChar32>(cp.value), UCHAR_CASED) != 0;
        }
        pos += cp.length;
    }
    return false;
}

}  // namespace

char32_t lower_case_at(std::string_view text, std::size_t pos, char32_t c) {
    if (c == kCapitalSigma) {
        const bool final = cased_letter_before(text, pos) && !cased_letter_from(text, pos + 2);
        return final ? 0x3C2 : 0x3C3;
    }
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

std::string to_lower_part(std::string_view text, std::size_t begin, std::size_t end) {
    // Widen the part by what decides the case of its edges: case-ignorable code points and one
    // more on each side. Lower-casing keeps code points one for one, apart from U+0130.
    std::size_t from = begin;
    while (from > 0) {
        from = previous_start(text, from);
        if (!case_ignorable(decode_utf8(text, from).value)) {
            break;
        }
    }
    std::size_t to = end;
    while (to < text.size()) {
        const CodePoint cp = decode_utf8(text, to);
        to += cp.length;
        if (!case_ignorable(cp.value)) {
            break;
        }
    }
    const std::string lowered = to_lower(text.substr(from, to - from));
    // Count the lower-cased code points that stand for [from, begin) and [begin, end).
    const auto lowered_count = [&](std::size_t a, std::size_t b) {
        std::size_t count = 0;
        for (std::size_t p = a; p < b;) {
            const CodePoint cp = decode_utf8(text, p);
            count += cp.value == 0x130 ? 2 : 1;
            p += cp.length;
        }
        return count;
    };
    const auto advance = [&](std::size_t p, std::size_t code_points) {
        for (; code_points > 0; --code_points) {
            p += decode_utf8(lowered, p).length;
        }
        return p;
    };
    const std::size_t first = advance(0, lowered_count(from, begin));
    const std::size_t last = advance(first, lowered_count(begin, end));
    return lowered.substr(first, last - first);
}

namespace detail {

namespace {

bool icu_word_char(char32_t c) noexcept {
    const auto uc = static_cast<UChar32>(c);
    return u_isalpha(uc) != 0 || u_getIntPropertyValue(uc, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

CodePointTable::CodePointTable() {
    constexpr char32_t kCount = 0x10000;
    std::vector<char32_t> folded(kCount);
    std::vector<char32_t> lowered(kCount);
    // The first lower-case form met for each folded code point, and the folded code points
    // whose classes lower-case to more than one code point.
    std::unordered_map<char32_t, char32_t> first_lower;
    std::unordered_set<char32_t> ambiguous;
    for (char32_t c = 0; c < kCount; ++c) {
        folded[c] = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
        lowered[c] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
        const auto [it, added] = first_lower.try_emplace(folded[c], lowered[c]);
        if (!added && it->second != lowered[c]) {
            ambiguous.insert(folded[c]);
        }
    }
    constexpr char32_t kBlock = 1U << kShift;
    std::map<std::vector<std::int32_t>, std::uint16_t> blocks;
    std::vector<std::int32_t> block(kBlock);
    for (char32_t first = 0; first < kCount; first += kBlock) {
        for (char32_t i = 0; i < kBlock; ++i) {
            const char32_t c = first + i;
            const bool word = c < 0x80 ? (kAsciiClasses[c] & kAsciiWord) != 0 : icu_word_char(c);
            block[i] = (static_cast<std::int32_t>(folded[c]) - static_cast<std::int32_t>(c)) * 8 |
                       (word ? kWord : 0) | (c == 0x130 || c == 0x345 ? kRare : 0) |
                       (ambiguous.contains(folded[c]) ? kAmbiguous : 0);
        }
        const auto [it, added] =
            blocks.try_emplace(block, static_cast<std::uint16_t>(stage2_.size() / kBlock));
        if (added) {
            stage2_.insert(stage2_.end(), block.begin(), block.end());
        }
        stage1_[first >> kShift] = it->second;
    }
    stage2_.shrink_to_fit();
    for (char32_t c = 0; c < kDirect; ++c) {
        direct_[c] = stage2_[(static_cast<std::uint32_t>(stage1_[c >> kShift]) << kShift) |
                             (c & ((1U << kShift) - 1))];
    }
}

const CodePointTable& CodePointTable::get() noexcept {
    static const CodePointTable table;
    return table;
}

std::int32_t CodePointTable::supplementary_entry(char32_t c) noexcept {
    const auto uc = static_cast<UChar32>(c);
    const auto folded = static_cast<std::int32_t>(u_foldCase(uc, U_FOLD_CASE_DEFAULT));
    // No class of foldings above the Basic Multilingual Plane lower-cases two ways today; a
    // letter with any case mapping is marked ambiguous all the same, which only costs a closer
    // look.
    const bool cased = folded != uc || u_tolower(uc) != uc;
    return (folded - uc) * 8 | (icu_word_char(c) ? kWord : 0) | (cased ? kAmbiguous : 0);
}

bool is_letter_slow(char32_t c) noexcept {
    return u_isalpha(static_cast<UChar32>(c)) != 0;
}

bool is_digit_slow(char32_t c) noexcept {
    return u_isdigit(static_cast<UChar32>(c)) != 0;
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
        throw_invalid_utf8(pos);
    }
    return {static_cast<char32_t>(c), static_cast<std::size_t>(offset)};
}

}  // namespace detail
}  // namespace language
