// The decision-model engine fed hostile model answers (missing, of another kind, numbers out
// of range, texts, containers nested up to 100,000 levels deep, any JSON), alone and under a
// manager: a check either decides as the thresholds say or fails with its normal error.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "kavo_guardrail/engine/dm_engine.hpp"
#include "kavo_guardrail/guardrail_manager.hpp"
#include "platform/coro/sync_wait.hpp"

namespace {

namespace dm = kavo_guardrail::engine::dm_engine;
namespace ki = kavo_inference;
using kavo_guardrail::schema::guardrail_result::GuardrailResult;
using Json = nlohmann::ordered_json;

// Answers every invoke with the one DMOutput given at construction, whatever the arguments, so the
// engine's result depends only on the scripted answers.
class ScriptedInvoker : public ki::BaseDMInvoker {
  public:
    explicit ScriptedInvoker(ki::DMOutput output) : output_(std::move(output)) {}
    coro::Task<ki::DMOutput> invoke(Json, ki::DMQuestions, std::optional<ki::Kwargs>,
                                    std::optional<ki::Kwargs>) override {
        co_return output_;
    }

  private:
    ki::DMOutput output_;
};

// A DMAnswer of no further kind, which the engine must refuse because it is not a NoulAnswer.
class OtherAnswer : public ki::DMAnswer {};

// Draws one of seven kinds of value: special or arbitrary doubles, probabilities in [0, 1], small
// integers, booleans, raw texts, a probability nested in lists, or whatever JSON the bytes parse
// to.
Json hostile_value(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 6)) {
        case 0: {
            // NaN, both infinities, negative zero, the double just above 1 and the one just below
            // 0: values at or just past the edges of the score range.
            const double special[] = {std::nan(""),
                                      INFINITY,
                                      -INFINITY,
                                      -0.0,
                                      std::nextafter(1.0, 2.0),
                                      std::nextafter(0.0, -1.0)};
            return input.ConsumeBool() ? input.ConsumeFloatingPoint<double>()
                                       : input.PickValueInArray(special);
        }
        case 1:
            return input.ConsumeProbability<double>();
        case 2:
            // Most draws fall outside 0 and 1, the only integers score_of accepts.
            return input.ConsumeIntegralInRange<std::int64_t>(-2, 3);
        case 3:
            return input.ConsumeBool();
        case 4:
            return input.ConsumeRandomLengthString(64);  // any bytes: UTF-8 or not
        case 5: {
            // Mostly a few hundred levels; rarely (they are slow to build) 100,000, far deeper
            // than any recursion over the value could go.
            const bool deep = input.ConsumeIntegral<std::uint8_t>() == 0;
            return fuzz::nested(input.ConsumeProbability<double>(),
                                deep ? 100000 : input.ConsumeIntegralInRange<std::size_t>(0, 300));
        }
        default: {
            // Text that is not JSON gives a discarded value, replaced by null, which score_of
            // rejects.
            Json parsed = Json::parse(input.ConsumeRandomLengthString(256), nullptr, false);
            return parsed.is_discarded() ? Json() : parsed;
        }
    }
}

// The score an answer holds, as the engine must read it.
std::optional<double> score_of(const Json& noul) {
    // Booleans count as 1 or 0, integers only when exactly 0 or 1, floats only within [0, 1];
    // texts, containers and null have no score. NaN fails both comparisons and so has none, while
    // -0.0 passes them. Examples: 2 gives none, true gives 1.0, 0.25 gives 0.25.
    if (noul.is_boolean()) {
        return noul.get<bool>() ? 1.0 : 0.0;
    }
    if (noul.is_number_integer()) {
        const auto value = noul.get<std::int64_t>();
        return value == 0 || value == 1 ? std::optional<double>(value) : std::nullopt;
    }
    if (noul.is_number_float()) {
        const double value = noul.get<double>();
        return value >= 0.0 && value <= 1.0 ? std::optional<double>(value) : std::nullopt;
    }
    return std::nullopt;
}

// The first faulty policy's message in loop order, or, when every policy has a score, the verdict
// computed below.
struct Expected {
    std::string error;  // the message, or its start for a bad score; empty for a verdict
    std::optional<GuardrailResult> result;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const double default_threshold = input.ConsumeProbability<double>();
    const auto count = input.ConsumeIntegralInRange<std::size_t>(1, 4);

    dm::DMPolicies policies;
    std::vector<double> thresholds;
    ki::DMOutput output;
    Expected expected;
    std::vector<double> scores;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string key = "p" + std::to_string(i);
        std::optional<double> threshold;
        if (input.ConsumeBool()) {
            threshold = input.ConsumeProbability<double>();
        }
        // The threshold each policy effectively has, kept beside the optional one handed to the
        // engine, so the expected verdict can be computed here.
        thresholds.push_back(threshold.value_or(default_threshold));
        policies.emplace(key, dm::DMPolicyConfig({.category = "c" + key,
                                                  .reason = "reason " + key,
                                                  .threshold = threshold,
                                                  .question = dm::DMQuestionConfig(
                                                      {.instructions = "Is it " + key + "?"})}));
        // Kinds 0 and 1 make a fault, the other three a NoulAnswer with a hostile value. Kind 0
        // leaves the key out of the answers.
        const int kind = input.ConsumeIntegralInRange(0, 4);
        std::string error;
        if (kind == 0) {
            error = "DM response is missing answer for '" + key + "'";
        } else if (kind == 1) {
            output.answers[key] = std::make_shared<OtherAnswer>();
            error = "Invalid answer type for '" + key + "': expected NoulAnswer";
        } else {
            auto answer = std::make_shared<ki::NoulAnswer>(hostile_value(input));
            if (const auto score = score_of(answer->noul)) {
                scores.push_back(*score);
            } else {
                // Only the start of this message is known; it ends in ": " so the check below
                // accepts any detail after it.
                error = "Invalid score for '" + key + "': ";
            }
            output.answers[key] = std::move(answer);
        }
        // Keeps the first fault; later faulty policies change nothing.
        if (expected.error.empty() && !error.empty()) {
            expected.error = error;
        }
    }
    // No fault means every policy pushed a score, so scores and thresholds both have count entries
    // and are indexed alike.
    if (expected.error.empty()) {
        std::optional<std::size_t> worst;
        for (std::size_t i = 0; i < count; ++i) {
            // Picks the highest score among policies at or over their threshold; strict > keeps
            // the lowest index on ties. Example: scores {0.4, 0.9, 0.9} with thresholds {0.3, 0.5,
            // 0.95} take p0, then p1, and p2 falls short, so p1 decides with 0.9.
            if (scores[i] >= thresholds[i] && (!worst || scores[i] > scores[*worst])) {
                worst = i;
            }
        }
        if (worst) {
            const std::string key = "p" + std::to_string(*worst);
            expected.result = GuardrailResult::unsafe(
                "reason " + key, {.category = "c" + key, .policy = key, .score = scores[*worst]});
        } else {
            // Nothing crossed its threshold: safe, with the highest score; scores is non-empty
            // because count is at least 1.
            expected.result =
                GuardrailResult::safe({.score = *std::max_element(scores.begin(), scores.end())});
        }
    }

    auto engine = std::make_shared<dm::DMGuardrailEngine>(
        std::make_shared<ScriptedInvoker>(std::move(output)),
        dm::DMGuardrailEngineConfig(
            {.policies = std::move(policies), .default_threshold = default_threshold}));
    std::string message;
    try {
        // Only std::invalid_argument is caught; any other exception leaves the target.
        const auto result = coro::sync_wait(engine->check_input("text", {}));
        fuzz::require(expected.error.empty() && result == expected.result,
                      "the verdict is the one the thresholds give");
    } catch (const std::invalid_argument& error) {
        message = error.what();
        // An exact match is required unless the expected message is a bad-score prefix ending in
        // ": ".
        fuzz::require(!expected.error.empty() && message.starts_with(expected.error) &&
                          (expected.error.ends_with(": ") || message == expected.error),
                      "a bad answer fails with the first faulty policy's message");
    }

    // Under a manager the failure becomes an unsafe verdict, after its error line is logged.
    const auto manager =
        std::make_shared<kavo_guardrail::guardrail_manager::GuardrailManager>(engine);
    const GuardrailResult verdict = coro::sync_wait(manager->check_content("text"));
    // When the engine failed, only the reason is compared, since the manager builds that verdict
    // from the message.
    fuzz::require(message.empty() ? verdict == expected.result
                                  : verdict.reason() == "Error checking content: " + message,
                  "the manager answers with the verdict or the error policy");
    return 0;
}
