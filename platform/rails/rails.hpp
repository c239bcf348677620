#pragma once

// The rails runner: configuration, runner, actions, model providers, task manager, model call
// and the model protocol.

#include "platform/rails/actions.hpp"
#include "platform/rails/errors.hpp"
#include "platform/rails/llm_call.hpp"
#include "platform/rails/llm_model.hpp"
#include "platform/rails/llm_rails.hpp"
#include "platform/rails/providers.hpp"
#include "platform/rails/rails_config.hpp"
#include "platform/rails/task.hpp"
#include "platform/rails/task_manager.hpp"
