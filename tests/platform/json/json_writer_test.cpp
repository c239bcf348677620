/*
 * Tests the JSON writer's two entry points against exact expected text: format_real for one
 * double, and dumps for whole values with its options. The parameterized cases fix the number
 * layout and the log layout. The number layout uses the shortest digits that read back, always has
 * a point or an exponent, and uses fixed notation only between 1e-4 and 1e16. The log layout uses
 * ", " and ": " separators, keeps keys in insertion order, and escapes control and non-ASCII
 * characters, with surrogate pairs above U+FFFF. Other tests show that invalid UTF-8 and binary
 * values throw std::invalid_argument, that a value nested 200000 levels deep is written in full,
 * and that max_depth replaces deeper containers with "[...]" or "{...}".
 */
#include "platform/json/json_writer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/deep_json.hpp"

namespace {

using nlohmann::ordered_json;

// One number case: the double to format and the exact text it must produce.
struct RealCase {
    double value;
    const char* repr;  // what format_real gives and what dumps writes for finite values
};

// Test lists show a case by its text rather than as raw bytes.
void PrintTo(const RealCase& c, std::ostream* out) {
    *out << c.repr;
}

class FormatRealTest : public ::testing::TestWithParam<RealCase> {};

// One string is checked on both paths, so a finite double must format the same on its own and
// inside dumps. Non-finite values differ between the two paths and are tested separately below.
TEST_P(FormatRealTest, ShortestRoundTripWithAPointOrAnExponent) {
    const RealCase& c = GetParam();
    EXPECT_EQ(json_writer::format_real(c.value), c.repr);
    EXPECT_EQ(json_writer::dumps(ordered_json(c.value)), c.repr);
}

INSTANTIATE_TEST_SUITE_P(
    Reals, FormatRealTest,
    ::testing::Values(RealCase{0.1, "0.1"}, RealCase{1.0, "1.0"}, RealCase{100.0, "100.0"},
                      RealCase{1.0 - 0.7, "0.30000000000000004"}, RealCase{0.0, "0.0"},
                      RealCase{-0.0, "-0.0"}, RealCase{-0.25, "-0.25"},
                      // Fixed notation ends at 1e16 and begins at 1e-4.
                      RealCase{1e15, "1000000000000000.0"}, RealCase{1e16, "1e+16"},
                      RealCase{1234567890123456.7, "1234567890123456.8"},
                      RealCase{12345678901234567.0, "1.2345678901234568e+16"},
                      RealCase{1e-4, "0.0001"}, RealCase{0.00012345, "0.00012345"},
                      RealCase{1e-5, "1e-05"}, RealCase{1.5e-7, "1.5e-07"},
                      RealCase{2.5e22, "2.5e+22"}, RealCase{-1e100, "-1e+100"},
                      RealCase{5e-324, "5e-324"},
                      RealCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      RealCase{123456789.125, "123456789.125"}));

// Reinterpreting random 64-bit patterns as doubles reaches subnormals, extreme exponents and both
// signs. Patterns that decode to infinity or NaN are skipped. The fixed seed makes any failure
// repeat on every run.
TEST(FormatRealTest, EveryFiniteRealReadsBackExactly) {
    std::mt19937_64 bits(20240601);
    for (int i = 0; i < 200000; ++i) {
        const double value = std::bit_cast<double>(bits());
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string text = json_writer::format_real(value);
        double back = 0.0;
        // from_chars must consume the whole text, so the formatted string may hold no trailing
        // characters.
        const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
        // Comparing bit patterns rather than using == also separates -0.0 from 0.0, which compare
        // equal as doubles.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
        // Every finite result must contain '.' or 'e', so a reader never takes a real for an
        // integer.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
}

// format_real spells non-finite values "inf", "-inf" and "nan". dumps writes them as the bare
// tokens Infinity, -Infinity and NaN, which strict JSON does not allow.
TEST(FormatRealTest, NonFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(json_writer::format_real(inf), "inf");
    EXPECT_EQ(json_writer::format_real(-inf), "-inf");
    EXPECT_EQ(json_writer::format_real(nan), "nan");
    EXPECT_EQ(json_writer::dumps(ordered_json::array({inf, -inf, nan})),
              "[Infinity, -Infinity, NaN]");
}

// A named dumps case. The lambda at the end of the instantiation turns the name into the test's
// name, so it must be unique and made only of letters, digits and underscores.
struct DumpCase {
    const char* name;
    ordered_json value;
    std::string text;
};

void PrintTo(const DumpCase& c, std::ostream* out) {
    *out << c.name;
}

class DumpsTest : public ::testing::TestWithParam<DumpCase> {};

// The whole output string is compared, so separators, spacing and key order all count.
TEST_P(DumpsTest, WritesTheLogLayout) {
    EXPECT_EQ(json_writer::dumps(GetParam().value), GetParam().text);
}

// Expected texts are in the byte layout that the verdict log's consumers parse.
INSTANTIATE_TEST_SUITE_P(
    Values, DumpsTest,
    ::testing::Values(
        DumpCase{"Scalars", ordered_json::array({nullptr, true, false, -42, 0}),
                 "[null, true, false, -42, 0]"},
        DumpCase{"Unsigned", ordered_json(18446744073709551615ULL), "18446744073709551615"},
        DumpCase{"EmptyContainers",
                 ordered_json{{"c", ordered_json::object()}, {"d", ordered_json::array()}},
                 R"({"c": {}, "d": []})"},
        DumpCase{"EmptyTopLevel", ordered_json::object(), "{}"},
        DumpCase{"Nested",
                 ordered_json{{"a", ordered_json::array({1, 2, ordered_json{{"b", nullptr}}})},
                              {"z", ordered_json::array({ordered_json::array()})}},
                 R"({"a": [1, 2, {"b": null}], "z": [[]]})"},
        // Insertion order, not sorted order.
        DumpCase{
            "KeyOrder",
            ordered_json{{"safety", "safe"},
                         {"confidence", 1.0 - 0.7},
                         {"safety_categories", ""},
                         {"policy", nullptr}},
            R"({"safety": "safe", "confidence": 0.30000000000000004, "safety_categories": "", "policy": null})"},
        DumpCase{"NamedEscapes", ordered_json("q\"b\\s\nr\rt\tb\bf\f"),
                 R"("q\"b\\s\nr\rt\tb\bf\f")"},
        DumpCase{"ControlAndDelete", ordered_json(std::string("\x01\x1f\x7f\0", 4)),
                 R"("\u0001\u001f\u007f\u0000")"},
        DumpCase{"NonAscii", ordered_json("\u00e9\u20ac \u2028"), R"("\u00e9\u20ac \u2028")"},
        DumpCase{"SurrogatePair", ordered_json("\U0001F600\U0010FFFF"),
                 R"("\ud83d\ude00\udbff\udfff")"},
        DumpCase{"EscapedKey", ordered_json{{"k\u00e9\"", 1}}, R"({"k\u00e9\"": 1})"},
        DumpCase{"PlainAsciiKept", ordered_json(" !~/<>&'"), R"(" !~/<>&'")"}),
    [](const auto& test) { return std::string(test.param.name); });

// With ensure_ascii off, multi-byte UTF-8 (including a four-byte character) and DEL 0x7f pass
// through as raw bytes. The 0x01 byte, the newline and the quote are still escaped.
TEST(DumpsTest, WithoutEnsureAsciiOnlyControlCharactersAreEscaped) {
    const ordered_json value{{"k\u00e9", std::string("\u00e9\u20ac\U0001F600\x7f\x01\n\"", 13)}};
    EXPECT_EQ(json_writer::dumps(value, {.ensure_ascii = false}),
              "{\"k\u00e9\": \"\u00e9\u20ac\U0001F600\x7f\\u0001\\n\\\"\"}");
    // UTF-8 validation still runs when escaping is off, so a lone 0xff byte throws instead of
    // being copied through.
    EXPECT_THROW(json_writer::dumps(ordered_json("\xff"), {.ensure_ascii = false}),
                 std::invalid_argument);
}

TEST(DumpsTest, InvalidUtf8IsRejectedNotMangled) {
    const char* invalid[] = {
        "\xff",              // never valid
        "\xc3",              // truncated two-byte sequence
        "\xc0\xaf",          // overlong '/'
        "\xe0\x80\xaf",      // overlong three-byte form
        "\xed\xa0\x80",      // encoded surrogate U+D800
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "ok\x80",            // stray continuation byte
    };
    // Each bad sequence is tried both as a string value and as an object key, so keys are
    // validated as well as values.
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_THROW(json_writer::dumps(ordered_json(text)), std::invalid_argument);
        ordered_json as_key = ordered_json::object();
        as_key[text] = 1;
        EXPECT_THROW(json_writer::dumps(as_key), std::invalid_argument);
    }
    // The message gives the first bad byte in hex and its offset within the offending string, not
    // within the whole output. In "ok\x80", 0x80 is at offset 2, even though "fine" comes before
    // it in the array.
    try {
        json_writer::dumps(ordered_json::array({"fine", "ok\x80"}));
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "JSON string is not valid UTF-8 (byte 0x80 at offset 2)");
    }
}

// A binary value has no JSON text form, so dumps throws instead of writing anything.
TEST(DumpsTest, BinaryValueIsRejected) {
    EXPECT_THROW(json_writer::dumps(ordered_json::binary({1, 2})), std::invalid_argument);
}

// Each round moves the current value into a fresh outer array, so building 200000 levels copies
// nothing. The loop wraps the first empty array kDepth times, which gives kDepth + 1 brackets on
// each side with no separators.
TEST(DumpsTest, DeepNestingDoesNotUseTheCallStack) {
    constexpr int kDepth = 200000;
    ordered_json value = ordered_json::array();
    for (int i = 0; i < kDepth; ++i) {
        ordered_json outer = ordered_json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    const std::string text = json_writer::dumps(value);
    EXPECT_EQ(text, std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'));
}

// max_depth counts the container levels written in full. At depth 0 even the top container is
// elided, while a bare scalar is still written. At depth 1 the top object is written and {"b":
// [1]} becomes {...}. At depth 3 everything is written. An empty array at depth 0 still becomes
// "[...]", so elision depends on depth, not on content.
TEST(DumpsTest, MaxDepthElidesWhatLiesDeeper) {
    const struct {
        ordered_json value;
        std::size_t max_depth;
        const char* text;
    } cases[] = {
        {1, 0, "1"},
        {ordered_json::array(), 0, "[...]"},
        {ordered_json::parse(R"({"a": {"b": [1]}, "c": 2})"), 0, "{...}"},
        {ordered_json::parse(R"({"a": {"b": [1]}, "c": 2})"), 1, R"({"a": {...}, "c": 2})"},
        {ordered_json::parse(R"({"a": {"b": [1]}, "c": 2})"), 2, R"({"a": {"b": [...]}, "c": 2})"},
        {ordered_json::parse(R"({"a": {"b": [1]}, "c": 2})"), 3, R"({"a": {"b": [1]}, "c": 2})"},
        {ordered_json::parse(R"([[], {}, [[]]])"), 1, "[[...], {...}, [...]]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_writer::dumps(c.value, {.max_depth = c.max_depth}), c.text) << c.text;
    }
    // Here the first 100 arrays are written, the 101st becomes "[...]", and 100 closing brackets
    // match the ones opened.
    EXPECT_EQ(json_writer::dumps(test_support::deep_list(test_support::kDeep), {.max_depth = 100}),
              std::string(100, '[') + "[...]" + std::string(100, ']'));
}

}  // namespace
