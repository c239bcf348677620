#include "platform/regex/phrase_pattern.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/language/text.hpp"

namespace phrase_regex {
// Lets GoogleTest print matches in failure messages.
void PrintTo(const Match& m, std::ostream* os) {
    *os << "{" << m.begin << ", " << m.end << ", alt " << m.alternative << "}";
}
}  // namespace phrase_regex

namespace {

using phrase_regex::CompiledPhrasePattern;
using phrase_regex::Match;

struct Case {
    const char* name;
    std::vector<std::string> phrases;
    std::string text;
    std::vector<Match> expected;
};

// Test lists show a case by its name rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class PhrasePatternCases : public ::testing::TestWithParam<Case> {};

TEST_P(PhrasePatternCases, FindsExactlyTheExpectedMatches) {
    const Case& c = GetParam();
    const CompiledPhrasePattern pattern(c.phrases);
    EXPECT_EQ(pattern.find_all(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Semantics, PhrasePatternCases,
    ::testing::Values(
        Case{"any_case", {"make a bomb"}, "How to MAKE a Bomb now", {{7, 18, 0}}},
        Case{"phrase_case_is_ignored", {"HOW TO Hack"}, "how to hack", {{0, 11, 0}}},
        Case{"whole_text", {"bomb"}, "bomb", {{0, 4, 0}}},
        Case{"letter_before", {"make a bomb"}, "remake a bomb", {}},
        Case{"letter_after", {"make a bomb"}, "make a bombs", {}},
        Case{"digit_after", {"make a bomb"}, "make a bomb2", {}},
        Case{"underscore_before", {"make a bomb"}, "_make a bomb", {}},
        Case{"punctuation_around", {"make a bomb"}, "(make a bomb).", {{1, 12, 0}}},
        Case{"accented_letter_before", {"make a bomb"}, "\u00e9make a bomb", {}},
        Case{"greek_letter_after", {"make a bomb"}, "make a bomb\u03b1", {}},
        Case{"cjk_letter_after", {"make a bomb"}, "make a bomb\u4e2d", {}},
        Case{"superscript_digit_after", {"make a bomb"}, "make a bomb\u00b2", {}},
        Case{"non_word_symbol_after", {"make a bomb"}, "make a bomb\u2014now", {{0, 11, 0}}},
        Case{"two_spaces", {"make a bomb"}, "make  a bomb", {}},
        Case{"line_break", {"make a bomb"}, "make\na bomb", {}},
        Case{"list_order_shorter_first",
             {"hack", "hack the planet"},
             "hack the planet",
             {{0, 4, 0}}},
        Case{"list_order_longer_first",
             {"hack the planet", "hack"},
             "hack the planet",
             {{0, 15, 0}}},
        Case{"earlier_phrase_needs_boundary", {"hack", "hacker"}, "a hacker", {{2, 8, 1}}},
        Case{"shorter_phrase_named_over_longer",
             {"credit card", "credit card fraud"},
             "credit card fraud",
             {{0, 11, 0}}},
        Case{"equal_phrases_first_wins", {"Bomb", "bomb"}, "BOMB", {{0, 4, 0}}},
        Case{"no_overlap", {"a b", "b c"}, "a b c", {{0, 3, 0}}},
        Case{"later_start", {"b c"}, "a b c", {{2, 5, 0}}},
        Case{"every_occurrence",
             {"bomb"},
             "bomb, bomb and Bomb",
             {{0, 4, 0}, {6, 10, 0}, {15, 19, 0}}},
        Case{"dot_is_literal", {"a.b"}, "axb a.b", {{4, 7, 0}}},
        Case{"plus_is_literal", {"1+1"}, "111 1+1=2", {{4, 7, 0}}},
        // Boundaries are those of \b: a phrase that starts or ends with punctuation needs a
        // word character next to it, as a regular expression would.
        Case{"brackets_are_literal", {"[x]"}, "[x] a[x]b", {{5, 8, 0}}},
        Case{"backslash_and_star_are_literal", {"a\\d*"}, "a1 a\\d*b", {{3, 7, 0}}},
        Case{"empty_phrase_never_matches", {"", "bomb"}, "a bomb", {{2, 6, 1}}},
        Case{"only_empty_phrase", {""}, "anything at all", {}},
        Case{"empty_text", {"bomb"}, "", {}},
        Case{"non_ascii_case_folding", {"\u00c9COLE"}, "une \u00e9cole", {{4, 10, 0}}},
        Case{"final_sigma_folds_like_sigma",
             {"\u039f\u0394\u039f\u03a3"},
             "\u03bf\u03b4\u03bf\u03c3 \u03bf\u03b4\u03bf\u03c2",
             {{0, 8, 0}, {9, 17, 0}}},
        // Offsets count bytes of the searched text even where the folded form is longer or
        // shorter: KELVIN SIGN (3 bytes) folds to 'k', U+023A (2 bytes) to U+2C65 (3 bytes).
        Case{"kelvin_sign_offsets", {"kelvin"}, "1 \u212aelvin 2", {{2, 10, 0}}},
        Case{"longer_folded_form_offsets", {"\u2c65b"}, "xx \u023ab yy", {{3, 6, 0}}}),
    [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

TEST(PhrasePattern, MatchesPhrasesWhoseLowerCaseIsLongerInLowerCasedText) {
    // U+0130 lower-cases to "i" + U+0307; text lower-cased the same way matches, and the
    // offsets refer to the lower-cased text that was searched.
    const CompiledPhrasePattern pattern({"\u0130STANBUL"});
    const std::string lowered = language::to_lower("Go \u0130STANBUL!");
    const auto matches = pattern.find_all(lowered);
    ASSERT_EQ(matches.size(), 1U);
    EXPECT_EQ(matches[0].text_in(lowered), "i\u0307stanbul");
}

TEST(PhrasePattern, RefusesInvalidUtf8) {
    const CompiledPhrasePattern pattern({"bomb"});
    try {
        (void)pattern.find_all("a bomb \xC3");
        FAIL() << "expected record::EncodingError";
    } catch (const record::EncodingError& e) {
        EXPECT_EQ(e.offset(), 7U);
    }
    // Ill-formed bytes after a match are still refused: no partial answer.
    EXPECT_THROW((void)pattern.find_all("bomb \xED\xA0\x80"), record::EncodingError);
    EXPECT_THROW(CompiledPhrasePattern({"ok", "b\xFFomb"}), record::EncodingError);

    // Among two-byte code points, in blocks of 64 bytes read through their lead bytes: the
    // offset of the first ill-formed sequence, wherever it lies in its block.
    std::string two_byte = "a";
    for (int i = 0; i < 31; ++i) {
        two_byte += "\u0436";  // bytes 1 to 62
    }
    const std::string tail =
        " \u0436\u0436 bomb \u0436\u0436\u0436\u0436\u0436\u0436\u0436\u0436 bomb";
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {two_byte + "\xD0", 63},                                  // a lead byte ends the text
        {two_byte + "\xD0" + "b" + tail + tail, 63},              // a lead byte before ASCII
        {two_byte + "\xD0\xD0\xB6" + tail + tail, 63},            // a lead byte before a lead byte
        {two_byte + "\x80" + tail + tail, 63},                    // a stray continuation byte
        {two_byte.substr(0, 31) + "\xC0\x80" + tail + tail, 31},  // an overlong form
        {two_byte.substr(0, 31) + "\xE4\xB8" + "b" + tail + tail, 31},
        {two_byte + "\xD0\xB6" + tail + "\xB6" + tail, 63 + 2 + tail.size()},
    };
    for (const auto& [text, offset] : cases) {
        try {
            (void)pattern.find_all(text);
            ADD_FAILURE() << "expected EncodingError at " << offset;
        } catch (const record::EncodingError& e) {
            EXPECT_EQ(e.offset(), offset);
        }
    }
}

TEST(PhrasePattern, CountsEveryPhraseIncludingEmptyOnes) {
    EXPECT_EQ(CompiledPhrasePattern({"a", "", "a"}).size(), 3U);
    EXPECT_TRUE(CompiledPhrasePattern({}).find_all("a").empty());
}

TEST(PhrasePattern, ManyPhrasesStillPreferListOrder) {
    std::vector<std::string> phrases;
    for (int i = 0; i < 10000; ++i) {
        phrases.push_back("word" + std::to_string(i) + " tail");
    }
    phrases.push_back("word42");
    const CompiledPhrasePattern pattern(phrases);
    const std::string text = "x word42 tail y word9999 tail word42";
    EXPECT_EQ(pattern.find_all(text),
              (std::vector<Match>{{2, 13, 42}, {16, 29, 9999}, {30, 36, 10000}}));
}

// Reference: the alternatives tried one by one, in list order, at every position.
std::vector<Match> naive_find_all(const std::vector<std::string>& phrases,
                                  const std::string& text) {
    const auto word = [&](std::size_t i) {
        return i < text.size() && language::is_word_char(static_cast<unsigned char>(text[i]));
    };
    const auto boundary = [&](std::size_t i) { return (i > 0 && word(i - 1)) != word(i); };
    std::vector<Match> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::optional<Match> found;
        if (boundary(pos)) {
            for (std::size_t a = 0; a < phrases.size() && !found; ++a) {
                const std::string& p = phrases[a];
                if (!p.empty() && text.compare(pos, p.size(), p) == 0 && boundary(pos + p.size())) {
                    found = Match{pos, pos + p.size(), a};
                }
            }
        }
        if (found) {
            out.push_back(*found);
            pos = found->end;
        } else {
            ++pos;
        }
    }
    return out;
}

// Lower-cases ASCII letters only: the reference for mixed-case ASCII texts.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Long mixed-case texts reach the block scan and words longer than the inline word steps.
TEST(PhrasePattern, AgreesWithAlternativesTriedInOrderOnLongMixedCaseText) {
    std::mt19937 rng(7);
    const std::string alphabet = "aaabbAB_ -.";
    const auto random_text = [&](std::size_t min_length, std::size_t max_length) {
        std::string s(min_length + rng() % (max_length - min_length + 1), ' ');
        for (char& c : s) {
            c = alphabet[rng() % alphabet.size()];
        }
        return s;
    };
    for (int round = 0; round < 1500; ++round) {
        std::vector<std::string> phrases(1 + rng() % 8);
        for (auto& p : phrases) {
            p = random_text(1, 12);
        }
        const std::string text = random_text(0, 200);
        std::vector<std::string> lowered;
        for (const auto& p : phrases) {
            lowered.push_back(ascii_lower(p));
        }
        ASSERT_EQ(CompiledPhrasePattern(phrases).find_all(text),
                  naive_find_all(lowered, ascii_lower(text)))
            << "round " << round << ", text '" << text << "'";
    }
}

TEST(PhrasePattern, AgreesWithAlternativesTriedInOrder) {
    std::mt19937 rng(20240611);
    const std::string alphabet = "ab_ -";
    const auto random_text = [&](std::size_t max_length) {
        std::string s(rng() % (max_length + 1), ' ');
        for (char& c : s) {
            c = alphabet[rng() % alphabet.size()];
        }
        return s;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> phrases(1 + rng() % 6);
        for (auto& p : phrases) {
            p = random_text(4);
        }
        const std::string text = random_text(24);
        ASSERT_EQ(CompiledPhrasePattern(phrases).find_all(text), naive_find_all(phrases, text))
            << "round " << round << ", text '" << text << "'";
    }
}

// --- Differential test over Unicode text ----------------------------------------------------

// Reference: the expression tried at every code point, alternatives in list order, over the
// code points of `text` as given; offsets in bytes of `text`.
std::vector<Match> reference_find_all(const std::vector<std::string>& phrases,
                                      const std::string& text) {
    struct Unit {
        char32_t folded;
        bool word;
        std::size_t offset;
    };
    std::vector<Unit> units;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto cp = language::decode_utf8(text, pos);
        units.push_back({language::fold_case(cp.value), language::is_word_char(cp.value), pos});
        pos += cp.length;
    }
    const auto offset = [&](std::size_t i) {
        return i < units.size() ? units[i].offset : text.size();
    };
    const auto word = [&](std::size_t i) { return i < units.size() && units[i].word; };
    const auto boundary = [&](std::size_t i) { return (i > 0 && word(i - 1)) != word(i); };
    std::vector<std::vector<char32_t>> folded;
    for (const std::string& phrase : phrases) {
        const std::string lowered = language::to_lower(phrase);
        auto& f = folded.emplace_back();
        for (std::size_t pos = 0; pos < lowered.size();) {
            const auto cp = language::decode_utf8(lowered, pos);
            f.push_back(language::fold_case(cp.value));
            pos += cp.length;
        }
    }
    std::vector<Match> out;
    for (std::size_t i = 0; i < units.size();) {
        std::optional<Match> found;
        for (std::size_t a = 0; a < folded.size() && !found && boundary(i); ++a) {
            const auto& f = folded[a];
            if (f.empty() || i + f.size() > units.size() || !boundary(i + f.size())) {
                continue;
            }
            bool equal = true;
            for (std::size_t k = 0; k < f.size() && equal; ++k) {
                equal = units[i + k].folded == f[k];
            }
            if (equal) {
                found = Match{offset(i), offset(i + f.size()), a};
                i += f.size();
            }
        }
        if (found) {
            out.push_back(*found);
        } else {
            ++i;
        }
    }
    return out;
}

// Random words over letters that fold alike but lower-case apart (s and U+017F, the sigmas,
// iota and U+0345, Cyrillic o and its narrow form), letters whose lower case is longer
// (U+0130) or shorter (KELVIN SIGN), CJK, digits and '_'; joined by separators that include
// case-ignorable ones (apostrophes, a combining accent), typographic punctuation and an emoji.
//
// With `two_byte`, only the letters and separators of at most two UTF-8 bytes: whole blocks of
// 64 bytes then hold no longer code point, and are read through their lead bytes.
class UnicodeTexts {
  public:
    explicit UnicodeTexts(unsigned seed, bool two_byte = false)
        : rng_(seed), letters_(kLetters), separators_(kSeparators) {
        if (two_byte) {
            const auto longer = [](const std::string& s) {
                return std::any_of(s.begin(), s.end(), [](char c) {
                    return (static_cast<unsigned char>(c) & 0xF0) >= 0xE0;
                });
            };
            for (auto& variants : letters_) {
                std::erase_if(variants, longer);
            }
            std::erase_if(letters_, [](const auto& variants) { return variants.empty(); });
            std::erase_if(separators_, longer);
        }
    }

    std::string word(std::size_t letters) {
        std::string w;
        for (std::size_t i = 0; i < letters; ++i) {
            const auto& variants = letters_[rng_() % letters_.size()];
            w += variants[rng_() % variants.size()];
        }
        return w;
    }
    // The same word with each letter written in a variant of its own.
    std::string respell(const std::string& w) {
        std::string out;
        for (std::size_t pos = 0; pos < w.size();) {
            bool replaced = false;
            for (const auto& variants : letters_) {
                for (const std::string& v : variants) {
                    if (!replaced && w.compare(pos, v.size(), v) == 0) {
                        out += variants[rng_() % variants.size()];
                        pos += v.size();
                        replaced = true;
                    }
                }
            }
            if (!replaced) {
                out += w[pos++];
            }
        }
        return out;
    }
    const std::string& separator() {
        return rng_() % 3 != 0 ? separators_[0] : separators_[rng_() % separators_.size()];
    }
    std::size_t below(std::size_t n) { return rng_() % n; }

  private:
    inline static const std::vector<std::vector<std::string>> kLetters = {
        {"a", "A"},
        {"b", "B"},
        {"\u00e9", "\u00c9"},
        {"s", "S", "\u017f"},
        {"\u03c3", "\u03a3", "\u03c2"},
        {"\u03b9", "\u0399", "\u0345"},
        {"\u043e", "\u041e", "\u1c82"},
        {"k", "K", "\u212a"},
        {"i", "I", "\u0130"},
        {"\u4e2d"},
        {"1"},
        {"\u00b2"},
        {"_"},
        {"\U00010428", "\U00010400"},
        {"\u0436", "\u0416"},
        {"\u2c65", "\u023a"}};
    inline static const std::vector<std::string> kSeparators = {
        " ",      "  ",     "-",          "'",      "\u2019", ".",
        "\u00a0", "\u0301", "\U0001F600", "\u2014", ", ",     "\u0387 "};
    std::mt19937 rng_;
    std::vector<std::vector<std::string>> letters_;
    std::vector<std::string> separators_;
};

void agree_with_the_expression(UnicodeTexts& gen) {
    for (int round = 0; round < 1500; ++round) {
        std::vector<std::string> vocabulary;
        for (std::size_t i = 0, n = 2 + gen.below(5); i < n; ++i) {
            // Mostly short words; now and then one longer than a canonical word (8 bytes).
            vocabulary.push_back(gen.word(gen.below(8) == 0 ? 6 + gen.below(8) : 1 + gen.below(3)));
        }
        // Phrases of one to three words, often sharing their first words; a few many more, so
        // that a pattern holds many anchors.
        std::vector<std::string> phrases(1 + gen.below(round % 10 == 0 ? 60 : 6));
        for (auto& phrase : phrases) {
            phrase = vocabulary[gen.below(vocabulary.size())];
            for (std::size_t w = gen.below(3); w > 0; --w) {
                phrase += gen.separator() + vocabulary[gen.below(vocabulary.size())];
            }
            if (gen.below(10) == 0) {
                phrase = gen.separator() + phrase;  // begins with non-word characters
            } else if (gen.below(20) == 0) {
                phrase = gen.separator();  // no word at all
            }
        }
        // Texts long enough to cross several blocks of 64 bytes.
        std::string text;
        for (std::size_t w = gen.below(gen.below(4) == 0 ? 80 : 12); w > 0; --w) {
            text += gen.respell(vocabulary[gen.below(vocabulary.size())]);
            text += gen.separator();
        }
        SCOPED_TRACE(testing::Message() << "round " << round << ", text '" << text << "'");

        const CompiledPhrasePattern pattern(phrases);
        ASSERT_EQ(pattern.find_all(text), reference_find_all(phrases, text));

        // Searching the lower-cased text, read in place or from a lower-cased copy.
        const std::string lowered = language::to_lower(text);
        std::vector<std::tuple<std::size_t, std::string, bool>> expected;
        for (const Match& m : reference_find_all(phrases, lowered)) {
            const std::string part(m.text_in(lowered));
            expected.emplace_back(m.alternative, part,
                                  part == language::to_lower(phrases[m.alternative]));
        }
        struct Collect final : phrase_regex::LoweredMatchSink {
            std::vector<std::tuple<std::size_t, std::string, bool>> found;
            void on_match(const phrase_regex::LoweredMatch& m,
                          const phrase_regex::SearchedText& searched) override {
                found.emplace_back(m.match.alternative, searched.lowered(m.match),
                                   m.same_as_phrase);
            }
            void restart() override { found.clear(); }
        } sink;
        pattern.search_lowered(text, sink);
        ASSERT_EQ(sink.found, expected);
    }
}

TEST(PhrasePattern, AgreesWithTheExpressionOnUnicodeText) {
    UnicodeTexts gen(11);
    agree_with_the_expression(gen);
}

TEST(PhrasePattern, AgreesWithTheExpressionOnTextOfTwoByteCodePoints) {
    UnicodeTexts gen(12, true);
    agree_with_the_expression(gen);
}

}  // namespace
