/*
 * Tests the text helpers that tokenizing and matching rely on. to_lower maps whole strings with
 * full Unicode rules, and one overload writes into a buffer the caller supplies. check_utf8 and
 * to_lower reject ill-formed input and give the offset of the bad sequence, and
 * record::utf8::is_valid agrees with them. is_word_char and fold_case work on one code point at a
 * time.
 */
#include "platform/language/text.hpp"
#include "platform/record/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Lowering can make a string longer or shorter in bytes, so the output cannot be written over the
// input byte for byte.
TEST(Text, LowerCasesWithFullUnicodeMapping) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"How To HACK 42_x", "how to hack 42_x"},
        {"\u00c9COLE \u00c0 PARIS", "\u00e9cole \u00e0 paris"},
        // U+0130 becomes two code points; KELVIN SIGN (3 bytes) becomes 'k' (1 byte).
        {"\u0130STANBUL", "i\u0307stanbul"},
        {"\u212a", "k"},
        // Capital sigma is final at the end of a word, medial inside one.
        {"\u039f\u0394\u039f\u03a3 \u0391\u03a3\u0391",
         "\u03bf\u03b4\u03bf\u03c2 \u03b1\u03c3\u03b1"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(language::to_lower(input), expected) << input;
    }
}

TEST(Text, ReusesTheCallersBuffer) {
    // The old contents are longer than the result, so equality shows they are replaced and not
    // appended to or left behind.
    std::string out = "stale contents that are longer";
    language::to_lower("AB\u00c9", out);
    EXPECT_EQ(out, "ab\u00e9");
}

TEST(Text, RefusesIllFormedUtf8WithTheOffset) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"ab\x80", 2},                   // stray continuation byte
        {"caf\xC3", 3},                  // truncated sequence
        {"\xC3(", 0},                    // lead byte without continuation
        {"x\xC0\xAF", 1},                // overlong '/'
        {"\xE0\x80\xAF", 0},             // overlong, three bytes
        {"ok \xED\xA0\x80", 3},          // encoded surrogate
        {"\xF4\x90\x80\x80", 0},         // above U+10FFFF
        {"\xFF", 0},                     // never valid
        {"long ascii prefix!\xFE", 18},  // past the eight-byte fast path
    };
    for (const auto& [input, offset] : cases) {
        EXPECT_FALSE(record::utf8::is_valid(input));
        try {
            language::check_utf8(input);
            ADD_FAILURE() << "accepted ill-formed input at " << offset;
        } catch (const record::EncodingError& e) {
            // The offset is where the bad sequence begins: in "caf" followed by a cut-off lead
            // byte it is 3, the lead byte's index.
            EXPECT_EQ(e.offset(), offset);
            EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos);
        }
        // to_lower checks its input too, instead of lowering bad bytes.
        EXPECT_THROW((void)language::to_lower(input), record::EncodingError);
    }
    // Code points of one, two, three and four bytes together are accepted.
    EXPECT_TRUE(record::utf8::is_valid("plain \u00e9\u4e2d\U0001F600"));
}

TEST(Text, ClassifiesWordCharactersAsARegularExpressionDoes) {
    for (const char32_t c :
         {U'a', U'Z', U'5', U'_', U'\u00e9', U'\u4e2d', U'\u00b2', U'\u216b', U'\u0660'}) {
        // Digits and letters from outside ASCII count, so the check is Unicode-aware and not an
        // ASCII range test.
        EXPECT_TRUE(language::is_word_char(c)) << static_cast<std::uint32_t>(c);
    }
    for (const char32_t c :
         {U' ', U'-', U'\'', U'.', U'\u0301', U'\u2014', U'\u00a0', U'\U0001F600'}) {
        EXPECT_FALSE(language::is_word_char(c)) << static_cast<std::uint32_t>(c);
    }
}

TEST(Text, FoldsCaseOneCodePointAtATime) {
    EXPECT_EQ(language::fold_case(U'Q'), U'q');
    EXPECT_EQ(language::fold_case(U'\u00c9'), U'\u00e9');
    // Unlike to_lower, which keeps the final form at the end of a word, folding maps the final
    // sigma to the ordinary one, since it looks at no context.
    EXPECT_EQ(language::fold_case(U'\u03c2'), U'\u03c3');  // final sigma
    EXPECT_EQ(language::fold_case(U'\u212a'), U'k');       // KELVIN SIGN
    // Characters without a case come back unchanged.
    EXPECT_EQ(language::fold_case(U'-'), U'-');
}

}  // namespace
