#pragma once

// The phrase-matching engine: blocks any text that contains one of a list of banned phrases,
// case-insensitively and on whole words, without calling a language or decision model.
//
// Two matching paths: a phrase matcher over the lower-cased tokens of a language pipeline
// (when pipelines are available and not turned off), and a compiled phrase expression that
// matches each phrase literally between word boundaries. The engine falls back from the first
// to the second when the matcher cannot be built, or when matching fails during a check.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/engine/base_engine.hpp"
#include "kavo_guardrail/export.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/language/doc.hpp"
#include "platform/language/phrase_matcher.hpp"
#include "platform/language/pipeline.hpp"
#include "platform/regex/phrase_pattern.hpp"

namespace kavo_guardrail::engine::phrase_matcher_engine {

// --- Module state -----------------------------------------------------------------------------
//
// The module is set up once per process, the first time any of the names below is used or an
// engine is built: it takes its logger and probes whether language pipelines can be used. When
// they cannot, it logs the warning "SpaCy not available. Using regex-based phrase matching."
// once, and every engine matches with the phrase expression.

// The logger manager of this module.
KAVO_GUARDRAIL_API const kavo_core::LoggerManager& manager() noexcept;

// The logger of this module, "kavo_guardrail.engine.phrase_matcher_engine".
KAVO_GUARDRAIL_API const kavo_core::Logger& logger() noexcept;

// Whether language pipelines could be used when the module was set up. Probed once per
// process; never changes afterwards.
KAVO_GUARDRAIL_API bool SPACY_AVAILABLE() noexcept;

// The phrase matcher over lower-cased tokens that the token path builds.
using PhraseMatcher = language::PhraseMatcher;

// --- The engine -------------------------------------------------------------------------------

// Blocks text that contains a banned phrase. Build it with std::make_shared (the stream checks
// hand the engine itself to a FullStreamGuardrailAdapter).
//
// Construction does the expensive work once: unless the engine is disabled or has no phrases,
// it loads the language pipeline (once per process and name, shared by every engine through a
// process-wide cache) and builds its phrase matcher, or compiles its phrase expression. It never
// fails because of the language pipeline: a pipeline that cannot be loaded, or a matcher that
// cannot be built, is logged at error level and the engine falls back to the expression.
//
// The phrase list is shared, not copied: with the caller's list, or with the class's
// DEFAULT_BANNED_PHRASES() when none is given. Later changes to it count in the emptiness test and
// in naming the phrases found, but the matcher and the expression keep the phrases they were
// built from. Changing the list while checks run on another thread is the caller's to
// synchronise, as with any shared container.
//
// Checks take no lock and may run on several threads at once.
class KAVO_GUARDRAIL_API PhraseMatcherEngine : public base_engine::GuardrailEngine,
                                               public base_engine::StreamingGuardrailEngine {
  public:
    using PhraseList = std::vector<std::string>;

    static constexpr bool kRequiresFullStream = true;

    // The 20 default banned phrases, in order. Every engine built without a list holds this very
    // list object. (A function, so that it is ready whenever it is first used, static
    // initialisers of other libraries included.)
    static const std::shared_ptr<PhraseList>& DEFAULT_BANNED_PHRASES();

    // Named optional arguments of the constructor.
    struct Options {
        // The configuration; a new one with its defaults (mode INPUT_ONLY) when null.
        std::shared_ptr<base_engine::BaseGuardrailEngineConfig> config = nullptr;
        // The phrases, shared with the caller; DEFAULT_BANNED_PHRASES() when null. An empty list
        // stays empty. Phrases are taken as they are (no trimming, no de-duplication); an empty
        // phrase never matches.
        std::shared_ptr<PhraseList> banned_phrases = nullptr;
        // Whether to match on the tokens of a language pipeline; SPACY_AVAILABLE() when absent.
        std::optional<bool> use_spacy = std::nullopt;
        // The language pipeline to load.
        std::string model_name = "en_core_web_sm";
    };

    // Throws record::EncodingError when the engine has something to build and a phrase is not
    // valid UTF-8.
    PhraseMatcherEngine();
    explicit PhraseMatcherEngine(Options options);
    ~PhraseMatcherEngine() override;

    PhraseMatcherEngine(const PhraseMatcherEngine&) = delete;
    PhraseMatcherEngine& operator=(const PhraseMatcherEngine&) = delete;

    // --- Attributes --------------------------------------------------------------------------

    base_engine::BaseGuardrailEngineConfig& config() const override { return *config_; }
    // The configuration record as held, for sharing it.
    const std::shared_ptr<base_engine::BaseGuardrailEngineConfig>& config_ptr() const noexcept {
        return config_;
    }
    const std::shared_ptr<PhraseList>& banned_phrases() const noexcept { return banned_phrases_; }
    // Whether the token path was asked for; false after the matcher could not be built.
    bool use_spacy() const noexcept { return use_spacy_; }
    const std::string& model_name() const noexcept { return model_name_; }
    // The compiled expression, or null when the engine has none (yet).
    std::shared_ptr<const phrase_regex::CompiledPhrasePattern> banned_phrases_regex()
        const noexcept {
        return published_regex_.load(std::memory_order_acquire) != nullptr ? banned_phrases_regex_
                                                                           : nullptr;
    }
    // This engine's phrase matcher, or null when none was built.
    const PhraseMatcher* phrase_matcher() const noexcept { return phrase_matcher_.get(); }
    // The shared pipeline from the process-wide cache, or null.
    const std::shared_ptr<const language::Language>& nlp() const noexcept { return nlp_; }

    bool requires_full_stream() const noexcept override { return kRequiresFullStream; }

    // --- Checks ------------------------------------------------------------------------------

    // Safe, or unsafe with the reason "Content contains banned phrases: " followed by the
    // phrases found, as the list writes them, joined with ", ". Input and output are treated
    // alike; `kwargs` are accepted and ignored. Empty content is safe. Throws
    // record::EncodingError when `content` is not valid UTF-8 text.
    coro::Task<std::optional<schema::GuardrailResult>> check_input(
        std::string content, kavo_core::Kwargs kwargs = {}) override;
    coro::Task<std::optional<schema::GuardrailResult>> check_output(
        std::string content, kavo_core::Kwargs kwargs = {}) override;

    // Checks a whole stream through a new FullStreamGuardrailAdapter on this engine: the source
    // is read to its end under the two caps (GuardrailStreamBufferLimitError when one would be
    // exceeded), the joined text is checked once, and then every chunk is released unchanged as
    // a safe item, or one terminal unsafe marker carries the reason. The caps may also be given
    // in `kwargs` as "max_stream_buffer_bytes" and "max_stream_buffer_chunks". Nothing is read
    // before the first request. Throws std::bad_weak_ptr when the engine is not held by a
    // std::shared_ptr.
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_input_stream(
        coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs) override;
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_input_stream(
        coro::AsyncGenerator<std::string> chunks,
        std::int64_t max_stream_buffer_bytes = constants::DEFAULT_MAX_STREAM_BUFFER_BYTES,
        std::int64_t max_stream_buffer_chunks = constants::DEFAULT_MAX_STREAM_BUFFER_CHUNKS,
        kavo_core::Kwargs kwargs = {});

    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_output_stream(
        coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs) override;
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_output_stream(
        coro::AsyncGenerator<std::string> chunks,
        std::int64_t max_stream_buffer_bytes = constants::DEFAULT_MAX_STREAM_BUFFER_BYTES,
        std::int64_t max_stream_buffer_chunks = constants::DEFAULT_MAX_STREAM_BUFFER_CHUNKS,
        kavo_core::Kwargs kwargs = {});

  protected:
    // Runs the pipeline on lower-cased content during a check. A seam for tests that need the
    // token path to fail; the default calls nlp().
    virtual language::Doc _run_pipeline(std::string lowered) const;

  private:
    // What the token path's matcher was built from, so that a match names its phrase by index:
    // the phrases as given, the lower-cased form of those that are not ASCII (an ASCII phrase
    // lower-cases letter by letter), and the first index of each lower-cased form that more
    // than one phrase has.
    class TokenPhrases {
      public:
        explicit TokenPhrases(const PhraseList& phrases);
        // Adds phrase i's lower-cased form, in list order; finish() after the last.
        void add_lowered(std::size_t i, std::string lowered);
        void finish();

        std::size_t size() const noexcept { return given_end_.size(); }
        std::string_view given(std::size_t i) const noexcept;
        // Whether `text` is phrase i lower-cased.
        bool is_lowered(std::size_t i, std::string_view text) const noexcept;
        // The first phrase with the same lower-cased form as phrase i.
        std::size_t canonical(std::size_t i) const noexcept;

      private:
        std::string given_text_;  // phrase i ends at given_end_[i]
        std::vector<std::uint32_t> given_end_;
        std::vector<std::pair<std::uint32_t, std::string>> lowered_;      // by phrase, sorted
        std::vector<std::pair<std::uint32_t, std::uint32_t>> canonical_;  // by phrase, sorted
        std::unordered_map<std::string, std::uint32_t> first_of_;         // while adding
    };

    // Throws record::EncodingError unless `content` is valid UTF-8.
    static void require_utf8(std::string_view content);

    // The common decision behind both content checks.
    schema::GuardrailResult _check_content(const std::string& content) const;
    schema::GuardrailResult _check_banned_phrases_spacy(const std::string& content) const;
    schema::GuardrailResult _check_banned_phrases_regex(const std::string& content) const;

    void _initialize_matcher();
    void _initialize_spacy_matcher();
    // Compiles the current phrases and stores the expression (null for an empty list).
    void _compile_banned_phrases_regex() const;

    // The pipeline for `model_name` from the process-wide cache, loaded on first use. Two
    // engines built at once for one new name cause one load; a failed load stores nothing.
    static std::shared_ptr<const language::Language> _get_or_load_spacy_model(
        const std::string& model_name);

    // The process-wide pipeline cache and its lock.
    struct SpacyModelCache;
    static SpacyModelCache& _spacy_model_cache();

    std::shared_ptr<base_engine::BaseGuardrailEngineConfig> config_;
    std::shared_ptr<PhraseList> banned_phrases_;
    bool use_spacy_;
    std::string model_name_;
    // The expression, built by the constructor or by the first check whose token matching
    // failed. `banned_phrases_regex_` is written only while `published_regex_` is null, under
    // `regex_build_mutex_` during checks, and never again once `published_regex_` points to it;
    // checks read it only through that pointer, without a lock.
    mutable std::shared_ptr<const phrase_regex::CompiledPhrasePattern> banned_phrases_regex_;
    mutable std::atomic<const phrase_regex::CompiledPhrasePattern*> published_regex_{nullptr};
    std::unique_ptr<PhraseMatcher> phrase_matcher_;
    std::unique_ptr<const TokenPhrases> token_phrases_;  // built with phrase_matcher_
    std::shared_ptr<const language::Language> nlp_;
    // Serialises building the expression after a matching failure during checks.
    mutable std::mutex regex_build_mutex_;
};

}  // namespace kavo_guardrail::engine::phrase_matcher_engine
