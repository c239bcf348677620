#pragma once

// Byte classes of text 64 bytes at a time, with the widest vector instructions the processor
// has (SSE2 on every x86-64 processor, AVX2 where present, chosen once at run time), and ASCII
// lower-casing eight bytes at a time.

#include <cstddef>
#include <cstdint>

#include "platform/language/ascii_lanes.hpp"

namespace phrase_regex::detail {

/// The classes of 64 bytes, one bit per byte (bit i for byte i).
struct BlockMasks {
    std::uint64_t word;  ///< an ASCII word character: [A-Za-z0-9_]
    std::uint64_t high;  ///< a byte of a code point above ASCII (0x80 and up)
};

/// Classifies `blocks` blocks of 64 bytes from `text` into `out`. Every byte read must exist.
void classify_blocks(const unsigned char* text, std::size_t blocks, BlockMasks* out) noexcept;

/// Classes of the lead bytes of two-byte code points (0xC0 to 0xDF), by their low five bits.
inline constexpr unsigned char kLeadWord =
    0x80;  ///< every code point it begins is a word character
inline constexpr unsigned char kLeadMixed = 0x40;  ///< the code points it begins must be looked up

/// Lead-byte classes of 64 bytes, one bit per byte.
struct LeadMasks {
    std::uint64_t word;   ///< the class of the byte's low five bits has kLeadWord
    std::uint64_t mixed;  ///< the class of the byte's low five bits has kLeadMixed
    std::uint64_t
        long_lead;  ///< a lead byte of three or four bytes, or an invalid one (0xE0 and up)
};

/// The lead-byte classes of the 64 bytes at `text`, which must all exist, with `classes` the
/// class of each value of a lead byte's low five bits. Only the bits of lead bytes mean anything
/// in `word` and `mixed`.
LeadMasks classify_leads(const unsigned char* text, const unsigned char* classes) noexcept;

/// Classifies the `size` bytes (fewer than 64) at `text` as one block whose other bytes are not
/// word characters.
BlockMasks classify_partial_block(const unsigned char* text, std::size_t size) noexcept;

/// The classes of the 16 bytes at `text`, which must all exist: bit i set when byte i is an ASCII
/// word character, bit 16 + i when it is 0x80 or above.
inline std::uint32_t classify16(const unsigned char* text) noexcept {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i word = language::detail::ascii_word_lanes(v);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(word)) |
           (static_cast<std::uint32_t>(_mm_movemask_epi8(v)) << 16);
#else
    std::uint32_t bits = 0;
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned c = text[i];
        const bool word =
            (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
        bits |= (static_cast<std::uint32_t>(word) << i) |
                (static_cast<std::uint32_t>(c >> 7) << (16 + i));
    }
    return bits;
#endif
}

/// The continuation bytes (0x80 to 0xBF) among the 64 bytes at `text`, which must all exist:
/// bit i set when byte i is one.
inline std::uint64_t continuation_mask(const unsigned char* text) noexcept {
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    // As signed bytes, continuation bytes are the ones below -64.
    const __m128i limit = _mm_set1_epi8(-64);
    for (unsigned lane = 0; lane < 4; ++lane) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * lane));
        bits |= static_cast<std::uint64_t>(
                    static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, limit))))
                << (16 * lane);
    }
#else
    for (unsigned i = 0; i < 64; ++i) {
        bits |= static_cast<std::uint64_t>((text[i] & 0xC0) == 0x80) << i;
    }
#endif
    return bits;
}

/// Bytes with their high bit set: code point bytes above ASCII, eight lanes of a word.
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

/// Each byte of `x` lower-cased as ASCII: 'A'..'Z' gain 0x20, other bytes stay.
inline std::uint64_t lower_ascii_word(std::uint64_t x) noexcept {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t seven = x & kLow7;
    // High bit of a lane set when its low seven bits are at least 'A', and when above 'Z'.
    const std::uint64_t from_a = seven + 0x3F3F3F3F3F3F3F3FULL;
    const std::uint64_t past_z = seven + 0x2525252525252525ULL;
    const std::uint64_t upper = from_a & ~past_z & ~x & kHighBits;
    return x | (upper >> 2);
}

}  // namespace phrase_regex::detail
