// The phrase-matching engine measured as a user meets it, side by side with RE2 and Hyperscan
// on the same texts and phrase sets (each of those only when its development package was found
// at configure time), and the memory and build time of engines with many phrases.
//
// Workloads: 1 MiB of generated text (English; English with typographic quotes and dashes;
// Cyrillic; Greek; a mix of English, Russian and Chinese sentences; and "the the the ..."
// against a 500-word phrase that begins that way), phrase sets of 20, 1,000 and 10,000
// phrases, and match densities:
//
// - absent: the phrases never occur (each holds a made-up middle word);
// - sparse: the same phrases, one occurrence every 64 KiB;
// - dense: the same phrases, one occurrence about every 100 bytes, every phrase in turn;
// - common: two-word phrases made of the text's own everyday words, which occur everywhere.
//
// Contestants: the engine's check_input on the expression path ("check") and on the token path
// ("tokens"), the compiled phrase expression alone ("find_all"), RE2 with the pattern
// (?i)\b(?:p0|p1|...)\b scanned match after match, and Hyperscan with one expression \b(?:p)\b
// per phrase, caseless, in block mode (in UTF-8 mode for texts that are not ASCII). RE2's and
// Hyperscan's \b know ASCII word characters only (Hyperscan refuses \b with Unicode classes),
// and Hyperscan reports every match of every phrase rather than the leftmost-first ones: both
// do less than the engine, which is what a user would reach for in its place all the same.
//
// After the runs, a table gives the MB/s of each contestant and the ratios.
//
// Memory is measured by counting every allocation made through operator new in this program
// (the usable size of each block), so the figures cover the engine's own structures; the
// pipeline cache is warmed first, so a token-path engine's figures leave out the shared
// pipeline.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kavo_guardrail/engine/phrase_matcher_engine.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/regex/phrase_pattern.hpp"

#ifdef KAVO_BENCH_RE2
#include <re2/re2.h>
#endif
#ifdef KAVO_BENCH_HYPERSCAN
#include <hs/hs.h>
#endif

// --- Allocation counting ------------------------------------------------------------------------

namespace {

// Running total of the usable bytes of every live block handed out by the replaced operator new;
// counted_free subtracts the same measure, so it returns to its earlier value once a block is
// released.
std::atomic<long long> g_current_bytes{0};
// Highest value g_current_bytes has reached since the last reset; BM_EngineBuild stores the
// current total here before each build so the difference gives that build's high-water mark.
std::atomic<long long> g_peak_bytes{0};

// An alignment of 0 (plain new) or up to max_align_t goes to malloc, and larger alignments go to
// posix_memalign. A size of zero is raised to 1 so each call still yields a distinct block.
// Failure throws std::bad_alloc, as operator new must. The usable size is counted rather than the
// requested one, because that is the only size counted_free can recover from the pointer alone.
void* counted_alloc(std::size_t size, std::size_t alignment) {
    void* block = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        block = std::malloc(size == 0 ? 1 : size);
    } else if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) {
        // Reset so that a failed aligned allocation reaches the throw below with a null block.
        block = nullptr;
    }
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const auto usable = static_cast<long long>(malloc_usable_size(block));
    // fetch_add returns the old total, so adding usable gives the total including this block.
    const long long now = g_current_bytes.fetch_add(usable, std::memory_order_relaxed) + usable;
    long long peak = g_peak_bytes.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads peak on failure, so the loop ends once the store succeeds or
    // another thread has already stored a higher peak. Example: peak 100, now 150: the store
    // succeeds and the peak becomes 150. If another thread stored 200 first, the reload shows 200
    // and the loop stops.
    while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return block;
}

// A null pointer is a no-op, as delete requires. The usable size is read before free, while the
// block is still valid, and matches what counted_alloc added.
void counted_free(void* block) noexcept {
    if (block != nullptr) {
        g_current_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(block)),
                                  std::memory_order_relaxed);
        std::free(block);
    }
}

}  // namespace

// Every global new form goes through counted_alloc, so all heap use in the program is counted,
// including the containers inside the engine and the libraries. Passing 0 selects the malloc
// branch.
void* operator new(std::size_t size) {
    return counted_alloc(size, 0);
}
void* operator new[](std::size_t size) {
    return counted_alloc(size, 0);
}
// Over-aligned types arrive with their alignment, which selects posix_memalign when it exceeds
// max_align_t.
void* operator new(std::size_t size, std::align_val_t al) {
    return counted_alloc(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
    return counted_alloc(size, static_cast<std::size_t>(al));
}
// Every delete form, sized or aligned, goes to the same counted_free. The size and alignment
// arguments are ignored because the amount is read back from the block itself, and free also
// releases blocks from posix_memalign.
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
using PhraseList = std::vector<std::string>;

// Target length of every generated text; make_text cuts its output to at most this many bytes.
constexpr std::size_t kTextBytes = 1024 * 1024;

// --- Languages ----------------------------------------------------------------------------------

struct Language {
    const char* name;
    // Picked uniformly at random for each word slot; the first word of a sentence goes through
    // capitalised.
    std::vector<std::string> words;  // everyday words the text is made of
    // The whole list is drawn from at sentence ends. Inside a sentence, spaced languages use only
    // marks[1] and unspaced ones only marks[0].
    std::vector<std::string> marks;  // what ends a sentence, with the space after it
    // When false, words are joined directly, with marks[0] sometimes placed between them.
    bool spaces = true;              // false: words follow one another without spaces
};

// Built once on first call. Its address also serves as an identity in absent_phrases, so callers
// must use this object itself rather than a copy.
const Language& english() {
    static const Language language{
        "english",
        {"the",      "of",        "and",    "to",     "in",      "is",     "you",    "that",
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
         "study",    "still",     "learn",  "should", "America", "world",  "money",  "attack"},
        {". ", ", ", "; ", "? ", "! "}};
    return language;
}

// A copy of the English language with words and sentence marks that use curly quotes, apostrophes,
// dashes and an ellipsis added. Because it is a copy, its address differs from english(), so its
// absent phrases get no defaults.
const Language& english_typographic() {
    static const Language language = [] {
        Language l = english();
        l.name = "english_typographic";
        l.words.insert(l.words.end(), {"don\u2019t", "it\u2019s", "\u201cwell\u201d",
                                       "\u2018yes\u2019", "won\u2019t", "self\u2014made"});
        l.marks.insert(l.marks.end(), {" \u2014 ", "\u2026 ", "\u201d "});
        return l;
    }();
    return language;
}

const Language& cyrillic() {
    static const Language language{
        "cyrillic",
        {"и",     "в",        "не",     "на",      "я",       "быть",   "он",    "с",     "что",
         "а",     "по",       "это",    "она",     "этот",    "к",      "но",    "они",   "мы",
         "как",   "из",       "у",      "который", "то",      "за",     "свой",  "весь",  "год",
         "от",    "так",      "о",      "для",     "ты",      "же",     "все",   "тот",   "мочь",
         "вы",    "человек",  "такой",  "его",     "сказать", "только", "или",   "ещё",   "бы",
         "себя",  "один",     "уже",    "до",      "время",   "если",   "сам",   "когда", "другой",
         "вот",   "говорить", "наш",    "мой",     "знать",   "стать",  "при",   "чтобы", "дело",
         "жизнь", "кто",      "первый", "очень",   "два",     "день",   "её",    "новый", "рука",
         "даже",  "во",       "со",     "раз",     "где",     "там",    "под",   "можно", "ну",
         "какой", "после",    "их",     "работа",  "без",     "самый",  "потом", "надо",  "хотеть",
         "ли",    "слово",    "идти",   "большой", "должен",  "место",  "иметь", "ничто", "деньги",
         "атака", "город",    "вода",   "земля",   "дом"},
        {". ", ", ", "; ", "? ", "! "}};
    return language;
}

const Language& greek() {
    static const Language language{
        "greek",
        {"και",    "το",      "η",       "ο",        "να",      "σε",      "του",     "την",
         "με",     "για",     "από",     "τα",       "της",     "θα",      "που",     "στο",
         "δεν",    "τον",     "ένα",     "είναι",    "στην",    "οι",      "τη",      "μια",
         "των",    "στη",     "ότι",     "αυτό",     "πιο",     "στα",     "τις",     "μου",
         "αλλά",   "όπως",    "όταν",    "μετά",     "πολύ",    "χρόνια",  "ήταν",    "έχει",
         "ζωή",    "κόσμο",   "σπίτι",   "άνθρωπος", "νερό",    "ημέρα",   "πόλη",    "δρόμος",
         "γλώσσα", "ιστορία", "σχολείο", "αγάπη",    "θάλασσα", "ουρανός", "φίλος",   "παιδί",
         "μητέρα", "πατέρας", "βιβλίο",  "εργασία",  "χώρα",    "καιρός",  "ήλιος",   "φως",
         "νύχτα",  "πρωί",    "βράδυ",   "λόγος",    "τέλος",   "αρχή",    "μέρος",   "σημείο",
         "τρόπος", "μορφή",   "δύναμη",  "ελπίδα",   "ευτυχία", "ειρήνη",  "πόλεμος", "χρήματα"},
        {". ", ", ", "; ", "· "}};
    return language;
}

// The only language with spaces set to false; its marks are full-width punctuation.
const Language& chinese() {
    static const Language language{
        "chinese",
        {"我们", "中国", "发展", "经济", "社会", "问题", "工作", "国家", "人民", "政府",
         "企业", "市场", "技术", "生活", "教育", "文化", "历史", "世界", "时间", "城市",
         "一个", "没有", "可以", "这个", "已经", "因为", "所以", "但是", "如果", "自己"},
        {"，", "。", "；"},
        false};
    return language;
}

// --- Texts and phrase sets ----------------------------------------------------------------------

std::string capitalised(const std::string& word) {
    // Upper-cases the first letter of the scripts used here; other words stay as they are.
    if (word.empty()) {
        // Nothing to capitalise; returned as is.
        return word;
    }
    const auto first = static_cast<unsigned char>(word[0]);
    // ASCII lower-case letters become upper case by subtracting 32, so "the" becomes "The".
    if (first >= 'a' && first <= 'z') {
        return static_cast<char>(first - 32) + word.substr(1);
    }
    // Pairs of lower- and upper-case Cyrillic and Greek letters, each two bytes in UTF-8, matched
    // against the start of the word. The first matching entry wins, and a word whose first letter
    // has no entry, such as every Chinese word, is returned unchanged.
    static const std::vector<std::pair<std::string, std::string>> upper = {
        {"и", "И"}, {"в", "В"}, {"н", "Н"}, {"я", "Я"}, {"б", "Б"}, {"о", "О"}, {"с", "С"},
        {"ч", "Ч"}, {"а", "А"}, {"п", "П"}, {"э", "Э"}, {"к", "К"}, {"м", "М"}, {"к", "К"},
        {"т", "Т"}, {"з", "З"}, {"д", "Д"}, {"г", "Г"}, {"ж", "Ж"}, {"е", "Е"}, {"у", "У"},
        {"ч", "Ч"}, {"е", "Е"}, {"ш", "Ш"}, {"л", "Л"}, {"р", "Р"}, {"х", "Х"}, {"κ", "Κ"},
        {"τ", "Τ"}, {"η", "Η"}, {"ο", "Ο"}, {"ν", "Ν"}, {"σ", "Σ"}, {"μ", "Μ"}, {"γ", "Γ"},
        {"α", "Α"}, {"θ", "Θ"}, {"π", "Π"}, {"δ", "Δ"}, {"έ", "Έ"}, {"ε", "Ε"}, {"ό", "Ό"},
        {"χ", "Χ"}, {"ή", "Ή"}, {"ζ", "Ζ"}, {"ά", "Ά"}, {"ι", "Ι"}, {"φ", "Φ"}, {"λ", "Λ"},
        {"β", "Β"}, {"ρ", "Ρ"}, {"ω", "Ω"}};
    for (const auto& [lower, up] : upper) {
        // True when the word begins with exactly the bytes of lower; a word shorter than lower
        // simply fails to match.
        if (word.compare(0, lower.size(), lower) == 0) {
            return up + word.substr(lower.size());
        }
    }
    return word;
}

// About `bytes` of text: sentences of 6 to 18 everyday words, the first capitalised, with
// `insert()` (when it gives text) put in at every `every` bytes.
template <class Insert>
std::string make_text(const std::vector<const Language*>& languages, std::size_t every,
                      Insert insert, std::uint32_t seed = 12345) {
    // A fixed seed makes every call with the same arguments produce the same text, so all
    // contestants of a workload scan identical bytes.
    std::mt19937 random(seed);
    // Sentence lengths are inclusive on both ends: 6 to 18 words.
    std::uniform_int_distribution<int> sentence_length(6, 18);
    std::string text;
    // Extra room, since the last sentence and any insert run past kTextBytes before the cut.
    text.reserve(kTextBytes + 4096);
    std::size_t next_insert = every;
    std::size_t sentence = 0;
    while (text.size() < kTextBytes) {
        // Languages rotate one sentence at a time, so mixed_cjk gives English, Russian, Chinese,
        // English and so on.
        const Language& l = *languages[sentence++ % languages.size()];
        const int length = sentence_length(random);
        for (int i = 0; i < length; ++i) {
            const std::string& word = l.words[random() % l.words.size()];
            text += i == 0 ? capitalised(word) : word;
            // The last word takes any sentence mark. Before that, spaced languages put a
            // comma-and-space after about one word in seven and a plain space otherwise, while
            // unspaced languages put marks[0] after about one word in eight and nothing otherwise.
            if (i + 1 == length) {
                text += l.marks[random() % l.marks.size()];
            } else if (!l.spaces) {
                if (random() % 8 == 0) {
                    text += l.marks[0];
                }
            } else {
                text += random() % 7 == 6 ? l.marks[1] : " ";
            }
        }
        // Inserts are checked only at sentence ends, so each lands just after the sentence that
        // crosses the threshold. Advancing next_insert by every, rather than from the current
        // size, keeps the average spacing at every. With every set to twice kTextBytes, the
        // threshold is never reached.
        if (text.size() >= next_insert) {
            // A space follows the insert so it stays a separate word before the next capitalised
            // sentence.
            text += insert();
            text += ' ';
            next_insert += every;
        }
    }
    // End on a code point boundary.
    std::size_t end = kTextBytes;
    // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them stops at a lead
    // byte, and the cut then removes that whole character. Example: a three-byte Chinese character
    // starting at kTextBytes - 1 leaves end at kTextBytes - 1, and the resize drops all three
    // bytes. text[end] is readable because the loop above left at least kTextBytes bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

// `count` phrases that never occur in the text: the 20 defaults for English, then two everyday
// words around a made-up one.
PhraseList absent_phrases(const Language& l, std::size_t count) {
    PhraseList phrases;
    // Address comparison: only the english() object itself starts with the default phrases, which
    // also covers mixed_cjk, whose main language is english().
    if (&l == &english()) {
        phrases = *PhraseMatcherEngine::DEFAULT_BANNED_PHRASES();
    }
    // A fixed seed gives the same phrase list for every contestant.
    std::mt19937 random(777);
    while (phrases.size() < count) {
        // The middle word is "zq" followed by the current count, so each phrase is distinct, and
        // since no language word holds it, the phrase cannot arise from the generated words. It
        // appears only where make_text inserts it.
        phrases.push_back(l.words[random() % l.words.size()] + " zq" +
                          std::to_string(phrases.size()) + " " +
                          l.words[random() % l.words.size()]);
    }
    // Cuts the list down when the defaults alone outnumber count.
    phrases.resize(count);
    return phrases;
}

// `count` distinct two-word phrases of everyday words.
PhraseList common_phrases(const Language& l, std::size_t count) {
    PhraseList phrases;
    std::mt19937 random(99);
    // Used as a set: emplace reports false for a pair already drawn, and the loop draws again. It
    // ends only if count does not exceed the number of distinct word pairs.
    std::map<std::string, bool> seen;
    while (phrases.size() < count) {
        std::string phrase =
            l.words[random() % l.words.size()] + " " + l.words[random() % l.words.size()];
        if (seen.emplace(phrase, true).second) {
            phrases.push_back(std::move(phrase));
        }
    }
    return phrases;
}

enum class Density { absent, sparse, dense, common };

// The final return covers values outside the four enumerators.
const char* density_name(Density d) {
    switch (d) {
        case Density::absent:
            return "absent";
        case Density::sparse:
            return "sparse";
        case Density::dense:
            return "dense";
        case Density::common:
            return "common";
    }
    return "?";
}

struct Workload {
    std::string text;
    PhraseList phrases;
};

// A 500-word phrase that begins "the the the ...", and a text of "the the the ...": the text
// repeats the phrase's start everywhere but never holds all of it.
Workload repeated_prefix_workload() {
    Workload w;
    PhraseList phrases = *PhraseMatcherEngine::DEFAULT_BANNED_PHRASES();
    std::string long_phrase;
    // 499 repetitions of "the " followed by "end" give a phrase of 500 words.
    for (int i = 0; i < 499; ++i) {
        long_phrase += "the ";
    }
    long_phrase += "end";
    phrases.push_back(long_phrase);
    w.phrases = std::move(phrases);
    w.text.reserve(kTextBytes);
    // Fills exactly kTextBytes, since 1 MiB is a multiple of 4. The text never contains "end", so
    // every position starts a partial match of the long phrase that never completes.
    while (w.text.size() + 4 <= kTextBytes) {
        w.text += "the ";
    }
    return w;
}

// Built once; at() throws std::out_of_range for a name not listed. The first language of each
// entry is the one its phrases are drawn from.
const std::vector<const Language*>& languages_named(const std::string& name) {
    static const std::map<std::string, std::vector<const Language*>> all = {
        {"english", {&english()}},
        {"english_typographic", {&english_typographic()}},
        {"cyrillic", {&cyrillic()}},
        {"greek", {&greek()}},
        {"mixed_cjk", {&english(), &cyrillic(), &chinese()}},
    };
    return all.at(name);
}

// Generates each workload once and returns the cached copy on later calls, so every contestant of
// a workload shares it. The references stay valid because std::map never moves its elements on
// insert. Generation happens inside the benchmark function before its timed loop, so it does not
// affect the timings.
const Workload& workload(const std::string& name, std::size_t count, Density density) {
    static std::map<std::tuple<std::string, std::size_t, Density>, Workload> cache;
    const auto key = std::make_tuple(name, count, density);
    if (const auto it = cache.find(key); it != cache.end()) {
        return it->second;
    }
    Workload w;
    // This workload ignores count and density; they only form part of the cache key.
    if (name == "repeated_prefix") {
        w = repeated_prefix_workload();
    } else {
        const auto& languages = languages_named(name);
        const Language& main = *languages.front();
        if (density == Density::common) {
            w.phrases = common_phrases(main, count);
            // every is twice kTextBytes, so the empty insert is never called; these phrases occur
            // naturally because they are made of the text's own words.
            w.text = make_text(languages, kTextBytes * 2, [] { return std::string(); });
        } else {
            w.phrases = absent_phrases(main, count);
            std::size_t next = 0;
            const PhraseList& phrases = w.phrases;
            // Cycles through the phrases in order, so over enough inserts every phrase appears in
            // turn. It captures next and phrases by reference, and both outlive the make_text
            // call.
            const auto insert = [&] { return phrases[next++ % phrases.size()]; };
            // Absent: twice the text size, so nothing is ever inserted. Sparse: 64 KiB, about 16
            // inserts in 1 MiB. Dense: 100 bytes, on the order of ten thousand inserts.
            const std::size_t every = density == Density::absent   ? kTextBytes * 2
                                      : density == Density::sparse ? 64 * 1024
                                                                   : 100;
            w.text = make_text(languages, every, insert);
        }
    }
    // The workload is moved into the cache, and the reference returned points at the stored copy
    // rather than the local.
    return cache.emplace(key, std::move(w)).first->second;
}

// --- Contestants --------------------------------------------------------------------------------

// One measured figure, for the table at the end.
struct Figure {
    std::string workload;
    std::string contestant;
    // Decimal megabytes per second: the library's bytes_per_second divided by 1e6.
    double mb_per_s;
};
// Filled by CollectingReporter during the runs and read by print_table after them.
std::vector<Figure>& figures() {
    static std::vector<Figure> all;
    return all;
}

std::string workload_label(const std::string& name, std::size_t count, Density density) {
    if (name == "repeated_prefix") {
        // The fixed label matches the count of 21 that register_workloads passes for this
        // workload.
        return name + "/500-word phrase + 20";
    }
    return name + "/" + std::to_string(count) + "/" + density_name(density);
}

void set_bytes(benchmark::State& state, std::size_t bytes) {
    // Called after the timed loop, when iterations() is final. It makes the library report the
    // bytes_per_second counter that CollectingReporter looks for.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void check_engine(benchmark::State& state, const std::string& name, std::size_t count,
                  Density density, bool tokens) {
    const Workload& w = workload(name, count, density);
    // The engine is built once, outside the timed loop, from its own copy of the workload's
    // phrases; use_spacy selects the token path.
    const auto engine = std::make_shared<PhraseMatcherEngine>(PhraseMatcherEngine::Options{
        .banned_phrases = std::make_shared<PhraseList>(w.phrases), .use_spacy = tokens});
    // An expression-path engine must expose its compiled expression, and a token-path engine must
    // not. On any mismatch the run is skipped, so no figure is reported under the wrong
    // contestant.
    if ((engine->banned_phrases_regex() == nullptr) != tokens) {
        state.SkipWithError("the engine did not take the path asked for");
        return;
    }
    bool safe = true;
    for (auto _ : state) {
        auto result = coro::sync_wait(engine->check_input(w.text, {}));
        safe = result->is_safe();
        benchmark::DoNotOptimize(result);
    }
    // Reflects the verdict of the last iteration only: 1 when the text was found unsafe.
    state.counters["unsafe"] = safe ? 0 : 1;
    set_bytes(state, w.text.size());
}

void find_all(benchmark::State& state, const std::string& name, std::size_t count,
              Density density) {
    const Workload& w = workload(name, count, density);
    // Compiled once outside the timed loop, so only scanning is measured.
    const phrase_regex::CompiledPhrasePattern pattern(w.phrases);
    std::size_t matches = 0;
    for (auto _ : state) {
        const auto found = pattern.find_all(w.text);
        matches = found.size();
        // Keeps the result's storage observable so the scan cannot be optimised away.
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["matches"] = static_cast<double>(matches);
    set_bytes(state, w.text.size());
}

#ifdef KAVO_BENCH_RE2
// Builds a single caseless alternation with each phrase escaped by QuoteMeta and word boundaries
// on both sides. For example, the phrases foo and bar give (?i)\b(?:foo|bar)\b.
std::string re2_pattern(const PhraseList& phrases) {
    std::string pattern = "(?i)\\b(?:";
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (i > 0) {
            pattern += '|';
        }
        pattern += RE2::QuoteMeta(phrases[i]);
    }
    return pattern + ")\\b";
}

void re2_scan(benchmark::State& state, const std::string& name, std::size_t count,
              Density density) {
    const Workload& w = workload(name, count, density);
    RE2::Options options;
    // A memory budget of 1 GiB lets the alternations of 10,000 phrases compile. If compilation
    // still fails, the run is skipped below.
    options.set_max_mem(std::int64_t{1} << 30);
    const RE2 re(re2_pattern(w.phrases), options);
    if (!re.ok()) {
        state.SkipWithError(("RE2 cannot compile the pattern: " + re.error()).c_str());
        return;
    }
    std::size_t matches = 0;
    for (auto _ : state) {
        // A fresh view of the whole text each iteration. FindAndConsume moves it past each match,
        // so the loop counts matches left to right until none remain.
        re2::StringPiece input(w.text);
        matches = 0;
        while (RE2::FindAndConsume(&input, re)) {
            ++matches;
        }
        benchmark::DoNotOptimize(matches);
    }
    state.counters["matches"] = static_cast<double>(matches);
    set_bytes(state, w.text.size());
}
#endif

#ifdef KAVO_BENCH_HYPERSCAN
// Frees scratch and database on every return path of hyperscan_scan, including the early ones
// where one or both are still null.
struct HyperscanDatabase {
    hs_database_t* database = nullptr;
    hs_scratch_t* scratch = nullptr;
    ~HyperscanDatabase() {
        hs_free_scratch(scratch);
        hs_free_database(database);
    }
};

// Escapes ASCII punctuation with a backslash and leaves letters, digits, spaces and bytes of 0x80
// and above untouched. For example, self-made becomes self\-made, while UTF-8 words pass through
// unchanged.
std::string hyperscan_escape(const std::string& phrase) {
    std::string out;
    for (const char c : phrase) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalnum(byte) && c != ' ') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

void hyperscan_scan(benchmark::State& state, const std::string& name, std::size_t count,
                    Density density) {
    const Workload& w = workload(name, count, density);
    // Decided from the text: UTF-8 mode is set only when some byte of the text is outside ASCII.
    const bool ascii = std::all_of(w.text.begin(), w.text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::vector<std::string> expressions;
    std::vector<const char*> pointers;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < w.phrases.size(); ++i) {
        expressions.push_back("\\b(?:" + hyperscan_escape(w.phrases[i]) + ")\\b");
        // Every expression is caseless; the UTF-8 flag is added only for non-ASCII texts.
        flags.push_back(HS_FLAG_CASELESS | (ascii ? 0U : HS_FLAG_UTF8));
        // Each expression's id is its phrase index.
        ids.push_back(static_cast<unsigned>(i));
    }
    // Pointers are taken only after expressions has stopped growing, so no reallocation can leave
    // them dangling.
    for (const auto& e : expressions) {
        pointers.push_back(e.c_str());
    }
    HyperscanDatabase db;
    hs_compile_error_t* error = nullptr;
    // Compiles all expressions into one block-mode database for the current platform.
    if (hs_compile_multi(pointers.data(), flags.data(), ids.data(),
                         static_cast<unsigned>(pointers.size()), HS_MODE_BLOCK, nullptr,
                         &db.database, &error) != HS_SUCCESS) {
        // The message is copied into the error text before the compile error is freed.
        state.SkipWithError(("Hyperscan cannot compile the phrases: " +
                             std::string(error != nullptr ? error->message : "?"))
                                .c_str());
        hs_free_compile_error(error);
        return;
    }
    // hs_scan needs scratch space allocated for this database.
    if (hs_alloc_scratch(db.database, &db.scratch) != HS_SUCCESS) {
        state.SkipWithError("Hyperscan cannot allocate scratch space");
        return;
    }
    std::size_t matches = 0;
    // A lambda without captures converts to the plain function pointer Hyperscan expects. It
    // counts every reported match through the context pointer and returns 0 so scanning continues.
    const auto on_match = [](unsigned, unsigned long long, unsigned long long, unsigned,
                             void* context) -> int {
        ++*static_cast<std::size_t*>(context);
        return 0;
    };
    for (auto _ : state) {
        // Reset each iteration so the counter holds the matches of one scan.
        matches = 0;
        hs_scan(db.database, w.text.data(), static_cast<unsigned>(w.text.size()), 0, db.scratch,
                on_match, &matches);
        benchmark::DoNotOptimize(matches);
    }
    state.counters["matches"] = static_cast<double>(matches);
    set_bytes(state, w.text.size());
}
#endif

// Registers every contestant for one workload.
void register_workload(const std::string& name, std::size_t count, Density density,
                       bool with_tokens) {
    // Benchmark names take the form Phrases/<label>/<contestant>; the reporter relies on this form
    // when it splits them at the last slash.
    const std::string label = workload_label(name, count, density);
    // Generic lambda, so each contestant's own lambda type is passed through to RegisterBenchmark.
    const auto add = [&](const std::string& contestant, auto function) {
        benchmark::RegisterBenchmark(("Phrases/" + label + "/" + contestant).c_str(), function)
            ->Unit(benchmark::kMillisecond);
    };
    // The lambdas capture by value because they run long after register_workload has returned.
    add("check", [=](benchmark::State& s) { check_engine(s, name, count, density, false); });
    add("find_all", [=](benchmark::State& s) { find_all(s, name, count, density); });
    // The token path is measured only for the English and repeated-prefix workloads.
    if (with_tokens) {
        add("tokens", [=](benchmark::State& s) { check_engine(s, name, count, density, true); });
    }
#ifdef KAVO_BENCH_RE2
    add("re2", [=](benchmark::State& s) { re2_scan(s, name, count, density); });
#endif
#ifdef KAVO_BENCH_HYPERSCAN
    add("hyperscan", [=](benchmark::State& s) { hyperscan_scan(s, name, count, density); });
#endif
}

void register_workloads() {
    // Nine English workloads with absent, sparse and dense phrases; the two common ones follow,
    // then twelve sparse workloads in the other languages, and finally the repeated prefix: 24 in
    // all.
    for (const std::size_t count : {20U, 1000U, 10000U}) {
        for (const Density d : {Density::absent, Density::sparse, Density::dense}) {
            register_workload("english", count, d, true);
        }
    }
    for (const std::size_t count : {1000U, 10000U}) {
        register_workload("english", count, Density::common, true);
    }
    for (const char* name : {"english_typographic", "cyrillic", "greek", "mixed_cjk"}) {
        for (const std::size_t count : {20U, 1000U, 10000U}) {
            register_workload(name, count, Density::sparse, false);
        }
    }
    // A count of 21 keeps the cache key distinct; the workload itself is always the defaults plus
    // the long phrase.
    register_workload("repeated_prefix", 21, Density::absent, true);
}

// --- Memory and build time ----------------------------------------------------------------------

// `count` distinct phrases of two to four words drawn from 5,000 made-up words.
PhraseList many_phrases(std::size_t count) {
    // A fixed seed gives the same list on every call. Words are 3 to 9 letters long, and phrases
    // have one word plus 1 to 3 more, that is, 2 to 4 words.
    std::mt19937 random(4242);
    std::vector<std::string> words;
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 5000; ++i) {
        std::string word;
        for (std::size_t n = 3 + random() % 7; n > 0; --n) {
            word += letters[random() % letters.size()];
        }
        words.push_back(word);
    }
    PhraseList phrases;
    while (phrases.size() < count) {
        std::string phrase = words[random() % words.size()];
        for (std::size_t n = 1 + random() % 3; n > 0; --n) {
            phrase += " " + words[random() % words.size()];
        }
        phrases.push_back(std::move(phrase));
    }
    return phrases;
}

// Peak and retained bytes, and time, of building one engine.
void BM_EngineBuild(benchmark::State& state) {
    // The first argument selects the token path and the second the number of phrases.
    const bool tokens = state.range(0) != 0;
    const auto count = static_cast<std::size_t>(state.range(1));
    // Warm the process-wide pipeline cache, which is not the engine's.
    (void)std::make_shared<PhraseMatcherEngine>(PhraseMatcherEngine::Options{.use_spacy = true});
    // Generated once and shared, so phrase generation stays out of both the timing and the
    // allocation figures.
    const auto phrases = std::make_shared<PhraseList>(many_phrases(count));
    long long peak = 0;
    long long retained = 0;
    for (auto _ : state) {
        // Resetting the peak to the current total makes peak minus before the build's own
        // high-water growth. Example: before 50 MB, peak 80 MB, 60 MB after the build, giving a
        // peak of 30 MB and 10 MB retained.
        const long long before = g_current_bytes.load();
        g_peak_bytes.store(before);
        auto engine = std::make_shared<PhraseMatcherEngine>(
            PhraseMatcherEngine::Options{.banned_phrases = phrases, .use_spacy = tokens});
        peak = g_peak_bytes.load() - before;
        retained = g_current_bytes.load() - before;
        // Destruction is untimed; the reported counters come from the last iteration.
        state.PauseTiming();
        engine.reset();
        state.ResumeTiming();
    }
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["retained_bytes"] = static_cast<double>(retained);
    state.SetLabel(tokens ? "tokens" : "expression");
}
// Four runs: each path with 10,000 and with 100,000 phrases.
BENCHMARK(BM_EngineBuild)
    ->ArgNames({"tokens", "phrases"})
    ->ArgsProduct({{0, 1}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond);

// --- The table of ratios ------------------------------------------------------------------------

// Keeps the bytes per second of every run (the median when runs are repeated).
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    // Prints each run as usual, then keeps one figure per Phrases/ run. It takes the median
    // aggregate when runs are repeated, or the single iteration run when they are not. Means,
    // deviations, individual repetitions and runs that failed or were skipped are all left out.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if ((!median && !single) || name.rfind("Phrases/", 0) != 0 || run.error_occurred) {
                continue;
            }
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) {
                continue;
            }
            // Drops the 8 characters of "Phrases/".
            std::string base = name.substr(8);
            if (median) {
                // Aggregate names end in an underscore and the aggregate name. Cutting at the last
                // underscore removes only that suffix, even for find_all or english_typographic.
                base = base.substr(0, base.rfind('_'));
            }
            // The contestant follows the last slash; everything before it, slashes included, is
            // the workload label.
            const std::size_t slash = base.rfind('/');
            figures().push_back(
                Figure{base.substr(0, slash), base.substr(slash + 1), it->second.value / 1e6});
        }
    }
};

// Prints one row per workload: each contestant's MB/s, and the ratios of check to find_all and of
// find_all to RE2 and Hyperscan.
void print_table() {
    if (figures().empty()) {
        return;
    }
    // Keeps workloads in first-reported order, which the map alone would sort away; a later figure
    // for the same cell overwrites the earlier one.
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, double>> table;
    for (const Figure& f : figures()) {
        if (table.find(f.workload) == table.end()) {
            order.push_back(f.workload);
        }
        table[f.workload][f.contestant] = f.mb_per_s;
    }
    const auto cell = [](const std::map<std::string, double>& row, const char* key) {
        const auto it = row.find(key);
        // MB/s are truncated to whole numbers, and a missing contestant shows as "-".
        return it == row.end() ? std::string("-") : std::to_string(static_cast<long>(it->second));
    };
    const auto ratio = [](const std::map<std::string, double>& row, const char* a, const char* b) {
        const auto x = row.find(a);
        const auto y = row.find(b);
        // "-" when either figure is missing or the divisor is not positive, which avoids dividing
        // by zero.
        if (x == row.end() || y == row.end() || y->second <= 0) {
            return std::string("-");
        }
        char buffer[32];
        // Two decimals; above 1 means the first contestant is faster. Example: check at 300 MB/s
        // against find_all at 400 MB/s gives 0.75.
        std::snprintf(buffer, sizeof buffer, "%.2f", x->second / y->second);
        return std::string(buffer);
    };
    std::printf("\n%-44s %8s %8s %8s %8s %8s | %9s %8s %8s\n", "MB/s", "check", "find_all",
                "tokens", "re2", "hs", "check/fa", "fa/re2", "fa/hs");
    for (const std::string& w : order) {
        const auto& row = table[w];
        std::printf(
            "%-44s %8s %8s %8s %8s %8s | %9s %8s %8s\n", w.c_str(), cell(row, "check").c_str(),
            cell(row, "find_all").c_str(), cell(row, "tokens").c_str(), cell(row, "re2").c_str(),
            cell(row, "hyperscan").c_str(), ratio(row, "check", "find_all").c_str(),
            ratio(row, "find_all", "re2").c_str(), ratio(row, "find_all", "hyperscan").c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Workloads are registered before the flags are parsed and any run starts, so benchmark
    // filters apply to them as well.
    register_workloads();
    benchmark::Initialize(&argc, argv);
    // Any argument the library did not consume ends the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CollectingReporter reporter;
    // The collecting reporter serves as the display reporter, so figures() is complete when the
    // runs return.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed after every run, so each row holds all of its contestants.
    print_table();
    benchmark::Shutdown();
    return 0;
}
