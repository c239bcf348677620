// A host program built against the installed package: checks that the library serves its data
// folder from the install prefix given as the first argument, builds both safety builders from
// the installed default item files, runs a rails runner built from the installed base rails
// configuration, which must find the library's self-check actions, and runs one check of a
// NemoGuardrailEngine built from that folder over its own language-model invoker.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "kavo_guardrail/config/nemo_config/actions.hpp"
#include "kavo_guardrail/config/safety.hpp"
#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/engine/nemo_engine.hpp"
#include "kavo_guardrail/kavo_guardrail.hpp"
#include "platform/coro/coro.hpp"
#include "platform/rails/rails.hpp"

namespace {

namespace fs = std::filesystem;

// A model that finds everything unsafe under the category S1.
class BlockingModel : public rails::LLMModel {
  public:
    std::string model_name() const override { return "blocking"; }
    std::string provider_name() const override { return "consumer"; }
    std::optional<std::string> provider_url() const override { return std::nullopt; }
    // Replies "yes: S1" whatever the prompt. check_rails requires the input rail's response to be
    // [false, "S1"], so the self-check action has to have read this reply.
    coro::Task<rails::LLMResponse> generate_async(rails::Prompt, rails::StopSequences,
                                                  kavo_core::Kwargs) override {
        co_return rails::LLMResponse{"yes: S1", std::nullopt};
    }
    // Ends at once without producing any chunk.
    coro::AsyncGenerator<rails::LLMResponseChunk> stream_async(rails::Prompt, rails::StopSequences,
                                                               kavo_core::Kwargs) override {
        co_return;
    }
};

// The host's language model: it finds everything unsafe under the category S2.
class BlockingInvoker : public kavo_inference::BaseLMInvoker {
  public:
    // The id the adapter or engine sees for the host's model.
    kavo_inference::ModelId model_id() const override { return "consumer/blocking"; }
    coro::Task<kavo_inference::LMOutput> invoke(std::vector<kavo_inference::Message>,
                                                std::optional<record::Json>,
                                                std::shared_ptr<kavo_core::EventEmitter>) override {
        // check_engine requires the verdict's reason to be "S2". That category comes only from
        // this text, so it shows the engine asked this invoker and not some other model.
        kavo_inference::LMOutput output;
        output.text = "yes: S2";
        co_return output;
    }
};

// Builds an engine over the host's invoker and the two installed builders, then checks the input
// "hello". Returns 0 only when a verdict exists, is unsafe and has the reason "S2"; otherwise
// prints the failure and returns 1.
int check_engine(
    std::shared_ptr<const kavo_guardrail::config::safety::ContentSafetyConfigBuilder> content,
    std::shared_ptr<const kavo_guardrail::config::safety::TopicSafetyConfigBuilder> topic) {
    namespace nemo = kavo_guardrail::engine::nemo_engine;
    const auto engine = std::make_shared<kavo_guardrail::NemoGuardrailEngine>(
        std::make_shared<nemo::NemoGuardrailEngineConfig>(nemo::NemoGuardrailEngineConfig::Fields{
            .lm_invoker = std::make_shared<BlockingInvoker>(),
            .content_safety_config = std::move(content),
            .topic_safety_config = std::move(topic),
        }));
    // sync_wait drives the check_input coroutine to completion on this thread. An empty optional
    // means no verdict was given.
    const std::optional<kavo_guardrail::GuardrailResult> verdict =
        coro::sync_wait(engine->check_input("hello", {}));
    std::cout << "engine verdict: " << (verdict ? verdict->to_dict().dump() : "none") << '\n';
    // A missing verdict, a safe verdict and a reason other than "S2" all count as failures.
    if (!verdict || verdict->is_safe() || verdict->reason() != "S2") {
        std::cerr << "the engine did not block through the host's invoker\n";
        return 1;
    }
    return 0;
}

// Returns 0 when the installed rails folder has the right files and an input-only rails run blocks
// the prompt with category "S1"; otherwise returns 1.
int check_rails(const fs::path& package, const record::Json& safety_context) {
    // The installed rails folder must hold both YAML files and no C++ source next to them.
    const fs::path rails_folder = package / "config" / "nemo_config";
    if (!fs::is_regular_file(rails_folder / "config.yml") ||
        !fs::is_regular_file(rails_folder / "prompts.yml") ||
        fs::exists(rails_folder / "actions.cpp")) {
        std::cerr << "the installed rails folder holds the wrong files\n";
        return 1;
    }
    // The actions are registered before the runner is built and run. The base configuration's
    // input rail has to find the self-check actions in the registry.
    kavo_guardrail::config::nemo_config::actions::register_self_check_actions();
    const rails::LLMRails runner(
        rails::RailsConfig::from_path(kavo_guardrail::constants::NEMO_BASE_CONFIG_PATH),
        std::make_shared<BlockingModel>());
    // A context turn carries the safety_context built from both safety builders' strings, then
    // comes the user turn.
    const record::Json messages = record::Json::array(
        {{{"role", "context"}, {"content", {{"safety_context", safety_context}}}},
         {{"role", "user"}, {"content", "hello"}}});
    // Runs only the input rails and asks for the "response" variable in output_data.
    const record::Json options = {{"rails", {"input"}}, {"output_vars", {"response"}}};
    const record::Json response =
        coro::sync_wait(runner.generate_async(messages, options)).output_data["response"];
    std::cout << "input rail response: " << response.dump() << '\n';
    if (response != record::Json{false, "S1"}) {
        std::cerr << "the input rail did not run the self-check action\n";
        return 1;
    }
    return 0;
}

}  // namespace

// Exit codes: 2 without a prefix argument, 1 for a wrong package folder or missing default items,
// otherwise the result of check_rails and then check_engine.
int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    // Both paths go through weakly_canonical, so symlinks or ".." in the prefix do not make the
    // same folder compare unequal.
    const fs::path expected =
        fs::weakly_canonical(fs::path(argv[1]) / "share/kavo_guardrail/kavo_guardrail");
    // The rails base folder is config/nemo_config of the package folder.
    const fs::path actual = fs::weakly_canonical(
        fs::path(kavo_guardrail::constants::NEMO_BASE_CONFIG_PATH).parent_path().parent_path());
    std::cout << "package folder: " << actual << '\n';
    // Besides matching the prefix, the folder must really exist with its config subfolder.
    if (actual != expected || !fs::is_directory(actual / "config")) {
        std::cerr << "expected the package folder " << expected << '\n';
        return 1;
    }
    namespace safety = kavo_guardrail::config::safety;
    // Default-constructed builders load the default item files from the installed package. Each
    // string must begin with its marker, and the content source must not have been installed
    // beside them.
    const auto content = std::make_shared<const safety::ContentSafetyConfigBuilder>();
    const auto topic = std::make_shared<const safety::TopicSafetyConfigBuilder>();
    if (!content->get_string().starts_with("<BEGIN SAFETY CODE>") ||
        !topic->get_string().starts_with("<BEGIN DENYLIST TOPIC>") ||
        fs::exists(actual / "config" / "safety" / "content.cpp")) {
        std::cerr << "the safety builders did not find their installed default items\n";
        return 1;
    }
    // Both builders' strings go to the rails as the safety context. A non-zero result ends main
    // with that code before the engine is tried.
    if (const int failed = check_rails(actual, {{"topic_safety", topic->get_string()},
                                                {"content_safety", content->get_string()}})) {
        return failed;
    }
    // The same builder objects that check_rails used are moved into the engine configuration.
    return check_engine(content, topic);
}
