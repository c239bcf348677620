// The YAML safe loader and policy loading on arbitrary text: only the loader's own errors (and
// the policy records' validation errors) escape, and a file loads as the same text does.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "kavo_guardrail/engine/dm_engine.hpp"
#include "platform/record/record.hpp"
#include "platform/yaml/safe_loader.hpp"

namespace {

namespace dm = kavo_guardrail::engine::dm_engine;
using Json = nlohmann::ordered_json;

// The file this process writes each input to; removed at exit.
const std::filesystem::path& scratch_file() {
    static const std::filesystem::path path = [] {
        auto file = std::filesystem::temp_directory_path() /
                    ("kavo_fuzz_yaml_" + std::to_string(::getpid()) + ".yaml");
        std::atexit([] { std::filesystem::remove(scratch_file()); });
        return file;
    }();
    return path;
}

// The document of `load`, or null when it refused the text with one of the reader's errors.
template <class Load>
std::optional<Json> loaded(Load load) {
    try {
        return load();
    } catch (const yaml_safe::YamlError&) {
    } catch (const record::EncodingError&) {
    }
    return std::nullopt;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Json> document = loaded([&] { return yaml_safe::load_string(text); });

    std::ofstream(scratch_file(), std::ios::binary | std::ios::trunc) << text;
    const std::optional<Json> from_file =
        loaded([&] { return yaml_safe::load_file(scratch_file()); });
    // dump() writes a NaN as null, so documents holding .nan compare equal too.
    fuzz::require(document.has_value() == from_file.has_value() &&
                      (!document || document->dump() == from_file->dump()),
                  "a file loads as its text does");
    if (!document) {
        return 0;
    }

    const dm::DMGuardrailEngineConfig config({.policy_config_path = scratch_file().string()});
    try {
        const auto policies = dm::DMGuardrailEngine::_load_policies(config);
        dm::DMGuardrailEngine::_build_questions(*policies);
    } catch (const record::ValidationError&) {
    } catch (const std::invalid_argument& error) {
        fuzz::require(starts_with(error.what(), "Policy YAML at "),
                      "policy loading fails only with its own errors");
    }
    return 0;
}
