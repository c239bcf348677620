#include "kavo_guardrail/engine/phrase_matcher_engine.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/language/text.hpp"
#include "platform/record/record.hpp"
#include "platform/record/utf8.hpp"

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

// The reason of an unsafe result: the prefix, then the phrases found (`detected`, indexes into
// `phrases`) joined with ", ".
std::string banned_reason(const std::vector<std::string>& phrases,
                          const std::vector<std::size_t>& detected) {
    std::size_t size = kReasonPrefix.size();
    for (const std::size_t i : detected) {
        size += phrases[i].size() + 2;
    }
    std::string reason;
    reason.reserve(size);
    reason += kReasonPrefix;
    for (std::size_t k = 0; k < detected.size(); ++k) {
        if (k > 0) {
            reason += ", ";
        }
        reason += phrases[detected[k]];
    }
    return reason;
}

// Whether the ASCII text `phrase`, lower-cased, is `text`.
bool lowers_to(std::string_view phrase, std::string_view text) noexcept {
    if (phrase.size() != text.size()) {
        return false;
    }
    for (std::size_t k = 0; k < phrase.size(); ++k) {
        const char c = phrase[k];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != text[k]) {
            return false;
        }
    }
    return true;
}

// Maps matched (lower-cased) texts back to the phrases of the current list, walking it in list
// order. ASCII phrases are compared in place; other phrases are lower-cased at most once per
// check. A phrase that is not valid UTF-8 (added to the list after construction) can equal no
// matched text and is passed over. The slow way, for what the index of a match cannot name.
class PhraseLookup {
  public:
    explicit PhraseLookup(const std::vector<std::string>& phrases) : phrases_(phrases) {}

    // The index of the first phrase, in list order, whose lower-cased form equals `text`.
    std::optional<std::size_t> find(std::string_view text) {
        for (std::size_t i = 0; i < phrases_.size(); ++i) {
            const std::string& phrase = phrases_[i];
            if (language::is_ascii(phrase)) {
                if (lowers_to(phrase, text)) {
                    return i;
                }
                continue;
            }
            auto [it, added] = lowered_.try_emplace(i);
            if (added && record::utf8::is_valid(phrase)) {
                it->second = language::to_lower(phrase);
            }
            if (it->second && *it->second == text) {
                return i;
            }
        }
        return std::nullopt;
    }

  private:
    const std::vector<std::string>& phrases_;
    // Lower-cased forms of the phrases that are not ASCII; absent for one that is not UTF-8.
    std::unordered_map<std::size_t, std::optional<std::string>> lowered_;
};

// Whether the current list still begins with the phrases a matcher was built from, checked as
// far as the naming needs and no further: the index of a match names a phrase only while the
// list is unchanged up to it (and for the first phrase of a kind, before it).
class UnchangedPrefix {
  public:
    UnchangedPrefix(const std::vector<std::string>& current,
                    std::function<std::string_view(std::size_t)> built, std::size_t built_size)
        : current_(current), built_(std::move(built)), built_size_(built_size) {}

    bool through(std::size_t index) {
        while (!changed_ && checked_ <= index) {
            changed_ = checked_ >= current_.size() || checked_ >= built_size_ ||
                       current_[checked_] != built_(checked_);
            ++checked_;
        }
        return !changed_;
    }

  private:
    const std::vector<std::string>& current_;
    std::function<std::string_view(std::size_t)> built_;
    std::size_t built_size_;
    std::size_t checked_ = 0;
    bool changed_ = false;
};

// Names the phrases found, each once and in the order found: by index where the match's text is
// its phrase lower-cased and the list is unchanged, else by walking the list for the text.
class Namer {
  public:
    Namer(const std::vector<std::string>& current, UnchangedPrefix& unchanged)
        : current_(current), unchanged_(unchanged), lookup_(current) {}

    // A match of phrase `index` whose lower-cased text `text()` gives. `canonical`: the first
    // index with the same lower-cased form as `index`, when the text is that form; nullopt when
    // it is something else.
    template <class Text>
    void add(std::optional<std::size_t> canonical, std::size_t index, Text&& text) {
        std::optional<std::size_t> named;
        if (canonical && unchanged_.through(index)) {
            named = *canonical;
        } else {
            named = lookup_.find(text());
        }
        if (!named) {
            return;
        }
        if (seen_.empty()) {
            seen_.assign(current_.size(), false);
        }
        if (!seen_[*named]) {
            seen_[*named] = true;
            detected_.push_back(*named);
        }
    }

    // Indexes into the current list, in the order found.
    const std::vector<std::size_t>& detected() const noexcept { return detected_; }

  private:
    const std::vector<std::string>& current_;
    UnchangedPrefix& unchanged_;
    PhraseLookup lookup_;
    std::vector<bool> seen_;  // by index in the current list
    std::vector<std::size_t> detected_;
};

// Collects what the expression finds: each phrase whose own text was matched, once, and each
// other lower-cased text once (a text that lower-cases unlike its phrase, such as U+017F for
// 's'), in the order of their first occurrence.
class RegexFindings final : public phrase_regex::LoweredMatchSink {
  public:
    struct Finding {
        std::size_t phrase;
        std::optional<std::string> other_text;  // absent: the phrase's own text
    };

    explicit RegexFindings(std::size_t phrase_count) : phrase_count_(phrase_count) {}

    void on_match(const phrase_regex::LoweredMatch& m,
                  const phrase_regex::SearchedText& searched) override {
        const std::size_t phrase = m.match.alternative;
        if (m.same_as_phrase) {
            if (seen_.empty()) {
                seen_.assign(phrase_count_, false);
            }
            if (!seen_[phrase]) {
                seen_[phrase] = true;
                findings_.push_back(Finding{phrase, std::nullopt});
            }
            return;
        }
        std::string text = searched.lowered(m.match);
        if (other_texts_.insert(text).second) {
            findings_.push_back(Finding{phrase, std::move(text)});
        }
    }
    void restart() override {
        findings_.clear();
        seen_.clear();
        other_texts_.clear();
    }

    const std::vector<Finding>& findings() const noexcept { return findings_; }

  private:
    std::size_t phrase_count_;
    std::vector<Finding> findings_;
    std::vector<bool> seen_;
    std::unordered_set<std::string> other_texts_;
};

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

// --- What the token path was built from ------------------------------------------------------

PhraseMatcherEngine::TokenPhrases::TokenPhrases(const PhraseList& phrases) {
    std::size_t total = 0;
    for (const std::string& phrase : phrases) {
        total += phrase.size();
    }
    if (total >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("banned phrases too long");
    }
    given_text_.reserve(total);
    given_end_.reserve(phrases.size());
    for (const std::string& phrase : phrases) {
        given_text_ += phrase;
        given_end_.push_back(static_cast<std::uint32_t>(given_text_.size()));
    }
}

void PhraseMatcherEngine::TokenPhrases::add_lowered(std::size_t i, std::string lowered) {
    const auto index = static_cast<std::uint32_t>(i);
    if (!language::is_ascii(given(i))) {
        lowered_.emplace_back(index, lowered);
    }
    const auto [it, added] = first_of_.try_emplace(std::move(lowered), index);
    if (!added) {
        canonical_.emplace_back(index, it->second);
    }
}

void PhraseMatcherEngine::TokenPhrases::finish() {
    first_of_ = {};
}

std::string_view PhraseMatcherEngine::TokenPhrases::given(std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : given_end_[i - 1];
    return std::string_view(given_text_).substr(begin, given_end_[i] - begin);
}

bool PhraseMatcherEngine::TokenPhrases::is_lowered(std::size_t i,
                                                   std::string_view text) const noexcept {
    const auto it =
        std::lower_bound(lowered_.begin(), lowered_.end(), i,
                         [](const auto& entry, std::size_t p) { return entry.first < p; });
    if (it != lowered_.end() && it->first == i) {
        return it->second == text;
    }
    return lowers_to(given(i), text);
}

std::size_t PhraseMatcherEngine::TokenPhrases::canonical(std::size_t i) const noexcept {
    const auto it =
        std::lower_bound(canonical_.begin(), canonical_.end(), i,
                         [](const auto& entry, std::size_t p) { return entry.first < p; });
    return it != canonical_.end() && it->first == i ? it->second : i;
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
        if (!record::utf8::is_valid(phrases[i])) {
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
        auto built = std::make_unique<TokenPhrases>(phrases);
        std::string key(kKeyPrefix);
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            std::string lowered = language::to_lower(phrases[i]);
            std::vector<language::Doc> pattern;
            pattern.push_back((*nlp_)(lowered));
            key.resize(kKeyPrefix.size());
            key += std::to_string(i);
            phrase_matcher_->add(key, pattern);
            built->add_lowered(i, std::move(lowered));
        }
        built->finish();
        token_phrases_ = std::move(built);
        logger().info("Initialized SpaCy PhraseMatcher with {} phrases using {}", phrases.size(),
                      model_name_);
    } catch (const std::exception& error) {
        logger().error("Error initializing SpaCy matcher: {}. Falling back to regex.",
                       error.what());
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
    // Text that is not UTF-8 is refused on every engine state, never guessed at; the expression
    // checks it as it searches.
    if (!banned_phrases_->empty()) {
        if (use_spacy_ && phrase_matcher_ && nlp_) {
            require_utf8(content);
            return _check_banned_phrases_spacy(content);
        }
        if (banned_phrases_regex()) {
            return _check_banned_phrases_regex(content);
        }
    }
    require_utf8(content);
    return GuardrailResult::safe();
}

void PhraseMatcherEngine::require_utf8(std::string_view content) {
    if (!record::utf8::is_valid(content)) {
        throw record::EncodingError("content is not valid UTF-8 text");
    }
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
        // A match's key is its phrase's index (one key per list entry). Its text names that
        // phrase (or the first one equal to it in lower case) when it is the phrase lower-cased;
        // tokens joined by other spacing, or written with letters that lower-case otherwise,
        // are looked up in the list.
        const PhraseList& current = *banned_phrases_;
        const TokenPhrases& built = *token_phrases_;
        UnchangedPrefix unchanged(
            current, [&built](std::size_t i) { return built.given(i); }, built.size());
        Namer namer(current, unchanged);
        for (const PhraseMatcher::Match& match : matches) {
            const std::string_view text = doc.span(match.start, match.end).text();
            std::optional<std::size_t> canonical;
            if (match.key < built.size() && built.is_lowered(match.key, text)) {
                canonical = built.canonical(match.key);
            }
            namer.add(canonical, match.key, [text] { return text; });
        }
        return GuardrailResult::unsafe(banned_reason(current, namer.detected()));
    } catch (const std::exception& error) {
        logger().warning("SpaCy matching failed: {}. Falling back to regex.", error.what());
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
    // The expression runs over the lower-cased content, read in place: it is lower-cased only
    // when it holds the one letter whose lower case is longer (U+0130).
    RegexFindings findings(pattern->size());
    try {
        pattern->search_lowered(content, findings);
    } catch (const record::EncodingError&) {
        throw record::EncodingError("content is not valid UTF-8 text");
    }
    if (findings.findings().empty()) {
        return GuardrailResult::safe();
    }
    // The phrase the expression took names the text it matched, unless the list has changed
    // since the expression was built; the distinct texts are named in the order found.
    const PhraseList& current = *banned_phrases_;
    UnchangedPrefix unchanged(
        current, [&pattern](std::size_t i) { return pattern->phrase(i); }, pattern->size());
    Namer namer(current, unchanged);
    for (const RegexFindings::Finding& finding : findings.findings()) {
        if (!finding.other_text) {
            namer.add(finding.phrase, finding.phrase,
                      [&] { return language::to_lower(pattern->phrase(finding.phrase)); });
        } else {
            namer.add(std::nullopt, finding.phrase, [&] { return *finding.other_text; });
        }
    }
    return GuardrailResult::unsafe(banned_reason(current, namer.detected()));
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
