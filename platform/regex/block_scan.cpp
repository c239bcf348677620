/*
 * Classifies text in blocks of 64 bytes into bit masks, one bit per byte. classify_blocks gives a
 * word mask and a high mask; in the AVX2 and portable forms the word mask marks ASCII digits,
 * letters and underscore. classify_leads looks each byte up in a caller's 32-entry class table and
 * reads class flags from the result. Each entry point picks its implementation once, on its first
 * call, by asking the CPU for AVX2 at run time, and falls back to SSE2 or plain loops.
 * classify_partial_block handles a tail shorter than 64 bytes by padding it with zeros.
 */
#include "platform/regex/block_scan.hpp"

#include <cstring>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
// Marks a build where the SSE2 and AVX2 forms below are compiled; elsewhere only the portable
// loops exist.
#define KAVO_X86 1
#endif

namespace phrase_regex::detail {
namespace {

#ifdef KAVO_X86

using language::detail::range_limit;
using language::detail::range_offset;

// Four 16-byte loads cover a block, and each gives 16 mask bits placed at 16 * lane. The high mask
// is the sign bit of each byte, so it marks bytes 0x80 and above.
void classify_sse2(const unsigned char* text, std::size_t blocks, BlockMasks* out) noexcept {
    for (std::size_t b = 0; b < blocks; ++b, text += 64) {
        std::uint64_t word = 0;
        std::uint64_t high = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * lane));
            word |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                        _mm_movemask_epi8(language::detail::ascii_word_lanes(v))))
                    << (16 * lane);
            high |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(v)))
                    << (16 * lane);
        }
        out[b] = BlockMasks{word, high};
    }
}

// The target attribute compiles AVX2 instructions into this function alone, so it must run only
// after pick_classifier has found AVX2 on the CPU.
__attribute__((target("avx2"))) void classify_avx2(const unsigned char* text, std::size_t blocks,
                                                   BlockMasks* out) noexcept {
    const __m256i digit_offset = _mm256_set1_epi8(range_offset('0'));
    const __m256i digit_limit = _mm256_set1_epi8(range_limit(10));
    const __m256i case_bit = _mm256_set1_epi8(0x20);
    const __m256i letter_offset = _mm256_set1_epi8(range_offset('a'));
    const __m256i letter_limit = _mm256_set1_epi8(range_limit(26));
    const __m256i underscore = _mm256_set1_epi8('_');
    for (std::size_t b = 0; b < blocks; ++b, text += 64) {
        std::uint64_t word = 0;
        std::uint64_t high = 0;
        for (unsigned lane = 0; lane < 2; ++lane) {
            const __m256i v =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 32 * lane));
            // Each range test adds an offset to every byte and compares signed against a limit, so
            // one compare checks a whole range. OR with 0x20 folds upper-case letters onto
            // lower-case before the letter test.
            const __m256i digit = _mm256_cmpgt_epi8(digit_limit, _mm256_add_epi8(v, digit_offset));
            const __m256i letter = _mm256_cmpgt_epi8(
                letter_limit, _mm256_add_epi8(_mm256_or_si256(v, case_bit), letter_offset));
            const __m256i any =
                _mm256_or_si256(_mm256_or_si256(digit, letter), _mm256_cmpeq_epi8(v, underscore));
            // _mm256_movemask_epi8 yields 32 bits in a signed int. The cast to uint32_t comes
            // first so that a set top bit does not sign-extend into the other lane's half.
            word |=
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(any)))
                << (32 * lane);
            high |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(v)))
                    << (32 * lane);
        }
        out[b] = BlockMasks{word, high};
    }
}

using ClassifyFn = void (*)(const unsigned char*, std::size_t, BlockMasks*) noexcept;

// Asks the running CPU, not the build flags, so one binary uses AVX2 where it is present.
ClassifyFn pick_classifier() noexcept {
    return __builtin_cpu_supports("avx2") ? classify_avx2 : classify_sse2;
}

__attribute__((target("avx2"))) LeadMasks classify_leads_avx2(
    const unsigned char* text, const unsigned char* classes) noexcept {
    // A 32-entry table as two 16-entry halves, picked by bit 4 of the byte.
    const __m256i low =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(classes)));
    const __m256i high = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(classes + 16)));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i bit4 = _mm256_set1_epi8(0x10);
    const __m256i below_e0 = _mm256_set1_epi8(static_cast<char>(0xDF));
    LeadMasks masks{0, 0, 0};
    for (unsigned lane = 0; lane < 2; ++lane) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 32 * lane));
        // Bit 4 of each byte picks the table half and its low nibble picks the entry, so every
        // byte selects classes[byte & 0x1F] as in the portable form: 0xD5 gives entry 5 of the
        // upper half, which is classes[21].
        const __m256i index = _mm256_and_si256(v, nibble);
        const __m256i upper = _mm256_cmpeq_epi8(_mm256_and_si256(v, bit4), bit4);
        const __m256i cls = _mm256_blendv_epi8(_mm256_shuffle_epi8(low, index),
                                               _mm256_shuffle_epi8(high, index), upper);
        const auto shift = 32 * lane;
        // The word mask is bit 7 of each class byte.
        masks.word |=
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(cls)))
            << shift;
        // Adding the class to itself moves bit 6 into bit 7, so the mixed mask is bit 6 of each
        // class byte.
        masks.mixed |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                           _mm256_movemask_epi8(_mm256_add_epi8(cls, cls))))
                       << shift;
        // Signed, bytes above 0xDF are those above -33 (ASCII too, which callers leave out).
        masks.long_lead |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                               _mm256_movemask_epi8(_mm256_cmpgt_epi8(v, below_e0))))
                           << shift;
    }
    return masks;
}

#endif

// Gives the same masks one byte at a time. Here long_lead is set only for bytes 0xE0 and above, so
// ASCII bytes are never marked.
LeadMasks classify_leads_portable(const unsigned char* text,
                                  const unsigned char* classes) noexcept {
    LeadMasks masks{0, 0, 0};
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned char cls = classes[text[i] & 0x1F];
        masks.word |= static_cast<std::uint64_t>((cls & kLeadWord) != 0) << i;
        masks.mixed |= static_cast<std::uint64_t>((cls & kLeadMixed) != 0) << i;
        masks.long_lead |= static_cast<std::uint64_t>(text[i] >= 0xE0) << i;
    }
    return masks;
}

using LeadsFn = LeadMasks (*)(const unsigned char*, const unsigned char*) noexcept;

LeadsFn pick_lead_classifier() noexcept {
#ifdef KAVO_X86
    if (__builtin_cpu_supports("avx2")) {
        return classify_leads_avx2;
    }
#endif
    return classify_leads_portable;
}

#ifndef KAVO_X86

bool is_ascii_word(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

void classify_portable(const unsigned char* text, std::size_t blocks, BlockMasks* out) noexcept {
    for (std::size_t b = 0; b < blocks; ++b, text += 64) {
        BlockMasks masks{0, 0};
        for (unsigned i = 0; i < 64; ++i) {
            masks.word |= static_cast<std::uint64_t>(is_ascii_word(text[i])) << i;
            // text[i] >> 7 is 1 exactly for bytes 0x80 and above.
            masks.high |= static_cast<std::uint64_t>(text[i] >> 7) << i;
        }
        out[b] = masks;
    }
}

using ClassifyFn = void (*)(const unsigned char*, std::size_t, BlockMasks*) noexcept;

ClassifyFn pick_classifier() noexcept {
    return classify_portable;
}

#endif

}  // namespace

void classify_blocks(const unsigned char* text, std::size_t blocks, BlockMasks* out) noexcept {
    // A function-local static is initialised once, in a thread-safe way, so CPU detection runs on
    // the first call only.
    static const ClassifyFn classify = pick_classifier();
    classify(text, blocks, out);
}

LeadMasks classify_leads(const unsigned char* text, const unsigned char* classes) noexcept {
    static const LeadsFn classify = pick_lead_classifier();
    return classify(text, classes);
}

// size must be at most 64. The rest of the block is zero bytes, so high bits past size are clear,
// and no bit past size tells anything about the text that follows.
BlockMasks classify_partial_block(const unsigned char* text, std::size_t size) noexcept {
    unsigned char padded[64] = {};
    std::memcpy(padded, text, size);
    BlockMasks masks;
    classify_blocks(padded, 1, &masks);
    return masks;
}

}  // namespace phrase_regex::detail
