#pragma once

// Byte classes of text 64 bytes at a time, with the widest vector instructions the processor
// has (SSE2 on every x86-64 processor, AVX2 where present, chosen once at run time).

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace phrase_regex::detail {

/// The classes of 64 bytes, one bit per byte (bit i for byte i).
struct BlockMasks {
    std::uint64_t word;  ///< an ASCII word character: [A-Za-z0-9_]
    std::uint64_t high;  ///< a byte of a code point above ASCII (0x80 and up)
};

/// Classifies `blocks` blocks of 64 bytes from `text` into `out`. Every byte read must exist.
void classify_blocks(const unsigned char* text, std::size_t blocks, BlockMasks* out) noexcept;

/// Classifies the `size` bytes (fewer than 64) at `text` as one block whose other bytes are not
/// word characters.
BlockMasks classify_partial_block(const unsigned char* text, std::size_t size) noexcept;

/// The classes of the 16 bytes at `text`, which must all exist: bit i set when byte i is an ASCII
/// word character, bit 16 + i when it is 0x80 or above.
inline std::uint32_t classify16(const unsigned char* text) noexcept {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    // See block_scan.cpp for the range tests.
    const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x50))),
                                         _mm_set1_epi8(static_cast<char>(10 - 128)));
    const __m128i letter = _mm_cmplt_epi8(
        _mm_add_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x1F)),
        _mm_set1_epi8(static_cast<char>(26 - 128)));
    const __m128i word =
        _mm_or_si128(_mm_or_si128(digit, letter), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(word)) |
           (static_cast<std::uint32_t>(_mm_movemask_epi8(v)) << 16);
#else
    std::uint32_t bits = 0;
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned c = text[i];
        const bool word = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
        bits |= (static_cast<std::uint32_t>(word) << i) | (static_cast<std::uint32_t>(c >> 7) << (16 + i));
    }
    return bits;
#endif
}

}  // namespace phrase_regex::detail
