#include "kavo_guardrail/detail/package_data.hpp"

#include <filesystem>
#include <stdexcept>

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
    EXPECT_EQ(package_data_path("config/./safety/../dm_policies.yaml"),
              package_dir() / "config" / "dm_policies.yaml");
}

TEST(PackageDataTest, NamesOutsideThePackageAreRejected) {
    for (const char* name : {"", "/etc/passwd", "../secret.yaml", "config/../../x"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(package_data_path(name), std::invalid_argument);
    }
}

TEST(PackageDataTest, ReadsTheBundledPolicyFile) {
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
        EXPECT_EQ(e.path(), package_dir() / "config" / "no_such_file.yaml");
    }
}

}  // namespace
