#include "platform/yaml/safe_loader.hpp"

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json_writer.hpp"
#include "platform/record/record.hpp"
#include "tests/deep_yaml.hpp"
#include "tests/small_stack.hpp"

namespace {

using nlohmann::ordered_json;
using test_support::lists_by_aliases;
using test_support::merged_mappings;
using test_support::written_block_mappings;
using test_support::written_lists;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The loaded value as JSON text: shows the type (1 and 1.0 differ, text is quoted).
std::string loaded(const std::string& yaml) {
    return json_writer::dumps(yaml_safe::load_string(yaml));
}

// The message of the YamlError that loading `yaml` raises; empty when it raises none.
std::string yaml_error(const std::string& yaml) {
    try {
        yaml_safe::load_string(yaml);
    } catch (const yaml_safe::YamlError& e) {
        return e.what();
    }
    return "";
}

struct ScalarCase {
    const char* plain;
    const char* json;
};

// Test lists show a case by its text rather than as raw bytes.
void PrintTo(const ScalarCase& c, std::ostream* out) {
    *out << c.plain;
}

class PlainScalarTest : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(PlainScalarTest, TypedByTheYaml11Rules) {
    const ScalarCase& c = GetParam();
    EXPECT_EQ(loaded(std::string("v: ") + c.plain), std::string("{\"v\": ") + c.json + "}");
}

// Expected values: how YAML 1.1 types the plain scalar of `v: <scalar>`.
INSTANTIATE_TEST_SUITE_P(
    Yaml11, PlainScalarTest,
    ::testing::Values(
        // Booleans: the word forms only; single letters and odd casing stay text.
        ScalarCase{"yes", "true"}, ScalarCase{"No", "false"}, ScalarCase{"ON", "true"},
        ScalarCase{"off", "false"}, ScalarCase{"TRUE", "true"}, ScalarCase{"False", "false"},
        ScalarCase{"y", R"("y")"}, ScalarCase{"n", R"("n")"}, ScalarCase{"Y", R"("Y")"},
        ScalarCase{"tRue", R"("tRue")"},
        // Null.
        ScalarCase{"~", "null"}, ScalarCase{"null", "null"}, ScalarCase{"NULL", "null"},
        ScalarCase{"", "null"}, ScalarCase{"nUll", R"("nUll")"},
        // Integers.
        ScalarCase{"0", "0"}, ScalarCase{"-0", "0"}, ScalarCase{"+12", "12"},
        ScalarCase{"1_000", "1000"}, ScalarCase{"017", "15"}, ScalarCase{"0_7", "7"},
        ScalarCase{"08", R"("08")"}, ScalarCase{"0b101", "5"}, ScalarCase{"-0b1", "-1"},
        ScalarCase{"0x1F", "31"}, ScalarCase{"0X1F", R"("0X1F")"}, ScalarCase{"0o17", R"("0o17")"},
        ScalarCase{"190:20:30", "685230"}, ScalarCase{"1:60", R"("1:60")"},
        ScalarCase{"9223372036854775807", "9223372036854775807"},
        ScalarCase{"-9223372036854775808", "-9223372036854775808"},
        ScalarCase{"18446744073709551615", "18446744073709551615"},
        // Reals: a point is required, an exponent needs its sign.
        ScalarCase{"1.5", "1.5"}, ScalarCase{"1.", "1.0"}, ScalarCase{"-1.5", "-1.5"},
        ScalarCase{"1_0.5", "10.5"}, ScalarCase{".5", "0.5"}, ScalarCase{"-.5", R"("-.5")"},
        ScalarCase{".5e-3", "0.0005"}, ScalarCase{"1e5", R"("1e5")"},
        ScalarCase{"1.0e5", R"("1.0e5")"}, ScalarCase{"1.0E+5", "100000.0"},
        ScalarCase{"6.8523015e+5", "685230.15"}, ScalarCase{"190:20:30.15", "685230.15"},
        ScalarCase{"-0.0", "-0.0"}, ScalarCase{"0.1", "0.1"}, ScalarCase{"+.inf", "Infinity"},
        ScalarCase{"-.Inf", "-Infinity"}, ScalarCase{".NaN", "NaN"},
        ScalarCase{"-.nan", R"("-.nan")"}, ScalarCase{"1.0e+999", "Infinity"},
        // Text, dates included.
        ScalarCase{"1.2.3", R"("1.2.3")"}, ScalarCase{"2001-12-14", R"("2001-12-14")"},
        ScalarCase{"=", R"("=")"}, ScalarCase{"hello world", R"("hello world")"}));

TEST(SafeLoaderTest, QuotedAndExplicitlyTaggedScalars) {
    EXPECT_EQ(loaded("[\"yes\", 'null', '1', \"1.5\", '', ! 12]"),
              R"(["yes", "null", "1", "1.5", "", "12"])");
    EXPECT_EQ(loaded("[!!str 1, !!str ~, !!int '0x10', !!float 1, !!float '1e5', !!bool 'On', "
                     "!!null x, !!str]"),
              R"(["1", "~", 16, 1.0, 100000.0, true, null, ""])");
    EXPECT_EQ(loaded("!!map {a: !!seq [1]}"), R"({"a": [1]})");
}

TEST(SafeLoaderTest, StructureAndKeyOrder) {
    EXPECT_EQ(loaded("zeta: 1\nalpha:\n  - x\n  - {b: 2, a: 1}\nmid: []\nlast: {}\n"),
              R"({"zeta": 1, "alpha": ["x", {"b": 2, "a": 1}], "mid": [], "last": {}})");
    EXPECT_EQ(loaded("a: &x [1, 2]\nb: *x\n"), R"({"a": [1, 2], "b": [1, 2]})");
    EXPECT_EQ(loaded("'true': yes\n\"false\": no\n"), R"({"true": true, "false": false})");
}

TEST(SafeLoaderTest, EmptyStreamsAreNull) {
    for (const char* text : {"", "   \n", "# only a comment\n", "---\n", "--- \n...\n"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(yaml_safe::load_string(text).is_null());
    }
    EXPECT_EQ(loaded("just text"), R"("just text")");
    EXPECT_EQ(loaded("\xEF\xBB\xBF"
                     "a: 1"),
              R"({"a": 1})");  // a byte-order mark is skipped
}

TEST(SafeLoaderTest, MergedEntriesComeFirstAndEarlierSourcesWin) {
    // Merged entries come first, an earlier source wins over a later one, own entries win over
    // merged ones and a key keeps the place where it first appears.
    EXPECT_EQ(
        loaded("a: &a {x: 1, y: 2}\n"
               "b: &b {y: 3, z: 4}\n"
               "c:\n  w: 0\n  <<: [*a, *b]\n  x: 9\n"),
        R"({"a": {"x": 1, "y": 2}, "b": {"y": 3, "z": 4}, "c": {"y": 2, "z": 4, "x": 9, "w": 0}})");
    EXPECT_EQ(loaded("a: &a {x: 1}\nc:\n  <<: *a\n  <<: {q: 1}\n"),
              R"({"a": {"x": 1}, "c": {"x": 1, "q": 1}})");
    // The anchored mapping itself is left as it was.
    EXPECT_EQ(loaded("base: &b {k: 1}\nover: {<<: *b, k: 2}\nagain: *b\n"),
              R"({"base": {"k": 1}, "over": {"k": 2}, "again": {"k": 1}})");
    EXPECT_EQ(loaded("'<<': 1"), R"({"<<": 1})");  // a quoted key is just text
}

struct ErrorCase {
    const char* name;
    const char* yaml;
    const char* message_part;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LoadErrorTest, RejectedWithAYamlError) {
    const std::string message = yaml_error(GetParam().yaml);
    EXPECT_THAT(message, StartsWith("<string>:"));
    EXPECT_THAT(message, HasSubstr(GetParam().message_part));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, LoadErrorTest,
    ::testing::Values(
        ErrorCase{"UnclosedBracket", "a: [1, 2", "end of sequence flow not found"},
        ErrorCase{"BadIndentation", "a: b: c", "illegal map value"},
        ErrorCase{"TwoDocuments", "a: 1\n---\nb: 2\n", "expected a single document"},
        ErrorCase{"TrailingEmptyDocument", "a: 1\n---\n", "expected a single document"},
        // The parser would report empty documents for ever after a stray comma.
        ErrorCase{"StrayComma", ",", "expected a single document"},
        ErrorCase{"StrayCommaAfterList", "- a\n,\n", "expected a single document"},
        ErrorCase{"LocalTag", "a: !thing x", "tag '!thing' is not allowed"},
        ErrorCase{"ObjectTag", "a: !!python/object:os.system {}", "is not allowed"},
        ErrorCase{"BinaryTag", "a: !!binary aGk=", "is not allowed"},
        ErrorCase{"SetTag", "a: !!set {x}", "is not allowed"},
        ErrorCase{"TimestampTag", "a: !!timestamp 2001-12-14", "is not allowed"},
        ErrorCase{"DuplicateKey", "a: 1\nb: 2\na: 3\n", "<string>:3:1: duplicate key 'a'"},
        ErrorCase{"BooleanKey", "criteria: {true: x}", "mapping key true is not text"},
        ErrorCase{"IntegerKey", "1: x", "mapping key 1 is not text"},
        ErrorCase{"NullKey", "~: x", "mapping key null is not text"},
        ErrorCase{"ListKey", "? [a]\n: x\n", "mapping key is a list"},
        ErrorCase{"IntegerTooLarge", "a: 18446744073709551616", "does not fit in 64 bits"},
        ErrorCase{"NegativeTooLarge", "a: -9223372036854775809", "does not fit in 64 bits"},
        ErrorCase{"NoBinaryDigits", "a: 0b_", "invalid integer '0b_'"},
        ErrorCase{"BadExplicitInt", "a: !!int 12abc", "invalid integer"},
        ErrorCase{"BadExplicitBool", "a: !!bool maybe", "invalid boolean"},
        ErrorCase{"BadMergeValue", "a: {<<: 1}", "merge key (<<) takes a mapping"},
        ErrorCase{"RecursiveAlias", "a: &a [*a]", "an alias refers to a node that contains it"},
        ErrorCase{"RecursiveMerge", "a: &a {<<: *a}", "an alias refers to a node that contains it"},
        ErrorCase{"ControlCharacter", "a: x\x01y", "<string>:1:5: unacceptable character #x0001"},
        // The parser names the first byte of the character: it is shown, not passed on raw.
        ErrorCase{"NonAsciiEscape", "a: \"\\\xc3\xa9\"", "unknown escape character: \\xc3"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SafeLoaderTest, AliasExpansionIsBounded) {
    // Each level doubles the one below: 2^40 leaves if expanded without a limit.
    std::string yaml = "l0: &l0 [x, x]\n";
    for (int i = 1; i <= 40; ++i) {
        yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" +
                std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + "]\n";
    }
    EXPECT_THAT(yaml_error(yaml), HasSubstr("aliases expand the document to too many nodes"));

    std::string merges = "m0: &m0 {a: 1, b: 2}\n";
    for (int i = 1; i <= 40; ++i) {
        merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [*m" +
                  std::to_string(i - 1) + ", *m" + std::to_string(i - 1) + "]}\n";
    }
    EXPECT_THAT(yaml_error(merges), HasSubstr("aliases expand the document to too many nodes"));
}

// A list of `size` scalars under the anchor "a", then `count` aliases to it: the text grows by
// four bytes an alias, the loaded document by `size` + 1 nodes.
std::string reused_anchor(int size, int count) {
    std::string yaml = "a: &a [x";
    for (int i = 1; i < size; ++i) {
        yaml += ", x";
    }
    yaml += "]\nb: [";
    for (int i = 0; i < count; ++i) {
        yaml += i == 0 ? "*a" : ", *a";
    }
    return yaml + "]\n";
}

TEST(SafeLoaderTest, AliasExpansionIsBoundedByTheSizeOfTheDocumentItself) {
    // Ordinary reuse of anchors loads.
    EXPECT_EQ(yaml_safe::load_string(reused_anchor(8, 5000))["b"].size(), 5000u);
    // 160 KB that expand to 360,000 nodes, and a merge key that copies 20 entries into each of
    // 20,000 mappings: both far more than their own text holds.
    EXPECT_THAT(yaml_error(reused_anchor(8, 40000)),
                HasSubstr("aliases expand the document to too many nodes"));
    std::string merges = "base: &base {";
    for (int i = 0; i < 20; ++i) {
        merges += (i == 0 ? "k" : ", k") + std::to_string(i) + ": v";
    }
    merges += "}\n";
    for (int i = 0; i < 20000; ++i) {
        merges += "m" + std::to_string(i) + ": {<<: *base}\n";
    }
    EXPECT_THAT(yaml_error(merges), HasSubstr("aliases expand the document to too many nodes"));
}

TEST(SafeLoaderTest, TextOverTheSizeLimitIsRefusedUpFront) {
    EXPECT_EQ(yaml_error(std::string(yaml_safe::kMaxTextBytes + 1, '#')),
              "<string>: YAML text of 16777217 bytes is over the limit of 16777216 bytes");
}

struct NestingCase {
    const char* name;
    std::string yaml;
    bool loads;  // else refused as nested too deeply
};

void PrintTo(const NestingCase& c, std::ostream* out) {
    *out << c.name;
}

class NestingTest : public ::testing::TestWithParam<NestingCase> {};

// Documents as deep as the loader takes, a level deeper, and far deeper, written out or built
// by aliases and merge keys: each loads or is refused with YamlLimitError on a worker thread's
// small stack.
TEST_P(NestingTest, LoadsOrIsRefusedOnAWorkerStack) {
    const NestingCase& c = GetParam();
    std::string outcome;
    test_support::run_on_worker_stack([&] {
        try {
            const ordered_json document = yaml_safe::load_string(c.yaml);
            outcome = "loaded";
        } catch (const yaml_safe::YamlLimitError& e) {
            outcome = e.problem();
        }
    });
    EXPECT_EQ(outcome, c.loads ? "loaded" : "document nested more than 100 levels deep");
}

INSTANTIATE_TEST_SUITE_P(
    Documents, NestingTest,
    ::testing::Values(NestingCase{"WrittenLists100", written_lists(100), true},
                      NestingCase{"WrittenLists101", written_lists(101), false},
                      NestingCase{"WrittenBlockMappings100", written_block_mappings(100), true},
                      NestingCase{"WrittenBlockMappings101", written_block_mappings(101), false},
                      NestingCase{"WrittenLists100000", std::string(100000, '['), false},
                      // A policy file under the parser's own limit of about 500 written levels.
                      NestingCase{"PolicyCriteria494",
                                  "policies:\n  p:\n    question:\n      criteria: " +
                                      written_lists(494) + "\n",
                                  false},
                      NestingCase{"ListsByAliases100", lists_by_aliases(100, 50), true},
                      NestingCase{"ListsByAliases101", lists_by_aliases(101, 50), false},
                      NestingCase{"ListsByAliases997", lists_by_aliases(997, 90), false},
                      NestingCase{"MergedMappings100", merged_mappings(100, 50), true},
                      NestingCase{"MergedMappings101", merged_mappings(101, 50), false},
                      NestingCase{"MergedMappingsOneByOne101", merged_mappings(101, 1), false},
                      // 6 KB: six anchors, each wrapping the one before in 166 merge keys.
                      NestingCase{"MergedMappings998", merged_mappings(998, 166), false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SafeLoaderTest, LevelsAreCountedAsTheLoadedDocumentNests) {
    for (const std::string& yaml : {written_lists(100), lists_by_aliases(100, 50)}) {
        const ordered_json document = yaml_safe::load_string(yaml);
        EXPECT_TRUE(record::nested_deeper_than(document, 99));
        EXPECT_FALSE(record::nested_deeper_than(document, 100));
    }
    // Merged mappings count as levels, though the mapping they are merged into holds their
    // entries at its own level.
    EXPECT_EQ(loaded(merged_mappings(100, 50)),
              R"({"m0": {"k": "v"}, "m1": {"k": "v"}, "m2": {"k": "v"}})");
}

// The bounds throw YamlLimitError, whose problem() is the message without source and position
// and names the limit and its size; other errors, a recursive alias among them, do not.
TEST(SafeLoaderTest, LimitsAreYamlLimitErrorsNamingTheLimit) {
    const auto limit_problem = [](const std::string& yaml) -> std::string {
        try {
            yaml_safe::load_string(yaml);
        } catch (const yaml_safe::YamlLimitError& e) {
            EXPECT_THAT(e.what(), EndsWith(": " + e.problem()));
            return e.problem();
        } catch (const yaml_safe::YamlError&) {
            return "not a limit";
        }
        return "no error";
    };
    const struct {
        std::string yaml;
        const char* problem;
    } cases[] = {
        {std::string(yaml_safe::kMaxTextBytes + 1, '#'),
         "YAML text of 16777217 bytes is over the limit of 16777216 bytes"},
        {reused_anchor(8, 40000),
         "aliases expand the document to too many nodes, over the limit of 180026 nodes for a "
         "document of 40013 nodes written"},
        {lists_by_aliases(101, 50), "document nested more than 100 levels deep"},
        {merged_mappings(101, 50), "document nested more than 100 levels deep"},
        {"a: &a [*a]\n", "not a limit"},
        {"a: &a {<<: *a}\n", "not a limit"},
        {"a: [1, 2\n", "not a limit"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(limit_problem(c.yaml), c.problem) << c.yaml.substr(0, 40);
    }
    // Nesting written out is refused where the parser reaches the first level too many, however
    // much more the text holds.
    EXPECT_EQ(yaml_error(written_lists(100000)),
              "<string>:1:101: document nested more than 100 levels deep");
}

// The escapes of a double-quoted scalar give UTF-8 text, in values and in keys, \N (U+0085) and
// \_ (U+00A0) among them.
TEST(SafeLoaderTest, EscapesLoadAsUtf8) {
    const struct {
        const char* yaml;
        const char* json;  // what loads, as JSON text
    } cases[] = {
        {R"(a: "\N")", R"({"a": "\u0085"})"},
        {R"(a: "\_")", R"({"a": "\u00a0"})"},
        {R"(a: "x\Ny\_z")", R"({"a": "x\u0085y\u00a0z"})"},
        {R"(a: "\N\N\_\_")", R"({"a": "\u0085\u0085\u00a0\u00a0"})"},
        {"a: \"\xc3\xa9\\N\\x41\\u00e9\\_\\L\xf0\x9f\x98\x80\\t\"",
         R"({"a": "\u00e9\u0085A\u00e9\u00a0\u2028\ud83d\ude00\t"})"},
        {R"(a: "\x85\xA0\u0085\u00a0\U00000085")", R"({"a": "\u0085\u00a0\u0085\u00a0\u0085"})"},
        {R"("k\N": "\_")", R"({"k\u0085": "\u00a0"})"},
        {R"({"\_": 1, "\N": [!!str "\N", "x\_"]})",
         R"({"\u00a0": 1, "\u0085": ["\u0085", "x\u00a0"]})"},
        {"a: \"x\\N\n  y\\_\"", R"({"a": "x\u0085 y\u00a0"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yaml_safe::load_string(c.yaml), ordered_json::parse(c.json)) << c.yaml;
    }
}

TEST(SafeLoaderTest, InvalidUtf8IsAnEncodingError) {
    EXPECT_THROW(yaml_safe::load_string("a: \xff"), record::EncodingError);
    EXPECT_THROW(yaml_safe::load_string("a: \xed\xa0\x80"), record::EncodingError);
    // Valid UTF-8 of every plane passes through unchanged.
    EXPECT_EQ(yaml_safe::load_string("a: \"h\u00e9\U0001F600\"")["a"], "h\u00e9\U0001F600");
}

class LoadFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("yaml_safe_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(LoadFileTest, ReadsTheFileAnewOnEveryCall) {
    const auto path = write("policies.yaml", "policies:\n  p1: {category: c}\n");
    EXPECT_EQ(json_writer::dumps(yaml_safe::load_file(path)),
              R"({"policies": {"p1": {"category": "c"}}})");
    write("policies.yaml", "[changed]\n");
    EXPECT_EQ(json_writer::dumps(yaml_safe::load_file(path)), R"(["changed"])");
    EXPECT_TRUE(yaml_safe::load_file(write("empty.yaml", "")).is_null());
}

TEST_F(LoadFileTest, MissingFileIsFileNotFound) {
    const auto path = dir_ / "missing.yaml";
    try {
        yaml_safe::load_file(path);
        FAIL() << "expected yaml_safe::FileNotFoundError";
    } catch (const yaml_safe::FileNotFoundError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path(), path);
        EXPECT_EQ(std::string(e.what()), "No such file or directory: '" + path.string() + "'");
    }
}

TEST_F(LoadFileTest, APathThatIsNotTextIsShownEscaped) {
    const auto path = dir_ / std::string("caf\xe9.yaml");
    try {
        yaml_safe::load_file(path);
        FAIL() << "expected yaml_safe::FileNotFoundError";
    } catch (const yaml_safe::FileNotFoundError& e) {
        EXPECT_EQ(e.path(), path);
        EXPECT_EQ(std::string(e.what()),
                  "No such file or directory: '" + (dir_ / "caf\\xe9.yaml").string() + "'");
    }
}

TEST_F(LoadFileTest, FolderIsAFileErrorButNotFileNotFound) {
    try {
        yaml_safe::load_file(dir_);
        FAIL() << "expected yaml_safe::FileError";
    } catch (const yaml_safe::FileNotFoundError&) {
        FAIL() << "a folder exists: not a missing file";
    } catch (const yaml_safe::FileError& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
    }
}

TEST_F(LoadFileTest, FileOverTheSizeLimitIsRefusedBeforeItIsRead) {
    // A sparse file: its size is known without writing 16 MiB.
    const auto path = write("huge.yaml", "a: 1\n");
    std::filesystem::resize_file(path, 16 * 1024 * 1024 + 1);
    try {
        yaml_safe::load_file(path);
        FAIL() << "expected yaml_safe::YamlError";
    } catch (const yaml_safe::YamlError& e) {
        EXPECT_EQ(std::string(e.what()), path.string() +
                                             ": YAML text of 16777217 bytes is over the limit of "
                                             "16777216 bytes");
    }
}

// read_text_file keeps the same bound: a file by its size, a device that never ends once more
// than the bound has come.
TEST_F(LoadFileTest, TextFilesOverTheSizeLimitAreRefused) {
    const auto sparse = write("huge.yml", "a: 1\n");
    std::filesystem::resize_file(sparse, yaml_safe::kMaxTextBytes + 1);
    const auto endless = dir_ / "endless.yml";
    std::filesystem::create_symlink("/dev/zero", endless);
    for (const auto& path : {sparse, endless}) {
        try {
            yaml_safe::read_text_file(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const yaml_safe::YamlLimitError& e) {
            // The sparse file by its size; the device once it has given a piece more than the
            // bound.
            EXPECT_THAT(e.problem(), MatchesRegex("YAML text of 16[78][0-9]{5} bytes is over the "
                                                  "limit of 16777216 bytes"));
            EXPECT_EQ(std::string(e.what()), path.string() + ": " + e.problem());
        }
    }
    EXPECT_EQ(yaml_safe::read_text_file(write("small.yml", "a: 1\n")), "a: 1\n");
}

TEST_F(LoadFileTest, ErrorsNameTheFile) {
    const auto bad_yaml = write("bad.yaml", "a: [1, 2\n");
    try {
        yaml_safe::load_file(bad_yaml);
        FAIL() << "expected yaml_safe::YamlError";
    } catch (const yaml_safe::YamlError& e) {
        EXPECT_THAT(e.what(), StartsWith(bad_yaml.string() + ":"));
    }
    const auto bad_text = write("latin1.yaml", "a: caf\xe9\n");
    try {
        yaml_safe::load_file(bad_text);
        FAIL() << "expected record::EncodingError";
    } catch (const record::EncodingError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "'" + bad_text.string() + "' is not valid UTF-8 text (byte 0xe9 at offset 6)");
    }
}

}  // namespace
