// Formatting item lists into the category text and the examples text, over the package's item
// records and over a host's own item type.

#include "kavo_guardrail/config/safety/base.hpp"

#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "kavo_guardrail/config/safety.hpp"

namespace {

using kavo_guardrail::config::safety::BaseSafetyConfigBuilder;
using kavo_guardrail::config::safety::ContentSafetyItem;
using kavo_guardrail::config::safety::TopicSafetyItem;
using kavo_guardrail::config::safety::base::SafetyItem;
using Texts = std::vector<std::string>;

// A host's own item type: members returned by value, no base.
struct HostItem {
    // Each accessor returns a fresh value rather than a reference, and the concept must still
    // accept the type.
    std::string name;
    std::string label() const { return name; }
    std::optional<std::string> description() const { return std::nullopt; }
    std::optional<Texts> examples() const { return Texts{name + " example", "shared"}; }
};

// Has a label and a description but no examples member, so the concept must reject it.
struct NoExamples {
    std::string label() const { return "x"; }
    std::optional<std::string> description() const { return std::nullopt; }
};

static_assert(SafetyItem<ContentSafetyItem>);
static_assert(SafetyItem<TopicSafetyItem>);
static_assert(SafetyItem<HostItem>);
static_assert(!SafetyItem<NoExamples>);

// Builds a content item from positional parts; a description or examples list left out stays
// nullopt.
ContentSafetyItem item(std::string category, std::optional<std::string> description = std::nullopt,
                       std::optional<Texts> examples = std::nullopt) {
    return ContentSafetyItem({.category = std::move(category),
                              .description = std::move(description),
                              .examples = std::move(examples)});
}

// One table row: name becomes the test-name suffix, prefix gives the code letters, and categories
// and examples are the two expected texts.
struct FormatCase {
    const char* name;
    std::vector<ContentSafetyItem> items;
    const char* prefix;
    const char* categories;
    const char* examples;
};

class FormattedItemsTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormattedItemsTest, GivesTheCategoryAndExamplesTexts) {
    const FormatCase& c = GetParam();
    // The structured binding takes the category text first and the examples text second.
    const auto [categories, examples] =
        BaseSafetyConfigBuilder::_get_formatted_items(c.items, c.prefix);
    EXPECT_EQ(categories, c.categories);
    EXPECT_EQ(examples, c.examples);
}

// In worked_example, Fraud's empty description is dropped, while B's blank description in a later
// row is kept. Win a prize is listed once, under the codes of both items that hold it. Fake
// invoice, held twice by S2, shows S2 twice. The categories text ends every line with a newline;
// the examples text has none after its last line.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormattedItemsTest,
    ::testing::Values(
        FormatCase{"worked_example",
                   {item("Spam", "Bulk messages", Texts{"Buy now", "Win a prize"}), item("Privacy"),
                    item("Fraud", "", Texts{"Win a prize", "Fake invoice", "Fake invoice"})},
                   "S",
                   "[S0] Spam: Bulk messages\n[S1] Privacy\n[S2] Fraud\n",
                   "[S0] Buy now\n[S0, S2] Win a prize\n[S2, S2] Fake invoice"},
        FormatCase{"no_items", {}, "S", "", ""},
        FormatCase{"single_bare_item", {item("Spam")}, "DT", "[DT0] Spam\n", ""},
        FormatCase{"no_examples_and_empty_lists",
                   {item("A", "first", Texts{}), item("B", "  ")},
                   "AT",
                   "[AT0] A: first\n[AT1] B:   \n",
                   ""},
        // First appearance decides the order; texts that differ in case or blanks are distinct;
        // labels are written as they are, even twice.
        FormatCase{"first_appearance_and_exact_matching",
                   {item("Same", std::nullopt, Texts{"b", "a"}),
                    item("Same", std::nullopt, Texts{"c", "a", "A", " a", "b"})},
                   "S",
                   "[S0] Same\n[S1] Same\n",
                   "[S0, S1] b\n[S0, S1] a\n[S1] c\n[S1] A\n[S1]  a"},
        FormatCase{"text_is_not_interpreted",
                   {item("{safety_category}", "a: b\nc", Texts{"[S9] x", ""})},
                   "S",
                   "[S0] {safety_category}: a: b\nc\n",
                   "[S0] [S9] x\n[S0] "}),
    [](const auto& test) { return std::string(test.param.name); });

// Eleven items give codes S0 to S10, which checks that the index is written in full decimal rather
// than as one digit.
TEST(FormattedItemsTest, CodesRunPastNine) {
    std::vector<ContentSafetyItem> items;
    std::string expected;
    for (int i = 0; i <= 10; ++i) {
        items.push_back(item("C" + std::to_string(i)));
        expected += "[S" + std::to_string(i) + "] C" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(BaseSafetyConfigBuilder::_get_formatted_items(items, "S").first, expected);
}

// A std::list of HostItem shows that the formatter takes any range whose element type meets the
// concept, not only a vector of package items. The shared example is merged under H0 and H1.
TEST(FormattedItemsTest, TakesAnyRangeOfAnyItemType) {
    const std::list<HostItem> items{{"one"}, {"two"}};
    const auto [categories, examples] = BaseSafetyConfigBuilder::_get_formatted_items(items, "H");
    EXPECT_EQ(categories, "[H0] one\n[H1] two\n");
    EXPECT_EQ(examples, "[H0] one example\n[H0, H1] shared\n[H1] two example");
}

}  // namespace
