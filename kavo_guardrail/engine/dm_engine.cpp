/*
 * Builds and runs the decision-model guardrail. The configuration constructor validates its fields
 * and wraps record policies in a shared, read-only mapping. The engine constructor loads policies
 * from records, a named file or the bundled file, filters them by enabled category and builds one
 * question per policy. After construction, policies_ and questions_ are only read. A check goes
 * from check_input or check_output through _run_check, which holds the engine alive and splits off
 * "trace_attributes", to _check_content. That step renders the state, makes one model call, scores
 * every policy against its threshold and logs a JSON verdict line.
 */
#include "kavo_guardrail/engine/dm_engine.hpp"

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "kavo_guardrail/detail/module_logger.hpp"
#include "kavo_guardrail/detail/package_data.hpp"
#include "kavo_guardrail/detail/text_form.hpp"
#include "kavo_guardrail/engine/dm_engine/record_checks.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/record/utf8.hpp"
#include "platform/yaml/safe_loader.hpp"

namespace kavo_guardrail::engine::dm_engine {
namespace {

using detail::invalid;
using detail::require_mapping;
using detail::validate_unit_interval;
using kavo_guardrail::detail::quoted_text;
using kavo_guardrail::detail::value_text;
using kavo_inference::DMOutput;
using kavo_inference::DMQuestions;
using record::Json;
using schema::GuardrailResult;

constexpr std::string_view kModuleName = "kavo_guardrail.engine.dm_engine";
// The token replaced in every template text, and also the value of the default template's
// "content" entry.
constexpr std::string_view kPlaceholder = "{content}";
// Record name used in the validation messages of the configuration.
constexpr std::string_view kConfigRecord = "DMGuardrailEngineConfig";

// A function-local static, so the logger is built on first use and shared by every later call.
const kavo_guardrail::detail::ModuleLogger& module() noexcept {
    static const kavo_guardrail::detail::ModuleLogger instance(kModuleName);
    return instance;
}

// The name of a dynamic value's type as messages give it: "list", "str", "int", "float",
// "bool", "NoneType", "dict".
std::string_view value_type_name(const Json& value) noexcept {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "NoneType";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::string:
            return "str";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "dict";
        case Json::value_t::binary:
            return "bytes";
    }
    // Reached only for a type value outside the cases listed above.
    return "object";
}

// --- Validation helpers -----------------------------------------------------------------------

// Every text of a JSON value, keys included, must be valid UTF-8.
void validate_json_texts(const Json& value, std::string_view record_name, std::string_view field) {
    // Numbers, booleans and null need no check. Object keys are reported under the same field as
    // their values.
    if (value.is_string()) {
        record::validate_text(record_name, field,
                              std::string_view(value.get_ref<const std::string&>()));
    } else if (value.is_object()) {
        for (const auto& [key, element] : value.items()) {
            record::validate_text(record_name, field, std::string_view(key));
            validate_json_texts(element, record_name, field);
        }
    } else if (value.is_array()) {
        for (const Json& element : value) {
            validate_json_texts(element, record_name, field);
        }
    }
}

// --- Rendering and scoring --------------------------------------------------------------------

std::string replace_placeholder(const std::string& text, const std::string& content) {
    // The search resumes in the original text after each match, so inserted content is never
    // scanned again. For example, "a{content}b{content}" with "X" gives "aXbX", and content that
    // itself holds "{content}" stays literal.
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit = text.find(kPlaceholder); hit != std::string::npos;
         hit = text.find(kPlaceholder, pos)) {
        out.append(text, pos, hit - pos);
        out += content;
        pos = hit + kPlaceholder.size();
    }
    // Appends the tail after the last match; with no match, this copies the whole text.
    out.append(text, pos);
    return out;
}

// `depth`: the number of containers around `value`.
Json render(const Json& value, const std::string& content, std::size_t depth) {
    // Only containers count against the limit. A scalar at depth kMaxNesting still renders; a
    // mapping or list there throws.
    if (value.is_structured() && depth == record::kMaxNesting) {
        throw std::invalid_argument("state template " + record::nested_too_deep());
    }
    if (value.is_string()) {
        return replace_placeholder(value.get_ref<const std::string&>(), content);
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, element] : value.items()) {
            out[key] = render(element, content, depth + 1);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) {
            out.push_back(render(element, content, depth + 1));
        }
        return out;
    }
    // Numbers, booleans and null pass through as they are.
    return value;
}

// The score within 0.0 to 1.0 that `noul` holds, or nothing when it holds none.
std::optional<double> unit_score(const Json& noul) {
    // Only exact unit values count. true gives 1.0; the integers 0 and 1 count, but 2 does not;
    // 0.73 counts, but 1.5 does not. NaN fails both comparisons and gives nothing, as do strings,
    // null and containers.
    switch (noul.type()) {
        case Json::value_t::boolean:
            return noul.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer: {
            const auto value = noul.get<std::int64_t>();
            return value == 0 || value == 1 ? std::optional<double>(value) : std::nullopt;
        }
        case Json::value_t::number_unsigned: {
            const auto value = noul.get<std::uint64_t>();
            return value <= 1 ? std::optional<double>(value) : std::nullopt;
        }
        case Json::value_t::number_float: {
            const double value = noul.get<double>();
            return value >= 0.0 && value <= 1.0 ? std::optional<double>(value) : std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// "kavo_guardrail.config" and "dm_policies.yaml" name "config/dm_policies.yaml" of the package.
std::string bundled_policy_name() {
    // Relies on the package name being the root, or starting with the root and a dot.
    // "kavo_guardrail.config" loses "kavo_guardrail." and becomes "config", so the result is
    // "config/dm_policies.yaml".
    std::string package = BUNDLED_POLICY_PACKAGE;
    constexpr std::string_view root = "kavo_guardrail";
    std::string folder = package == root ? "" : package.substr(root.size() + 1);
    for (char& c : folder) {
        c = c == '.' ? '/' : c;
    }
    return folder.empty() ? std::string(BUNDLED_POLICY_FILE) : folder + "/" + BUNDLED_POLICY_FILE;
}

std::optional<kavo_core::Kwargs> optional_keyword(const kavo_core::Kwargs& kwargs,
                                                  std::string_view key) {
    // A missing key and an explicit null both give nothing. Otherwise a copy of the value is
    // returned.
    const Json* value = record::find(kwargs, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    return *value;
}

}  // namespace

// --- Module -----------------------------------------------------------------------------------

const record::Json& DEFAULT_STATE_TEMPLATE() {
    // Built on first call and kept for the life of the program.
    static const Json instance = Json::object({{"content", std::string(kPlaceholder)}});
    return instance;
}

const kavo_core::LoggerManager& manager() noexcept {
    return module().manager;
}

const kavo_core::Logger& logger() noexcept {
    return module().logger;
}

// --- DMGuardrailEngineConfig ------------------------------------------------------------------

DMGuardrailEngineConfig::DMGuardrailEngineConfig() : DMGuardrailEngineConfig(Fields{}) {}

DMGuardrailEngineConfig::DMGuardrailEngineConfig(Fields fields)
    : BaseGuardrailEngineConfig(
          BaseGuardrailEngineConfig::Fields{.guardrail_mode = std::move(fields.guardrail_mode)},
          kConfigRecord),
      policy_config_path_(std::move(fields.policy_config_path)),
      enabled_categories_(std::move(fields.enabled_categories)),
      default_threshold_(fields.default_threshold),
      state_template_(std::move(fields.state_template)) {
    // The mode was already validated by the base record above; the remaining fields are checked in
    // the order they are declared.
    record::validate_text(kConfigRecord, "policy_config_path", policy_config_path_);
    if (fields.policies) {
        // The views point into *fields.policies, which is moved only after this loop, so they stay
        // valid while they are used.
        std::set<std::string_view> keys;
        for (const auto& [key, policy] : *fields.policies) {
            record::validate_text(kConfigRecord, "policies", std::string_view(key));
            if (!keys.insert(key).second) {
                invalid(kConfigRecord, "policies",
                        "policy key " + quoted_text(key) + " given twice");
            }
        }
        // Wrapped as shared and const, so every engine built from this configuration without a
        // filter uses this same mapping.
        policies_ = std::make_shared<const DMPolicies>(std::move(*fields.policies));
    }
    if (enabled_categories_) {
        for (const std::string& name : *enabled_categories_) {
            record::validate_text(kConfigRecord, "enabled_categories", std::string_view(name));
        }
    }
    validate_unit_interval(kConfigRecord, "default_threshold", default_threshold_);
    // A null template is treated as absent, so checks fall back to DEFAULT_STATE_TEMPLATE().
    if (state_template_ && state_template_->is_null()) {
        state_template_.reset();
    }
    if (state_template_) {
        require_mapping(*state_template_, kConfigRecord, "state_template");
        record::validate_nesting(kConfigRecord, "state_template", *state_template_);
        // Runs after the nesting check, so this recursion only sees templates within the depth
        // limit.
        validate_json_texts(*state_template_, kConfigRecord, "state_template");
    }
}

// --- DMGuardrailEngine ------------------------------------------------------------------------

DMGuardrailEngine::DMGuardrailEngine(std::shared_ptr<kavo_inference::BaseDMInvoker> dm_invoker,
                                     DMGuardrailEngineConfig engine_config)
    : DMGuardrailEngine(std::move(dm_invoker),
                        std::make_shared<DMGuardrailEngineConfig>(std::move(engine_config))) {}

DMGuardrailEngine::DMGuardrailEngine(std::shared_ptr<kavo_inference::BaseDMInvoker> dm_invoker,
                                     std::shared_ptr<DMGuardrailEngineConfig> engine_config)
    : DMComponent(std::move(dm_invoker)),
      config_(engine_config ? std::move(engine_config)
                            : std::make_shared<DMGuardrailEngineConfig>()) {
    std::shared_ptr<const DMPolicies> loaded = _load_policies(*config_);
    // The emptiness test comes before filtering. A filter that keeps no policy still builds an
    // engine, and its checks then return safe without a model call.
    if (loaded->empty()) {
        throw std::invalid_argument("At least one policy must be configured.");
    }

    if (const auto& enabled_categories = config_->enabled_categories()) {
        const std::set<std::string> enabled(enabled_categories->begin(), enabled_categories->end());
        // Holds both categories and aliases as views into `loaded`, which outlives this block.
        std::set<std::string_view> available;
        for (const auto& [key, policy] : *loaded) {
            available.insert(policy.category());
            available.insert(policy.category_aliases().begin(), policy.category_aliases().end());
        }
        // std::set orders UTF-8 texts by their bytes, which is the order of their code points.
        std::string unknown;
        // Iterating the set gives unknown names sorted and without duplicates. For example,
        // enabled ["b", "a", "b"] with none known reports "a, b".
        for (const std::string& name : enabled) {
            if (!available.contains(name)) {
                unknown += unknown.empty() ? name : ", " + name;
            }
        }
        if (!unknown.empty()) {
            throw std::invalid_argument("Unknown enabled categories: " + unknown);
        }
        // The filtered policies are copied into a new mapping in source order, leaving the
        // configuration's own mapping untouched. A policy is kept when its category or any of its
        // aliases is enabled.
        auto filtered = std::make_shared<DMPolicies>();
        for (const auto& [key, policy] : *loaded) {
            bool selected = enabled.contains(policy.category());
            for (const std::string& alias : policy.category_aliases()) {
                selected = selected || enabled.contains(alias);
            }
            if (selected) {
                filtered->emplace(key, DMPolicyConfig(policy));
            }
        }
        policies_ = std::move(filtered);
    } else {
        policies_ = std::move(loaded);
    }

    // Built from the final, filtered policies, so every policy key has a question under the same
    // key. _evaluate_output needs an answer for each of these keys.
    questions_ = _build_questions(*policies_);
    logger().info("DM guardrail engine initialized with {} policies", policies_->size());
}

std::shared_ptr<const DMPolicies> DMGuardrailEngine::_load_policies(
    const DMGuardrailEngineConfig& config) {
    // Records win even when a path is also set, and an empty record mapping is returned as is; the
    // constructor then rejects it.
    if (config.policies()) {
        return config.policies();
    }

    Json document;
    std::string source;
    if (const auto& path = config.policy_config_path()) {
        document = yaml_safe::load_file(*path);
        source = *path;
    } else {
        // Read through the file loader so that a reader error names the bundled file.
        document =
            yaml_safe::load_file(kavo_guardrail::detail::package_data_path(bundled_policy_name()));
        source = std::string(BUNDLED_POLICY_PACKAGE) + "/" + BUNDLED_POLICY_FILE;
    }

    // A document that is not a mapping, or has no "policies" key, leaves an empty mapping and so
    // yields no policies. A "policies" key holding something else is rejected below. For example,
    // an empty "policies:" entry is null and is reported as "got NoneType".
    Json section = Json::object();
    if (document.is_object()) {
        if (auto it = document.find("policies"); it != document.end()) {
            section = std::move(*it);
        }
    }
    if (!section.is_object()) {
        throw std::invalid_argument("Policy YAML at " + quoted_text(source) +
                                    " must contain a 'policies' mapping, got " +
                                    std::string(value_type_name(section)));
    }

    auto policies = std::make_shared<DMPolicies>();
    for (const auto& [key, entry] : section.items()) {
        // Each entry is validated by from_dict, and its errors propagate unchanged.
        policies->emplace(key, DMPolicyConfig::from_dict(entry));
    }
    return policies;
}

kavo_inference::DMQuestions DMGuardrailEngine::_build_questions(const DMPolicies& policies) {
    DMQuestions questions;
    for (const auto& [key, policy] : policies) {
        questions.emplace(key, kavo_inference::DMQuestion::noul(policy.question().instructions(),
                                                                policy.question().criteria()));
    }
    return questions;
}

coro::Task<std::optional<GuardrailResult>> DMGuardrailEngine::check_input(
    std::string content, kavo_core::Kwargs kwargs) {
    // The pointer is empty when the engine is not owned by a shared_ptr. The caller must then keep
    // the engine alive until the task completes.
    return _run_check(weak_from_this().lock(), std::move(content), std::move(kwargs));
}

coro::Task<std::optional<GuardrailResult>> DMGuardrailEngine::check_output(
    std::string content, kavo_core::Kwargs kwargs) {
    return _run_check(weak_from_this().lock(), std::move(content), std::move(kwargs));
}

coro::Task<std::optional<GuardrailResult>> DMGuardrailEngine::_run_check(
    std::shared_ptr<const GuardrailEngine> keep_alive, std::string content,
    kavo_core::Kwargs kwargs) {
    (void)keep_alive;  // held by the frame so that a shared-owned engine outlives the check
    // Rejects keyword arguments that are not an object or that carry "content", before anything
    // else is read.
    kavo_core::check_kwargs(kwargs, {"content"});
    // "trace_attributes" is taken out and erased so that it travels as its own argument. Without
    // this, _check_content's check, which forbids that key, would fail.
    std::optional<kavo_core::Kwargs> trace_attributes =
        optional_keyword(kwargs, "trace_attributes");
    // The erase is applied only when kwargs is an object.
    if (kwargs.is_object()) {
        kwargs.erase("trace_attributes");
    }
    co_return co_await _check_content(std::move(content), std::move(trace_attributes),
                                      std::move(kwargs));
}

coro::Task<GuardrailResult> DMGuardrailEngine::_check_content(
    std::string content, std::optional<kavo_core::Kwargs> trace_attributes,
    kavo_core::Kwargs kwargs) {
    // _check_content is public and virtual, so it checks its own keyword arguments in case it is
    // called directly.
    kavo_core::check_kwargs(kwargs, {"content", "trace_attributes"});
    // Reachable when the enabled-category filter removed every policy. The result has no score, so
    // the verdict line logs its confidence as null.
    if (policies_->empty()) {
        GuardrailResult result = GuardrailResult::safe();
        _log_safety_result(result);
        co_return result;
    }

    // Rendering checks that `content` is UTF-8 first, so invalid text fails before any model call
    // is made.
    Json state = _resolve_state(content);
    // Every question goes in this single call. "hyperparameters" is passed as absent when it is
    // missing or null, and any other remaining key is ignored.
    const DMOutput output = co_await _invoke_dm(std::move(state), questions_,
                                                optional_keyword(kwargs, "hyperparameters"),
                                                std::move(trace_attributes));
    GuardrailResult result = _evaluate_output(output);
    _log_safety_result(result);
    co_return result;
}

record::Json DMGuardrailEngine::_resolve_state(const std::string& content) const {
    const auto& configured = config_->state_template();
    // The template is chosen on every check, and an empty mapping renders to an empty state.
    return _format_template(configured ? *configured : DEFAULT_STATE_TEMPLATE(), content);
}

void DMGuardrailEngine::_log_safety_result(const GuardrailResult& result) {
    Json line = Json::object();
    line["safety"] = result.is_safe() ? "safe" : "unsafe";
    if (const auto score = result.score()) {
        // The confidence refers to the verdict given. A safe result with highest score 0.2 logs
        // 0.8; an unsafe result with score 0.9 logs 0.9.
        line["confidence"] = result.is_safe() ? 1.0 - *score : *score;
    } else {
        line["confidence"] = nullptr;
    }
    const auto& category = result.category();
    // An absent or empty category is logged as an empty text, while an absent policy is logged as
    // null.
    line["safety_categories"] = category && !category->empty() ? *category : std::string();
    line["policy"] = result.policy() ? Json(*result.policy()) : Json(nullptr);
    logger().info(json_writer::dumps(line));
}

double DMGuardrailEngine::_extract_score(const DMOutput& output,
                                         const std::string& policy_name) const {
    const auto it = output.answers.find(policy_name);
    // A missing entry and a null answer are both reported as missing.
    if (it == output.answers.end() || it->second == nullptr) {
        throw std::invalid_argument("DM response is missing answer for " +
                                    quoted_text(policy_name));
    }
    const auto* answer = dynamic_cast<const kavo_inference::NoulAnswer*>(it->second.get());
    if (answer == nullptr) {
        throw std::invalid_argument("Invalid answer type for " + quoted_text(policy_name) +
                                    ": expected NoulAnswer");
    }
    const std::optional<double> score = unit_score(answer->noul);
    if (!score) {
        throw std::invalid_argument("Invalid score for " + quoted_text(policy_name) + ": " +
                                    value_text(answer->noul));
    }
    return *score;
}

GuardrailResult DMGuardrailEngine::_evaluate_output(const DMOutput& output) const {
    // A policy's own threshold, else the configuration's default. For example, a policy without a
    // threshold under the default of 0.5 is violated at 0.5.
    const auto threshold_for = [this](const DMPolicyConfig& policy) {
        return policy.threshold().value_or(config_->default_threshold());
    };

    // Every score is extracted first, so a bad answer for any policy fails the whole check before
    // any verdict is formed.
    std::vector<double> scores;
    scores.reserve(policies_->size());
    for (const auto& [key, policy] : *policies_) {
        scores.push_back(_extract_score(output, key));
    }

    // The worst violation is the highest score at or above its own threshold; the first in
    // policy order wins a tie. The highest score overall goes with a safe result.
    std::optional<std::size_t> worst;
    std::optional<double> highest;
    std::size_t index = 0;
    for (const auto& [key, policy] : *policies_) {
        const double score = scores[index];
        // Only scores at or above their own threshold qualify, and only a strictly higher score
        // replaces the current worst. With A 0.7 (threshold 0.5), B 0.75 (threshold 0.8) and C 0.7
        // (threshold 0.6), A is the worst: B scores higher but is below its threshold, and C only
        // ties.
        if (score >= threshold_for(policy) && (!worst || score > scores[*worst])) {
            worst = index;
        }
        if (!highest || score > *highest) {
            highest = score;
        }
        ++index;
    }

    if (worst) {
        // The index counts iterations over the same mapping, so advancing begin() by it lands on
        // the same policy.
        const auto& [key, policy] = *(policies_->begin() + static_cast<std::ptrdiff_t>(*worst));
        return GuardrailResult::unsafe(
            policy.reason(),
            {.category = policy.category(), .policy = key, .score = scores[*worst]});
    }
    // With scores 0.2 and 0.4, both under a 0.5 threshold, the result is safe with score 0.4.
    return GuardrailResult::safe({.score = highest});
}

record::Json _format_template(const record::Json& value, const std::string& content) {
    // Checked even when the template holds no placeholder, so invalid content always fails here.
    if (!record::utf8::is_valid(content)) {
        throw record::EncodingError("content is not valid UTF-8 text");
    }
    // The top-level value has no container around it, so depth starts at 0.
    return render(value, content, 0);
}

}  // namespace kavo_guardrail::engine::dm_engine
