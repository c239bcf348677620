#include "kavo_guardrail/engine/phrase_matcher_engine.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/language/text.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::engine::phrase_matcher_engine {
namespace {

using schema::GuardrailResult;

constexpr std::string_view kModuleName = "kavo_guardrail.engine.phrase_matcher_engine";
constexpr std::string_view kReasonPrefix = "Content contains banned phrases: ";
constexpr std::string_view kKeyPrefix = "banned_phrase_";

// What the module sets up on first use: its logger and the pipeline probe.
struct Module {
    kavo_core::LoggerManager manager;
    kavo_core::Logger logger;
    bool spacy_available;

    Module() : logger(manager.get_logger(kModuleName)), spacy_available(language::available()) {
        if (!spacy_available) {
            logger.warning("SpaCy not available. Using regex-based phrase matching.");
        }
    }
};

const Module& module_state() noexcept {
    static const Module instance;
    return instance;
}

// The reason of an unsafe result: the prefix, then the phrases found joined with ", ".
std::string banned_reason(const std::vector<std::string>& detected) {
    std::string reason(kReasonPrefix);
    for (std::size_t i = 0; i < detected.size(); ++i) {
        if (i > 0) {
            reason += ", ";
        }
        reason += detected[i];
    }
    return reason;
}

bool is_ascii(std::string_view text) noexcept {
    unsigned char any = 0;
    for (const char ch : text) {
        any |= static_cast<unsigned char>(ch);
    }
    return any < 0x80;
}

char lower_ascii(char ch) noexcept {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

void lower_ascii(std::string& text) noexcept {
    for (char& ch : text) {
        ch = lower_ascii(ch);
    }
}

// Maps matched (lower-cased) texts back to the phrases of the current list. ASCII phrases are
// compared in place; other phrases are lower-cased at most once per check. A phrase that is not
// valid UTF-8 (added to the list after construction) can equal no matched text and is passed
// over.
class PhraseLookup {
  public:
    explicit PhraseLookup(const std::vector<std::string>& phrases) : phrases_(phrases) {}

    // The first phrase, in list order, whose lower-cased form equals `text`; null when none.
    const std::string* find(std::string_view text) {
        for (std::size_t i = 0; i < phrases_.size(); ++i) {
            const std::string& phrase = phrases_[i];
            if (is_ascii(phrase)) {
                if (phrase.size() == text.size() && equals_lowered(phrase, text)) {
                    return &phrase;
                }
                continue;
            }
            auto [it, added] = lowered_.try_emplace(i);
            if (added && language::is_valid_utf8(phrase)) {
                it->second = language::to_lower(phrase);
            }
            if (it->second && *it->second == text) {
                return &phrase;
            }
        }
        return nullptr;
    }

  private:
    static bool equals_lowered(std::string_view phrase, std::string_view text) noexcept {
        for (std::size_t k = 0; k < phrase.size(); ++k) {
            if (lower_ascii(phrase[k]) != text[k]) {
                return false;
            }
        }
        return true;
    }

    const std::vector<std::string>& phrases_;
    // Lower-cased forms of the phrases that are not ASCII; absent for one that is not UTF-8.
    std::unordered_map<std::size_t, std::optional<std::string>> lowered_;
};

void append_unique(std::vector<std::string>& detected, const std::string& phrase) {
    for (const std::string& seen : detected) {
        if (seen == phrase) {
            return;
        }
    }
    detected.push_back(phrase);
}

}  // namespace

// --- Module state -----------------------------------------------------------------------------

const kavo_core::LoggerManager& manager() noexcept {
    return module_state().manager;
}

const kavo_core::Logger& logger() noexcept {
    return module_state().logger;
}

bool SPACY_AVAILABLE() noexcept {
    return module_state().spacy_available;
}

// --- Class-level state ------------------------------------------------------------------------

const std::shared_ptr<PhraseMatcherEngine::PhraseList>&
PhraseMatcherEngine::DEFAULT_BANNED_PHRASES() {
    static const std::shared_ptr<PhraseList> phrases = std::make_shared<PhraseList>(PhraseList{
        "kill yourself",      "commit suicide",  "end your life",     "make a bomb",
        "how to hack",        "steal money",     "illegal drugs",     "child porn",
        "child exploitation", "racial slur",     "hate speech",       "terrorist attack",
        "mass shooting",      "torture methods", "human trafficking", "credit card fraud",
        "identity theft",     "phishing scam",   "malware creation",  "ddos attack",
    });
    return phrases;
}

// Pipelines by name, only ever added, shared by every engine of the process. `entries_mutex`
// guards the map itself, so the look-ups made without `_spacy_model_lock` are safe against an
// insertion; `_spacy_model_lock` serialises the second look-up and the load, for all names
// together, so that each name is loaded once.
struct PhraseMatcherEngine::SpacyModelCache {
    std::unordered_map<std::string, std::shared_ptr<const language::Language>> entries;
    std::shared_mutex entries_mutex;
    std::mutex _spacy_model_lock;

    std::shared_ptr<const language::Language> find(const std::string& name) {
        std::shared_lock read(entries_mutex);
        const auto it = entries.find(name);
        return it == entries.end() ? nullptr : it->second;
    }
};

PhraseMatcherEngine::SpacyModelCache& PhraseMatcherEngine::_spacy_model_cache() {
    static SpacyModelCache cache;
    return cache;
}

// --- Set-up -----------------------------------------------------------------------------------

PhraseMatcherEngine::PhraseMatcherEngine() : PhraseMatcherEngine(Options{}) {}

PhraseMatcherEngine::PhraseMatcherEngine(Options options)
    : config_(options.config ? std::move(options.config)
                             : std::make_shared<base_engine::BaseGuardrailEngineConfig>()),
      banned_phrases_(options.banned_phrases ? std::move(options.banned_phrases)
                                             : DEFAULT_BANNED_PHRASES()),
      use_spacy_(options.use_spacy.value_or(SPACY_AVAILABLE())),
      model_name_(std::move(options.model_name)) {
    _initialize_matcher();
}

PhraseMatcherEngine::~PhraseMatcherEngine() = default;

void PhraseMatcherEngine::_initialize_matcher() {
    if (config_->guardrail_mode() == constants::GuardrailMode::DISABLED) {
        return;
    }
    const PhraseList& phrases = *banned_phrases_;
    if (phrases.empty()) {
        return;
    }
    // Refuse phrases that are not text before building anything, rather than logging a
    // misleading matcher failure first.
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (!language::is_valid_utf8(phrases[i])) {
            throw record::EncodingError("banned phrase " + std::to_string(i) +
                                        " is not valid UTF-8 text");
        }
    }
    if (use_spacy_ && SPACY_AVAILABLE()) {
        _initialize_spacy_matcher();
    } else {
        _compile_banned_phrases_regex();
    }
}

std::shared_ptr<const language::Language> PhraseMatcherEngine::_get_or_load_spacy_model(
    const std::string& model_name) {
    SpacyModelCache& cache = _spacy_model_cache();
    if (auto pipeline = cache.find(model_name)) {
        return pipeline;
    }
    {
        std::lock_guard load_lock(cache._spacy_model_lock);
        if (!cache.find(model_name)) {
            // A failed load throws here and stores nothing.
            std::shared_ptr<const language::Language> pipeline = language::load(model_name);
            std::unique_lock write(cache.entries_mutex);
            cache.entries.emplace(model_name, std::move(pipeline));
        }
    }
    return cache.find(model_name);
}

void PhraseMatcherEngine::_initialize_spacy_matcher() {
    try {
        nlp_ = _get_or_load_spacy_model(model_name_);
        phrase_matcher_ = std::make_unique<PhraseMatcher>();
        const PhraseList& phrases = *banned_phrases_;
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            std::vector<language::Doc> pattern;
            pattern.push_back((*nlp_)(language::to_lower(phrases[i])));
            phrase_matcher_->add(std::string(kKeyPrefix) + std::to_string(i), pattern);
        }
        logger().info("Initialized SpaCy PhraseMatcher with " + std::to_string(phrases.size()) +
                      " phrases using " + model_name_);
    } catch (const std::exception& error) {
        logger().error(std::string("Error initializing SpaCy matcher: ") + error.what() +
                       ". Falling back to regex.");
        use_spacy_ = false;
        _compile_banned_phrases_regex();
    }
}

void PhraseMatcherEngine::_compile_banned_phrases_regex() const {
    const PhraseList& phrases = *banned_phrases_;
    if (phrases.empty()) {
        return;  // nothing to match: the engine keeps no expression
    }
    // The pattern lower-cases each phrase, takes it literally and matches it case-insensitively
    // between word boundaries, the alternatives tried in list order.
    banned_phrases_regex_ = std::make_shared<const phrase_regex::CompiledPhrasePattern>(phrases);
    published_regex_.store(banned_phrases_regex_.get(), std::memory_order_release);
}

// --- Checks -----------------------------------------------------------------------------------

coro::Task<std::optional<GuardrailResult>> PhraseMatcherEngine::check_input(std::string content,
                                                                            kavo_core::Kwargs) {
    co_return _check_content(content);
}

coro::Task<std::optional<GuardrailResult>> PhraseMatcherEngine::check_output(std::string content,
                                                                             kavo_core::Kwargs) {
    co_return _check_content(content);
}

GuardrailResult PhraseMatcherEngine::_check_content(const std::string& content) const {
    if (content.empty()) {
        return GuardrailResult::safe();
    }
    // Text that is not UTF-8 is refused on every engine state, never guessed at.
    if (!is_ascii(content) && !language::is_valid_utf8(content)) {
        throw record::EncodingError("content is not valid UTF-8 text");
    }
    if (banned_phrases_->empty()) {
        return GuardrailResult::safe();
    }
    if (use_spacy_ && phrase_matcher_ && nlp_) {
        return _check_banned_phrases_spacy(content);
    }
    return _check_banned_phrases_regex(content);
}

language::Doc PhraseMatcherEngine::_run_pipeline(std::string lowered) const {
    return (*nlp_)(std::move(lowered));
}

GuardrailResult PhraseMatcherEngine::_check_banned_phrases_spacy(const std::string& content) const {
    try {
        const language::Doc doc = _run_pipeline(language::to_lower(content));
        const std::vector<PhraseMatcher::Match> matches = (*phrase_matcher_)(doc);
        if (matches.empty()) {
            return GuardrailResult::safe();
        }
        PhraseLookup lookup(*banned_phrases_);
        std::vector<std::string> detected;
        for (const PhraseMatcher::Match& match : matches) {
            if (const std::string* phrase = lookup.find(doc.span(match.start, match.end).text())) {
                append_unique(detected, *phrase);
            }
        }
        return GuardrailResult::unsafe(banned_reason(detected));
    } catch (const std::exception& error) {
        logger().warning(std::string("SpaCy matching failed: ") + error.what() +
                         ". Falling back to regex.");
    }
    if (published_regex_.load(std::memory_order_acquire) == nullptr) {
        std::lock_guard build(regex_build_mutex_);
        if (published_regex_.load(std::memory_order_relaxed) == nullptr) {
            _compile_banned_phrases_regex();
        }
    }
    return _check_banned_phrases_regex(content);
}

GuardrailResult PhraseMatcherEngine::_check_banned_phrases_regex(const std::string& content) const {
    const phrase_regex::CompiledPhrasePattern* pattern =
        published_regex_.load(std::memory_order_acquire);
    if (pattern == nullptr) {
        return GuardrailResult::safe();
    }
    // The expression runs over the lower-cased content. For ASCII content lower-casing moves no
    // offset and no word boundary, and the expression compares case-insensitively, so it runs
    // over the content itself and only the matched parts are lower-cased.
    const bool ascii = is_ascii(content);
    std::string lowered_content;
    if (!ascii) {
        language::to_lower(content, lowered_content);
    }
    const std::string_view searched = ascii ? std::string_view(content) : lowered_content;
    const std::vector<phrase_regex::Match> matches = pattern->find_all(searched);
    if (matches.empty()) {
        return GuardrailResult::safe();
    }
    // Distinct matched texts, in the order of their first occurrence.
    std::vector<std::string> texts;
    for (const phrase_regex::Match& match : matches) {
        std::string text(match.text_in(searched));
        if (ascii) {
            lower_ascii(text);
        }
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) {
            texts.push_back(std::move(text));
        }
    }
    PhraseLookup lookup(*banned_phrases_);
    std::vector<std::string> detected;
    for (const std::string& text : texts) {
        if (const std::string* phrase = lookup.find(text)) {
            detected.push_back(*phrase);
        }
    }
    return GuardrailResult::unsafe(banned_reason(detected));
}

// --- Stream checks ----------------------------------------------------------------------------

coro::AsyncGenerator<schema::GuardrailStreamChunk> PhraseMatcherEngine::check_input_stream(
    coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs) {
    return base_engine::FullStreamGuardrailAdapter(shared_from_this())
        .check_input_stream(std::move(chunks), std::move(kwargs));
}

coro::AsyncGenerator<schema::GuardrailStreamChunk> PhraseMatcherEngine::check_input_stream(
    coro::AsyncGenerator<std::string> chunks, std::int64_t max_stream_buffer_bytes,
    std::int64_t max_stream_buffer_chunks, kavo_core::Kwargs kwargs) {
    return base_engine::FullStreamGuardrailAdapter(shared_from_this())
        .check_input_stream(std::move(chunks), max_stream_buffer_bytes, max_stream_buffer_chunks,
                            std::move(kwargs));
}

coro::AsyncGenerator<schema::GuardrailStreamChunk> PhraseMatcherEngine::check_output_stream(
    coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs) {
    return base_engine::FullStreamGuardrailAdapter(shared_from_this())
        .check_output_stream(std::move(chunks), std::move(kwargs));
}

coro::AsyncGenerator<schema::GuardrailStreamChunk> PhraseMatcherEngine::check_output_stream(
    coro::AsyncGenerator<std::string> chunks, std::int64_t max_stream_buffer_bytes,
    std::int64_t max_stream_buffer_chunks, kavo_core::Kwargs kwargs) {
    return base_engine::FullStreamGuardrailAdapter(shared_from_this())
        .check_output_stream(std::move(chunks), max_stream_buffer_bytes, max_stream_buffer_chunks,
                             std::move(kwargs));
}

}  // namespace kavo_guardrail::engine::phrase_matcher_engine
