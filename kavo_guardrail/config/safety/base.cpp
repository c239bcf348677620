/*
 * Implements the item machinery that the safety builders share. ItemFormatter accumulates the
 * category lines and the example lines as add() is called, and a single finish() on an rvalue
 * formatter moves both texts out. fill_template substitutes named placeholders in one scan.
 * make_item, item_from_dict and item_to_dict validate the label, description and examples that
 * both item records share, and convert them to and from mappings.
 */
#include "kavo_guardrail/config/safety/base.hpp"

#include <algorithm>

#include "kavo_guardrail/config/safety/builder_support.hpp"

namespace kavo_guardrail::config::safety::base::detail {

void ItemFormatter::add(std::string_view label, const std::optional<std::string>& description,
                        const std::optional<std::vector<std::string>>& examples) {
    // The code is the prefix plus a running count of add() calls, so with prefix "S" the third
    // item added gets "S2", whether or not earlier items had examples.
    std::string code(prefix_);
    code += std::to_string(next_index_++);

    categories_ += '[';
    categories_ += code;
    categories_ += "] ";
    categories_ += label;
    // An absent or empty description writes the label alone, e.g. "[S2] Fraud\n".
    if (description && !description->empty()) {
        categories_ += ": ";
        categories_ += *description;
    }
    categories_ += '\n';

    if (!examples) {
        return;
    }
    for (const std::string& example : *examples) {
        // A repeated text, from this item or an earlier one, only appends this code to the line
        // that already exists, so lines keep the order of first appearance.
        if (const auto it = example_index_.find(example); it != example_index_.end()) {
            it->second->codes += ", ";
            it->second->codes += code;
            continue;
        }
        ExampleLine& line = example_lines_.emplace_back(ExampleLine{example, code});
        // The key views the stored copy in the deque, not `example`, which belongs to the caller's
        // vector.
        example_index_.emplace(line.text, &line);
    }
}

// Callable only on an rvalue, because it moves the accumulated texts out and leaves the formatter
// spent.
std::pair<std::string, std::string> ItemFormatter::finish() && {
    std::string examples;
    for (const ExampleLine& line : example_lines_) {
        // The separator goes before every line but the first, so the examples text never ends in a
        // newline and is "" when no item had examples.
        if (!examples.empty()) {
            examples += '\n';
        }
        examples += '[';
        examples += line.codes;
        examples += "] ";
        examples += line.text;
    }
    return {std::move(categories_), std::move(examples)};
}

std::string fill_template(
    std::string_view text_template,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    std::size_t pos = 0;
    // Text between placeholders is copied on the following round or by the final append; each
    // unmatched '{' is copied alone, and the scan resumes just after it, so "{{a}}" with a = "A"
    // gives "{A}".
    while (pos < text_template.size()) {
        const std::size_t open = text_template.find('{', pos);
        if (open == std::string_view::npos) {
            break;
        }
        out.append(text_template, pos, open - pos);
        pos = open + 1;
        const std::size_t close = text_template.find('}', pos);
        // With no closing brace the name is left empty, and the close check below keeps the brace
        // as plain text even if an empty name were given.
        const std::string_view name = close == std::string_view::npos
                                          ? std::string_view()
                                          : text_template.substr(pos, close - pos);
        const auto* value = std::find_if(values.begin(), values.end(),
                                         [&](const auto& entry) { return entry.first == name; });
        if (close != std::string_view::npos && value != values.end()) {
            out += value->second;
            pos = close + 1;
        } else {
            out += '{';
        }
    }
    // Appends whatever follows the last placeholder or lone brace.
    out.append(text_template, pos);
    return out;
}

ItemData make_item(const ItemNames& names, std::optional<std::string> label,
                   std::optional<std::string> description,
                   std::optional<std::vector<std::string>> examples) {
    // require fails here for an absent label, before any text is checked.
    ItemData item{
        .label = record::require(names.record, names.label_field, std::move(label)),
        .description = std::move(description),
        .examples = std::move(examples),
    };
    record::validate_text(names.record, names.label_field, std::string_view(item.label));
    record::validate_text(names.record, "description", item.description);
    record::validate_text(names.record, "examples", item.examples);
    return item;
}

ItemData item_from_dict(const ItemNames& names, const record::Json& data) {
    // A non-mapping is rejected under the from_dict name before any field is read.
    record::require_object(data, names.from_dict);
    return make_item(names, record::required_text(data, names.label_field, names.record),
                     record::optional_text(data, "description", names.record),
                     record::optional_text_list(data, "examples", names.record));
}

record::Json item_to_dict(const ItemNames& names, const ItemData& item) {
    record::Json out = record::Json::object();
    out[std::string(names.label_field)] = item.label;
    // Absent fields are written as null, so every mapping holds all three keys.
    out["description"] = item.description ? record::Json(*item.description) : record::Json();
    out["examples"] = item.examples ? record::Json(*item.examples) : record::Json();
    return out;
}

}  // namespace kavo_guardrail::config::safety::base::detail
