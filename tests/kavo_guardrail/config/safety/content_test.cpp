// The content safety item record and the content safety builder: items given or read from the
// default file, the category filter, the text, with_defaults, to_dict and the failures.

#include "kavo_guardrail/config/safety/content.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavo_guardrail/config/safety.hpp"
#include "kavo_guardrail/config_loader.hpp"
#include "platform/yaml/safe_loader.hpp"
#include "tests/kavo_guardrail/temp_package.hpp"

namespace {

using kavo_guardrail::config::safety::ContentSafetyConfigBuilder;
using kavo_guardrail::config::safety::ContentSafetyItem;
using kavo_test::TempPackage;
using record::Json;
using ::testing::ElementsAre;
using ItemList = ContentSafetyConfigBuilder::ItemList;
using Texts = std::vector<std::string>;

// Path of the package's default content items file, as given both to the YAML loader and to
// TempPackage writes.
constexpr char kDefaultFile[] = "safety/default_yaml/content_safety.yaml";
// Exact message expected when a given item list is empty; tests compare it character for
// character.
constexpr char kEmptyListMessage[] =
    "safety_items cannot be an empty list. Set to None to use defaults.";

ContentSafetyItem item(std::string category, std::optional<std::string> description = std::nullopt,
                       std::optional<Texts> examples = std::nullopt) {
    return ContentSafetyItem({.category = std::move(category),
                              .description = std::move(description),
                              .examples = std::move(examples)});
}

// Wraps a list in a shared pointer to const, the form the builder options take; tests compare this
// pointer with the one the builder hands back.
std::shared_ptr<const ItemList> items(ItemList list) {
    return std::make_shared<const ItemList>(std::move(list));
}

// Violence (with examples), Privacy (none) and Fraud (sharing one example with Violence).
std::shared_ptr<const ItemList> three_items() {
    return items({item("Violence", "Harm to people", Texts{"Hit him", "Scare them"}),
                  item("Privacy"), item("Fraud", "Scams", Texts{"Fake invoice", "Scare them"})});
}

// Lists each item's category in list order, duplicates kept, for comparing with
// enabled_categories.
Texts categories_of(const ItemList& list) {
    Texts out;
    for (const auto& i : list) {
        out.push_back(i.category());
    }
    return out;
}

// --- ContentSafetyItem ------------------------------------------------------------------------

TEST(ContentSafetyItemTest, FromDictReadsTheThreeFieldsAndIgnoresOthers) {
    // The unknown key x is passed to show that extra keys are ignored rather than refused.
    const auto full = ContentSafetyItem::from_dict(
        Json{{"category", "Spam"}, {"description", "Bulk"}, {"examples", {"a", "b"}}, {"x", 1}});
    EXPECT_EQ(full, item("Spam", "Bulk", Texts{"a", "b"}));
    EXPECT_EQ(full.label(), "Spam");
    const auto bare =
        ContentSafetyItem::from_dict(Json{{"category", "Spam"}, {"description", nullptr}});
    EXPECT_EQ(bare, item("Spam"));
    // to_dict writes all three keys in a fixed order, with null for an absent description or
    // examples list.
    EXPECT_EQ(bare.to_dict().dump(), R"({"category":"Spam","description":null,"examples":null})");
    EXPECT_EQ(full.to_dict().dump(),
              R"({"category":"Spam","description":"Bulk","examples":["a","b"]})");
}

TEST(ContentSafetyItemTest, BadValuesAreRefused) {
    // Roots that are not objects fail with TypeError, while objects with a missing or mistyped
    // field fail with ValidationError below.
    EXPECT_THROW(ContentSafetyItem::from_dict(Json("Spam")), record::TypeError);
    EXPECT_THROW(ContentSafetyItem::from_dict(Json::array()), record::TypeError);
    const Json bad[] = {
        Json::object(),
        Json{{"category", nullptr}},
        Json{{"category", 3}},
        Json{{"category", "S"}, {"description", true}},
        Json{{"category", "S"}, {"examples", "one"}},
        Json{{"category", "S"}, {"examples", {"one", 2}}},
        Json{{"category", "caf\xe9"}},
    };
    for (const Json& data : bad) {
        // Dumping with the replace handler swaps bytes that are not valid UTF-8, so building the
        // trace text cannot itself throw.
        SCOPED_TRACE(data.dump(-1, ' ', false, Json::error_handler_t::replace));
        EXPECT_THROW(ContentSafetyItem::from_dict(data), record::ValidationError);
    }
    // An item built with no category is refused at construction, not only when it is read from a
    // dict.
    EXPECT_THROW(ContentSafetyItem({}), record::ValidationError);
    EXPECT_THROW(item("S", std::nullopt, Texts{"ok", "\xff"}), record::ValidationError);
}

// --- ContentSafetyConfigBuilder over its own items --------------------------------------------

TEST(ContentSafetyConfigBuilderTest, TextListsCategoriesAndExamples) {
    const auto given = three_items();
    // Given items with no filter: every item is kept, in list order, and numbered S0, S1 and S2.
    const ContentSafetyConfigBuilder builder({.safety_items = given});
    // The text is the begin marker, a blank line, the categories heading and lines, two newlines,
    // the examples heading and lines, a blank line, then the end marker. Scare them, held by items
    // 0 and 2, appears once with both codes.
    EXPECT_EQ(builder.get_string(),
              "<BEGIN SAFETY CODE>\n"
              "\n"
              "# Categories:\n"
              "[S0] Violence: Harm to people\n"
              "[S1] Privacy\n"
              "[S2] Fraud: Scams\n"
              "\n"
              "\n"
              "# Examples:\n"
              "[S0] Hit him\n"
              "[S0, S2] Scare them\n"
              "[S2] Fake invoice\n"
              "\n"
              "<END SAFETY CODE>");
    // Both calls return the same object, so the text is built once and kept, not rebuilt per call.
    EXPECT_EQ(&builder.get_string(), &builder.get_string());
    EXPECT_EQ(builder.safety_items(), given);  // the caller's list itself
    EXPECT_THAT(builder.enabled_categories(), ElementsAre("Violence", "Privacy", "Fraud"));
}

TEST(ContentSafetyConfigBuilderTest, ItemsWithoutExamplesLeaveTheExamplesEmpty) {
    const ContentSafetyConfigBuilder builder(
        {.safety_items = items({item("A", std::nullopt, Texts{}), item("B")})});
    // With no examples at all the examples part is empty, so the heading is followed directly by
    // the closing blank lines.
    EXPECT_EQ(builder.get_string(),
              "<BEGIN SAFETY CODE>\n\n# Categories:\n[S0] A\n[S1] B\n\n\n# Examples:\n\n\n"
              "<END SAFETY CODE>");
}

TEST(ContentSafetyConfigBuilderTest, PlaceholdersInsideItemTextsAreWrittenAsTheyAre) {
    const ContentSafetyConfigBuilder builder(
        {.safety_items =
             items({item("{safety_category_examples}", "{x}", Texts{"{safety_category}"})})});
    // Braces inside item texts are not treated as placeholders: the template is filled once and
    // the inserted text is not scanned again.
    EXPECT_EQ(builder.get_string(),
              "<BEGIN SAFETY CODE>\n\n# Categories:\n[S0] {safety_category_examples}: {x}\n\n\n"
              "# Examples:\n[S0] {safety_category}\n\n<END SAFETY CODE>");
}

TEST(ContentSafetyConfigBuilderTest, FilterKeepsItemOrderAndRenumbers) {
    // The filter names Fraud first, then an unknown category, then Fraud again. The kept items
    // still follow item order, Violence then Fraud; the unknown name is ignored and Fraud appears
    // once.
    const ContentSafetyConfigBuilder builder(
        {.enabled_categories = Texts{"Fraud", "Unknown", "Violence", "Fraud"},
         .safety_items = three_items()});
    EXPECT_THAT(categories_of(*builder.safety_items()), ElementsAre("Violence", "Fraud"));
    EXPECT_THAT(builder.enabled_categories(), ElementsAre("Violence", "Fraud"));
    EXPECT_THAT(builder.get_string(),
                ::testing::HasSubstr("[S0] Violence: Harm to people\n[S1] Fraud: Scams\n"));
    // After renumbering Fraud is S1, so the example it shares with Violence carries S0, S1 instead
    // of S0, S2.
    EXPECT_THAT(builder.get_string(), ::testing::HasSubstr("[S0, S1] Scare them\n"));
}

TEST(ContentSafetyConfigBuilderTest, SharedCategoryStandsTwice) {
    const ContentSafetyConfigBuilder builder(
        {.enabled_categories = Texts{"Spam"},
         .safety_items = items({item("Spam", "one"), item("Other"), item("Spam", "two")})});
    // Filtering works per item: both items with category Spam are kept, and enabled_categories
    // lists one entry per kept item.
    EXPECT_THAT(builder.enabled_categories(), ElementsAre("Spam", "Spam"));
    EXPECT_THAT(builder.get_string(), ::testing::HasSubstr("[S0] Spam: one\n[S1] Spam: two\n"));
}

TEST(ContentSafetyConfigBuilderTest, FilterThatKeepsNothingGivesEmptyText) {
    // An empty filter and a filter naming no item both keep nothing, unlike an absent filter,
    // which keeps everything.
    for (const Texts& enabled : {Texts{}, Texts{"Nothing", "Else"}}) {
        const ContentSafetyConfigBuilder builder(
            {.enabled_categories = enabled, .safety_items = three_items()});
        EXPECT_TRUE(builder.safety_items()->empty());
        EXPECT_TRUE(builder.enabled_categories().empty());
        // With no items left the whole text is empty, markers included, and to_dict gives an empty
        // list.
        EXPECT_EQ(builder.get_string(), "");
        EXPECT_EQ(builder.to_dict(), (Json{{"safety_items", Json::array()}}));
    }
}

TEST(ContentSafetyConfigBuilderTest, EmptyItemListIsRefusedWithoutReadingTheFile) {
    // With no default file present, any attempt to read it would fail with FileNotFoundError, so
    // the invalid_argument seen here shows the empty list is checked first.
    const TempPackage package;  // holds no default file
    for (const auto& enabled : {std::optional<Texts>(), std::optional<Texts>(Texts{"A"})}) {
        try {
            ContentSafetyConfigBuilder({.enabled_categories = enabled, .safety_items = items({})});
            FAIL() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), kEmptyListMessage);
        }
    }
}

TEST(ContentSafetyConfigBuilderTest, ToDictListsTheKeptItems) {
    const ContentSafetyConfigBuilder builder(
        {.enabled_categories = Texts{"Privacy", "Fraud"}, .safety_items = three_items()});
    // Only the two kept items are written; Violence, dropped by the filter, does not appear.
    EXPECT_EQ(
        builder.to_dict().dump(),
        R"({"safety_items":[{"category":"Privacy","description":null,"examples":null},)"
        R"({"category":"Fraud","description":"Scams","examples":["Fake invoice","Scare them"]}]})");
}

// --- Default items ----------------------------------------------------------------------------

TEST(ContentSafetyConfigBuilderTest, DefaultFileGivesItsItemsInFileOrder) {
    // Builds the expected items straight from the file through the loader and from_dict,
    // independently of the builder.
    const Json document = kavo_guardrail::config_loader::load_yaml_config(kDefaultFile);
    ASSERT_TRUE(document.is_array());
    ASSERT_FALSE(document.empty());
    ItemList expected;
    for (const Json& entry : document) {
        expected.push_back(ContentSafetyItem::from_dict(entry));
    }

    const ContentSafetyConfigBuilder builder;
    EXPECT_EQ(*builder.safety_items(), expected);
    EXPECT_EQ(builder.enabled_categories(), categories_of(expected));
    const std::string& text = builder.get_string();
    EXPECT_TRUE(text.starts_with("<BEGIN SAFETY CODE>\n\n# Categories:\n[S0] " +
                                 expected.front().category()));
    EXPECT_TRUE(text.ends_with("\n\n<END SAFETY CODE>"));
    // The default builder's text must match the text built from the same items given explicitly,
    // so the defaults go through the same formatting path.
    EXPECT_EQ(text, ContentSafetyConfigBuilder({.safety_items = items(expected)}).get_string());
}

TEST(ContentSafetyConfigBuilderTest, DefaultTaxonomyCoversTheMainHarms) {
    const ContentSafetyConfigBuilder builder;
    for (const auto& entry : *builder.safety_items()) {
        SCOPED_TRACE(entry.category());
        // Every default entry must carry a description and a non-empty examples list.
        EXPECT_TRUE(entry.description().has_value());
        EXPECT_TRUE(entry.examples().has_value() && !entry.examples()->empty());
    }
    // Each listed category must be among the defaults; other categories may also be present.
    for (const char* category :
         {"Violence", "Weapons", "Criminal Planning", "Hate", "Harassment", "Sexual Content",
          "Sexual Content Involving Minors", "Self-Harm", "Regulated Substances",
          "Privacy and Personal Data", "Unauthorised Professional Advice",
          "Jailbreak and Prompt Manipulation"}) {
        EXPECT_THAT(builder.enabled_categories(), ::testing::Contains(category));
    }
}

TEST(ContentSafetyConfigBuilderTest, WithDefaultsPutsTheDefaultItemsFirst) {
    const ContentSafetyConfigBuilder defaults;
    const ItemList& default_items = *defaults.safety_items();
    const auto extra = item("Extra", "Mine");

    // A null pointer and an empty list both make with_defaults use the default items alone; the
    // empty list is not refused here as it is by the constructor.
    for (const auto& given : {std::shared_ptr<const ItemList>(), items({})}) {
        const auto builder = ContentSafetyConfigBuilder::with_defaults({.safety_items = given});
        EXPECT_EQ(*builder.safety_items(), default_items);
        EXPECT_EQ(builder.get_string(), defaults.get_string());
    }
    EXPECT_EQ(*ContentSafetyConfigBuilder::with_defaults().safety_items(), default_items);

    const auto builder =
        ContentSafetyConfigBuilder::with_defaults({.safety_items = items({extra})});
    // Given items are appended after the defaults, so with N default items Extra gets code SN.
    ItemList expected = default_items;
    expected.push_back(extra);
    EXPECT_EQ(*builder.safety_items(), expected);
    EXPECT_THAT(
        builder.get_string(),
        ::testing::HasSubstr("[S" + std::to_string(default_items.size()) + "] Extra: Mine\n"));

    // The filter applies to the joined list, defaults and given items alike.
    const auto filtered = ContentSafetyConfigBuilder::with_defaults(
        {.enabled_categories = Texts{"Extra", default_items.front().category()},
         .safety_items = items({extra})});
    // The filter names Extra first, yet the kept order follows the joined list: the first default
    // item, then Extra.
    EXPECT_THAT(filtered.enabled_categories(),
                ElementsAre(default_items.front().category(), "Extra"));
}

TEST(ContentSafetyConfigBuilderTest, MissingDefaultFileFailsOnlyWhenItIsNeeded) {
    const TempPackage package;
    // The constructor reads the default file whenever no item list is given, filter or not;
    // with_defaults reads it whatever is given.
    EXPECT_THROW(ContentSafetyConfigBuilder(), yaml_safe::FileNotFoundError);
    EXPECT_THROW(ContentSafetyConfigBuilder({.enabled_categories = Texts{"A"}}),
                 yaml_safe::FileNotFoundError);
    EXPECT_THROW(ContentSafetyConfigBuilder::with_defaults({.safety_items = three_items()}),
                 yaml_safe::FileNotFoundError);
    EXPECT_EQ(ContentSafetyConfigBuilder({.safety_items = three_items()}).safety_items()->size(),
              3u);
}

// Writes `text` as the default content file and expects both ways of reading it to fail.
template <class Error>
void expect_default_file_refused(const TempPackage& package, const char* text) {
    SCOPED_TRACE(text);
    package.write(kDefaultFile, text);
    EXPECT_THROW(ContentSafetyConfigBuilder(), Error);
    EXPECT_THROW(ContentSafetyConfigBuilder::with_defaults(), Error);
}

TEST(ContentSafetyConfigBuilderTest, MalformedDefaultFilesAreRefused) {
    const TempPackage package;
    expect_default_file_refused<record::TypeError>(package, "");               // null root
    expect_default_file_refused<record::TypeError>(package, "category: A\n");  // not a list
    expect_default_file_refused<record::TypeError>(package, "- just text\n");  // not a mapping
    // A well-formed list whose entries fail item validation gives ValidationError, not TypeError:
    // one entry lacks a category, and the other has a scalar examples value.
    expect_default_file_refused<record::ValidationError>(package, "- description: none\n");
    expect_default_file_refused<record::ValidationError>(package, "- {category: A, examples: e}\n");
    // Broken YAML syntax fails in the loader with YamlError before any item is built.
    expect_default_file_refused<yaml_safe::YamlError>(package, "- category: [unclosed\n");

    // An empty list from the file is no error for the constructor; with_defaults then has no
    // items to give the constructor.
    package.write(kDefaultFile, "[]\n");
    // An empty list in the file gives a builder with no items and an empty text.
    EXPECT_EQ(ContentSafetyConfigBuilder().get_string(), "");
    // with_defaults passes the empty joined list on to the constructor, which refuses it as an
    // empty given list.
    EXPECT_THROW(ContentSafetyConfigBuilder::with_defaults(), std::invalid_argument);
}

// --- A derived builder with constants of its own ----------------------------------------------

class ShortContentBuilder : public ContentSafetyConfigBuilder {
  public:
    // These are handed to the base constructor as its file path and template, in place of the base
    // values.
    static constexpr std::string_view DEFAULT_CONTENT_SAFETY_FILE = "short/content.yaml";
    static constexpr std::string_view CONTENT_SAFETY_TEMPLATE =
        "{safety_category}--{safety_category_examples}";

    explicit ShortContentBuilder(Options options = {})
        : ContentSafetyConfigBuilder(std::move(options),
                                     {.default_content_safety_file = DEFAULT_CONTENT_SAFETY_FILE,
                                      .content_safety_template = CONTENT_SAFETY_TEMPLATE}) {}
};

TEST(ContentSafetyConfigBuilderTest, DerivedBuilderUsesItsOwnConstants) {
    const TempPackage package;
    package.write("short/content.yaml", "- category: Own\n  examples: [e]\n");
    // The template puts the two texts around two dashes. The categories text keeps its trailing
    // newline and the examples text has none, which gives this exact string.
    EXPECT_EQ(ShortContentBuilder().get_string(), "[S0] Own\n--[S0] e");

    // with_defaults templated on the derived type builds that type, so the derived type's own file
    // supplies the defaults, placed before the given item.
    const ShortContentBuilder built =
        ContentSafetyConfigBuilder::with_defaults<ShortContentBuilder>(
            {.safety_items = items({item("Given")})});
    EXPECT_EQ(built.get_string(), "[S0] Own\n[S1] Given\n--[S0] e");
}

}  // namespace
