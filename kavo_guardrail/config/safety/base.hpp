#pragma once

// Base safety configuration.
//
// The shape every safety item offers (SafetyItem), the base of the content and topic safety
// builders (BaseSafetyConfigBuilder) and the one formatting of an item list into the two texts
// that the builders place in their prompt blocks:
//
//   category text: one line per item, "[<code>] <label>" followed by ": <description>" when the
//                  description is non-empty text, each line ending with "\n";
//   examples text: one line per distinct example text, in order of first appearance,
//                  "[<codes>] <example>" with the codes of every item listing it joined by ", ",
//                  lines separated by "\n" and no newline after the last.
//
// An item's code is the builder's prefix followed by the item's position (from 0) in the list
// formatted, so items filtered out before formatting take no code.

#include <concepts>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavo_guardrail/export.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::config::safety::base {

// Protocol for safety items: a display name, an optional description and an optional list of
// example texts. Any type with these three members can be formatted; it names no base.
template <class T>
concept SafetyItem = requires(const T& item) {
    { item.label() } -> std::convertible_to<std::string_view>;
    { item.description() } -> std::convertible_to<const std::optional<std::string>&>;
    { item.examples() } -> std::convertible_to<const std::optional<std::vector<std::string>>&>;
};

namespace detail {

// Builds the category text and the examples text one item at a time.
class KAVO_GUARDRAIL_API ItemFormatter {
  public:
    explicit ItemFormatter(std::string_view prefix) : prefix_(prefix) {}

    void add(std::string_view label, const std::optional<std::string>& description,
             const std::optional<std::vector<std::string>>& examples);

    // The category text and the examples text of the items added.
    std::pair<std::string, std::string> finish() &&;

  private:
    struct ExampleLine {
        std::string text;
        std::string codes;
    };

    std::string_view prefix_;
    std::size_t next_index_ = 0;
    std::string categories_;
    // A deque never moves its elements, so the index may view their texts.
    std::deque<ExampleLine> example_lines_;
    std::unordered_map<std::string_view, ExampleLine*> example_index_;
};

// The validated fields that both item records share; the first is the item's label, named
// "category" or "topic" by its record.
struct ItemData {
    std::string label;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> examples;

    bool operator==(const ItemData&) const = default;
};

// The names by which an item record reports errors and writes its mapping.
struct ItemNames {
    std::string_view record;       // "ContentSafetyItem"
    std::string_view from_dict;    // "ContentSafetyItem.from_dict"
    std::string_view label_field;  // "category"
};

// Throws record::ValidationError for a missing label or text that is not valid UTF-8.
KAVO_GUARDRAIL_API ItemData make_item(const ItemNames& names, std::optional<std::string> label,
                                      std::optional<std::string> description,
                                      std::optional<std::vector<std::string>> examples);
KAVO_GUARDRAIL_API ItemData item_from_dict(const ItemNames& names, const record::Json& data);
KAVO_GUARDRAIL_API record::Json item_to_dict(const ItemNames& names, const ItemData& item);

// What the item records share: a label, an optional description and optional examples, read
// from and written to mappings, compared by value. `Item` derives from ItemRecord<Item>, names
// itself in a static `kNames` and is built from validated data by Item(std::in_place, data);
// it makes this class a friend when those are private.
template <class Item>
class ItemRecord {
  public:
    // Builds the record from a mapping's label field, "description" and "examples"; other keys
    // are ignored and null is absent. record::TypeError when `data` is not a mapping,
    // record::ValidationError for a missing label or a value of the wrong kind.
    static Item from_dict(const record::Json& data) {
        return Item(std::in_place, item_from_dict(Item::kNames, data));
    }

    // The three fields in order, null for an absent one.
    record::Json to_dict() const { return item_to_dict(Item::kNames, data_); }

    // The display name of this item, satisfying the SafetyItem protocol.
    const std::string& label() const noexcept { return data_.label; }
    const std::optional<std::string>& description() const noexcept { return data_.description; }
    const std::optional<std::vector<std::string>>& examples() const noexcept {
        return data_.examples;
    }

    bool operator==(const ItemRecord&) const = default;

  protected:
    explicit ItemRecord(ItemData data) : data_(std::move(data)) {}

    ItemData data_;
};

}  // namespace detail

// Abstract base class for safety configuration builders.
//
// A builder does all of its work (reading its default item file, filtering, formatting) in its
// constructor and is immutable afterwards: get_string() and to_dict() only read, so one builder
// may serve any number of threads at once.
//
// Each concrete builder also offers the class-level builder with_defaults, a static member
// template that builds the class it is called on from the default items followed by the
// caller's: ContentSafetyConfigBuilder::with_defaults<MyBuilder>({...}) builds a MyBuilder.
class KAVO_GUARDRAIL_API BaseSafetyConfigBuilder {
  public:
    // The category text and the examples text, in this order.
    using FormattedItems = std::pair<std::string, std::string>;

    virtual ~BaseSafetyConfigBuilder() = default;

    // The formatted prompt text for the language model's context, prepared at construction.
    virtual const std::string& get_string() const = 0;

    // A structured representation of the configuration, built anew at every call.
    virtual record::Json to_dict() const = 0;

    // Formats `items` (any range of SafetyItem values, in order) with item codes made of `prefix`
    // and each item's position from 0. An empty range gives two empty texts.
    //
    // With prefix "S" and the items ("Spam", "Bulk messages", {"Buy now", "Win a prize"}),
    // ("Privacy", none, none) and ("Fraud", "", {"Win a prize", "Fake invoice", "Fake invoice"}),
    // the category text is "[S0] Spam: Bulk messages\n[S1] Privacy\n[S2] Fraud\n" and the
    // examples text "[S0] Buy now\n[S0, S2] Win a prize\n[S2, S2] Fake invoice".
    template <std::ranges::input_range Items>
    requires SafetyItem<std::remove_cvref_t<std::ranges::range_reference_t<Items>>>
    static FormattedItems _get_formatted_items(Items&& items, std::string_view prefix) {
        detail::ItemFormatter formatter(prefix);
        for (auto&& item : items) {
            // One full expression, so that members returned by value live through the call.
            formatter.add(item.label(), item.description(), item.examples());
        }
        return std::move(formatter).finish();
    }

  protected:
    BaseSafetyConfigBuilder() = default;
    BaseSafetyConfigBuilder(const BaseSafetyConfigBuilder&) = default;
    BaseSafetyConfigBuilder(BaseSafetyConfigBuilder&&) = default;
    BaseSafetyConfigBuilder& operator=(const BaseSafetyConfigBuilder&) = default;
    BaseSafetyConfigBuilder& operator=(BaseSafetyConfigBuilder&&) = default;
};

}  // namespace kavo_guardrail::config::safety::base
