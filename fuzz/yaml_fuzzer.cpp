// The YAML safe loader and policy loading on arbitrary text: only the loader's own errors (and
// the policy records' validation errors) escape, with messages that are text, a file loads as the
// same text does, and a loaded document holds only valid UTF-8 text and nests no deeper than the
// library's bound.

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
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "kavo_guardrail/engine/dm_engine.hpp"
#include "platform/record/record.hpp"
#include "platform/record/utf8.hpp"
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

// The document of `load`, or null when it refused the text with one of the reader's errors,
// whose message is text.
template <class Load>
std::optional<Json> loaded(Load load) {
    try {
        return load();
    } catch (const yaml_safe::YamlError& error) {
        fuzz::require(record::utf8::is_valid(error.what()), "a reader's message is valid UTF-8");
    } catch (const record::EncodingError& error) {
        fuzz::require(record::utf8::is_valid(error.what()), "a reader's message is valid UTF-8");
    }
    return std::nullopt;
}

// Whether every key and text of `document` is valid UTF-8.
bool all_text_is_utf8(const Json& document) {
    std::vector<const Json*> pending{&document};
    while (!pending.empty()) {
        const Json& value = *pending.back();
        pending.pop_back();
        if (value.is_string() && !record::utf8::is_valid(value.get_ref<const std::string&>())) {
            return false;
        }
        if (!value.is_structured()) {
            continue;
        }
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (value.is_object() && !record::utf8::is_valid(it.key())) {
                return false;
            }
            pending.push_back(&*it);
        }
    }
    return true;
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
    fuzz::require(all_text_is_utf8(*document), "every text of a loaded document is valid UTF-8");
    fuzz::require(!record::nested_deeper_than(*document),
                  "a loaded document nests no deeper than the bound");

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
