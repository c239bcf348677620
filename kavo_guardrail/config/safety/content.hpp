#pragma once

// Content safety configuration: the content categories a guardrail checks for, and the builder
// of the content safety text that lists them, numbered S0, S1, ..., with their examples:
//
//   <BEGIN SAFETY CODE>
//
//   # Categories:
//   [S0] Violence: ...
//   [S1] Hate: ...
//
//
//   # Examples:
//   [S0] ...
//   [S1] ...
//
//   <END SAFETY CODE>

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavo_guardrail/config/safety/base.hpp"
#include "kavo_guardrail/export.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::config::safety::content {

// One content category: validated record with `category` (required), `description` and
// `examples` (optional). Its label is its category; from_dict, to_dict and the other accessors
// come from base::detail::ItemRecord.
class ContentSafetyItem : public base::detail::ItemRecord<ContentSafetyItem> {
  public:
    struct Fields {
        std::optional<std::string> category = std::nullopt;  // required
        std::optional<std::string> description = std::nullopt;
        std::optional<std::vector<std::string>> examples = std::nullopt;
    };

    // Throws record::ValidationError for a missing category or text that is not valid UTF-8.
    explicit ContentSafetyItem(Fields fields)
        : ItemRecord(base::detail::make_item(kNames, std::move(fields.category),
                                             std::move(fields.description),
                                             std::move(fields.examples))) {}

    const std::string& category() const noexcept { return data_.label; }

  private:
    friend class base::detail::ItemRecord<ContentSafetyItem>;

    static constexpr base::detail::ItemNames kNames{
        .record = "ContentSafetyItem",
        .from_dict = "ContentSafetyItem.from_dict",
        .label_field = "category",
    };

    ContentSafetyItem(std::in_place_t, base::detail::ItemData data) : ItemRecord(std::move(data)) {}
};

// Content safety configuration builder for guardrail prompts.
//
// Takes the caller's items or the package's default items, keeps the categories enabled,
// numbers them S0, S1, ... and prepares the content safety text once, at construction. It never
// changes afterwards; get_string() returns the stored text, so share one builder between any
// number of threads (std::shared_ptr<const ContentSafetyConfigBuilder>).
class KAVO_GUARDRAIL_API ContentSafetyConfigBuilder : public base::BaseSafetyConfigBuilder {
  public:
    using ItemList = std::vector<ContentSafetyItem>;

    // The default item file, relative to the package's config folder.
    static constexpr std::string_view DEFAULT_CONTENT_SAFETY_FILE =
        "safety/default_yaml/content_safety.yaml";
    // The content safety text, with the category text and the examples text in place of
    // {safety_category} and {safety_category_examples}.
    static constexpr std::string_view CONTENT_SAFETY_TEMPLATE =
        "<BEGIN SAFETY CODE>\n\n# Categories:\n{safety_category}\n\n# Examples:\n"
        "{safety_category_examples}\n\n<END SAFETY CODE>";

    // Named optional arguments of the constructor and of with_defaults.
    struct Options {
        // The categories to keep; absent keeps every item, an empty list keeps none. Names that
        // match no item are ignored.
        std::optional<std::vector<std::string>> enabled_categories = std::nullopt;
        // The items, shared with the caller and never copied when no filter applies; null reads
        // the default items from DEFAULT_CONTENT_SAFETY_FILE. An empty list is refused.
        std::shared_ptr<const ItemList> safety_items = nullptr;
    };

    // Throws std::invalid_argument "safety_items cannot be an empty list. Set to None to use
    // defaults." for an empty item list (before reading anything). Reading the default items
    // lets the loader's errors pass (kavo_guardrail/config_loader.hpp), and throws
    // record::TypeError when the file's root is not a list or an element is not a mapping, and
    // record::ValidationError for an element that does not validate.
    ContentSafetyConfigBuilder();
    explicit ContentSafetyConfigBuilder(Options options);

    // A builder of class Self (this class or one derived from it and constructible from
    // Options) whose items are the default items followed by `options.safety_items` (the
    // defaults alone when that is null or empty), filtered by `options.enabled_categories`.
    // Reads the default file, Self::DEFAULT_CONTENT_SAFETY_FILE, at every call.
    template <class Self = ContentSafetyConfigBuilder>
    requires std::derived_from<Self, ContentSafetyConfigBuilder> &&
        std::constructible_from<Self, Options>
    static Self with_defaults() { return with_defaults<Self>(Options{}); }
    template <class Self = ContentSafetyConfigBuilder>
    requires std::derived_from<Self, ContentSafetyConfigBuilder> &&
        std::constructible_from<Self, Options>
    static Self with_defaults(Options options) {
        return Self(_with_default_items(std::move(options), Self::DEFAULT_CONTENT_SAFETY_FILE));
    }

    // The content safety text, or "" when no item was kept.
    const std::string& get_string() const override { return text_; }

    // {"safety_items": [<mapping form of each kept item>]}.
    record::Json to_dict() const override;

    // The kept items: the caller's list itself (or the default items) when no filter applied,
    // else a new list.
    const std::shared_ptr<const ItemList>& safety_items() const noexcept { return safety_items_; }
    // The category of each kept item, in order (a category shared by two items stands twice).
    const std::vector<std::string>& enabled_categories() const noexcept {
        return enabled_categories_;
    }

  protected:
    // The values a derived class may give in place of the class constants.
    struct Constants {
        std::string_view default_content_safety_file = DEFAULT_CONTENT_SAFETY_FILE;
        std::string_view content_safety_template = CONTENT_SAFETY_TEMPLATE;
    };

    // For a derived class that redefines DEFAULT_CONTENT_SAFETY_FILE or CONTENT_SAFETY_TEMPLATE:
    // it passes its values here (and with_defaults<Derived> reads its file constant).
    ContentSafetyConfigBuilder(Options options, Constants constants);

    // `options` with the default items of `default_file` followed by its own as its items.
    static Options _with_default_items(Options options, std::string_view default_file);

  private:
    std::shared_ptr<const ItemList> safety_items_;
    std::vector<std::string> enabled_categories_;
    std::string text_;
};

}  // namespace kavo_guardrail::config::safety::content
