/*
 * Tests package data lookup: package_data_path resolves a relative name under the package folder
 * and folds "." and ".." segments. It rejects names that are empty, absolute, leave the folder or
 * hold control characters, and shows rejected names escaped. read_package_data_text returns a
 * bundled file's text, and a missing file raises the reader's FileNotFoundError with the resolved
 * path.
 */
#include "kavo_guardrail/detail/package_data.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kavo_guardrail/detail/package_path.hpp"
#include "platform/yaml/safe_loader.hpp"

namespace {

namespace fs = std::filesystem;
using kavo_guardrail::detail::package_data_path;
using kavo_guardrail::detail::package_dir;
using kavo_guardrail::detail::read_package_data_text;

TEST(PackageDataTest, NamesResolveUnderThePackageFolder) {
    EXPECT_EQ(package_data_path("config/dm_policies.yaml"),
              package_dir() / "config" / "dm_policies.yaml");
    // A ".." that stays inside the package folder is allowed and folded away, so this name
    // resolves to the same path as the plain one.
    EXPECT_EQ(package_data_path("config/./safety/../dm_policies.yaml"),
              package_dir() / "config" / "dm_policies.yaml");
}

TEST(PackageDataTest, NamesOutsideThePackageAreRejected) {
    // "config/../../x" starts inside the folder but resolves one level above it, so it is rejected
    // like "../secret.yaml".
    for (const char* name : {"", "/etc/passwd", "../secret.yaml", "config/../../x"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(package_data_path(name), std::invalid_argument);
    }
}

TEST(PackageDataTest, NamesWithControlCharactersAreRejectedAndShownEscaped) {
    // The NUL case needs an explicit length of 17: "config/.." is 9 characters, the NUL 1 and
    // "/x.yaml" 7.
    const struct {
        std::string name;
        const char* shown;
    } cases[] = {
        {std::string("config/..\0/x.yaml", 17), R"('config/..\x00/x.yaml')"},
        {"config/a\nb.yaml", R"('config/a\nb.yaml')"},
        {"config/\x1b[0m.yaml", R"('config/\x1b[0m.yaml')"},
        {"config/\x7f.yaml", R"('config/\x7f.yaml')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        try {
            package_data_path(c.name);
            FAIL() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& error) {
            // This message names the package folder, unlike the config loader's message, which
            // names the config folder.
            EXPECT_EQ(error.what(),
                      "Package data must be named relative to the package folder, got " +
                          std::string(c.shown));
        }
    }
}

TEST(PackageDataTest, ReadsTheBundledPolicyFile) {
    // The file comes back as raw text and is parsed separately; the bundled policy file's root is
    // a mapping with a "policies" key.
    const std::string text = read_package_data_text("config/dm_policies.yaml");
    const auto document = yaml_safe::load_string(text);
    ASSERT_TRUE(document.is_object());
    EXPECT_TRUE(document.contains("policies"));
}

TEST(PackageDataTest, MissingDataFileIsFileNotFound) {
    try {
        read_package_data_text("config/no_such_file.yaml");
        FAIL() << "expected yaml_safe::FileNotFoundError";
    } catch (const yaml_safe::FileNotFoundError& e) {
        // The error's path is the resolved absolute path, not the name as given.
        EXPECT_EQ(e.path(), package_dir() / "config" / "no_such_file.yaml");
    }
}

}  // namespace
