/*
 * Tests PhraseMatcher, which holds patterns under string keys and, called on a parsed Doc, returns
 * every place where a pattern's tokens occur. Patterns are themselves Docs built by the same
 * loaded pipeline, so the pattern and the text are split into tokens by the same rules. Matching
 * compares tokens with case ignored: an upper-case text finds lower-cased patterns, and an
 * upper-case pattern finds lower-case text. Each Match holds the key's index in first-added order
 * and a half-open token range. Results come sorted by start, then end, then key, as the
 * brute-force test spells out with its ordered set.
 */
#include "platform/language/phrase_matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/language/pipeline.hpp"
#include "platform/language/text.hpp"

namespace language {
// Lets googletest print a Match as its key and range in failure messages, rather than as raw
// bytes.
void PrintTo(const PhraseMatcher::Match& m, std::ostream* os) {
    *os << "{key " << m.key << ", " << m.start << ", " << m.end << "}";
}
}  // namespace language

namespace {

using language::PhraseMatcher;
using Match = PhraseMatcher::Match;

class PhraseMatcherTest : public ::testing::Test {
  protected:
    // Registers each phrase under its own key, from the lower-cased phrase.
    void add_phrases(const std::vector<std::string>& phrases) {
        for (const auto& phrase : phrases) {
            // The key name comes from the current size, so the nth phrase added becomes "phrase_n"
            // with key index n, as long as the fixture adds no other keys first.
            matcher.add("phrase_" + std::to_string(matcher.size()),
                        {(*nlp)(language::to_lower(phrase))});
        }
    }
    std::vector<Match> match(const std::string& text) const { return matcher((*nlp)(text)); }

    // Each test gets its own pipeline, because every call to load builds a new one.
    std::shared_ptr<const language::Language> nlp = language::load("en_core_web_sm");
    PhraseMatcher matcher;
};

TEST_F(PhraseMatcherTest, MatchesMultiTokenPhrasesInAnyLetterCase) {
    add_phrases({"make a bomb", "How To Hack"});
    const language::Doc doc = (*nlp)("HOW TO HACK and (make a Bomb).");
    const auto matches = matcher(doc);
    // Token 4 is "(", so "make a Bomb" covers tokens 5 to 8 (end exclusive). Key 1 comes first
    // because results are sorted by position, not by key.
    ASSERT_EQ(matches, (std::vector<Match>{{1, 0, 3}, {0, 5, 8}}));
    // The span's text is taken from the document, as written there.
    EXPECT_EQ(doc.span(matches[1].start, matches[1].end).text(), "make a Bomb");
}

TEST_F(PhraseMatcherTest, ReturnsEveryMatchIncludingOverlaps) {
    add_phrases({"a b", "b c", "b"});
    // Tokens are a0 b1 c2 b3. Both matches at start 1 are reported, and {2,1,2} comes before
    // {1,1,3} because its end is smaller.
    EXPECT_EQ(match("a b c b"), (std::vector<Match>{{0, 0, 2}, {2, 1, 2}, {1, 1, 3}, {2, 3, 4}}));
}

TEST_F(PhraseMatcherTest, MatchesWholeTokensOnly) {
    add_phrases({"make a bomb", "hack"});
    for (const std::string text : {"hacking", "a hacker", "make-a-bomb", "make  a bomb",
                                   "make\na bomb", "remake a bomb", "make a bombs"}) {
        EXPECT_TRUE(match(text).empty()) << text;
    }
    // "hacking" and "hacker" are single tokens, hyphens and extra white space make tokens of their
    // own, and "bombs" is a different token, so none of the texts above match. The hyphen splits
    // "hack-proof", so "hack" stands alone as token 0.
    EXPECT_EQ(match("hack-proof"), (std::vector<Match>{{1, 0, 1}}));
    // Tokens: the0 bomb1 's2 maker3 :4 make5 a6 bomb7 's8. The clitic split leaves "bomb" whole at
    // 7, so only the second "make a bomb" matches.
    EXPECT_EQ(match("the bomb's maker: make a bomb's"), (std::vector<Match>{{0, 5, 8}}));
}

// The pattern and the text are both lowered by the same rules, so a mapping that changes a word's
// length still lines them up.
TEST_F(PhraseMatcherTest, ComparesNonAsciiTextLowerCased) {
    add_phrases({"\u00c9COLE NORMALE", "\u039f\u0394\u039f\u03a3", "\u0130stanbul"});
    // The apostrophe does not split here, so the pattern's first word never appears as a token of
    // its own.
    EXPECT_EQ(match("l'\u00e9cole normale"), (std::vector<Match>{}));  // "l'école" is one token
    EXPECT_EQ(match("une \u00c9cole Normale"), (std::vector<Match>{{0, 1, 3}}));
    // The same Greek word, in lower case and in upper case, matches key 1 at each of its two
    // positions.
    EXPECT_EQ(match("\u03bf\u03b4\u03bf\u03c2 \u039f\u0394\u039f\u03a3"),
              (std::vector<Match>{{1, 0, 1}, {1, 1, 2}}));
    EXPECT_EQ(match("\u0130STANBUL"), (std::vector<Match>{{2, 0, 1}}));
}

TEST_F(PhraseMatcherTest, ReportsAMatchForEveryKeyOfAPattern) {
    matcher.add("first", {(*nlp)("steal money")});
    matcher.add("second", {(*nlp)("STEAL MONEY"), (*nlp)("fraud")});
    // Adding under an existing key adds a pattern without adding a key, so the size stays 2 and
    // "first" keeps index 0.
    matcher.add("first", {(*nlp)("fraud")});  // an existing key gains a pattern
    EXPECT_EQ(matcher.size(), 2U);
    EXPECT_EQ(matcher.keys(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(matcher.contains("second"));
    EXPECT_FALSE(matcher.contains("third"));
    // Both keys match both spans. Within the same span the results are ordered by key index.
    EXPECT_EQ(match("steal money fraud"),
              (std::vector<Match>{{0, 0, 2}, {1, 0, 2}, {0, 2, 3}, {1, 2, 3}}));
}

TEST_F(PhraseMatcherTest, EmptyPatternsNeverMatch) {
    // The "" pattern has no tokens, and key "none" has no patterns. Both count toward size, yet
    // neither can ever match.
    add_phrases({"", "   "});
    matcher.add("none", {});
    EXPECT_EQ(matcher.size(), 3U);
    EXPECT_TRUE(match("").empty());
    EXPECT_TRUE(match("anything at all").empty());
    // After the space that belongs to "two", the other three form one token.
    EXPECT_EQ(match("two    spaces"), (std::vector<Match>{{1, 1, 2}}));
    // A matcher with no keys returns an empty result.
    EXPECT_TRUE(PhraseMatcher{}((*nlp)("no patterns")).empty());
}

TEST_F(PhraseMatcherTest, AgreesWithComparingEveryPatternAtEveryToken) {
    // Patterns over a small vocabulary, so that they share prefixes and the matcher's tables
    // grow several times; the plain check compares lower-cased token texts directly.
    const std::vector<std::string> words = {"a", "B", "cc", "d-d", "\u00c9t\u00e9", "f"};
    // The fixed seed makes every run use the same patterns and texts, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    const auto random_text = [&](std::size_t max_words) {
        std::string text;
        // Each text has 1 to max_words words. "d-d" splits into three tokens, so a pattern can
        // hold more tokens than it has words.
        for (std::size_t i = 0, n = 1 + rng() % max_words; i < n; ++i) {
            text += (i > 0 ? " " : "") + words[rng() % words.size()];
        }
        return text;
    };
    std::vector<std::vector<language::Doc>> patterns_by_key(40);
    for (std::size_t key = 0; key < patterns_by_key.size(); ++key) {
        for (std::size_t i = 0, n = 1 + rng() % 3; i < n; ++i) {
            patterns_by_key[key].push_back((*nlp)(random_text(4)));
        }
        matcher.add("key" + std::to_string(key), patterns_by_key[key]);
    }
    const auto lowered_tokens = [](const language::Doc& doc) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < doc.size(); ++i) {
            out.push_back(language::to_lower(doc.token_text(i)));
        }
        return out;
    };
    std::vector<std::vector<std::vector<std::string>>> pattern_tokens;
    for (const auto& patterns : patterns_by_key) {
        auto& lowered = pattern_tokens.emplace_back();
        for (const auto& pattern : patterns) {
            lowered.push_back(lowered_tokens(pattern));
        }
    }
    for (int round = 0; round < 200; ++round) {
        const language::Doc doc = (*nlp)(random_text(12));
        const auto tokens = lowered_tokens(doc);
        // The set drops duplicates when two patterns of one key match the same span, and it sorts
        // by start, end, key. Equality below therefore requires the matcher to report each key and
        // span once, in that order.
        std::set<std::tuple<std::size_t, std::size_t, std::size_t>> found;  // start, end, key
        for (std::size_t start = 0; start < tokens.size(); ++start) {
            for (std::size_t key = 0; key < pattern_tokens.size(); ++key) {
                for (const auto& pattern : pattern_tokens[key]) {
                    if (!pattern.empty() && start + pattern.size() <= tokens.size() &&
                        std::ranges::equal(pattern,
                                           std::span(tokens).subspan(start, pattern.size()))) {
                        found.emplace(start, start + pattern.size(), key);
                    }
                }
            }
        }
        std::vector<Match> expected;
        for (const auto& [start, end, key] : found) {
            // Match takes its fields in the order key, start, end, unlike the tuple.
            expected.push_back(Match{key, start, end});
        }
        // ASSERT stops at the first disagreement, so the printed text is the one that failed.
        ASSERT_EQ(matcher(doc), expected) << "text: " << doc.text();
    }
}

TEST_F(PhraseMatcherTest, MatchesFromSeveralThreadsAtOnce) {
    add_phrases({"credit card fraud", "identity theft"});
    const language::Doc doc = (*nlp)("Identity theft and credit card fraud, again identity theft.");
    // Tokens: Identity0 theft1 and2 credit3 card4 fraud5 ,6 again7 identity8 theft9 .10.
    const std::vector<Match> expected = {{1, 0, 2}, {0, 3, 6}, {1, 8, 10}};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                // Eight threads call the same matcher on the same Doc at once. Each call must give
                // the full, ordered result.
                EXPECT_EQ(matcher(doc), expected);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace
