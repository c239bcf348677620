// The rails-driven engine fed hostile language-model answers, through the whole self-check path
// (rails runner, self-check action, log normaliser, answer parser, language-model adapter): text
// and structured answers (a mapping, or a record that writes one), JSON or not, with values
// nested up to 100,000 levels deep, alone and under a manager. A check always gives a verdict,
// the same as the same answer nested only a few levels deep; the information line shows a
// mapping answer with at most 100 levels of nesting.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "kavo_guardrail/config/safety.hpp"
#include "kavo_guardrail/engine/nemo_engine.hpp"
#include "kavo_guardrail/guardrail_manager.hpp"
#include "kavo_guardrail/kavo_guardrail.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_core/utils.hpp"

namespace {

namespace ki = kavo_inference;
namespace kg = kavo_guardrail;
using Json = nlohmann::ordered_json;

constexpr std::size_t kDeep = 100000;
constexpr std::size_t kShallow = 2;
// The two bytes that ask for a value nested kDeep levels deep: rarely, as deep values are slow to
// build (and not zero, which an input that has run out gives).
constexpr std::uint16_t kDeepMark = 0xFFFF;
constexpr std::string_view kActionsLogger =
    "kavo_guardrail.config.nemo_config.actions._safety_check_utils";

// The JSON text of a value, bytes that are not UTF-8 replaced.
std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// How a model answers.
enum class Form { json_text, plain_text, raw_text, mapping, record };

// An answer the model gives: its form, its first key or word, a value nested `depth` lists deep
// around `inner` (JSON text), and the members or words that follow.
struct Recipe {
    Form form = Form::json_text;
    std::string head;
    std::size_t depth = 0;
    std::string inner = "1";
    std::vector<std::pair<std::string, Json>> after;
    std::string raw;  // the whole answer of a raw text

    Json nested() const {
        Json value = Json::parse(inner, nullptr, false);
        if (value.is_discarded()) {
            value = inner;  // taken as a text
        }
        return fuzz::nested(std::move(value), depth);
    }

    // The nested value as text: `inner` as it is, inside `depth` brackets.
    std::string nested_text() const {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    }

    // The structured answer: the members, then the nested value. A mapping copies its members as
    // it grows, so the deep one comes last.
    Json mapping() const {
        Json out = Json::object();
        for (const auto& [key, value] : after) {
            out[key] = value;
        }
        out[head] = nested();
        return out;
    }

    std::string text() const {
        switch (form) {
            case Form::json_text: {
                std::string out = "{" + json_text(head) + ": " + nested_text();
                for (const auto& [key, value] : after) {
                    out += ", " + json_text(key) + ": " + json_text(value);
                }
                return out + "}";
            }
            case Form::plain_text:
                return head + " " + nested_text();
            default:
                return raw;
        }
    }

    Recipe shallow() const {
        Recipe twin = *this;
        twin.depth = std::min(depth, kShallow);
        return twin;
    }
};

class AnswerRecord final : public record::DumpableRecord {
  public:
    explicit AnswerRecord(Recipe recipe) : recipe_(std::move(recipe)) {}
    Json model_dump() const override { return recipe_.mapping(); }

  private:
    Recipe recipe_;
};

// Answers with the recipe of the current input.
class ScriptedInvoker final : public ki::BaseLMInvoker {
  public:
    ki::ModelId model_id() const override { return "fuzz/model"; }
    std::optional<Json> response_schema() const override {
        const bool structured = recipe.form == Form::mapping || recipe.form == Form::record;
        return structured ? std::optional<Json>(Json::object()) : std::nullopt;
    }
    coro::Task<ki::LMOutput> invoke(std::vector<ki::Message>, std::optional<ki::Kwargs>,
                                    std::shared_ptr<kavo_core::EventEmitter>) override {
        ki::LMOutput output;
        output.text = "no";
        if (recipe.form == Form::mapping) {
            output.structured_output.emplace(recipe.mapping());
        } else if (recipe.form == Form::record) {
            output.structured_output.emplace(std::shared_ptr<const record::DumpableRecord>(
                std::make_shared<AnswerRecord>(recipe)));
        } else {
            output.text = recipe.text();
        }
        co_return output;
    }

    Recipe recipe;
};

struct Setup {
    std::shared_ptr<ScriptedInvoker> invoker = std::make_shared<ScriptedInvoker>();
    std::shared_ptr<kg::NemoGuardrailEngine> engine;
    std::shared_ptr<kg::guardrail_manager::GuardrailManager> manager;

    Setup() {
        namespace nemo = kg::engine::nemo_engine;
        engine = std::make_shared<kg::NemoGuardrailEngine>(
            std::make_shared<nemo::NemoGuardrailEngineConfig>(
                nemo::NemoGuardrailEngineConfig::Fields{
                    .guardrail_mode = kg::GuardrailMode::BOTH,
                    .lm_invoker = invoker,
                    .content_safety_config =
                        std::make_shared<const kg::config::safety::ContentSafetyConfigBuilder>(
                            kg::config::safety::ContentSafetyConfigBuilder::with_defaults()),
                }));
        manager = std::make_shared<kg::guardrail_manager::GuardrailManager>(engine);
    }
};

std::string key_or_word(FuzzedDataProvider& input) {
    static const char* const kHeads[] = {
        "yes", "No", "SAFE", "unsafe", "User Safety", "Safety Categories", "user_safety", "Yesía"};
    return input.ConsumeBool() ? std::string(input.PickValueInArray(kHeads))
                               : input.ConsumeRandomLengthString(16);  // any bytes
}

Json scalar(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return nullptr;
        case 1:
            return input.ConsumeBool();
        case 2:
            return input.ConsumeFloatingPoint<double>();
        case 3:
            return input.ConsumeIntegral<std::int64_t>();
        default:
            return input.ConsumeRandomLengthString(16);  // any bytes: UTF-8 or not
    }
}

Recipe recipe_of(FuzzedDataProvider& input) {
    Recipe recipe;
    recipe.form = static_cast<Form>(input.ConsumeIntegralInRange(0, 4));
    recipe.head = key_or_word(input);
    // Mostly a few hundred levels; now and then (they are slow to build) far deeper than any
    // recursion over the value could go.
    recipe.depth = input.ConsumeIntegral<std::uint16_t>() == kDeepMark
                       ? kDeep
                       : input.ConsumeIntegralInRange<std::size_t>(0, 300);
    recipe.inner =
        input.ConsumeBool() ? json_text(scalar(input)) : input.ConsumeRandomLengthString(24);
    const auto members = input.ConsumeIntegralInRange<std::size_t>(0, 3);
    for (std::size_t i = 0; i < members; ++i) {
        std::string key = key_or_word(input);
        recipe.after.emplace_back(std::move(key), scalar(input));
    }
    recipe.raw = input.ConsumeRemainingBytesAsString();
    return recipe;
}

// The deepest nesting of brackets and braces in `text` outside JSON strings.
std::size_t bracket_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

struct Outcome {
    bool safe = true;
    std::vector<std::string> answer_lines;
};

// The verdict on `recipe`'s answer, from the engine alone or under the manager, and the
// information lines the check wrote.
Outcome check(Setup& setup, const Recipe& recipe, bool input_side, bool alone) {
    setup.invoker->recipe = recipe;
    kavo_core::LogCapture capture;
    Outcome outcome;
    try {
        if (alone) {
            const std::optional<kg::GuardrailResult> result =
                coro::sync_wait(input_side ? setup.engine->check_input("text", {})
                                           : setup.engine->check_output("text", {}));
            fuzz::require(result.has_value(), "a check gives a verdict");
            outcome.safe = result->is_safe();
        } else {
            kg::GuardrailInput content =
                input_side ? kg::GuardrailInput({.input = "text"})
                           : kg::GuardrailInput({.input = std::nullopt, .output = "text"});
            outcome.safe =
                coro::sync_wait(setup.manager->check_content(std::move(content))).is_safe();
        }
    } catch (const std::exception& error) {
        fuzz::fail(std::string("a check failed instead of deciding: ") + error.what());
    }
    for (const kavo_core::LogRecord& line : capture.records()) {
        if (line.logger == kActionsLogger && line.level == kavo_core::LogLevel::info) {
            outcome.answer_lines.push_back(line.text);
        }
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    FuzzedDataProvider input(data, size);
    const bool input_side = input.ConsumeBool();
    const Recipe recipe = recipe_of(input);

    // A deep answer is slow to build: it is checked once, under the manager.
    const bool deep = recipe.depth == kDeep;
    const Outcome outcome = check(setup, recipe, input_side, /*alone=*/!deep);
    if (!deep) {
        fuzz::require(check(setup, recipe, input_side, /*alone=*/false).safe == outcome.safe,
                      "the manager gives the engine's verdict");
    }
    // The structured forms reach the actions as the JSON text of a mapping.
    const bool shows_mapping =
        recipe.form == Form::mapping || recipe.form == Form::record ||
        (recipe.form == Form::json_text && record::parse_bounded(recipe.text()).is_object());
    if (shows_mapping) {
        for (const std::string& line : outcome.answer_lines) {
            fuzz::require(bracket_depth(line) <= record::kMaxNesting + 1,
                          "a mapping answer is logged with at most 100 levels of nesting");
        }
    }
    if (recipe.depth > kShallow) {
        fuzz::require(
            check(setup, recipe.shallow(), input_side, /*alone=*/true).safe == outcome.safe,
            "a deep answer gets the verdict of the same answer nested shallowly");
    }
    return 0;
}
