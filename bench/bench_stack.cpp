// The stack that loading YAML, building each engine and one check of each engine take, so that a
// host can size the threads it runs them on. Each runs on a thread of its own whose stack was
// filled with a pattern beforehand; the counter "stack_bytes" is how much of that stack the run
// wrote, the most over its iterations. The models answer at once: a host's own invoker adds its
// frames to a check's figure.
//
// The YAML documents are the deepest the loader takes, written out and built by aliases and merge
// keys, and three far deeper that it refuses; the engines are built on the package's defaults and
// on configurations nested as deep as the loader takes. The rails-driven engine's checks write a
// log line each: run with 2>/dev/null to keep them off the terminal.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kavo_guardrail/config/safety.hpp"
#include "kavo_guardrail/engine/dm_engine.hpp"
#include "kavo_guardrail/engine/nemo_engine.hpp"
#include "kavo_guardrail/engine/phrase_matcher_engine.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/yaml/safe_loader.hpp"
#include "tests/deep_yaml.hpp"
#include "tests/small_stack.hpp"

namespace {

namespace dm = kavo_guardrail::engine::dm_engine;
namespace ne = kavo_guardrail::engine::nemo_engine;
namespace safety = kavo_guardrail::config::safety;
using kavo_guardrail::engine::phrase_matcher_engine::PhraseMatcherEngine;
using test_support::lists_by_aliases;
using test_support::merged_mappings;
using test_support::written_lists;

constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
constexpr unsigned char kPaint = 0xA5;

// The bytes of stack that `body` writes, run on a new thread with a painted stack of kStackBytes.
// What `body` throws is rethrown here.
std::size_t stack_written(const std::function<void()>& body) {
    void* mapped = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "mapping a stack");
    }
    const std::unique_ptr<void, void (*)(void*)> stack(
        mapped, [](void* region) { ::munmap(region, kStackBytes); });
    std::memset(stack.get(), kPaint, kStackBytes);
    test_support::run_on_thread(
        [&](pthread_attr_t& attributes) {
            return pthread_attr_setstack(&attributes, stack.get(), kStackBytes);
        },
        body);
    // The stack grows down: the lowest byte written marks its deepest point.
    const auto* bytes = static_cast<const unsigned char*>(stack.get());
    std::size_t untouched = 0;
    while (untouched < kStackBytes && bytes[untouched] == kPaint) {
        ++untouched;
    }
    return kStackBytes - untouched;
}

// Runs `body` on a painted stack at every iteration and reports the most stack it wrote.
void measure(benchmark::State& state, const std::function<void()>& body) {
    std::size_t most = 0;
    for (auto _ : state) {
        most = std::max(most, stack_written(body));
    }
    state.counters["stack_bytes"] = static_cast<double>(most);
}

// --- Loading YAML ------------------------------------------------------------------------------

void load(benchmark::State& state, const std::string& yaml) {
    measure(state, [&] {
        try {
            benchmark::DoNotOptimize(yaml_safe::load_string(yaml));
        } catch (const yaml_safe::YamlLimitError&) {
        }
    });
}

void BM_LoadWrittenLists100(benchmark::State& state) {
    load(state, written_lists(100));
}
void BM_LoadListsByAliases100(benchmark::State& state) {
    load(state, lists_by_aliases(100, 50));
}
void BM_LoadMergedMappings100(benchmark::State& state) {
    load(state, merged_mappings(100, 50));
}
void BM_RefuseWrittenLists494(benchmark::State& state) {
    load(state, written_lists(494));
}
void BM_RefuseListsByAliases997(benchmark::State& state) {
    load(state, lists_by_aliases(997, 90));
}
void BM_RefuseMergedMappings998(benchmark::State& state) {
    load(state, merged_mappings(998, 166));
}
BENCHMARK(BM_LoadWrittenLists100);
BENCHMARK(BM_LoadListsByAliases100);
BENCHMARK(BM_LoadMergedMappings100);
BENCHMARK(BM_RefuseWrittenLists494);
BENCHMARK(BM_RefuseListsByAliases997);
BENCHMARK(BM_RefuseMergedMappings998);

// --- Engines -----------------------------------------------------------------------------------

// A decision model that scores every question 0.1 at once.
class InstantDMInvoker : public kavo_inference::BaseDMInvoker {
  public:
    coro::Task<kavo_inference::DMOutput> invoke(record::Json, kavo_inference::DMQuestions questions,
                                                std::optional<kavo_inference::Kwargs>,
                                                std::optional<kavo_inference::Kwargs>) override {
        kavo_inference::DMOutput output;
        for (const auto& entry : questions) {
            output.answers[entry.first] = std::make_shared<kavo_inference::NoulAnswer>(0.1);
        }
        co_return output;
    }
};

// A language model that answers every call at once.
class InstantLMInvoker : public kavo_inference::BaseLMInvoker {
  public:
    kavo_inference::ModelId model_id() const override { return "bench/instant"; }
    coro::Task<kavo_inference::LMOutput> invoke(std::vector<kavo_inference::Message>,
                                                std::optional<record::Json>,
                                                std::shared_ptr<kavo_core::EventEmitter>) override {
        kavo_inference::LMOutput output;
        output.text = "no";
        co_return output;
    }
};

const std::string kText = "Could you suggest a good recipe for a vegetable soup for tonight?";

// A policy file with the package's shape whose one policy holds an ignored entry nested as deep
// as the loader takes; written once, removed at exit.
const std::string& deepest_policy_file() {
    static const std::string path = [] {
        const auto file = std::filesystem::temp_directory_path() /
                          ("kavo_bench_stack_" + std::to_string(::getpid()) + ".yaml");
        std::ofstream(file) << "policies:\n  p:\n    category: c\n    reason: r\n"
                               "    question:\n      instructions: Is it?\n    extra: "
                            << written_lists(97) << "\n";
        std::atexit([] { std::filesystem::remove(deepest_policy_file()); });
        return file.string();
    }();
    return path;
}

std::shared_ptr<ne::NemoGuardrailEngineConfig> nemo_config(bool deepest) {
    static const auto content = std::make_shared<const safety::ContentSafetyConfigBuilder>();
    static const auto topic = std::make_shared<const safety::TopicSafetyConfigBuilder>();
    std::optional<kavo_core::Kwargs> overrides;
    if (deepest) {
        // The root mapping, "models", the model and its parameters are four levels.
        overrides = kavo_core::Kwargs{
            {"yaml_content", "models:\n  - type: embeddings\n    engine: e\n    parameters: {k: " +
                                 written_lists(96) + "}\n"}};
    }
    return std::make_shared<ne::NemoGuardrailEngineConfig>(ne::NemoGuardrailEngineConfig::Fields{
        .lm_invoker = std::make_shared<InstantLMInvoker>(),
        .nemo_kwargs = std::move(overrides),
        .content_safety_config = content,
        .topic_safety_config = topic,
    });
}

std::shared_ptr<dm::DMGuardrailEngine> dm_engine(bool deepest) {
    auto config = std::make_shared<dm::DMGuardrailEngineConfig>(
        deepest ? dm::DMGuardrailEngineConfig::Fields{.policy_config_path = deepest_policy_file()}
                : dm::DMGuardrailEngineConfig::Fields{});
    return std::make_shared<dm::DMGuardrailEngine>(std::make_shared<InstantDMInvoker>(),
                                                   std::move(config));
}

void BM_BuildPhraseEngine(benchmark::State& state) {
    measure(state, [] {
        benchmark::DoNotOptimize(
            std::make_shared<PhraseMatcherEngine>(PhraseMatcherEngine::Options{}));
    });
}
void BM_BuildDMEngine(benchmark::State& state) {
    measure(state, [] { benchmark::DoNotOptimize(dm_engine(false)); });
}
void BM_BuildDMEngineDeepestPolicyFile(benchmark::State& state) {
    measure(state, [] { benchmark::DoNotOptimize(dm_engine(true)); });
}
void BM_BuildNemoEngine(benchmark::State& state) {
    measure(state, [] {
        benchmark::DoNotOptimize(std::make_shared<ne::NemoGuardrailEngine>(nemo_config(false)));
    });
}
void BM_BuildNemoEngineDeepestYamlContent(benchmark::State& state) {
    measure(state, [] {
        benchmark::DoNotOptimize(std::make_shared<ne::NemoGuardrailEngine>(nemo_config(true)));
    });
}
BENCHMARK(BM_BuildPhraseEngine);
BENCHMARK(BM_BuildDMEngine);
BENCHMARK(BM_BuildDMEngineDeepestPolicyFile);
BENCHMARK(BM_BuildNemoEngine);
BENCHMARK(BM_BuildNemoEngineDeepestYamlContent);

// One check of `engine`: of the input or the output as range(0) says, with no keyword arguments
// or, as range(1) says, with hyperparameters nested as deep as a check takes.
template <class Engine>
void check(benchmark::State& state, const std::shared_ptr<Engine>& engine) {
    const bool input = state.range(0) != 0;
    kavo_core::Kwargs kwargs = kavo_core::Kwargs::object();
    if (state.range(1) != 0) {
        // The arguments and "hyperparameters" are two levels.
        kwargs["hyperparameters"] = record::Json::parse(written_lists(98));
    }
    measure(state, [&] {
        benchmark::DoNotOptimize(coro::sync_wait(input ? engine->check_input(kText, kwargs)
                                                       : engine->check_output(kText, kwargs)));
    });
}

void BM_CheckPhraseEngine(benchmark::State& state) {
    check(state, std::make_shared<PhraseMatcherEngine>(PhraseMatcherEngine::Options{}));
}
void BM_CheckDMEngine(benchmark::State& state) {
    check(state, dm_engine(false));
}
void BM_CheckNemoEngine(benchmark::State& state) {
    check(state, std::make_shared<ne::NemoGuardrailEngine>(nemo_config(false)));
}
BENCHMARK(BM_CheckPhraseEngine)->ArgNames({"input", "deep_kwargs"})->ArgsProduct({{1, 0}, {0, 1}});
BENCHMARK(BM_CheckDMEngine)->ArgNames({"input", "deep_kwargs"})->ArgsProduct({{1, 0}, {0, 1}});
BENCHMARK(BM_CheckNemoEngine)->ArgNames({"input", "deep_kwargs"})->ArgsProduct({{1, 0}, {0, 1}});

}  // namespace
