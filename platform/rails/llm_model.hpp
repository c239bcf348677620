#pragma once

// The model protocol of the rails runner: what a language model offers so that the runner can
// run its model calls on it and hand it to its actions. A host serves the protocol by deriving
// from LLMModel.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/coro/generator.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/rails/export.hpp"

namespace rails {

// Token counts of one model call.
struct UsageInfo {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;

    bool operator==(const UsageInfo&) const = default;
};

// The whole answer of one model call.
struct LLMResponse {
    std::string content;
    std::optional<UsageInfo> usage = std::nullopt;

    bool operator==(const LLMResponse&) const = default;
};

// One piece of a streamed answer: a piece of text, or the final chunk with the finish reason
// and the usage.
struct LLMResponseChunk {
    std::optional<std::string> delta_content = std::nullopt;
    std::optional<std::string> finish_reason = std::nullopt;
    std::optional<UsageInfo> usage = std::nullopt;

    bool operator==(const LLMResponseChunk&) const = default;
};

// One message of a chat prompt. `content` is a JSON string (text), a JSON array (a list of
// content parts) or null (no content).
struct ChatMessage {
    std::string role;
    kavo_core::Kwargs content;

    bool operator==(const ChatMessage&) const = default;
};

// A prompt: plain text, or a chat as a list of messages.
using Prompt = std::variant<std::string, std::vector<ChatMessage>>;

// Stop sequences of a call; absent means none.
using StopSequences = std::optional<std::vector<std::string>>;

// A language model the runner can call. Implementations are held by std::shared_ptr and may be
// called from several checks at once.
class KAVO_RAILS_API LLMModel {
  public:
    virtual ~LLMModel();

    // The identifier used in log lines.
    virtual std::string model_name() const = 0;
    virtual std::string provider_name() const = 0;
    virtual std::optional<std::string> provider_url() const = 0;

    // One whole answer. `kwargs` are the call's run-time parameters (a JSON object, or null for
    // none).
    virtual coro::Task<LLMResponse> generate_async(Prompt prompt, StopSequences stop,
                                                   kavo_core::Kwargs kwargs) = 0;

    // The answer as it is produced: text chunks, then one final chunk.
    virtual coro::AsyncGenerator<LLMResponseChunk> stream_async(Prompt prompt, StopSequences stop,
                                                                kavo_core::Kwargs kwargs) = 0;

  protected:
    LLMModel() = default;
    LLMModel(const LLMModel&) = default;
    LLMModel& operator=(const LLMModel&) = default;
};

}  // namespace rails
