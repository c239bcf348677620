#pragma once

// The values exchanged with a decision model: questions, answers and the output of one call.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavo_inference {

// Keyword arguments passed through to a model call (hyperparameters, trace attributes): an
// insertion-ordered JSON object.
using Kwargs = nlohmann::ordered_json;

// One yes-or-no question for a decision model, answered with the probability of "yes".
class DMQuestion {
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
class DMAnswer {
  public:
    virtual ~DMAnswer() = default;

  protected:
    DMAnswer() = default;
    DMAnswer(const DMAnswer&) = default;
    DMAnswer& operator=(const DMAnswer&) = default;
};

// The answer to a noul question: the probability of "yes", as the model gave it. Normally a
// real in [0, 1]; it is kept as a JSON value so that the caller can validate what arrived.
class NoulAnswer : public DMAnswer {
  public:
    explicit NoulAnswer(nlohmann::ordered_json noul_value) : noul(std::move(noul_value)) {}

    nlohmann::ordered_json noul;
};

// The output of one decision-model call: an answer per question key. A key may be missing,
// and an answer may be of a kind the caller did not ask for; callers check both.
struct DMOutput {
    std::map<std::string, std::shared_ptr<const DMAnswer>> answers;
};

}  // namespace kavo_inference
