#pragma once

// The values exchanged with the models: for a decision model, questions, answers and the output
// of one call; for a language model, model ids, messages, token usage and the output of one call.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/kavo_inference/export.hpp"
#include "platform/record/record.hpp"

namespace kavo_inference {

// Keyword arguments passed through to a model call (hyperparameters, trace attributes): an
// insertion-ordered JSON object.
using Kwargs = nlohmann::ordered_json;

// One yes-or-no question for a decision model, answered with the probability of "yes".
class KAVO_INFERENCE_API DMQuestion {
  public:
    // `criteria`, when given, is a JSON object whose values are text (in practice the
    // descriptions of the "true" and "false" outcomes); a JSON null counts as absent.
    // Throws std::invalid_argument for any other criteria value.
    static DMQuestion noul(std::string instructions,
                           std::optional<nlohmann::ordered_json> criteria = std::nullopt);

    const std::string& instructions() const noexcept { return instructions_; }
    const std::optional<nlohmann::ordered_json>& criteria() const noexcept { return criteria_; }

  private:
    DMQuestion(std::string instructions, std::optional<nlohmann::ordered_json> criteria)
        : instructions_(std::move(instructions)), criteria_(std::move(criteria)) {}

    std::string instructions_;
    std::optional<nlohmann::ordered_json> criteria_;
};

// The questions of one call, keyed by the caller's stable question key, in the caller's order.
using DMQuestions = nlohmann::ordered_map<std::string, DMQuestion>;

// Base of every answer a decision model gives. Callers tell the kinds apart with dynamic_cast.
class KAVO_INFERENCE_API DMAnswer {
  public:
    virtual ~DMAnswer() = default;

  protected:
    DMAnswer() = default;
    DMAnswer(const DMAnswer&) = default;
    DMAnswer& operator=(const DMAnswer&) = default;
};

// The answer to a noul question: the probability of "yes", as the model gave it. Normally a
// real in [0, 1]; it is kept as a JSON value so that the caller can validate what arrived.
class KAVO_INFERENCE_API NoulAnswer : public DMAnswer {
  public:
    explicit NoulAnswer(nlohmann::ordered_json noul_value) : noul(std::move(noul_value)) {}

    nlohmann::ordered_json noul;
};

// The output of one decision-model call: an answer per question key. A key may be missing,
// and an answer may be of a kind the caller did not ask for; callers check both.
struct DMOutput {
    std::map<std::string, std::shared_ptr<const DMAnswer>> answers;
};

// --- Language models ----------------------------------------------------------------------------

// The identifier of a model, "provider/model" (the provider is the text before the first "/").
// Text converts to it implicitly, since every place that takes a model id takes text too.
class KAVO_INFERENCE_API ModelId {
  public:
    // Throws std::invalid_argument when `text` is empty or not valid UTF-8.
    ModelId(std::string text);
    ModelId(const char* text);

    // The text form, as given.
    const std::string& to_string() const noexcept { return text_; }
    // The text before the first "/"; the whole id when it has none.
    std::string_view provider() const noexcept;

    bool operator==(const ModelId&) const = default;

  private:
    std::string text_;
};

// Who speaks a message.
enum class MessageRole { SYSTEM, ASSISTANT, USER };

// One message of a conversation with a language model: its role and its contents, in order.
struct Message {
    MessageRole role = MessageRole::USER;
    std::vector<std::string> contents{};

    bool operator==(const Message&) const = default;
};

// Token counts of one language-model call.
struct TokenUsage {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;

    bool operator==(const TokenUsage&) const = default;
};

// The structured form of an answer, produced by an invoker configured with a response schema:
// a JSON mapping, or a host record that writes itself out as one.
class KAVO_INFERENCE_API StructuredOutput {
  public:
    using Record = std::shared_ptr<const record::DumpableRecord>;

    // Throws record::TypeError unless `mapping` is a JSON object.
    explicit StructuredOutput(record::Json mapping);
    // Throws record::TypeError when `structured_record` is null.
    explicit StructuredOutput(Record structured_record);

    // The mapping, or null when the output is a record.
    const record::Json* mapping() const noexcept { return std::get_if<record::Json>(&value_); }
    // The record, or null when the output is a mapping.
    const record::DumpableRecord* structured_record() const noexcept {
        const Record* held = std::get_if<Record>(&value_);
        return held != nullptr ? held->get() : nullptr;
    }

  private:
    std::variant<record::Json, Record> value_;
};

// The output of one language-model call.
struct LMOutput {
    // The generated text.
    std::string text{};
    // Token counts; absent when the provider reported none.
    std::optional<TokenUsage> token_usage = std::nullopt;
    // The structured form of the answer; absent when the invoker has no response schema or
    // produced none.
    std::optional<StructuredOutput> structured_output = std::nullopt;
};

}  // namespace kavo_inference
