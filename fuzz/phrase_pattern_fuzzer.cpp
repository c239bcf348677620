// The phrase expression against a direct implementation of its rule, \b(p0|p1|...)\b over the
// lower-cased phrases, compared case-insensitively by simple case folding, alternatives tried
// in list order at each position, matches taken from left to right without overlap.

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/language/text.hpp"
#include "platform/regex/phrase_pattern.hpp"

namespace {

// A decoded code point and the byte offset where it starts, so matches found by code point can be
// reported in bytes.
struct CodePoint {
    char32_t value;
    std::size_t offset;  // in bytes
};

// Steps through the text by the length decode_utf8 reports for each code point, recording where
// each starts.
std::vector<CodePoint> decode(const std::string& text) {
    std::vector<CodePoint> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const language::CodePoint cp = language::decode_utf8(text, pos);
        out.push_back({cp.value, pos});
        pos += cp.length;
    }
    return out;
}

// Straight from ICU, without the fast paths of the code under test.
bool is_word(char32_t c) {
    // A word character is '_', any alphabetic code point, or any with a numeric type, so digits of
    // other scripts and numbers such as Roman numerals count too.
    const auto uc = static_cast<UChar32>(c);
    return c == '_' || u_isalpha(uc) || u_getIntPropertyValue(uc, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
char32_t fold(char32_t c) {
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// Each phrase becomes its lower-cased, then folded, code points; the text is folded one code point
// at a time while comparing, so a match spans exactly as many text code points as its alternative
// has.
std::vector<phrase_regex::Match> reference(const std::vector<std::string>& phrases,
                                           const std::string& text) {
    std::vector<std::vector<char32_t>> alternatives;
    for (const std::string& phrase : phrases) {
        std::vector<char32_t> folded;
        for (const CodePoint& cp : decode(language::to_lower(phrase))) {
            folded.push_back(fold(cp.value));
        }
        alternatives.push_back(std::move(folded));
    }
    const std::vector<CodePoint> cps = decode(text);
    const std::size_t n = cps.size();
    const auto word_at = [&](std::size_t i) { return i < n && is_word(cps[i].value); };
    // Word-ness differs on the two sides of position i; before the start and past the end count as
    // non-word. In "a b", positions 0 and 1 are boundaries around "a".
    const auto boundary = [&](std::size_t i) { return (i > 0 && word_at(i - 1)) != word_at(i); };
    const auto offset = [&](std::size_t i) { return i < n ? cps[i].offset : text.size(); };

    std::vector<phrase_regex::Match> matches;
    std::size_t i = 0;
    while (i <= n) {
        std::size_t taken = 0;
        if (boundary(i)) {
            // The first alternative in list order that fits wins, not the longest: with phrases
            // {"a", "ab"} and text "ab", "a" fails the boundary after it, so "ab" matches.
            for (std::size_t k = 0; k < alternatives.size() && taken == 0; ++k) {
                const std::vector<char32_t>& alt = alternatives[k];
                // Empty phrases never match, and an alternative must end on a boundary within the
                // text.
                if (alt.empty() || i + alt.size() > n || !boundary(i + alt.size())) {
                    continue;
                }
                bool same = true;
                for (std::size_t j = 0; j < alt.size() && same; ++j) {
                    same = fold(cps[i + j].value) == alt[j];
                }
                if (same) {
                    matches.push_back({offset(i), offset(i + alt.size()), k});
                    taken = alt.size();
                }
            }
        }
        // Resumes after a match so matches never overlap; otherwise moves on by one code point.
        i += taken > 0 ? taken : 1;
    }
    return matches;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::vector<std::string> phrases = fuzz::phrases(input, 6);
    const std::string text = fuzz::text_with(input, phrases, 64);

    const phrase_regex::CompiledPhrasePattern pattern(phrases);
    // Empty and repeated phrases are counted as well.
    fuzz::require(pattern.size() == phrases.size(), "the pattern counts every phrase");
    const std::vector<phrase_regex::Match> found = pattern.find_all(text);
    fuzz::require(found == reference(phrases, text), "matches equal the reference matches");

    // The same pattern searches the lower-cased text as the engine does.
    const std::string lowered = language::to_lower(text);
    fuzz::require(pattern.find_all(lowered) == reference(phrases, lowered),
                  "matches in lower-cased text equal the reference matches");
    return 0;
}
