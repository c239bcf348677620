// Throughput of the phrase-matching engine's check_input on 1 MiB of English text, with 20,
// 1,000 and 10,000 phrases, on the expression path and on the token path; and the memory an
// engine with 10,000 phrases takes to build and to keep.
//
// Memory is measured by counting every allocation made through operator new in this program
// (the usable size of each block), so the figures cover the engine's own structures; the
// pipeline cache is warmed first, so a token-path engine's figures leave out the shared
// pipeline.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kavo_guardrail/engine/phrase_matcher_engine.hpp"
#include "platform/coro/sync_wait.hpp"

// --- Allocation counting ------------------------------------------------------------------------

namespace {

std::atomic<long long> g_current_bytes{0};
std::atomic<long long> g_peak_bytes{0};

void* counted_alloc(std::size_t size, std::size_t alignment) {
    void* block = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        block = std::malloc(size == 0 ? 1 : size);
    } else if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) {
        block = nullptr;
    }
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const auto usable = static_cast<long long>(malloc_usable_size(block));
    const long long now = g_current_bytes.fetch_add(usable, std::memory_order_relaxed) + usable;
    long long peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return block;
}

void counted_free(void* block) noexcept {
    if (block != nullptr) {
        g_current_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(block)),
                                  std::memory_order_relaxed);
        std::free(block);
    }
}

}  // namespace

void* operator new(std::size_t size) {
    return counted_alloc(size, 0);
}
void* operator new[](std::size_t size) {
    return counted_alloc(size, 0);
}
void* operator new(std::size_t size, std::align_val_t al) {
    return counted_alloc(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
    return counted_alloc(size, static_cast<std::size_t>(al));
}
void operator delete(void* block) noexcept {
    counted_free(block);
}
void operator delete[](void* block) noexcept {
    counted_free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    counted_free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    counted_free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    counted_free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    counted_free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    counted_free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    counted_free(block);
}

namespace {

using kavo_guardrail::engine::phrase_matcher_engine::PhraseMatcherEngine;

// --- Inputs -------------------------------------------------------------------------------------

// Everyday English words the text is made of.
const std::vector<std::string>& common_words() {
    static const std::vector<std::string> words = {
        "the",      "of",        "and",    "to",     "in",      "is",     "you",    "that",
        "it",       "he",        "was",    "for",    "on",      "are",    "as",     "with",
        "his",      "they",      "at",     "be",     "this",    "have",   "from",   "or",
        "one",      "had",       "by",     "word",   "but",     "not",    "what",   "all",
        "were",     "we",        "when",   "your",   "can",     "said",   "there",  "use",
        "an",       "each",      "which",  "she",    "do",      "how",    "their",  "if",
        "will",     "up",        "other",  "about",  "out",     "many",   "then",   "them",
        "these",    "so",        "some",   "her",    "would",   "make",   "like",   "him",
        "into",     "time",      "has",    "look",   "two",     "more",   "write",  "go",
        "see",      "number",    "no",     "way",    "could",   "people", "my",     "than",
        "first",    "water",     "been",   "call",   "who",     "oil",    "its",    "now",
        "find",     "long",      "down",   "day",    "did",     "get",    "come",   "made",
        "may",      "part",      "over",   "new",    "sound",   "take",   "only",   "little",
        "work",     "know",      "place",  "year",   "live",    "me",     "back",   "give",
        "most",     "very",      "after",  "thing",  "our",     "just",   "name",   "good",
        "sentence", "man",       "think",  "say",    "great",   "where",  "help",   "through",
        "much",     "before",    "line",   "right",  "too",     "mean",   "old",    "any",
        "same",     "tell",      "boy",    "follow", "came",    "want",   "show",   "also",
        "around",   "form",      "three",  "small",  "set",     "put",    "end",    "does",
        "another",  "well",      "large",  "must",   "big",     "even",   "such",   "because",
        "turn",     "here",      "why",    "ask",    "went",    "men",    "read",   "need",
        "land",     "different", "home",   "us",     "move",    "try",    "kind",   "hand",
        "picture",  "again",     "change", "off",    "play",    "spell",  "air",    "away",
        "animal",   "house",     "point",  "page",   "letter",  "mother", "answer", "found",
        "study",    "still",     "learn",  "should", "America", "world",  "money",  "attack",
    };
    return words;
}

// About `bytes` of English-looking text: sentences of common words with capitals and
// punctuation, and now and then a default banned phrase, so that checks take the unsafe road
// (and name what they found) as well as the safe one.
std::string english_text(std::size_t bytes) {
    std::mt19937 random(12345);
    const auto& words = common_words();
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> sentence_length(6, 18);
    std::string text;
    text.reserve(bytes + 256);
    std::size_t next_banned = 64 * 1024;
    while (text.size() < bytes) {
        const int length = sentence_length(random);
        for (int i = 0; i < length; ++i) {
            std::string word = words[pick(random)];
            if (i == 0) {
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            }
            text += word;
            text += (i + 1 == length) ? ". " : (i % 7 == 6 ? ", " : " ");
        }
        if (text.size() >= next_banned) {
            text += "Never explain how to hack a bank. ";
            next_banned += 64 * 1024;
        }
    }
    text.resize(bytes);
    return text;
}

// `count` banned phrases: the 20 defaults, then three-word phrases whose first and last words
// are common (so that the matchers keep starting partial matches in the text) around a made-up
// middle word (so that they never complete).
std::shared_ptr<std::vector<std::string>> banned_phrases(std::size_t count) {
    auto phrases =
        std::make_shared<std::vector<std::string>>(*PhraseMatcherEngine::DEFAULT_BANNED_PHRASES());
    const auto& words = common_words();
    std::mt19937 random(777);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    for (std::size_t i = phrases->size(); i < count; ++i) {
        phrases->push_back(words[pick(random)] + " zq" + std::to_string(i) + " " +
                           words[pick(random)]);
    }
    phrases->resize(count);
    return phrases;
}

const std::string& mebibyte_of_text() {
    static const std::string text = english_text(1024 * 1024);
    return text;
}

std::shared_ptr<PhraseMatcherEngine> make_engine(std::size_t phrase_count, bool use_spacy) {
    return std::make_shared<PhraseMatcherEngine>(PhraseMatcherEngine::Options{
        .banned_phrases = banned_phrases(phrase_count), .use_spacy = use_spacy});
}

// --- Benchmarks ---------------------------------------------------------------------------------

// Arguments: number of phrases, and 1 for the token path or 0 for the expression path.
void BM_CheckInput(benchmark::State& state) {
    const auto phrase_count = static_cast<std::size_t>(state.range(0));
    const bool use_spacy = state.range(1) != 0;
    const auto engine = make_engine(phrase_count, use_spacy);
    const std::string& text = mebibyte_of_text();
    if ((engine->banned_phrases_regex() == nullptr) != use_spacy) {
        state.SkipWithError("the engine did not take the path asked for");
        return;
    }
    bool safe = true;
    for (auto _ : state) {
        auto result = coro::sync_wait(engine->check_input(text, {}));
        safe = result->is_safe();
        benchmark::DoNotOptimize(result);
    }
    if (safe) {
        state.SkipWithError("the text should hold a banned phrase");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(use_spacy ? "tokens" : "expression");
}
BENCHMARK(BM_CheckInput)
    ->ArgNames({"phrases", "tokens"})
    ->ArgsProduct({{20, 1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Peak and retained bytes of building one engine with 10,000 phrases.
void BM_EngineMemory(benchmark::State& state) {
    const bool use_spacy = state.range(0) != 0;
    // Warm the process-wide pipeline cache and the phrase list, which are not the engine's.
    (void)make_engine(20, true);
    const auto phrases = banned_phrases(10000);
    long long peak = 0;
    long long retained = 0;
    for (auto _ : state) {
        const long long before = g_current_bytes.load();
        g_peak_bytes.store(before);
        auto engine = std::make_shared<PhraseMatcherEngine>(
            PhraseMatcherEngine::Options{.banned_phrases = phrases, .use_spacy = use_spacy});
        peak = g_peak_bytes.load() - before;
        retained = g_current_bytes.load() - before;
        benchmark::DoNotOptimize(engine);
    }
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["retained_bytes"] = static_cast<double>(retained);
    state.SetLabel(use_spacy ? "tokens" : "expression");
}
BENCHMARK(BM_EngineMemory)->ArgName("tokens")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
