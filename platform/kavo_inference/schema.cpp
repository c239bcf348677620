#include "platform/kavo_inference/schema.hpp"

#include <stdexcept>

namespace kavo_inference {

DMQuestion DMQuestion::noul(std::string instructions,
                            std::optional<nlohmann::ordered_json> criteria) {
    if (criteria && criteria->is_null()) {
        criteria.reset();
    }
    if (criteria) {
        if (!criteria->is_object()) {
            throw std::invalid_argument("DMQuestion criteria must be a mapping of text values");
        }
        for (const auto& [outcome, description] : criteria->items()) {
            if (!description.is_string()) {
                throw std::invalid_argument("DMQuestion criteria for '" + outcome +
                                            "' must be text");
            }
        }
    }
    return DMQuestion(std::move(instructions), std::move(criteria));
}

}  // namespace kavo_inference
