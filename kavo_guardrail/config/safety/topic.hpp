#pragma once

// Topic safety configuration: the allowed and the denied topics of a guardrail, and the builder
// of the topic safety text. Denied topics are numbered DT0, DT1, ..., allowed topics AT0,
// AT1, ...; the topic safety mode decides which of the two blocks the text holds:
//
//   <BEGIN DENYLIST TOPIC>           (DENYLIST and HYBRID)
//   ...
//   <END DENYLIST TOPIC>
//   <BEGIN ALLOWLIST TOPIC>          (ALLOWLIST and HYBRID)
//   ...
//   <END ALLOWLIST TOPIC>

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavo_guardrail/config/safety/base.hpp"
#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/export.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::config::safety::topic {

using constants::TopicSafetyMode;

// Topic safety item: validated record with `topic` (required), `description` and `examples`
// (optional). Its label is its topic; from_dict, to_dict and the other accessors come from
// base::detail::ItemRecord.
class TopicSafetyItem : public base::detail::ItemRecord<TopicSafetyItem> {
  public:
    struct Fields {
        std::optional<std::string> topic = std::nullopt;  // required
        std::optional<std::string> description = std::nullopt;
        std::optional<std::vector<std::string>> examples = std::nullopt;
    };

    // Throws record::ValidationError for a missing topic or text that is not valid UTF-8.
    explicit TopicSafetyItem(Fields fields)
        : ItemRecord(base::detail::make_item(kNames, std::move(fields.topic),
                                             std::move(fields.description),
                                             std::move(fields.examples))) {}

    const std::string& topic() const noexcept { return data_.label; }

  private:
    friend class base::detail::ItemRecord<TopicSafetyItem>;

    static constexpr base::detail::ItemNames kNames{
        .record = "TopicSafetyItem",
        .from_dict = "TopicSafetyItem.from_dict",
        .label_field = "topic",
    };

    TopicSafetyItem(std::in_place_t, base::detail::ItemData data) : ItemRecord(std::move(data)) {}
};

// Topic safety configuration builder for guardrail prompts.
//
// Takes the allowed and the denied items (the caller's, or each side's default items), keeps
// the topics each filter names and prepares the topic safety text once, at construction. It
// never changes afterwards; get_string() returns the stored text, so share one builder between
// any number of threads (std::shared_ptr<const TopicSafetyConfigBuilder>).
class KAVO_GUARDRAIL_API TopicSafetyConfigBuilder : public base::BaseSafetyConfigBuilder {
  public:
    using ItemList = std::vector<TopicSafetyItem>;
    // A mode given as the member or as its value text ("denylist").
    using ModeValue = std::variant<TopicSafetyMode, std::string>;

    // The default item file, relative to the package's config folder.
    static constexpr std::string_view DEFAULT_TOPIC_SAFETY_FILE =
        "safety/default_yaml/topic_safety.yaml";
    // Prefixes of the codes of the allowed and of the denied items.
    static constexpr std::string_view ALLOWED_TOPIC_PREFIX = "AT";
    static constexpr std::string_view DENIED_TOPIC_PREFIX = "DT";
    // The two blocks, with a side's category text and examples text in place of the
    // placeholders.
    static constexpr std::string_view TOPIC_ALLOWLIST_TOPIC_TEMPLATE =
        "<BEGIN ALLOWLIST TOPIC>\n\n# Categories:\n{allowlist_topic}\n\n# Examples:\n"
        "{allowlist_topic_examples}\n\n<END ALLOWLIST TOPIC>";
    static constexpr std::string_view TOPIC_DENYLIST_TOPIC_TEMPLATE =
        "<BEGIN DENYLIST TOPIC>\n\n# Categories:\n{denylist_topic}\n\n# Examples:\n"
        "{denylist_topic_examples}\n\n<END DENYLIST TOPIC>";

    // Named optional arguments of the constructor and of with_defaults.
    struct Options {
        // The mode, as the member or its value text; absent means HYBRID.
        std::optional<ModeValue> topic_safety_mode = std::nullopt;
        // The topics to keep on each side; absent keeps every item of that side, an empty list
        // keeps none. Names that match no item are ignored.
        std::optional<std::vector<std::string>> allowlist_topic = std::nullopt;
        std::optional<std::vector<std::string>> denylist_topic = std::nullopt;
        // Each side's items, shared with the caller and never copied when that side has no
        // filter; null reads that side's default items from DEFAULT_TOPIC_SAFETY_FILE. An empty
        // list is refused.
        std::shared_ptr<const ItemList> allowed_topic_items = nullptr;
        std::shared_ptr<const ItemList> denied_topic_items = nullptr;
    };

    // Throws, in this order: std::invalid_argument for a mode text that is no value of
    // TopicSafetyMode, and "TopicSafetyMode.DISABLED is not supported in the new configuration
    // path." for DISABLED in either form, both before anything is read; the loader's errors
    // when a side's default items are read (the file is read once, and only the sides that are
    // null are taken from it); record::TypeError when the file's root is not a mapping, an
    // entry is not a list or an element is not a mapping, record::ValidationError for an
    // element that does not validate; std::invalid_argument "allowed_topic_items cannot be an
    // empty list. Set to None to use defaults." (or the same for denied_topic_items) for an
    // empty side, given or read.
    TopicSafetyConfigBuilder();
    explicit TopicSafetyConfigBuilder(Options options);

    // A builder of class Self (this class or one derived from it and constructible from
    // Options) whose sides are each side's default items followed by the caller's (the
    // defaults alone when the caller's side is null or empty); the other options reach the
    // constructor unchanged. Reads the default file, Self::DEFAULT_TOPIC_SAFETY_FILE, at every
    // call, before the constructor checks the mode.
    template <class Self = TopicSafetyConfigBuilder>
    requires std::derived_from<Self, TopicSafetyConfigBuilder> &&
        std::constructible_from<Self, Options>
    static Self with_defaults() { return with_defaults<Self>(Options{}); }
    template <class Self = TopicSafetyConfigBuilder>
    requires std::derived_from<Self, TopicSafetyConfigBuilder> &&
        std::constructible_from<Self, Options>
    static Self with_defaults(Options options) {
        return Self(_with_default_items(std::move(options), Self::DEFAULT_TOPIC_SAFETY_FILE));
    }

    // The topic safety text: the blocks joined by "\n", or "" when there is none.
    const std::string& get_string() const override { return text_; }

    // {"allowed_topic_items": [...], "denied_topic_items": [...]}: the mapping form of each
    // kept item of each side.
    record::Json to_dict() const override;

    TopicSafetyMode topic_safety_mode() const noexcept { return topic_safety_mode_; }
    // The kept items of each side: the given (or default) list itself when that side had no
    // filter, else a new list.
    const std::shared_ptr<const ItemList>& allowed_topic_items() const noexcept {
        return allowed_topic_items_;
    }
    const std::shared_ptr<const ItemList>& denied_topic_items() const noexcept {
        return denied_topic_items_;
    }
    // The topic of each kept item of each side, in order.
    const std::vector<std::string>& allowlist_topic() const noexcept { return allowlist_topic_; }
    const std::vector<std::string>& denylist_topic() const noexcept { return denylist_topic_; }

  protected:
    // The values a derived class may give in place of the class constants.
    struct Constants {
        std::string_view default_topic_safety_file = DEFAULT_TOPIC_SAFETY_FILE;
        std::string_view allowed_topic_prefix = ALLOWED_TOPIC_PREFIX;
        std::string_view denied_topic_prefix = DENIED_TOPIC_PREFIX;
        std::string_view topic_allowlist_topic_template = TOPIC_ALLOWLIST_TOPIC_TEMPLATE;
        std::string_view topic_denylist_topic_template = TOPIC_DENYLIST_TOPIC_TEMPLATE;
    };

    // For a derived class that redefines constants: it passes its values here (and
    // with_defaults<Derived> reads its file constant).
    TopicSafetyConfigBuilder(Options options, Constants constants);

    // `options` with each side's default items of `default_file` followed by its own.
    static Options _with_default_items(Options options, std::string_view default_file);

  private:
    // The two lists, each side that is null read from `default_file` (one read for both).
    using ItemLists = std::pair<std::shared_ptr<const ItemList>, std::shared_ptr<const ItemList>>;
    static ItemLists _load_default_items(std::shared_ptr<const ItemList> allowed_topic_items,
                                         std::shared_ptr<const ItemList> denied_topic_items,
                                         std::string_view default_file);
    static void _validate_items(const ItemList& allowed_topic_items,
                                const ItemList& denied_topic_items);
    void _assign_filtered_items(const ItemLists& items,
                                const std::optional<std::vector<std::string>>& allowlist_topic,
                                const std::optional<std::vector<std::string>>& denylist_topic);
    std::string _build_get_string(const Constants& constants) const;

    TopicSafetyMode topic_safety_mode_ = TopicSafetyMode::HYBRID;
    std::shared_ptr<const ItemList> allowed_topic_items_;
    std::shared_ptr<const ItemList> denied_topic_items_;
    std::vector<std::string> allowlist_topic_;
    std::vector<std::string> denylist_topic_;
    std::string text_;
};

}  // namespace kavo_guardrail::config::safety::topic
