#pragma once

// GuardrailResult: the verdict of one safety check.

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <utility>

#include "kavo_guardrail/export.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::schema::guardrail_result {

// Validated record: `is_safe` (required), optional `reason`, `filtered_content`, `category`,
// `policy` (text) and `score` (a finite real, any range). Built once, then only read.
class KAVO_GUARDRAIL_API GuardrailResult {
  public:
    struct Fields {
        std::optional<bool> is_safe = std::nullopt;  // required: absent fails validation
        std::optional<std::string> reason = std::nullopt;
        std::optional<std::string> filtered_content = std::nullopt;
        std::optional<std::string> category = std::nullopt;
        std::optional<std::string> policy = std::nullopt;
        std::optional<double> score = std::nullopt;
    };

    // Named optional arguments of safe().
    struct SafeOptions {
        std::optional<std::string> filtered_content = std::nullopt;
        std::optional<double> score = std::nullopt;
    };

    // Named optional arguments of unsafe().
    struct UnsafeOptions {
        std::optional<std::string> filtered_content = std::nullopt;
        std::optional<std::string> category = std::nullopt;
        std::optional<std::string> policy = std::nullopt;
        std::optional<double> score = std::nullopt;
    };

    static constexpr std::array<record::FieldSpec, 6> kSchema{{
        {"is_safe", true, "Whether the content passed the safety check"},
        {"reason", false, "Human-readable reason for rejection if content is not safe"},
        {"filtered_content", false, "Cleaned/filtered version of content if available"},
        {"category", false, "Optional violation category"},
        {"policy", false, "Optional policy key that triggered the result"},
        {"score", false, "Optional score or probability for the result"},
    }};

    // Throws record::ValidationError when `is_safe` is absent, a text is not valid UTF-8 or the
    // score is not finite.
    explicit GuardrailResult(Fields fields);

    // A safe result: no reason, category or policy; filtered content and score as given. Builds
    // an instance of Self (GuardrailResult or a class derived from it).
    template <class Self = GuardrailResult>
    requires std::derived_from<Self, GuardrailResult>
    static Self safe() { return safe<Self>(SafeOptions{}); }
    template <class Self = GuardrailResult>
    requires std::derived_from<Self, GuardrailResult>
    static Self safe(SafeOptions options) {
        return Self(Fields{.is_safe = true,
                           .reason = std::nullopt,
                           .filtered_content = std::move(options.filtered_content),
                           .category = std::nullopt,
                           .policy = std::nullopt,
                           .score = options.score});
    }

    // An unsafe result with the reason (which may be absent) and the options, unchanged.
    template <class Self = GuardrailResult>
    requires std::derived_from<Self, GuardrailResult>
    static Self unsafe(std::optional<std::string> reason) {
        return unsafe<Self>(std::move(reason), UnsafeOptions{});
    }
    template <class Self = GuardrailResult>
    requires std::derived_from<Self, GuardrailResult>
    static Self unsafe(std::optional<std::string> reason, UnsafeOptions options) {
        return Self(Fields{.is_safe = false,
                           .reason = std::move(reason),
                           .filtered_content = std::move(options.filtered_content),
                           .category = std::move(options.category),
                           .policy = std::move(options.policy),
                           .score = options.score});
    }

    // Builds a record from a mapping: "is_safe" defaults to true when the key is missing (a null
    // value fails validation); "reason", "filtered_content", "category", "policy" and "score"
    // are absent when missing or null; other keys are ignored. Values are not converted: a
    // value of the wrong kind fails with record::ValidationError. record::TypeError when `data`
    // is not a JSON object.
    template <class Self = GuardrailResult>
    requires std::derived_from<Self, GuardrailResult>
    static Self from_dict(const record::Json& data) { return Self(fields_from_dict(data)); }

    // A new mapping: "is_safe", "reason" and "filtered_content" always (null when absent), then
    // "category", "policy" and "score", each only when it is not absent.
    record::Json to_dict() const;

    bool is_safe() const noexcept { return is_safe_; }
    const std::optional<std::string>& reason() const noexcept { return reason_; }
    const std::optional<std::string>& filtered_content() const noexcept {
        return filtered_content_;
    }
    const std::optional<std::string>& category() const noexcept { return category_; }
    const std::optional<std::string>& policy() const noexcept { return policy_; }
    std::optional<double> score() const noexcept { return score_; }

    bool operator==(const GuardrailResult&) const = default;

  private:
    static Fields fields_from_dict(const record::Json& data);

    bool is_safe_;
    std::optional<std::string> reason_;
    std::optional<std::string> filtered_content_;
    std::optional<std::string> category_;
    std::optional<std::string> policy_;
    std::optional<double> score_;
};

}  // namespace kavo_guardrail::schema::guardrail_result
