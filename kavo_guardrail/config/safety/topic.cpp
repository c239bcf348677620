/*
 * Builds the topic safety text from an allowed list and a denied list of topic items. The
 * constructor resolves the mode, given as an enum or a string, and refuses DISABLED. It then takes
 * each list from the caller, or from one read of the default file's mapping, and requires both
 * lists to be non-empty. Next it filters each list by its own name filter, and last it writes the
 * denylist section and the allowlist section that the mode enables. The steps must run in this
 * order, because _build_get_string reads the fields that _assign_filtered_items sets.
 */
#include "kavo_guardrail/config/safety/topic.hpp"

#include <stdexcept>

#include "kavo_guardrail/config/safety/builder_support.hpp"
#include "kavo_guardrail/config_loader.hpp"

namespace kavo_guardrail::config::safety::topic {
namespace {

using ItemList = TopicSafetyConfigBuilder::ItemList;

constexpr std::string_view kAllowedKey = "allowed_topic_items";
constexpr std::string_view kDeniedKey = "denied_topic_items";

// A string form is handed to parse_topic_safety_mode; the enum form is used as it stands.
TopicSafetyMode resolve_mode(const TopicSafetyConfigBuilder::ModeValue& value) {
    if (const auto* mode = std::get_if<TopicSafetyMode>(&value)) {
        return *mode;
    }
    return constants::parse_topic_safety_mode(std::get<std::string>(value));
}

// The root of the default file `file`, which must be a mapping.
record::Json load_default_document(std::string_view file) {
    record::Json document = config_loader::load_yaml_config(file);
    // The root must be a mapping because each side is looked up by its own key.
    if (!document.is_object()) {
        throw record::TypeError(std::string(file) + " must hold a mapping, got " +
                                document.type_name());
    }
    return document;
}

// The items of one side of the default file's document; an absent entry gives none.
ItemList side_items(const record::Json& document, std::string_view key, std::string_view file) {
    // A missing key gives an empty list, which the constructor then refuses unless the caller
    // gives that side.
    const record::Json* entry = record::find(document, key);
    if (entry == nullptr) {
        return {};
    }
    return base::detail::items_from_list<TopicSafetyItem>(
        *entry, "'" + std::string(key) + "' of " + std::string(file));
}

void refuse_empty(const ItemList& items, std::string_view key) {
    if (items.empty()) {
        throw std::invalid_argument(std::string(key) +
                                    " cannot be an empty list. Set to None to use defaults.");
    }
}

}  // namespace

// --- TopicSafetyConfigBuilder -----------------------------------------------------------------

TopicSafetyConfigBuilder::TopicSafetyConfigBuilder()
    : TopicSafetyConfigBuilder(Options{}, Constants{}) {}

TopicSafetyConfigBuilder::TopicSafetyConfigBuilder(Options options)
    : TopicSafetyConfigBuilder(std::move(options), Constants{}) {}

TopicSafetyConfigBuilder::TopicSafetyConfigBuilder(Options options, Constants constants) {
    // Without a given mode the member keeps its initial value.
    if (options.topic_safety_mode) {
        topic_safety_mode_ = resolve_mode(*options.topic_safety_mode);
    }
    // Checked after resolution, so DISABLED is refused whether it came as the enum or as a string.
    if (topic_safety_mode_ == TopicSafetyMode::DISABLED) {
        throw std::invalid_argument(
            "TopicSafetyMode.DISABLED is not supported in the new configuration path.");
    }
    const ItemLists items = _load_default_items(std::move(options.allowed_topic_items),
                                                std::move(options.denied_topic_items),
                                                constants.default_topic_safety_file);
    // Emptiness is checked before filtering: lists from the file are refused too, while a filter
    // that keeps nothing is accepted and only drops that section.
    _validate_items(*items.first, *items.second);
    _assign_filtered_items(items, options.allowlist_topic, options.denylist_topic);
    text_ = _build_get_string(constants);
}

TopicSafetyConfigBuilder::ItemLists TopicSafetyConfigBuilder::_load_default_items(
    std::shared_ptr<const ItemList> allowed_topic_items,
    std::shared_ptr<const ItemList> denied_topic_items, std::string_view default_file) {
    // The file is read at most once, and only when at least one side is null; a list the caller
    // gives is shared as it is.
    if (!allowed_topic_items || !denied_topic_items) {
        const record::Json document = load_default_document(default_file);
        if (!allowed_topic_items) {
            allowed_topic_items =
                std::make_shared<const ItemList>(side_items(document, kAllowedKey, default_file));
        }
        if (!denied_topic_items) {
            denied_topic_items =
                std::make_shared<const ItemList>(side_items(document, kDeniedKey, default_file));
        }
    }
    return {std::move(allowed_topic_items), std::move(denied_topic_items)};
}

void TopicSafetyConfigBuilder::_validate_items(const ItemList& allowed_topic_items,
                                               const ItemList& denied_topic_items) {
    refuse_empty(allowed_topic_items, kAllowedKey);
    refuse_empty(denied_topic_items, kDeniedKey);
}

void TopicSafetyConfigBuilder::_assign_filtered_items(
    const ItemLists& items, const std::optional<std::vector<std::string>>& allowlist_topic,
    const std::optional<std::vector<std::string>>& denylist_topic) {
    allowed_topic_items_ = base::detail::keep_labelled(items.first, allowlist_topic);
    denied_topic_items_ = base::detail::keep_labelled(items.second, denylist_topic);
    // The labels come from the kept items, so a filter name that matches nothing does not appear
    // here.
    allowlist_topic_ = base::detail::labels_of(*allowed_topic_items_);
    denylist_topic_ = base::detail::labels_of(*denied_topic_items_);
}

std::string TopicSafetyConfigBuilder::_build_get_string(const Constants& constants) const {
    // Both sides are formatted whatever the mode, each with its own prefix from the constants.
    const auto [allowed_categories, allowed_examples] =
        _get_formatted_items(*allowed_topic_items_, constants.allowed_topic_prefix);
    const auto [denied_categories, denied_examples] =
        _get_formatted_items(*denied_topic_items_, constants.denied_topic_prefix);

    // HYBRID enables both sections; ALLOWLIST and DENYLIST each enable one.
    const bool denylist = topic_safety_mode_ == TopicSafetyMode::DENYLIST ||
                          topic_safety_mode_ == TopicSafetyMode::HYBRID;
    const bool allowlist = topic_safety_mode_ == TopicSafetyMode::ALLOWLIST ||
                           topic_safety_mode_ == TopicSafetyMode::HYBRID;
    std::string text;
    // The denylist section comes first; with HYBRID and both sides kept the text is the denylist
    // section, "\n", then the allowlist section, and an empty side adds neither section nor
    // separator.
    if (denylist && !denied_categories.empty()) {
        text = base::detail::fill_template(
            constants.topic_denylist_topic_template,
            {{"denylist_topic", denied_categories}, {"denylist_topic_examples", denied_examples}});
    }
    if (allowlist && !allowed_categories.empty()) {
        if (!text.empty()) {
            text += '\n';
        }
        text += base::detail::fill_template(constants.topic_allowlist_topic_template,
                                            {{"allowlist_topic", allowed_categories},
                                             {"allowlist_topic_examples", allowed_examples}});
    }
    return text;
}

TopicSafetyConfigBuilder::Options TopicSafetyConfigBuilder::_with_default_items(
    Options options, std::string_view default_file) {
    // Unlike the constructor, this path always reads the file, and each side gets the default
    // items first with the caller's items after them.
    const record::Json document = load_default_document(default_file);
    const auto merge = [&](std::shared_ptr<const ItemList>& given, std::string_view key) {
        auto items = std::make_shared<ItemList>(side_items(document, key, default_file));
        // A null or empty caller list leaves that side as the defaults alone.
        if (given) {
            items->insert(items->end(), given->begin(), given->end());
        }
        given = std::move(items);
    };
    merge(options.allowed_topic_items, kAllowedKey);
    merge(options.denied_topic_items, kDeniedKey);
    return options;
}

record::Json TopicSafetyConfigBuilder::to_dict() const {
    record::Json out = record::Json::object();
    // The output uses the same two keys as the default file, each holding only the kept items.
    out[std::string(kAllowedKey)] = base::detail::items_to_json(*allowed_topic_items_);
    out[std::string(kDeniedKey)] = base::detail::items_to_json(*denied_topic_items_);
    return out;
}

}  // namespace kavo_guardrail::config::safety::topic
