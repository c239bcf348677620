/*
 * Gives the abstract model class its defaulted, out-of-line virtual destructor.
 */
#include "platform/rails/llm_model.hpp"

namespace rails {

LLMModel::~LLMModel() = default;

}  // namespace rails
