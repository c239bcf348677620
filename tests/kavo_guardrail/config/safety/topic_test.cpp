// The topic safety item record and the topic safety builder: modes, default items per side,
// the empty-list refusals, filters, the two blocks, with_defaults, to_dict and the failures.

#include "kavo_guardrail/config/safety/topic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavo_guardrail/config/safety.hpp"
#include "platform/yaml/safe_loader.hpp"
#include "tests/kavo_guardrail/temp_package.hpp"

namespace {

using kavo_guardrail::config::safety::TopicSafetyConfigBuilder;
using kavo_guardrail::config::safety::TopicSafetyItem;
using kavo_guardrail::config::safety::TopicSafetyMode;
using kavo_test::TempPackage;
using record::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ItemList = TopicSafetyConfigBuilder::ItemList;
using Options = TopicSafetyConfigBuilder::Options;
using Texts = std::vector<std::string>;

// Path of the package's default topic file, which holds both the allowed and the denied item
// lists.
constexpr char kDefaultFile[] = "safety/default_yaml/topic_safety.yaml";
// Exact messages for an empty allowed list, an empty denied list and the disabled mode.
constexpr char kAllowedEmpty[] =
    "allowed_topic_items cannot be an empty list. Set to None to use defaults.";
constexpr char kDeniedEmpty[] =
    "denied_topic_items cannot be an empty list. Set to None to use defaults.";
constexpr char kDisabled[] =
    "TopicSafetyMode.DISABLED is not supported in the new configuration path.";

// A small default file: two allowed topics and one denied topic.
constexpr char kSmallFile[] =
    "allowed_topic_items:\n"
    "  - {topic: Cooking, description: Recipes, examples: [Bake bread]}\n"
    "  - {topic: Travel}\n"
    "denied_topic_items:\n"
    "  - {topic: Politics, description: Elections, examples: [Vote for X, Bake bread]}\n";

// Expected denylist block for kSmallFile. Bake bread is also an allowed example, but each block
// numbers and merges only its own side's items, so it shows DT0 alone.
constexpr char kSmallDenylistBlock[] =
    "<BEGIN DENYLIST TOPIC>\n"
    "\n"
    "# Categories:\n"
    "[DT0] Politics: Elections\n"
    "\n"
    "\n"
    "# Examples:\n"
    "[DT0] Vote for X\n"
    "[DT0] Bake bread\n"
    "\n"
    "<END DENYLIST TOPIC>";

// Travel has no examples, so only Cooking's example appears; the codes use the AT prefix.
constexpr char kSmallAllowlistBlock[] =
    "<BEGIN ALLOWLIST TOPIC>\n"
    "\n"
    "# Categories:\n"
    "[AT0] Cooking: Recipes\n"
    "[AT1] Travel\n"
    "\n"
    "\n"
    "# Examples:\n"
    "[AT0] Bake bread\n"
    "\n"
    "<END ALLOWLIST TOPIC>";

TopicSafetyItem item(std::string topic, std::optional<std::string> description = std::nullopt,
                     std::optional<Texts> examples = std::nullopt) {
    return TopicSafetyItem({.topic = std::move(topic),
                            .description = std::move(description),
                            .examples = std::move(examples)});
}

std::shared_ptr<const ItemList> items(ItemList list) {
    return std::make_shared<const ItemList>(std::move(list));
}

// A package whose default topic file is kSmallFile.
class SmallPackage {
  public:
    SmallPackage() { package.write(kDefaultFile, kSmallFile); }
    TempPackage package;
};

// Builds a builder from the options and returns the invalid_argument message. If nothing is thrown
// it records a test failure and returns an empty string; other error types pass through.
std::string message_of(const Options& options) {
    try {
        TopicSafetyConfigBuilder builder(options);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    ADD_FAILURE() << "no error raised";
    return {};
}

// --- TopicSafetyItem --------------------------------------------------------------------------

TEST(TopicSafetyItemTest, RecordReadsAndWritesTopicDescriptionExamples) {
    // Keys are read by name, in any order, and other keys are ignored.
    const auto read = TopicSafetyItem::from_dict(
        Json{{"examples", {"e"}}, {"topic", "Cooking"}, {"other", true}});
    EXPECT_EQ(read, item("Cooking", std::nullopt, Texts{"e"}));
    EXPECT_EQ(read.label(), "Cooking");
    EXPECT_EQ(read.to_dict().dump(), R"({"topic":"Cooking","description":null,"examples":["e"]})");
    // A topic item needs a topic; a category key does not stand in for it.
    EXPECT_THROW(TopicSafetyItem::from_dict(Json{{"category", "Cooking"}}),
                 record::ValidationError);
    EXPECT_THROW(TopicSafetyItem::from_dict(Json{"Cooking"}), record::TypeError);
}

// --- Modes and blocks -------------------------------------------------------------------------

TEST(TopicSafetyConfigBuilderTest, ModeDecidesTheBlocks) {
    const SmallPackage small;
    // In hybrid mode the denylist block comes first, then a single newline, then the allowlist
    // block.
    const std::string both = std::string(kSmallDenylistBlock) + "\n" + kSmallAllowlistBlock;
    // Each row holds the mode as given (absent, enum or lower-case text), the mode the builder
    // keeps and the full expected text.
    const struct {
        std::optional<TopicSafetyConfigBuilder::ModeValue> mode;
        TopicSafetyMode kept;
        std::string text;
    } cases[] = {
        {std::nullopt, TopicSafetyMode::HYBRID, both},
        {TopicSafetyMode::HYBRID, TopicSafetyMode::HYBRID, both},
        {"hybrid", TopicSafetyMode::HYBRID, both},
        {"denylist", TopicSafetyMode::DENYLIST, kSmallDenylistBlock},
        {TopicSafetyMode::ALLOWLIST, TopicSafetyMode::ALLOWLIST, kSmallAllowlistBlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kept));
        const TopicSafetyConfigBuilder builder({.topic_safety_mode = c.mode});
        EXPECT_EQ(builder.topic_safety_mode(), c.kept);
        EXPECT_EQ(builder.get_string(), c.text);
        // The text is kept after its first build, so both calls return the same object.
        EXPECT_EQ(&builder.get_string(), &builder.get_string());
    }
}

TEST(TopicSafetyConfigBuilderTest, BadModesAreRefusedBeforeAnyFileIsRead) {
    // No default file exists, so a refusal here shows the mode is checked before the file is read.
    const TempPackage package;  // holds no default file
    for (const auto& mode : {TopicSafetyConfigBuilder::ModeValue(TopicSafetyMode::DISABLED),
                             TopicSafetyConfigBuilder::ModeValue("disabled")}) {
        // DISABLED is refused with its own message, whether it is given as the enum or as
        // lower-case text.
        EXPECT_EQ(message_of({.topic_safety_mode = mode}), kDisabled);
    }
    // Upper-case, empty and partial names are not accepted mode texts. Their message differs from
    // the disabled one but names TopicSafetyMode.
    for (const char* text : {"HYBRID", "", "allow"}) {
        SCOPED_TRACE(text);
        const std::string message = message_of({.topic_safety_mode = text});
        EXPECT_NE(message, kDisabled);
        EXPECT_THAT(message, HasSubstr("TopicSafetyMode"));
    }
}

TEST(TopicSafetyConfigBuilderTest, ItemsWithoutExamplesStillGetTheirBlock) {
    // In denylist mode only the denied block is written, even though allowed items are given too.
    const TopicSafetyConfigBuilder builder({.topic_safety_mode = TopicSafetyMode::DENYLIST,
                                            .allowed_topic_items = items({item("A")}),
                                            .denied_topic_items = items({item("D")})});
    EXPECT_EQ(builder.get_string(),
              "<BEGIN DENYLIST TOPIC>\n\n# Categories:\n[DT0] D\n\n\n# Examples:\n\n\n"
              "<END DENYLIST TOPIC>");
}

// --- Default items per side -------------------------------------------------------------------

TEST(TopicSafetyConfigBuilderTest, OnlyTheMissingSideIsTakenFromTheFile) {
    const TempPackage package;
    // The denied entry is unusable; a builder given its own denied items never builds it.
    package.write(kDefaultFile, "allowed_topic_items: [{topic: Cooking}]\ndenied_topic_items: 3\n");
    const auto denied = items({item("Own")});
    const TopicSafetyConfigBuilder builder({.denied_topic_items = denied});
    // Only the allowed side came from the file, so the file's unusable denied entry caused no
    // error.
    EXPECT_THAT(builder.allowlist_topic(), ElementsAre("Cooking"));
    // With no filter, the given list is kept as the same pointer.
    EXPECT_EQ(builder.denied_topic_items(), denied);  // the caller's list itself
    // A builder with no items given reads both sides, and so hits the bad denied entry.
    EXPECT_THROW(TopicSafetyConfigBuilder(), record::TypeError);

    // Both sides given: no file is read at all.
    package.write(kDefaultFile, "allowed_topic_items: [unclosed\n");
    // The file now holds invalid YAML; with both sides given, the next build still succeeds.
    const auto allowed = items({item("A")});
    const TopicSafetyConfigBuilder given(
        {.allowed_topic_items = allowed, .denied_topic_items = denied});
    EXPECT_EQ(given.allowed_topic_items(), allowed);
    // Without given items the broken file is parsed and fails with YamlError.
    EXPECT_THROW(TopicSafetyConfigBuilder(), yaml_safe::YamlError);
}

TEST(TopicSafetyConfigBuilderTest, EmptySidesAreRefused) {
    const TempPackage package;
    package.write(kDefaultFile, "allowed_topic_items: [{topic: A}]\n");  // no denied entry
    const auto some = items({item("X")});
    const auto none = items({});
    // Allowed is checked before denied: with both empty, the allowed message wins.
    EXPECT_EQ(message_of({.allowed_topic_items = none, .denied_topic_items = none}), kAllowedEmpty);
    EXPECT_EQ(message_of({.allowed_topic_items = some, .denied_topic_items = none}), kDeniedEmpty);
    // With no items given, allowed comes from the file and is non-empty, while denied is missing
    // from the file and is refused as empty.
    EXPECT_EQ(message_of({}), kDeniedEmpty);  // the file's absent entry counts as empty
    // A given empty allowed list is refused first, even though the file's missing denied side
    // would also fail.
    EXPECT_EQ(message_of({.allowed_topic_items = none}), kAllowedEmpty);
}

TEST(TopicSafetyConfigBuilderTest, MalformedDefaultFilesAreRefused) {
    const TempPackage package;
    // Without a file, both the constructor and with_defaults fail when reading it.
    EXPECT_THROW(TopicSafetyConfigBuilder(), yaml_safe::FileNotFoundError);
    EXPECT_THROW(TopicSafetyConfigBuilder::with_defaults(), yaml_safe::FileNotFoundError);
    // The rows in turn are an empty file (null root), a list root, a scalar side, a null side, and
    // a side whose entry is a scalar instead of a mapping; each is a shape error.
    for (const char* text :
         {"", "- topic: A\n", "allowed_topic_items: A\n",
          "allowed_topic_items:\ndenied_topic_items: []\n", "allowed_topic_items: [A]\n"}) {
        SCOPED_TRACE(text);
        package.write(kDefaultFile, text);
        EXPECT_THROW(TopicSafetyConfigBuilder(), record::TypeError);
        EXPECT_THROW(TopicSafetyConfigBuilder::with_defaults(), record::TypeError);
    }
    package.write(kDefaultFile, "allowed_topic_items: [{description: no topic}]\n");
    EXPECT_THROW(TopicSafetyConfigBuilder(), record::ValidationError);
}

// --- Filters ----------------------------------------------------------------------------------

TEST(TopicSafetyConfigBuilderTest, FiltersKeepItemOrderAndRenumber) {
    const auto allowed = items({item("A1"), item("A2"), item("A3", "third"), item("A4"),
                                item("A5", std::nullopt, Texts{"five"})});
    // The filter names A5, an unknown topic, A3 and A5 again. The kept items follow item order, A3
    // then A5, each once.
    const TopicSafetyConfigBuilder builder({.topic_safety_mode = "allowlist",
                                            .allowlist_topic = Texts{"A5", "none", "A3", "A5"},
                                            .allowed_topic_items = allowed,
                                            .denied_topic_items = items({item("D")})});
    EXPECT_THAT(builder.allowlist_topic(), ElementsAre("A3", "A5"));
    // Filtering makes a new list, so the kept pointer differs from the caller's.
    EXPECT_NE(builder.allowed_topic_items(), allowed);
    EXPECT_THAT(builder.get_string(), HasSubstr("[AT0] A3: third\n[AT1] A5\n"));
    // A5 is renumbered to AT1, so its example carries that code.
    EXPECT_THAT(builder.get_string(), HasSubstr("[AT1] five\n"));
    // to_dict writes the filtered allowed side and the untouched denied side, in that key order.
    EXPECT_EQ(builder.to_dict().dump(),
              R"({"allowed_topic_items":[{"topic":"A3","description":"third","examples":null},)"
              R"({"topic":"A5","description":null,"examples":["five"]}],)"
              R"("denied_topic_items":[{"topic":"D","description":null,"examples":null}]})");
}

TEST(TopicSafetyConfigBuilderTest, FilterKeepsEveryItemOfANamedTopic) {
    const TopicSafetyConfigBuilder builder(
        {.allowlist_topic = Texts{"Same"},
         .allowed_topic_items = items({item("Same", "one"), item("Other"), item("Same", "two")}),
         .denied_topic_items = items({item("D")})});
    // Both items named Same are kept and listed, one entry per kept item.
    EXPECT_THAT(builder.allowlist_topic(), ElementsAre("Same", "Same"));
    EXPECT_THAT(builder.get_string(), HasSubstr("[AT0] Same: one\n[AT1] Same: two\n"));
}

TEST(TopicSafetyConfigBuilderTest, FilteredOutSideLosesItsBlock) {
    const SmallPackage small;
    // An empty allowlist filter in hybrid mode empties the allowed side without being refused,
    // unlike an empty given list.
    const TopicSafetyConfigBuilder hybrid({.allowlist_topic = Texts{}});
    EXPECT_TRUE(hybrid.allowlist_topic().empty());
    EXPECT_TRUE(hybrid.allowed_topic_items()->empty());
    // With nothing allowed, the text is the denylist block alone, without the joining newline.
    EXPECT_EQ(hybrid.get_string(), kSmallDenylistBlock);
    EXPECT_EQ(hybrid.to_dict()["allowed_topic_items"], Json::array());

    // In denylist mode, a filter that matches no denied topic leaves no block at all, so the text
    // is empty.
    const TopicSafetyConfigBuilder nothing(
        {.topic_safety_mode = TopicSafetyMode::DENYLIST, .denylist_topic = Texts{"Nope"}});
    EXPECT_EQ(nothing.get_string(), "");
}

// --- with_defaults ----------------------------------------------------------------------------

TEST(TopicSafetyConfigBuilderTest, WithDefaultsPutsEachSidesDefaultsFirst) {
    const SmallPackage small;
    const auto extra = item("Gardening", "Plants");

    // Only the allowed side is given. Its item is appended after the file's two allowed topics,
    // while the denied side comes from the file alone.
    const auto builder = TopicSafetyConfigBuilder::with_defaults(
        {.topic_safety_mode = "allowlist", .allowed_topic_items = items({extra})});
    EXPECT_EQ(builder.topic_safety_mode(), TopicSafetyMode::ALLOWLIST);
    EXPECT_THAT(builder.allowlist_topic(), ElementsAre("Cooking", "Travel", "Gardening"));
    EXPECT_THAT(builder.denylist_topic(), ElementsAre("Politics"));
    // Gardening follows the two defaults, so its code is AT2.
    EXPECT_THAT(builder.get_string(), HasSubstr("[AT1] Travel\n[AT2] Gardening: Plants\n"));

    // Null and empty lists on both sides reduce with_defaults to the plain default builder.
    for (const auto& given : {std::shared_ptr<const ItemList>(), items({})}) {
        const auto defaults = TopicSafetyConfigBuilder::with_defaults(
            {.allowed_topic_items = given, .denied_topic_items = given});
        EXPECT_EQ(defaults.get_string(), TopicSafetyConfigBuilder().get_string());
    }

    // The filter names Own first, yet the kept order follows the joined list: default Politics,
    // then Own.
    const auto filtered = TopicSafetyConfigBuilder::with_defaults(
        {.denylist_topic = Texts{"Own", "Politics"}, .denied_topic_items = items({item("Own")})});
    EXPECT_THAT(filtered.denylist_topic(), ElementsAre("Politics", "Own"));
}

TEST(TopicSafetyConfigBuilderTest, WithDefaultsReadsTheFileBeforeTheModeIsChecked) {
    const TempPackage package;
    // Even a disabled mode is reported only after the file is read: with no file, the read error
    // comes first.
    EXPECT_THROW(
        TopicSafetyConfigBuilder::with_defaults({.topic_safety_mode = TopicSafetyMode::DISABLED}),
        yaml_safe::FileNotFoundError);
    package.write(kDefaultFile, kSmallFile);
    // With the file present, the disabled mode is then refused with its own message.
    try {
        TopicSafetyConfigBuilder::with_defaults({.topic_safety_mode = "disabled"});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), kDisabled);
    }
}

// --- The package's default file ---------------------------------------------------------------

TEST(TopicSafetyConfigBuilderTest, DefaultFileGivesBothBlocks) {
    // Built from the package's real default file, which must define both sides.
    const TopicSafetyConfigBuilder builder;
    EXPECT_EQ(builder.topic_safety_mode(), TopicSafetyMode::HYBRID);
    ASSERT_FALSE(builder.allowlist_topic().empty());
    ASSERT_FALSE(builder.denylist_topic().empty());
    const std::string& text = builder.get_string();
    EXPECT_TRUE(text.starts_with("<BEGIN DENYLIST TOPIC>\n\n# Categories:\n[DT0] " +
                                 builder.denylist_topic().front()));
    // The two blocks are joined by a single newline between the denylist end marker and the
    // allowlist begin marker.
    EXPECT_THAT(text, HasSubstr("\n\n<END DENYLIST TOPIC>\n<BEGIN ALLOWLIST TOPIC>\n\n"
                                "# Categories:\n[AT0] " +
                                builder.allowlist_topic().front()));
    EXPECT_TRUE(text.ends_with("\n\n<END ALLOWLIST TOPIC>"));
    // with_defaults with nothing given must give exactly the default builder's text.
    EXPECT_EQ(TopicSafetyConfigBuilder::with_defaults().get_string(), text);
}

// --- A derived builder with constants of its own ----------------------------------------------

class PlainTopicBuilder : public TopicSafetyConfigBuilder {
  public:
    // Passes its own code prefixes and block templates to the base constructor. Each template
    // holds one placeholder, and the expected text below shows only the categories lines written
    // into them.
    explicit PlainTopicBuilder(Options options)
        : TopicSafetyConfigBuilder(std::move(options),
                                   {.allowed_topic_prefix = "OK",
                                    .denied_topic_prefix = "NO",
                                    .topic_allowlist_topic_template = "yes: {allowlist_topic}",
                                    .topic_denylist_topic_template = "no: {denylist_topic}"}) {}
};

TEST(TopicSafetyConfigBuilderTest, DerivedBuilderUsesItsOwnConstants) {
    const SmallPackage small;
    const auto builder = TopicSafetyConfigBuilder::with_defaults<PlainTopicBuilder>({});
    // The denied block comes first, then a newline, then the allowed block. Each categories text
    // keeps its trailing newline, hence the blank line between the blocks and the final newline.
    EXPECT_EQ(builder.get_string(),
              "no: [NO0] Politics: Elections\n\nyes: [OK0] Cooking: "
              "Recipes\n[OK1] Travel\n");
}

}  // namespace
