// The configuration loader: files of the package's config folder, its two logged errors with
// their causes, the failures it lets pass unchanged, and no caching.

#include "kavo_guardrail/config_loader.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavo_guardrail/detail/package_path.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/record/utf8.hpp"
#include "platform/yaml/safe_loader.hpp"
#include "tests/kavo_guardrail/temp_package.hpp"

namespace {

using kavo_core::LogLevel;
using kavo_core::LogRecord;
using kavo_guardrail::config_loader::load_yaml_config;
using record::Json;

// Only records under this logger name are compared, so records from the reader or any other logger
// cannot break the equality checks on the loader's log.
constexpr char kLogger[] = "kavo_guardrail.config_loader";

// The loader's own log records.
std::vector<LogRecord> loader_records(const kavo_core::LogCapture& capture) {
    // Matching records are copied in capture order, so tests can compare the whole list, including
    // its length, against one expected record.
    std::vector<LogRecord> out;
    for (const LogRecord& record : capture.records()) {
        if (record.logger == kLogger) {
            out.push_back(record);
        }
    }
    return out;
}

// Rethrows the cause nested in `error`; fails when there is none.
void rethrow_cause(const std::exception& error) {
    // This throws the stored cause only when `error` also derives from std::nested_exception and
    // holds one; otherwise it returns, and FAIL() marks the test failed and leaves this helper, so
    // the caller's inner catch never runs.
    std::rethrow_if_nested(error);
    FAIL() << "no cause nested in: " << error.what();
}

// The loader's result must equal the reader's own result for the same absolute file, so the loader
// adds no transformation of its own.
TEST(ConfigLoaderTest, ReadsAFileOfThePackageConfigFolder) {
    const std::filesystem::path path = kavo_guardrail::detail::package_dir() / "config" / "safety" /
                                       "default_yaml" / "content_safety.yaml";
    // The name is relative to the package's config folder, not to the package folder itself.
    const Json document = load_yaml_config("safety/default_yaml/content_safety.yaml");
    EXPECT_TRUE(document.is_array());
    EXPECT_EQ(document, yaml_safe::load_file(path));
}

// Two distinct errors are involved: the raised one has the loader's message with the absolute
// path, and its nested cause is the reader's own not-found error.
TEST(ConfigLoaderTest, MissingFileIsLoggedAndRaisedWithTheReadersErrorAsCause) {
    kavo_core::LogCapture capture;
    const std::string expected =
        "Configuration file not found at " +
        (kavo_guardrail::detail::package_dir() / "config" / "safety" / "none.yaml").string();
    try {
        load_yaml_config("safety/none.yaml");
        FAIL() << "expected yaml_safe::FileNotFoundError";
    } catch (const yaml_safe::FileNotFoundError& error) {
        EXPECT_EQ(error.what(), expected);
        try {
            rethrow_cause(error);
        } catch (const yaml_safe::FileNotFoundError& cause) {
            // The cause's text must differ from the wrapper's, which shows the cause is the
            // reader's error and not a copy of the outer one.
            EXPECT_NE(cause.what(), expected);
        }
    }
    // Exactly one error record is logged, and its text is the raised message.
    EXPECT_EQ(loader_records(capture),
              (std::vector<LogRecord>{{kLogger, LogLevel::error, expected}}));
}

TEST(ConfigLoaderTest, MalformedYamlIsLoggedAndRaisedAsTheReadersBaseError) {
    const kavo_test::TempPackage package;
    package.write("broken.yaml", "items: [unclosed\n");
    kavo_core::LogCapture capture;
    std::string message;
    try {
        load_yaml_config("broken.yaml");
        FAIL() << "expected yaml_safe::YamlError";
    } catch (const yaml_safe::YamlError& error) {
        // The message is kept outside the catch so that the log check below can compare the record
        // against it.
        message = error.what();
        try {
            rethrow_cause(error);
        } catch (const yaml_safe::YamlError& cause) {
            // The message is the fixed prefix plus the cause's text, so a reader message "X"
            // becomes "Error parsing configuration YAML: X".
            EXPECT_EQ(message, std::string("Error parsing configuration YAML: ") + cause.what());
        }
    }
    EXPECT_EQ(loader_records(capture),
              (std::vector<LogRecord>{{kLogger, LogLevel::error, message}}));
}

// Empty and comment-only files both give a null Json; a list, a scalar and a mapping come back as
// parsed, and none of these are logged.
TEST(ConfigLoaderTest, RootOfAnyKindIsHandedBackUnchecked) {
    const kavo_test::TempPackage package;
    kavo_core::LogCapture capture;
    const struct {
        const char* text;
        Json expected;
    } cases[] = {
        {"", Json()},
        {"# only a comment\n", Json()},
        {"- a\n- b\n", Json{"a", "b"}},
        {"just text\n", Json("just text")},
        {"sub:\n  key: 1\n", Json{{"sub", {{"key", 1}}}}},
    };
    // One file is rewritten for each case, and this works only because the loader rereads the file
    // on every call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        package.write("nested/doc.yaml", c.text);
        EXPECT_EQ(load_yaml_config("nested/doc.yaml"), c.expected);
    }
    EXPECT_TRUE(loader_records(capture).empty());
}

TEST(ConfigLoaderTest, EveryCallReadsTheFileAnew) {
    const kavo_test::TempPackage package;
    package.write("items.yaml", "- first\n");
    // Both loads use the same name, so the second result changes only if the file is read again.
    EXPECT_EQ(load_yaml_config("items.yaml"), Json{"first"});
    package.write("items.yaml", "- second\n");
    EXPECT_EQ(load_yaml_config("items.yaml"), Json{"second"});
}

TEST(ConfigLoaderTest, OtherFailuresPassUnchangedAndUnlogged) {
    const kavo_test::TempPackage package;
    package.write("folder/inner.yaml", "a: 1\n");
    package.write("latin1.yaml", "name: caf\xe9\n");
    kavo_core::LogCapture capture;

    // A folder: the reader's file error, not a not-found error, with no cause of its own.
    try {
        // A name that points at a folder fails in the reader, and the reader's FileError must pass
        // through with the folder's resolved path.
        load_yaml_config("folder");
        FAIL() << "expected yaml_safe::FileError";
    } catch (const yaml_safe::FileNotFoundError&) {
        FAIL() << "a folder is not a missing file";
    } catch (const yaml_safe::FileError& error) {
        EXPECT_EQ(error.path(), package.config_path("folder"));
        // A null result means the error carries no nested cause, so the loader did not wrap it.
        EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&error), nullptr);
    }
    // The byte in this file's text is not valid UTF-8, and the resulting EncodingError must pass
    // through unwrapped.
    EXPECT_THROW(load_yaml_config("latin1.yaml"), record::EncodingError);
    // Names that leave the config folder are refused before anything is opened.
    for (const char* name : {"../config/folder/inner.yaml", "/etc/hostname", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(load_yaml_config(name), std::invalid_argument);
    }
    // None of these failures may produce a loader record; only the two wrapped errors are logged.
    EXPECT_TRUE(loader_records(capture).empty());
}

// A name holding a control character is refused before anything is opened (a NUL would cut the
// path short where the system reads it), and every name is shown escaped in the message.
TEST(ConfigLoaderTest, NamesWithControlCharactersAreRefusedAndShownEscaped) {
    // The NUL case needs an explicit length: ".." is 2 characters, the NUL 1 and "/secret.yaml"
    // 12, which makes 15; without it the literal would end at the NUL.
    const struct {
        std::string name;
        const char* shown;
    } cases[] = {
        {std::string("..\0/secret.yaml", 15), R"('..\x00/secret.yaml')"},
        {"safety/new\nline.yaml", R"('safety/new\nline.yaml')"},
        {"\x1b[31mred.yaml", R"('\x1b[31mred.yaml')"},
        {"del\x7f.yaml", R"('del\x7f.yaml')"},
        {"caf\xe9/../../x.yaml", R"('caf\xe9/../../x.yaml')"},
        {"../x.yaml", "'../x.yaml'"},
    };
    // The last case has no control character and shows that every refused name, plain or not, is
    // quoted in the same message form.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        try {
            load_yaml_config(c.name);
            FAIL() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& error) {
            // The shown form is quoted with single quotes, and each control or non-UTF-8 byte is
            // written as a backslash escape.
            EXPECT_EQ(error.what(),
                      "Configuration files must be named relative to the config folder, got " +
                          std::string(c.shown));
        }
    }
}

// Bytes that are not UTF-8 in a name reach the loader's messages escaped, never raw.
TEST(ConfigLoaderTest, NamesThatAreNotTextAreEscapedInMessages) {
    const kavo_test::TempPackage package;
    package.write("broken\xe9.yaml", "items: [unclosed\n");
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"missing\xe9.yaml", R"(missing\xe9.yaml)"},
        {"broken\xe9.yaml", R"(broken\xe9.yaml)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        try {
            load_yaml_config(c.name);
            FAIL() << "expected yaml_safe::YamlError or yaml_safe::FileNotFoundError";
        } catch (const std::exception& error) {
            const std::string message = error.what();
            // The message must be valid UTF-8 and must contain the escape as four literal
            // characters, never the raw byte.
            EXPECT_TRUE(record::utf8::is_valid(message)) << message;
            EXPECT_NE(message.find(c.shown), std::string::npos) << message;
        }
    }
}

}  // namespace
