#pragma once

// The helpers that the content and topic builders share to read, filter and write their items
// and to fill their prompt templates. Private to the library: it is not installed.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/record/record.hpp"

namespace kavo_guardrail::config::safety::base::detail {

// Replaces each "{name}" of `text_template` whose name is given by its value, in one pass over
// the template: values are never scanned for placeholders, and braces around any other text
// stay as they are.
std::string fill_template(
    std::string_view text_template,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The items of `items` whose label is one of `names`, in item order: `items` itself when
// `names` is absent, else a new list (empty when no name matches or `names` is empty).
template <class Item>
std::shared_ptr<const std::vector<Item>> keep_labelled(
    const std::shared_ptr<const std::vector<Item>>& items,
    const std::optional<std::vector<std::string>>& names) {
    if (!names) {
        return items;
    }
    const std::unordered_set<std::string_view> wanted(names->begin(), names->end());
    auto kept = std::make_shared<std::vector<Item>>();
    for (const Item& item : *items) {
        if (wanted.contains(item.label())) {
            kept->push_back(item);
        }
    }
    return kept;
}

// The label of every item, in order.
template <class Item>
std::vector<std::string> labels_of(const std::vector<Item>& items) {
    std::vector<std::string> labels;
    labels.reserve(items.size());
    for (const Item& item : items) {
        labels.emplace_back(item.label());
    }
    return labels;
}

// The mapping form of every item, in order, as a JSON list.
template <class Item>
record::Json items_to_json(const std::vector<Item>& items) {
    record::Json list = record::Json::array();
    for (const Item& item : items) {
        list.push_back(item.to_dict());
    }
    return list;
}

// One item per element of the JSON list `list`, each built with Item::from_dict. Throws
// record::TypeError "<what> must be a list of items, got <kind>" when `list` is not a list, and
// whatever Item::from_dict throws for an element.
template <class Item>
std::vector<Item> items_from_list(const record::Json& list, std::string_view what) {
    if (!list.is_array()) {
        throw record::TypeError(std::string(what) + " must be a list of items, got " +
                                list.type_name());
    }
    std::vector<Item> items;
    items.reserve(list.size());
    for (const record::Json& element : list) {
        items.push_back(Item::from_dict(element));
    }
    return items;
}

}  // namespace kavo_guardrail::config::safety::base::detail
