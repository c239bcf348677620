/*
 * Tests the Tokenizer and Doc. The Tokenizer turns UTF-8 text into Tokens, each a byte offset and
 * length plus a flag for one space that follows and belongs to it. Any other white space becomes a
 * token of its own, so the tokens and their flagged spaces rebuild the text exactly. Doc pairs the
 * text with its tokens, checks that they fit, and gives token texts and spans. detail::tokenize is
 * run with its flag set and cleared to check that the plain-word shortcut splits as the general
 * rules do.
 */
#include "platform/language/tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/language/doc.hpp"
#include "platform/language/text.hpp"
#include "platform/language/tokenizer_detail.hpp"

namespace {

// "[a]_[b]": each token in brackets, '_' after a token that owns a trailing space.
std::string render_tokens(const std::vector<language::Token>& tokens, const std::string& text) {
    std::string out;
    for (const auto& token : tokens) {
        out += '[';
        // Offset and length are byte positions into the original text, so multi-byte characters
        // appear whole.
        out.append(text, token.offset, token.length);
        out += ']';
        if (token.space_after) {
            out += "_";
        }
    }
    return out;
}

std::string render(const std::string& text) {
    return render_tokens(language::Tokenizer{}(text), text);
}

// Rules shown below: punctuation splits off one character at a time at word edges, except runs of
// dots and hyphens. Clitics split off. Exactly one space after a token becomes its flag, and any
// other white space is a token of its own.
TEST(Tokenizer, SplitsTheWayPhraseMatchingNeeds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hello world", "[hello]_[world]"},
        {"", ""},
        // punctuation at both ends, one character at a time
        {"(kill yourself!)", "[(][kill]_[yourself][!][)]"},
        {"\u201cquoted\u201d, fine.", "[\u201c][quoted][\u201d][,]_[fine][.]"},
        {"!!!", "[!][!][!]"},
        {"$100 50%", "[$][100]_[50][%]"},
        // runs of dots and hyphens stay together
        {"wait... what", "[wait][...]_[what]"},
        {"--kill", "[--][kill]"},
        // infixes
        {"well-known a--b", "[well][-][known]_[a][--][b]"},
        {"hello...world", "[hello][...][world]"},
        {"1-2 3+4", "[1][-][2]_[3][+][4]"},
        {"and/or x,y", "[and][/][or]_[x][,][y]"},
        // inner punctuation that does not split
        {"3.14 1,000 rock'n'roll", "[3.14]_[1,000]_[rock'n'roll]"},
        // contractions
        {"don't stop, it's fine", "[do][n't]_[stop][,]_[it]['s]_[fine]"},
        {"the attack's aftermath", "[the]_[attack]['s]_[aftermath]"},
        {"can\u2019t WON'T we'll", "[ca][n\u2019t]_[WO][N'T]_[we]['ll]"},
        {"students' book", "[students][']_[book]"},
        // white space other than one space after a token becomes a token
        {"a  b", "[a]_[ ][b]"},
        {"a\nb", "[a][\n][b]"},
        {"a \t b", "[a]_[\t ][b]"},
        {" lead", "[ ][lead]"},
        {"trail ", "[trail]_"},
        {"trail  ", "[trail]_[ ]"},
        {"no\u00a0break", "[no][\u00a0][break]"},
        // multi-byte text
        {"caf\u00e9, na\u00efve", "[caf\u00e9][,]_[na\u00efve]"},
        {"\u00bfqu\u00e9?", "[\u00bf][qu\u00e9][?]"},
        {"\u4e2d\u6587 \u00e9t\u00e9-l\u00e0", "[\u4e2d\u6587]_[\u00e9t\u00e9][-][l\u00e0]"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(render(text), expected) << "text: '" << text << "'";
    }
}

TEST(Tokenizer, TokensAndTrailingSpacesRebuildTheText) {
    for (const std::string text :
         {"  Hello,  world!\n(Don't) \u00e9t\u00e9-l\u00e0...\t\u201cok\u201d  ", "x", "   "}) {
        std::string rebuilt;
        std::size_t expected_offset = 0;
        for (const auto& token : language::Tokenizer{}(text)) {
            // Each token must start where the text rebuilt so far ends. This proves there are no
            // gaps or overlaps, and that a flagged space always stands for exactly one ' '.
            EXPECT_EQ(token.offset, expected_offset);
            // Tokens are never empty, not even for text that is all white space.
            EXPECT_GT(token.length, 0U);
            rebuilt += text.substr(token.offset, token.length);
            if (token.space_after) {
                rebuilt += ' ';
            }
            expected_offset = rebuilt.size();
        }
        EXPECT_EQ(rebuilt, text);
    }
}

TEST(Tokenizer, ShortcutsForPlainWordsSplitAsTheGeneralRulesDo) {
    // Words with and without ASCII punctuation around them, contractions, inner punctuation
    // and characters above ASCII, so that words take the shortcut or the general rules.
    const std::vector<std::string> pieces = {
        "ab", "Cd", "12", "x", "'", "\u2019", ".",   "..", "-",      "--",     "~", ",", "(",
        ")",  "!",  "$",  "_", "/", "\"",     "n't", "'s", "\u00e9", "\u2014", ":", "+"};
    // " " appears twice so that a single space, the case that becomes a token's flag, is drawn
    // more often.
    const std::vector<std::string> spaces = {" ", " ", "  ", "\n", "\u00a0"};
    std::mt19937 rng(3);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (std::size_t i = 0, n = rng() % 12; i < n; ++i) {
            text += pieces[rng() % pieces.size()];
            if (rng() % 3 == 0) {
                text += spaces[rng() % spaces.size()];
            }
        }
        // Both modes must give the same boundaries and the same space flags. Seed 3 and up to 11
        // pieces per text keep the 3000 cases the same from run to run.
        ASSERT_EQ(render_tokens(language::detail::tokenize(text, true), text),
                  render_tokens(language::detail::tokenize(text, false), text))
            << "text: '" << text << "'";
    }
}

TEST(Tokenizer, RefusesIllFormedUtf8) {
    // An ill-formed sequence in the middle of the text is refused rather than split around.
    EXPECT_THROW((void)language::Tokenizer{}("kill \xC3 yourself"), record::EncodingError);
}

TEST(Doc, SpanTextKeepsTheOriginalSpacing) {
    const std::string text = "Make  a (bomb) now";
    const language::Doc doc(text, language::Tokenizer{}(text));
    // Make_, " ", a_, (, bomb, ), now
    ASSERT_EQ(doc.size(), 7U);
    // span(start, end) is end-exclusive and copies the text from its first token to its last as
    // written, so the double space and "(" stay in.
    EXPECT_EQ(doc.span(0, 5).text(), "Make  a (bomb");
    EXPECT_EQ(doc.span(2, 3).text(), "a");
    // An empty span is allowed and gives "".
    EXPECT_EQ(doc.span(3, 3).text(), "");
    EXPECT_EQ(doc.token_text(4), "bomb");
    // End 8 is past the 7 tokens, and start 3 after end 2 is out of order. Both throw.
    EXPECT_THROW((void)doc.span(2, 8), std::out_of_range);
    EXPECT_THROW((void)doc.span(3, 2), std::out_of_range);
    EXPECT_THROW((void)doc.token_text(7), std::out_of_range);
}

TEST(Doc, RejectsTokensThatDoNotFitTheText) {
    using language::Doc;
    using language::Token;
    EXPECT_NO_THROW(Doc("ab cd", {Token{0, 2, true}, Token{3, 2, false}}));
    EXPECT_THROW(Doc("ab", {Token{1, 2, false}}), std::invalid_argument);  // past end
    // The tokens overlap, since the second starts inside the first.
    EXPECT_THROW(Doc("abcd", {Token{0, 2, false}, Token{1, 2, false}}), std::invalid_argument);
    EXPECT_THROW(Doc("abcd", {Token{0, 2, true}}), std::invalid_argument);     // no space there
    // The token ends inside the first two-byte character.
    EXPECT_THROW(Doc("\u00e9", {Token{0, 1, false}}), std::invalid_argument);  // mid code point
    // The text is checked for UTF-8 even when there are no tokens.
    EXPECT_THROW(Doc("a\xFF", {}), record::EncodingError);
}

}  // namespace
