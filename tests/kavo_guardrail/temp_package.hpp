#pragma once

// A package folder of a test's own: while a TempPackage lives, the library serves its data from
// a fresh temporary folder, into which the test writes the config files it needs.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kavo_guardrail/detail/package_path.hpp"

namespace kavo_test {

class TempPackage {
  public:
    TempPackage() : dir_(make_dir()), guard_(dir_) {}
    ~TempPackage() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempPackage(const TempPackage&) = delete;
    TempPackage& operator=(const TempPackage&) = delete;

    // The full path of `name`, relative to the config folder.
    std::filesystem::path config_path(std::string_view name) const {
        return dir_ / "config" / name;
    }

    // Writes `text` as the file `name`, relative to the config folder, making its folders.
    void write(std::string_view name, std::string_view text) const {
        const std::filesystem::path path = config_path(name);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

  private:
    static std::filesystem::path make_dir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kavo_package_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::filesystem::filesystem_error(
                "mkdtemp", pattern, std::error_code(errno, std::generic_category()));
        }
        std::filesystem::create_directories(std::filesystem::path(pattern) / "config");
        return pattern;
    }

    std::filesystem::path dir_;
    kavo_guardrail::detail::testing::ScopedPackageDir guard_;
};

}  // namespace kavo_test
