/*
 * Builds the content safety text. The constructor takes the caller's items, or loads the default
 * items from the YAML file when none are given. It keeps the enabled categories, records their
 * labels, numbers them with prefix "S" and fills the template once. with_defaults goes through
 * _with_default_items, which puts the default items before the caller's. to_dict serialises only
 * the kept items.
 */
#include "kavo_guardrail/config/safety/content.hpp"

#include <stdexcept>

#include "kavo_guardrail/config/safety/builder_support.hpp"
#include "kavo_guardrail/config_loader.hpp"

namespace kavo_guardrail::config::safety::content {
namespace {

using ItemList = ContentSafetyConfigBuilder::ItemList;

constexpr std::string_view kItemPrefix = "S";

// One item per element of the list in the default file `file`, in file order.
ItemList load_default_items(std::string_view file) {
    // The file name serves as the subject of the list error message.
    return base::detail::items_from_list<ContentSafetyItem>(config_loader::load_yaml_config(file),
                                                            file);
}

}  // namespace

// --- ContentSafetyConfigBuilder ---------------------------------------------------------------

ContentSafetyConfigBuilder::ContentSafetyConfigBuilder()
    : ContentSafetyConfigBuilder(Options{}, Constants{}) {}

ContentSafetyConfigBuilder::ContentSafetyConfigBuilder(Options options)
    : ContentSafetyConfigBuilder(std::move(options), Constants{}) {}

ContentSafetyConfigBuilder::ContentSafetyConfigBuilder(Options options, Constants constants) {
    std::shared_ptr<const ItemList> chosen = std::move(options.safety_items);
    // Only a null pointer selects the defaults; an empty caller list is refused, while an empty
    // default file is not refused at this point.
    if (!chosen) {
        chosen = std::make_shared<const ItemList>(
            load_default_items(constants.default_content_safety_file));
    } else if (chosen->empty()) {
        throw std::invalid_argument(
            "safety_items cannot be an empty list. Set to None to use defaults.");
    }
    // With no category filter this is the same shared list that was chosen, with no copy made.
    safety_items_ = base::detail::keep_labelled(chosen, options.enabled_categories);
    enabled_categories_ = base::detail::labels_of(*safety_items_);

    const auto [categories, examples] = _get_formatted_items(*safety_items_, kItemPrefix);
    // When nothing is kept, text_ stays "", rather than a template with empty sections.
    if (!categories.empty()) {
        text_ = base::detail::fill_template(
            constants.content_safety_template,
            {{"safety_category", categories}, {"safety_category_examples", examples}});
    }
}

ContentSafetyConfigBuilder::Options ContentSafetyConfigBuilder::_with_default_items(
    Options options, std::string_view default_file) {
    // Defaults come first, and the caller's items follow in their order; a null or empty caller
    // list leaves the defaults alone, so the constructor refuses the result only when the default
    // file is empty too.
    auto items = std::make_shared<ItemList>(load_default_items(default_file));
    if (options.safety_items) {
        items->insert(items->end(), options.safety_items->begin(), options.safety_items->end());
    }
    options.safety_items = std::move(items);
    return options;
}

record::Json ContentSafetyConfigBuilder::to_dict() const {
    record::Json out = record::Json::object();
    out["safety_items"] = base::detail::items_to_json(*safety_items_);
    return out;
}

}  // namespace kavo_guardrail::config::safety::content
