// The language-model adapter against scripted invokers: construction and fields, the role and
// hyperparameter tables, fallbacks, structured output, streaming, and the queue event handler.

#include "kavo_guardrail/adapter/nemo_adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "kavo_guardrail/adapter/nemo_adapter/queue_event_handler.hpp"
#include "platform/coro/spawn.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_core/exceptions.hpp"
#include "platform/kavo_inference/exceptions.hpp"
#include "tests/deep_json.hpp"

namespace kavo_inference {
// Lets gtest print messages in failed expectations. The role is shown as its integer value.
void PrintTo(const Message& message, std::ostream* os) {
    *os << "Message(" << static_cast<int>(message.role) << ", "
        << ::testing::PrintToString(message.contents) << ")";
}
}  // namespace kavo_inference

namespace rails {
// Prints usage as "input/output" tokens, or "no usage" when the chunk carries none.
void PrintTo(const LLMResponseChunk& chunk, std::ostream* os) {
    *os << "Chunk(" << ::testing::PrintToString(chunk.delta_content) << ", "
        << ::testing::PrintToString(chunk.finish_reason) << ", "
        << (chunk.usage ? std::to_string(chunk.usage->input_tokens) + "/" +
                              std::to_string(chunk.usage->output_tokens)
                        : "no usage")
        << ")";
}
}  // namespace rails

namespace {

namespace ki = kavo_inference;
namespace na = kavo_guardrail::adapter::nemo_adapter;
using kavo_core::Event;
using kavo_core::EventType;
using kavo_core::EventValueType;
using ki::MessageRole;
using na::NeMoLMAdapter;
using record::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Only log records from this logger are collected by warnings().
constexpr std::string_view kLogger = "kavo_guardrail.adapter.nemo_adapter";
// No event index ever equals SIZE_MAX, so with this value invoke never waits on the gate.
constexpr std::size_t kNoPause = std::numeric_limits<std::size_t>::max();

// A RESPONSE event with a TEXT value: the kind that the streaming tests expect to become a text
// chunk.
Event text_event(std::string text) {
    return Event{
        .type = EventType::RESPONSE, .value_type = EventValueType::TEXT, .value = std::move(text)};
}

// What a scripted invoker does on each call.
struct Script {
    std::vector<Event> events{};         // emitted in order when an emitter is given
    std::size_t pause_after = kNoPause;  // wait on the gate after this many events
    std::exception_ptr failure{};        // thrown after the events; else `output` is returned
    ki::LMOutput output{};
    // Returned by response_schema(). The structured-output tests show the adapter writes the
    // structured output only when this is set.
    std::optional<Json> response_schema{};
};

// One invoke call as the adapter made it. with_emitter is false for generate and true for stream.
struct Call {
    std::vector<ki::Message> messages;
    std::optional<Json> hyperparameters;
    bool with_emitter = false;
};

// Records each call, emits its scripted events (waiting on the gate at pause_after), then throws
// the scripted failure or returns the scripted output. The same script runs on every call.
class ScriptedInvoker : public ki::BaseLMInvoker {
  public:
    ScriptedInvoker(std::string model_id, Script steps)
        : script(std::move(steps)), model_id_(std::move(model_id)) {}

    ki::ModelId model_id() const override { return model_id_; }
    std::optional<Json> response_schema() const override { return script.response_schema; }

    coro::Task<ki::LMOutput> invoke(std::vector<ki::Message> messages,
                                    std::optional<Json> hyperparameters,
                                    std::shared_ptr<kavo_core::EventEmitter> emitter) override {
        // Recorded first, so calls that later throw are still counted by the fallback tests.
        calls.push_back(Call{messages, hyperparameters, emitter != nullptr});
        for (std::size_t i = 0; i < script.events.size(); ++i) {
            // With pause_after = 1, event 0 is emitted and then the invocation waits here until
            // the test pushes to the gate before emitting event 1.
            if (i == script.pause_after) {
                co_await gate.pop();
            }
            // Without an emitter the events are skipped, but a pause still happens.
            if (emitter) {
                Event event = script.events[i];
                co_await emitter->emit(std::move(event));
            }
        }
        // Incremented before the failure is thrown, so ended counts every invocation that got past
        // its events, failing or not.
        ++ended;
        if (script.failure) {
            std::rethrow_exception(script.failure);
        }
        co_return script.output;
    }

    // Public so that tests can read calls and ended and can open the gate.
    Script script;
    std::vector<Call> calls;
    coro::AsyncQueue<int> gate;
    int ended = 0;

  private:
    std::string model_id_;
};

// The default usage of 3 input and 4 output tokens is what the streaming tests expect in the final
// chunk, as UsageInfo{3, 4}.
std::shared_ptr<ScriptedInvoker> answering(std::string model_id, std::string text = "answer",
                                           std::optional<ki::TokenUsage> usage = ki::TokenUsage{
                                               .input_tokens = 3, .output_tokens = 4}) {
    Script script;
    script.output.text = std::move(text);
    script.output.token_usage = usage;
    return std::make_shared<ScriptedInvoker>(std::move(model_id), std::move(script));
}

// Any events are emitted before the failure, which lets tests send text ahead of a failure.
std::shared_ptr<ScriptedInvoker> failing(std::string model_id, std::exception_ptr failure,
                                         std::vector<Event> events = {}) {
    Script script;
    script.failure = std::move(failure);
    script.events = std::move(events);
    return std::make_shared<ScriptedInvoker>(std::move(model_id), std::move(script));
}

// The fallbacks are copied into a fresh shared list, empty when none are given.
// FieldsAndProtocolProperties shows that the constructor swaps an empty list for its own.
std::shared_ptr<NeMoLMAdapter> adapter_over(
    std::shared_ptr<ScriptedInvoker> primary,
    const std::vector<std::shared_ptr<ScriptedInvoker>>& fallbacks = {}) {
    auto list = std::make_shared<NeMoLMAdapter::FallbackList>(fallbacks.begin(), fallbacks.end());
    return std::make_shared<NeMoLMAdapter>(
        NeMoLMAdapter::Options{.lm_invoker = std::move(primary), .fallback_lms = list});
}

// A null kwargs stands for no keyword arguments, and the "nothing" hyperparameter case expects
// that to reach the invoker as std::nullopt.
rails::LLMResponse generate(NeMoLMAdapter& adapter, rails::Prompt prompt = "hi",
                            rails::StopSequences stop = std::nullopt, Json kwargs = nullptr) {
    return coro::sync_wait(
        adapter.generate_async(std::move(prompt), std::move(stop), std::move(kwargs)));
}

struct Drained {
    std::vector<rails::LLMResponseChunk> chunks;
    std::exception_ptr error;
};

// Pulls chunks until next() yields nothing. An exception from the stream is stored instead of
// propagated, so a test sees the chunks sent before a failure together with the failure.
coro::Task<Drained> drain(coro::AsyncGenerator<rails::LLMResponseChunk> stream) {
    Drained drained;
    try {
        while (std::optional<rails::LLMResponseChunk> chunk = co_await stream.next()) {
            drained.chunks.push_back(std::move(*chunk));
        }
    } catch (...) {
        drained.error = std::current_exception();
    }
    co_return drained;
}

// Streams the fixed prompt "hi" with no stop sequences.
Drained stream(NeMoLMAdapter& adapter, Json kwargs = nullptr) {
    return coro::sync_wait(drain(adapter.stream_async("hi", std::nullopt, std::move(kwargs))));
}

// "<class>: <text>" of a failure, "none" for no failure.
std::string describe(const std::exception_ptr& failure) {
    // An empty pointer means the call succeeded.
    if (!failure) {
        return "none";
    }
    // Only std::exception types are handled. short_type_name turns the dynamic type into the bare
    // class name, giving for example "TimeoutError: p/m2 timed out".
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return kavo_core::short_type_name(typeid(e)) + ": " + e.what();
    }
}

// Returns "none" when call returns normally, otherwise describe's "<class>: <text>".
std::string describe_call(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return describe(std::current_exception());
    }
    return "none";
}

// Keeps the adapter logger's texts in the order they were logged, and fails the test if any of
// them is not at warning level.
std::vector<std::string> warnings(const kavo_core::LogCapture& capture) {
    std::vector<std::string> texts;
    for (const auto& record : capture.records()) {
        if (record.logger == kLogger) {
            EXPECT_EQ(record.level, kavo_core::LogLevel::warning) << record.text;
            texts.push_back(record.text);
        }
    }
    return texts;
}

rails::LLMResponseChunk text_chunk(std::string text) {
    return rails::LLMResponseChunk{.delta_content = std::move(text)};
}

// The last chunk of a successful stream: finish_reason "stop" and the invoker's usage, which may
// be absent.
rails::LLMResponseChunk final_chunk(std::optional<rails::UsageInfo> usage) {
    return rails::LLMResponseChunk{.finish_reason = "stop", .usage = usage};
}

// --- Construction and fields ------------------------------------------------------------------

constexpr char kNoInvokerNoModel[] =
    "Either 'lm_invoker' or 'model' must be provided to initialize NeMoLMAdapter.";

// An empty model string counts as no model. Naming a model without an invoker gets its own
// message, which quotes the model.
TEST(NeMoLMAdapterConstruction, WithoutAnInvokerIsAValueError) {
    struct Case {
        const char* label;
        NeMoLMAdapter::Options options;
        std::string message;
    };
    const Case cases[] = {
        {"nothing", {}, kNoInvokerNoModel},
        {"empty model", {.model = ""}, kNoInvokerNoModel},
        {"model from the provider registry",
         {.model = "meta/llama-3", .kwargs = Json{{"temperature", 0.1}}},
         "'lm_invoker' must be provided when using model 'meta/llama-3' with NeMoLMAdapter."},
    };
    for (const Case& c : cases) {
        EXPECT_THAT([&] { NeMoLMAdapter adapter(c.options); },
                    ::testing::ThrowsMessage<std::invalid_argument>(c.message))
            << c.label;
    }
    // Default construction has no invoker either and fails the same way.
    EXPECT_THAT([] { NeMoLMAdapter adapter; },
                ::testing::ThrowsMessage<std::invalid_argument>(kNoInvokerNoModel));
}

TEST(NeMoLMAdapterConstruction, FieldsAndProtocolProperties) {
    auto primary = answering("openrouter/primary");
    // The model field differs from the invoker's id. While the invoker is set, model_name reports
    // the invoker's id.
    NeMoLMAdapter named({.model = "other-name", .lm_invoker = primary});
    ASSERT_NE(named.fallback_lms(), nullptr);
    EXPECT_THAT(*named.fallback_lms(), IsEmpty());
    EXPECT_EQ(named.model_name(), "openrouter/primary");
    EXPECT_EQ(named.provider_name(), "kavo_invoker");
    EXPECT_EQ(named.provider_url(), std::nullopt);

    // A non-empty list is the caller's own; an empty one is replaced by a new list.
    auto list = std::make_shared<NeMoLMAdapter::FallbackList>(
        NeMoLMAdapter::FallbackList{answering("openrouter/fallback")});
    // The non-empty list is kept as the same pointer, so later changes to it reach the adapter, as
    // EveryAttemptGetsTheSameArguments relies on.
    EXPECT_EQ(NeMoLMAdapter({.lm_invoker = primary, .fallback_lms = list}).fallback_lms(), list);
    auto empty = std::make_shared<NeMoLMAdapter::FallbackList>();
    const NeMoLMAdapter with_empty({.lm_invoker = primary, .fallback_lms = empty});
    EXPECT_NE(with_empty.fallback_lms(), empty);
    EXPECT_THAT(*with_empty.fallback_lms(), IsEmpty());

    // model_name follows the field; invocations keep the invoker cached at construction.
    named.set_lm_invoker(nullptr);
    // With the invoker field cleared, model_name falls back to the model field.
    EXPECT_EQ(named.model_name(), "other-name");
    // The answer still comes from primary through the invoker cached at construction; the single
    // recorded call confirms it.
    EXPECT_EQ(generate(named).content, "answer");
    EXPECT_EQ(primary->calls.size(), 1U);
    // Both a missing model and an empty model give "unknown" once the invoker is cleared.
    for (std::optional<std::string> model :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        NeMoLMAdapter unnamed({.model = model, .lm_invoker = primary});
        unnamed.set_lm_invoker(nullptr);
        EXPECT_EQ(unnamed.model_name(), "unknown");
    }
}

// --- Messages and hyperparameters -------------------------------------------------------------

TEST(NeMoLMAdapterMessages, PromptsBecomeInvokerMessages) {
    // Collects log records while it is alive, so warnings() sees only this test's records.
    kavo_core::LogCapture capture;
    auto invoker = answering("p/m");
    auto adapter = adapter_over(invoker);

    // A plain string prompt becomes one USER message.
    generate(*adapter, std::string("Is this safe?"));
    const std::vector<rails::ChatMessage> chat{
        {"system", "be careful"},
        {"user", "hi"},
        {"ai", "hello"},
        {"tool", "lookup result"},
        {"human", "again"},
        {"Assistant", "capitalised"},
        {"user", Json::array({{{"type", "text"}, {"text", "part"}}, 2.5, nullptr, true})},
        {"user", nullptr},
        {"user", ""},
    };
    generate(*adapter, chat);
    generate(*adapter, std::vector<rails::ChatMessage>{});

    // Expected mapping: "ai" becomes ASSISTANT and "human" becomes USER. "tool" is dropped with a
    // warning, and the unknown "Assistant" becomes USER with a warning. Non-string content is
    // written in Python notation, with null as "None" and true as "True". An empty chat gives an
    // empty message list.
    ASSERT_EQ(invoker->calls.size(), 3U);
    EXPECT_THAT(invoker->calls[0].messages,
                ElementsAre(ki::Message{MessageRole::USER, {"Is this safe?"}}));
    EXPECT_THAT(
        invoker->calls[1].messages,
        ElementsAre(
            ki::Message{MessageRole::SYSTEM, {"be careful"}},
            ki::Message{MessageRole::USER, {"hi"}}, ki::Message{MessageRole::ASSISTANT, {"hello"}},
            ki::Message{MessageRole::USER, {"again"}},
            ki::Message{MessageRole::USER, {"capitalised"}},
            ki::Message{MessageRole::USER, {"[{'type': 'text', 'text': 'part'}, 2.5, None, True]"}},
            ki::Message{MessageRole::USER, {"None"}}, ki::Message{MessageRole::USER, {""}}));
    EXPECT_THAT(invoker->calls[2].messages, IsEmpty());
    // generate passes no emitter to the invoker.
    EXPECT_FALSE(invoker->calls[0].with_emitter);
    EXPECT_THAT(warnings(capture),
                ElementsAre("Tool-role messages are not supported; skipping.",
                            "Unsupported role 'Assistant'; mapping to MessageRole.USER."));
}

// The nested "hyperparameters" mapping overrides top-level keys (t 0.2 becomes 0.7) and is not
// passed on itself. A non-empty stop argument replaces the nested stop, while an empty one leaves
// it. A nested value that is null or not a mapping is dropped, and an empty result reaches the
// invoker as std::nullopt.
TEST(NeMoLMAdapterMessages, HyperparametersMergeKeywordsNestedMappingAndStop) {
    const Json nested = {{"t", 0.2}, {"hyperparameters", {{"t", 0.7}, {"stop", {"a"}}}}};
    struct Case {
        const char* label;
        rails::StopSequences stop;
        Json kwargs;
        std::optional<Json> expected;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, nullptr, std::nullopt},
        {"empty keywords", std::nullopt, Json::object(), std::nullopt},
        {"stop wins over the nested stop", std::vector<std::string>{"b"}, nested,
         Json{{"t", 0.7}, {"stop", {"b"}}}},
        {"no stop keeps the nested stop", std::nullopt, nested, Json{{"t", 0.7}, {"stop", {"a"}}}},
        {"an empty stop keeps the nested stop", std::vector<std::string>{}, nested,
         Json{{"t", 0.7}, {"stop", {"a"}}}},
        {"stop alone", std::vector<std::string>{"\n"}, nullptr, Json{{"stop", {"\n"}}}},
        {"a null nested value is dropped", std::nullopt, Json{{"hyperparameters", nullptr}},
         std::nullopt},
        {"a nested list is dropped", std::nullopt,
         Json{{"max_tokens", 5}, {"hyperparameters", {1, 2}}}, Json{{"max_tokens", 5}}},
    };
    // Each case gets a fresh invoker, so calls[0] is that case's only call.
    for (const Case& c : cases) {
        auto invoker = answering("p/m");
        generate(*adapter_over(invoker), "hi", c.stop, c.kwargs);
        ASSERT_EQ(invoker->calls.size(), 1U) << c.label;
        EXPECT_EQ(invoker->calls[0].hyperparameters, c.expected) << c.label;
    }
}

// Keywords that are not a mapping, a top-level "stop" and a "prompt" key are all refused before
// any invoker runs. stream reports the refusal only once drained, with no chunks sent.
TEST(NeMoLMAdapterMessages, BadKeywordArgumentsAreTypeErrorsBeforeAnyCall) {
    auto invoker = answering("p/m");
    auto adapter = adapter_over(invoker);
    for (const Json& kwargs :
         {Json::array({1}), Json{{"stop", {"x"}}}, Json{{"prompt", "again"}}}) {
        EXPECT_THROW(generate(*adapter, "hi", std::nullopt, kwargs), record::TypeError) << kwargs;
        const Drained drained = stream(*adapter, kwargs);
        EXPECT_THAT(drained.chunks, IsEmpty());
        EXPECT_THAT(describe(drained.error), ::testing::StartsWith("TypeError: ")) << kwargs;
    }
    EXPECT_THAT(invoker->calls, IsEmpty());
}

// The depth is checked before the keywords are copied. The refusal message names a limit of 100
// levels, far below test_support::kDeep.
TEST(NeMoLMAdapterMessages, KeywordArgumentsTooDeepToCopyAreRefusedBeforeAnyCall) {
    auto invoker = answering("p/m");
    auto adapter = adapter_over(invoker);
    // Built afresh for each use and passed as a prvalue, so it moves into generate and stream's
    // by-value kwargs. A copy of a value this deep would overflow the stack.
    const auto deep_kwargs = [] {
        Json kwargs = {{"hyperparameters", Json::object()}};
        kwargs["hyperparameters"]["t"] = test_support::deep_list(test_support::kDeep);
        return kwargs;
    };
    const std::string refused = "keyword arguments nested more than 100 levels deep";
    EXPECT_THAT(describe_call([&] { generate(*adapter, "hi", std::nullopt, deep_kwargs()); }),
                HasSubstr(refused));
    const Drained drained = stream(*adapter, deep_kwargs());
    EXPECT_THAT(drained.chunks, IsEmpty());
    EXPECT_THAT(describe(drained.error), HasSubstr(refused));
    EXPECT_THAT(invoker->calls, IsEmpty());
}

// --- Fallbacks --------------------------------------------------------------------------------

enum class Attempt { answers, invoker_error, derived_invoker_error, timeout, value_error };

// Answers carry the text "<id> answer" and errors carry the id, so each outcome shows which
// invoker produced it.
std::shared_ptr<ScriptedInvoker> scripted(const std::string& model_id, Attempt attempt) {
    switch (attempt) {
        case Attempt::answers:
            return answering(model_id, model_id + " answer");
        case Attempt::invoker_error:
            return failing(model_id,
                           std::make_exception_ptr(ki::BaseInvokerError(model_id + " is down")));
        case Attempt::derived_invoker_error:
            return failing(model_id, std::make_exception_ptr(
                                         ki::InvokerRuntimeError("Client", model_id + " refused")));
        case Attempt::timeout:
            return failing(model_id,
                           std::make_exception_ptr(record::TimeoutError(model_id + " timed out")));
        case Attempt::value_error:
            return failing(model_id, std::make_exception_ptr(
                                         std::invalid_argument(model_id + " bad request")));
    }
    return nullptr;
}

// The warning text that each fallback step is expected to log, naming the failing invoker and the
// error's class.
std::string fell_back(const std::string& model_id, const std::string& error_class) {
    return "Invoker '" + model_id + "' failed with " + error_class +
           ". Falling back to next invoker.";
}

// Invoker errors, their subclasses and time-outs move to the next invoker with a warning; any
// other error is raised at once. When every invoker fails, each one is warned about and the last
// error is raised. For example, three time-outs give three warnings and "p/m2 timed out".
TEST(NeMoLMAdapterFallback, InvokerErrorsAndTimeoutsMoveOnOtherErrorsStop) {
    struct Case {
        const char* label;
        std::vector<Attempt> attempts;  // primary, then the fallbacks
        std::vector<int> calls;
        std::vector<std::string> warnings;
        std::string outcome;  // the response content, or the error
    };
    const Case cases[] = {
        {"the primary answers", {Attempt::answers, Attempt::answers}, {1, 0}, {}, "p/m0 answer"},
        {"an invoker error falls back to the first fallback",
         {Attempt::invoker_error, Attempt::answers, Attempt::answers},
         {1, 1, 0},
         {fell_back("p/m0", "BaseInvokerError")},
         "p/m1 answer"},
        {"a derived invoker error falls back",
         {Attempt::derived_invoker_error, Attempt::answers},
         {1, 1},
         {fell_back("p/m0", "InvokerRuntimeError")},
         "p/m1 answer"},
        {"every invoker times out: the last time-out is raised",
         {Attempt::timeout, Attempt::timeout, Attempt::timeout},
         {1, 1, 1},
         {fell_back("p/m0", "TimeoutError"), fell_back("p/m1", "TimeoutError"),
          fell_back("p/m2", "TimeoutError")},
         "error TimeoutError: p/m2 timed out"},
        {"a value error is raised at once",
         {Attempt::value_error, Attempt::answers},
         {1, 0},
         {},
         "error invalid_argument: p/m0 bad request"},
        {"a value error after an invoker error",
         {Attempt::invoker_error, Attempt::value_error, Attempt::answers},
         {1, 1, 0},
         {fell_back("p/m0", "BaseInvokerError")},
         "error invalid_argument: p/m1 bad request"},
    };
    for (const Case& c : cases) {
        kavo_core::LogCapture capture;
        std::vector<std::shared_ptr<ScriptedInvoker>> invokers;
        for (std::size_t i = 0; i < c.attempts.size(); ++i) {
            invokers.push_back(scripted("p/m" + std::to_string(i), c.attempts[i]));
        }
        // Invoker 0 is the primary and the rest, in order, are its fallbacks.
        auto adapter = adapter_over(invokers[0], {invokers.begin() + 1, invokers.end()});

        std::string outcome;
        const std::string error = describe_call([&] { outcome = generate(*adapter).content; });
        if (error != "none") {
            outcome = "error " + error;
        }

        EXPECT_EQ(outcome, c.outcome) << c.label;
        // Call counts show where the chain stopped. Invokers after an answer or a value error have
        // 0 calls.
        for (std::size_t i = 0; i < invokers.size(); ++i) {
            EXPECT_EQ(static_cast<int>(invokers[i]->calls.size()), c.calls[i])
                << c.label << " #" << i;
        }
        EXPECT_EQ(warnings(capture), c.warnings) << c.label;
    }
}

TEST(NeMoLMAdapterFallback, EveryAttemptGetsTheSameArgumentsAndTheListIsReadPerCall) {
    auto primary = scripted("p/m0", Attempt::invoker_error);
    auto list = std::make_shared<NeMoLMAdapter::FallbackList>(
        NeMoLMAdapter::FallbackList{scripted("p/m1", Attempt::timeout)});
    auto adapter = std::make_shared<NeMoLMAdapter>(
        NeMoLMAdapter::Options{.lm_invoker = primary, .fallback_lms = list});

    // The primary fails and the only fallback times out, so the time-out is raised.
    EXPECT_THROW(generate(*adapter), record::TimeoutError);
    auto late = answering("p/m2", "late answer");
    list->push_back(late);  // the caller's list, changed between calls
    // The adapter reads the caller's list again on this call, so it gets primary, then the
    // time-out, then the late invoker that answers.
    EXPECT_EQ(generate(*adapter, "again", std::vector<std::string>{"x"}).content, "late answer");
    ASSERT_EQ(primary->calls.size(), 2U);
    ASSERT_EQ(late->calls.size(), 1U);
    // The fallback receives exactly the messages and hyperparameters that the primary got on the
    // same call.
    EXPECT_EQ(late->calls[0].messages, primary->calls[1].messages);
    EXPECT_EQ(late->calls[0].hyperparameters, primary->calls[1].hyperparameters);

    // The list becomes [time-out, null]. The error names the null entry by its index in the
    // fallback list.
    list->push_back(nullptr);
    list->erase(list->begin() + 1);  // [timeout, null]
    EXPECT_THAT([&] { generate(*adapter); }, ::testing::ThrowsMessage<record::TypeError>(
                                                 "fallback_lms[1] is null, not an invoker"));
}

// An adapter whose cached invoker is gone.
class AdapterWithoutInvoker : public NeMoLMAdapter {
  public:
    // The constructor throws without an invoker, so this subclass clears the protected cached
    // invoker afterwards to reach the no-primary path.
    explicit AdapterWithoutInvoker(Options options) : NeMoLMAdapter(std::move(options)) {
        _invoker.reset();
    }
};

// generate and stream both report the missing primary as an InvokerRuntimeError whose class_name
// is "NeMoLMAdapter", and neither calls the invoker.
TEST(NeMoLMAdapterFallback, NoPrimaryInvokerIsAnInvokerRuntimeError) {
    auto invoker = answering("p/m");
    AdapterWithoutInvoker adapter({.lm_invoker = invoker});
    try {
        generate(adapter);
        FAIL() << "expected InvokerRuntimeError";
    } catch (const ki::InvokerRuntimeError& e) {
        EXPECT_STREQ(e.what(), "Primary invoker is not initialized.");
        EXPECT_EQ(e.class_name(), "NeMoLMAdapter");
    }
    const Drained drained = stream(adapter);
    EXPECT_THAT(drained.chunks, IsEmpty());
    EXPECT_EQ(describe(drained.error), "InvokerRuntimeError: Primary invoker is not initialized.");
    EXPECT_THAT(invoker->calls, IsEmpty());
}

// --- Structured output ------------------------------------------------------------------------

// A host record whose field "is_safe" has the alias "isSafe".
class Verdict : public record::DumpableRecord {
  public:
    Verdict(bool is_safe, std::string reason) : is_safe_(is_safe), reason_(std::move(reason)) {}
    // Dumps under the alias "isSafe", which the expected content shows is used as it is.
    Json model_dump() const override { return Json{{"isSafe", is_safe_}, {"reason", reason_}}; }

  private:
    bool is_safe_;
    std::string reason_;
};

// A record that dumps to something other than a mapping.
class ListRecord : public record::DumpableRecord {
  public:
    Json model_dump() const override { return Json::array({1}); }
};

// With a response_schema the structured output is written as JSON: keys in insertion order, ", "
// and ": " as separators, and non-ASCII kept as UTF-8. Without a schema, or without a structured
// output (which warns), the text is used. Usage maps to UsageInfo only when the invoker gave token
// usage.
TEST(NeMoLMAdapterStructuredOutput, ResolutionSerialisationAndUsage) {
    const Json schema = {{"type", "object"}};
    const ki::TokenUsage usage{.input_tokens = 11, .output_tokens = 7};
    const ki::StructuredOutput mapping(
        Json{{"name", "Zo\xC3\xAB"}, {"tags", {"a", "b"}}, {"score", 0.5}, {"ok", true}});
    struct Case {
        const char* label;
        std::optional<Json> schema;
        ki::LMOutput output;
        std::string content;
        std::optional<rails::UsageInfo> usage;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"no schema: the text, even beside a structured output",
         std::nullopt,
         {.text = "plain", .token_usage = usage, .structured_output = mapping},
         "plain",
         rails::UsageInfo{11, 7},
         {}},
        {"schema and a mapping: its JSON, non-ASCII as itself",
         schema,
         {.text = "ignored", .token_usage = usage, .structured_output = mapping},
         "{\"name\": \"Zo\xC3\xAB\", \"tags\": [\"a\", \"b\"], \"score\": 0.5, \"ok\": true}",
         rails::UsageInfo{11, 7},
         {}},
        {"schema and a record: its dump under the aliases",
         schema,
         {.text = "ignored",
          .token_usage = usage,
          .structured_output = ki::StructuredOutput(std::make_shared<Verdict>(false, "\xC3\xA9"))},
         "{\"isSafe\": false, \"reason\": \"\xC3\xA9\"}",
         rails::UsageInfo{11, 7},
         {}},
        {"schema and an empty mapping",
         schema,
         {.text = "ignored", .structured_output = ki::StructuredOutput(Json::object())},
         "{}",
         std::nullopt,
         {}},
        {"schema without a structured output: the text, with a warning",
         schema,
         {.text = "raw", .token_usage = usage},
         "raw",
         rails::UsageInfo{11, 7},
         {"Invoker 'p/m0' has response_schema configured but returned no structured_output; "
          "falling back to raw result."}},
        {"no token usage", std::nullopt, {.text = "t"}, "t", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        kavo_core::LogCapture capture;
        auto invoker = std::make_shared<ScriptedInvoker>(
            "p/m0", Script{.output = c.output, .response_schema = c.schema});
        const rails::LLMResponse response = generate(*adapter_over(invoker));
        EXPECT_EQ(response.content, c.content) << c.label;
        EXPECT_EQ(response.usage, c.usage) << c.label;
        EXPECT_EQ(warnings(capture), c.warnings) << c.label;
    }
}

// Output that cannot be written is logged with the exception's text and then raised. It does not
// fall back, so the answering fallback is never called.
TEST(NeMoLMAdapterStructuredOutput, UnwritableOutputIsLoggedAndRaisedWithoutFallback) {
    struct Case {
        const char* label;
        ki::StructuredOutput output;
        std::string error_class;
    };
    const Case cases[] = {
        {"text that is not UTF-8", ki::StructuredOutput(Json{{"k", "bad \xFF byte"}}),
         "invalid_argument"},
        {"a record that does not dump to a mapping",
         ki::StructuredOutput(std::make_shared<ListRecord>()), "TypeError"},
    };
    for (const Case& c : cases) {
        kavo_core::LogCapture capture;
        auto primary = std::make_shared<ScriptedInvoker>(
            "p/m0", Script{.output = {.text = "t", .structured_output = c.output},
                           .response_schema = Json::object()});
        auto fallback = answering("p/m1");
        auto adapter = adapter_over(primary, {fallback});

        const std::string error = describe_call([&] { generate(*adapter); });
        ASSERT_TRUE(error.starts_with(c.error_class + ": ")) << c.label << ": " << error;
        // Removes the "<class>: " prefix so that the warning can be compared with the bare
        // exception text.
        const std::string text = error.substr(c.error_class.size() + 2);
        EXPECT_THAT(warnings(capture),
                    ElementsAre("Failed to serialize structured output: " + text))
            << c.label;
        EXPECT_THAT(fallback->calls, IsEmpty()) << c.label;
    }
}

// The StructuredOutput constructor itself refuses a list, a string and an empty Record.
TEST(NeMoLMAdapterStructuredOutput, StructuredOutputMustBeAMappingOrARecord) {
    EXPECT_THROW((void)ki::StructuredOutput(Json::array()), record::TypeError);
    EXPECT_THROW((void)ki::StructuredOutput(Json("text")), record::TypeError);
    EXPECT_THROW((void)ki::StructuredOutput(ki::StructuredOutput::Record{}), record::TypeError);
}

// --- Streaming --------------------------------------------------------------------------------

TEST(NeMoLMAdapterStream, TextEventsBecomeChunksThenTheFinalChunk) {
    // STATUS events and JSON-valued RESPONSE events are dropped. An empty TEXT event still becomes
    // an empty chunk.
    const Event status{
        .type = EventType::STATUS, .value_type = EventValueType::TEXT, .value = "working"};
    const Event json{
        .type = EventType::RESPONSE, .value_type = EventValueType::JSON, .value = "{}"};
    struct Case {
        const char* label;
        std::vector<Event> events;
        std::optional<ki::TokenUsage> usage;
        std::vector<rails::LLMResponseChunk> chunks;
    };
    const Case cases[] = {
        {"two text events",
         {text_event("Hel"), text_event("lo")},
         ki::TokenUsage{1, 2},
         {text_chunk("Hel"), text_chunk("lo"), final_chunk(rails::UsageInfo{1, 2})}},
        {"no events", {}, ki::TokenUsage{1, 2}, {final_chunk(rails::UsageInfo{1, 2})}},
        {"other kinds dropped, empty text kept, no usage",
         {status, json, text_event("")},
         std::nullopt,
         {text_chunk(""), final_chunk(std::nullopt)}},
    };
    for (const Case& c : cases) {
        auto invoker = std::make_shared<ScriptedInvoker>(
            "p/m0",
            Script{.events = c.events, .output = {.text = "whole text", .token_usage = c.usage}});
        const Drained drained = stream(*adapter_over(invoker));
        EXPECT_EQ(drained.chunks, c.chunks) << c.label;
        EXPECT_EQ(describe(drained.error), "none") << c.label;
        ASSERT_EQ(invoker->calls.size(), 1U);
        // Streaming passes an emitter to the invoker, unlike generate.
        EXPECT_TRUE(invoker->calls[0].with_emitter);
    }
}

// The primary sends only a status event before failing. No text has reached the consumer, so the
// stream continues from the fallback, whose usage of 7 and 8 tokens ends up in the final chunk.
TEST(NeMoLMAdapterStream, FallbackBeforeAnyTextContinuesTheStream) {
    kavo_core::LogCapture capture;
    const Event status{
        .type = EventType::STATUS, .value_type = EventValueType::TEXT, .value = "retrying"};
    auto primary = failing("p/m0", std::make_exception_ptr(ki::BaseInvokerError("down")), {status});
    auto fallback = std::make_shared<ScriptedInvoker>(
        "p/m1", Script{.events = {text_event("a"), text_event("b")},
                       .output = {.text = "ab", .token_usage = ki::TokenUsage{7, 8}}});

    const Drained drained = stream(*adapter_over(primary, {fallback}));

    EXPECT_EQ(drained.chunks,
              (std::vector{text_chunk("a"), text_chunk("b"), final_chunk(rails::UsageInfo{7, 8})}));
    EXPECT_EQ(describe(drained.error), "none");
    EXPECT_THAT(warnings(capture), ElementsAre(fell_back("p/m0", "BaseInvokerError")));
}

// Once text has gone out, a failure ends the stream with that error. It neither falls back nor
// logs a warning.
TEST(NeMoLMAdapterStream, AFailureAfterSentTextEndsTheStreamInsteadOfFallingBack) {
    kavo_core::LogCapture capture;
    auto make_primary = [] {
        return failing("p/m0", std::make_exception_ptr(ki::BaseInvokerError("lost connection")),
                       {text_event("partial ")});
    };
    auto primary = make_primary();
    auto fallback = answering("p/m1", "whole answer");

    const Drained drained = stream(*adapter_over(primary, {fallback}));

    EXPECT_EQ(drained.chunks, std::vector{text_chunk("partial ")});
    EXPECT_EQ(describe(drained.error), "BaseInvokerError: lost connection");
    EXPECT_THAT(fallback->calls, IsEmpty());
    EXPECT_THAT(warnings(capture), IsEmpty());

    // A whole answer has no partial text to garble: it falls back as usual.
    auto again = make_primary();
    // A second primary is made because the first already holds a recorded call. The fallback's
    // calls are still empty from the stream.
    EXPECT_EQ(generate(*adapter_over(again, {fallback})).content, "whole answer");
    EXPECT_THAT(warnings(capture), ElementsAre(fell_back("p/m0", "BaseInvokerError")));
}

TEST(NeMoLMAdapterStream, FailuresReachTheConsumerWithoutAFinalChunk) {
    kavo_core::LogCapture capture;
    // Every invoker fails before sending text: the last error.
    auto adapter = adapter_over(scripted("p/m0", Attempt::timeout),
                                {scripted("p/m1", Attempt::invoker_error)});
    // The time-out falls back to p/m1, whose invoker error is raised as the last error after two
    // warnings, and no final chunk is sent.
    Drained drained = stream(*adapter);
    EXPECT_THAT(drained.chunks, IsEmpty());
    EXPECT_EQ(describe(drained.error), "BaseInvokerError: p/m1 is down");
    EXPECT_EQ(warnings(capture).size(), 2U);

    // The response cannot be built: every text chunk, then the error.
    auto unwritable = std::make_shared<ScriptedInvoker>(
        "p/m0", Script{.events = {text_event("x")},
                       .output = {.text = "x",
                                  .structured_output = ki::StructuredOutput(Json{{"k", "\xFF"}})},
                       .response_schema = Json::object()});
    // The text chunk goes out before the response is built. Writing the response then fails on the
    // invalid UTF-8, which ends the stream in place of a final chunk.
    drained = stream(*adapter_over(unwritable));
    EXPECT_EQ(drained.chunks, std::vector{text_chunk("x")});
    EXPECT_THAT(describe(drained.error), ::testing::StartsWith("invalid_argument: "));
}

// Takes a single chunk and returns, destroying the generator and whatever it holds.
coro::Task<rails::LLMResponseChunk> first_chunk(
    coro::AsyncGenerator<rails::LLMResponseChunk> stream) {
    std::optional<rails::LLMResponseChunk> chunk = co_await stream.next();
    co_return chunk.value();
}

TEST(NeMoLMAdapterStream, ADroppedStreamLetsTheInvocationRunToItsEnd) {
    for (const bool fails : {false, true}) {
        kavo_core::LogCapture capture;
        // Event 0 ("first") is emitted, then the invocation waits on the gate before "second",
        // with or without a failure after it.
        auto invoker = std::make_shared<ScriptedInvoker>(
            "p/m0",
            Script{.events = {text_event("first"), text_event("second")},
                   .pause_after = 1,
                   .failure = fails ? std::make_exception_ptr(ki::BaseInvokerError("late failure"))
                                    : nullptr,
                   .output = {.text = "first second"}});
        std::weak_ptr<NeMoLMAdapter> watch;
        {
            auto adapter = adapter_over(invoker, {answering("p/m1")});
            watch = adapter;
            // The consumer takes one chunk and drops the stream with everything it holds.
            const rails::LLMResponseChunk chunk =
                coro::sync_wait(first_chunk(adapter->stream_async("hi", std::nullopt, nullptr)));
            EXPECT_EQ(chunk, text_chunk("first"));
        }
        // The scope has ended and the test drops its pointer, yet the adapter lives on while the
        // invocation waits on the gate.
        EXPECT_FALSE(watch.expired()) << "the background invocation holds the adapter";
        // Still waiting on the gate, so the invocation has not got past its events.
        EXPECT_EQ(invoker->ended, 0);

        invoker->gate.push(1);  // the invocation goes on, with nobody reading its events

        // Read straight after push, so the resumed invocation must run to its end within that
        // call.
        EXPECT_EQ(invoker->ended, 1);
        // The finished invocation releases the adapter.
        EXPECT_TRUE(watch.expired());
        // The failure came after text had gone out: raised into the void, not a fallback.
        EXPECT_THAT(warnings(capture), IsEmpty());
    }
}

// A not-yet-awaited generate task and a not-yet-drained stream each keep the adapter alive after
// the caller's pointer is reset.
TEST(NeMoLMAdapterStream, APendingCallKeepsTheAdapterAlive) {
    auto adapter = adapter_over(answering("p/m0"));
    std::weak_ptr<NeMoLMAdapter> watch = adapter;
    coro::Task<rails::LLMResponse> pending = adapter->generate_async("hi", std::nullopt, nullptr);
    coro::AsyncGenerator<rails::LLMResponseChunk> streaming =
        adapter->stream_async("hi", std::nullopt, nullptr);
    adapter.reset();
    ASSERT_FALSE(watch.expired());

    EXPECT_EQ(coro::sync_wait(std::move(pending)).content, "answer");
    const Drained drained = coro::sync_wait(drain(std::move(streaming)));
    // The invoker emits no events, so the stream holds only the final chunk with answering's usage
    // of 3 and 4 tokens.
    EXPECT_EQ(drained.chunks, std::vector{final_chunk(rails::UsageInfo{3, 4})});
    EXPECT_TRUE(watch.expired());
}

// --- The queue event handler ------------------------------------------------------------------

coro::Task<std::vector<Event>> collect(std::shared_ptr<na::detail::QueueEventHandler> handler) {
    // Collects events until the handler's stream ends at a marker.
    std::vector<Event> events;
    coro::AsyncGenerator<Event> stream = handler->stream();
    while (std::optional<Event> event = co_await stream.next()) {
        events.push_back(std::move(*event));
    }
    co_return events;
}

// Awaits a spawned task's handle from inside a task, so that sync_wait can drive it.
template <class T>
coro::Task<T> join(coro::JoinHandle<T> handle) {
    co_return co_await handle;
}

// The first close is the marker that ends the stream. Events emitted after it are queued but never
// streamed.
TEST(QueueEventHandler, QueuesEventsUntilTheFirstMarker) {
    auto handler = std::make_shared<na::detail::QueueEventHandler>();
    EXPECT_EQ(handler->name(), "NeMoLMAdapterQueueEventHandler");
    coro::sync_wait(handler->emit(text_event("a")));
    coro::sync_wait(handler->emit(text_event("b")));
    coro::sync_wait(handler->close());
    coro::sync_wait(handler->emit(text_event("after the marker")));
    coro::sync_wait(handler->close());

    EXPECT_EQ(coro::sync_wait(collect(handler)), (std::vector{text_event("a"), text_event("b")}));
    // Five entries go in (two events, a marker, a late event, a second marker) and the stream
    // takes three, up to and including the first marker, which leaves two.
    EXPECT_EQ(handler->queue().size(), 2U);  // never read
}

TEST(QueueEventHandler, StreamWaitsOnAnEmptyQueue) {
    auto handler = std::make_shared<na::detail::QueueEventHandler>();
    // The spawned consumer runs until it suspends on the empty queue.
    coro::JoinHandle<std::vector<Event>> consumer = coro::spawn(collect(handler));
    EXPECT_FALSE(consumer.done());
    coro::sync_wait(handler->emit(text_event("x")));
    // Emitting alone does not end the stream; the consumer keeps waiting for a marker.
    EXPECT_FALSE(consumer.done());
    coro::sync_wait(handler->close());
    // close finishes the waiting consumer within the call, so it is done straight away.
    ASSERT_TRUE(consumer.done());
    EXPECT_EQ(coro::sync_wait(join(std::move(consumer))), std::vector{text_event("x")});
}

}  // namespace
