#pragma once

// ASCII classes of sixteen bytes at once, for the scanners of the tokenizer and the phrase
// expression (SSE2, which every x86-64 processor has).

#if defined(__SSE2__)
#include <emmintrin.h>

namespace language::detail {

/// A byte b lies in [low, low + count) when (int8)(b + 0x80 - low) < (int8)(count - 0x80): the
/// unsigned range test done with the signed comparison that SSE2 and AVX2 have.
constexpr char range_offset(unsigned char low) {
    return static_cast<char>(static_cast<unsigned char>(0x80 - low));
}
constexpr char range_limit(unsigned char count) {
    return static_cast<char>(static_cast<unsigned char>(count - 0x80));
}

/// All ones in each lane of `v` that holds an ASCII letter or digit, zero elsewhere.
inline __m128i ascii_alnum_lanes(__m128i v) noexcept {
    const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(range_offset('0'))),
                                         _mm_set1_epi8(range_limit(10)));
    const __m128i letter = _mm_cmplt_epi8(
        _mm_add_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(range_offset('a'))),
        _mm_set1_epi8(range_limit(26)));
    return _mm_or_si128(digit, letter);
}

/// The same for ASCII word characters: letters, digits and '_'.
inline __m128i ascii_word_lanes(__m128i v) noexcept {
    return _mm_or_si128(ascii_alnum_lanes(v), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
}

}  // namespace language::detail

#endif
