/*
 * Reads the rails configuration from YAML files, YAML text or an already parsed mapping into a
 * RailsConfig, and merges and queries it. ConfigReader walks one parsed document section by
 * section, checking shapes, allowed keys, UTF-8 text and nesting. It throws a ConfigurationError
 * naming the source and the key path of the first problem. from_path reads config.yml, appends the
 * prompts of an optional prompts.yml, and then checks that every flow a rail names is defined;
 * from_content reads yaml_content and config and merges them with config taking precedence. Reader
 * errors are reduced to a position or a size limit, and StopIfStep::holds evaluates parsed stop
 * tests against a generation's context.
 */
#include "platform/rails/rails_config.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <string_view>

#include "platform/rails/errors.hpp"
#include "platform/rails/key_path.hpp"
#include "platform/record/utf8.hpp"
#include "platform/yaml/safe_loader.hpp"

namespace rails {

using record::Json;

namespace {

// The file names of a configuration folder, and the model type that marks the main model.
constexpr std::string_view kConfigFile = "config.yml";
constexpr std::string_view kPromptsFile = "prompts.yml";
constexpr std::string_view kMainModel = "main";

// The cast keeps bytes above 127 from reaching std::isalnum as negative values.
bool is_identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Nonempty, not starting with a digit, and made only of letters, digits and '_': "user_1" passes,
// while "1user" and "a-b" fail.
bool is_identifier(std::string_view text) {
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) == 0 &&
           std::all_of(text.begin(), text.end(), is_identifier_char);
}

using detail::index_path;
using detail::key_path;

// {"models", "rails"} gives "'models', 'rails'"; an empty list gives an empty string.
std::string quoted_list(std::initializer_list<std::string_view> names) {
    std::string text;
    for (const std::string_view name : names) {
        text += text.empty() ? "'" : ", '";
        text += name;
        text += "'";
    }
    return text;
}

// The position of a reader error of yaml_safe::load_string ("<string>:3:7: ..."), in words
// (" at line 3, column 7"); empty when the error has none.
std::string yaml_position(std::string_view message) {
    constexpr std::string_view prefix = "<string>:";
    std::size_t line = 0;
    std::size_t column = 0;
    if (message.starts_with(prefix)) {
        const char* begin = message.data() + prefix.size();
        const char* end = message.data() + message.size();
        auto [after_line, line_error] = std::from_chars(begin, end, line);
        // Both numbers must end in ':'. A message such as "<string>:3: ..." has no column and
        // yields the empty string, as does a message without the prefix.
        if (line_error == std::errc{} && after_line != end && *after_line == ':') {
            auto [after_column, column_error] = std::from_chars(after_line + 1, end, column);
            if (column_error == std::errc{} && after_column != end && *after_column == ':') {
                return " at line " + std::to_string(line) + ", column " + std::to_string(column);
            }
        }
    }
    return "";
}

// A reader error in words. Only the position is kept: the reader's own text may quote a value
// of the document.
std::string yaml_problem(std::string_view message) {
    return "malformed YAML" + yaml_position(message);
}

// A document refused by a limit of the reader: the limit and its size, which the reader words
// from sizes alone, and the position.
std::string yaml_limit_problem(const yaml_safe::YamlLimitError& error) {
    // Without a position the limit's own text stands alone; otherwise the position follows it
    // after a comma.
    const std::string position = yaml_position(error.what());
    return position.empty() ? error.problem() : error.problem() + "," + position;
}

}  // namespace

// Turns one document of the configuration form into a RailsConfig, naming `source` in errors.
class ConfigReader {
  public:
    // The reader keeps only the source name, so it can read several documents and raise errors for
    // a file it did not read. Each check throws at the first problem instead of collecting them
    // all.
    explicit ConfigReader(std::string source) : source_(std::move(source)) {}

    // A null document, as from an empty file, gives an empty configuration. prompts_only is set
    // for prompts.yml, where any key other than 'prompts' is refused.
    RailsConfig read(const Json& document, bool prompts_only) const {
        RailsConfig config;
        if (document.is_null()) {
            return config;
        }
        // items checks that the top level is a mapping with UTF-8 keys; the empty path names the
        // document itself in errors.
        for (const auto& [key, value] : items(document, "").items()) {
            const std::string path = key_path("", key);
            const bool known =
                key == "prompts" ||
                (!prompts_only && (key == "models" || key == "rails" || key == "flows"));
            // A known section given as null keeps its default, while an unknown key is refused
            // even when its value is null.
            if (known && value.is_null()) {
                continue;  // a section left empty ("models:")
            }
            if (key == "prompts") {
                config.prompts_ = read_prompts(value, path);
            } else if (prompts_only) {
                fail(path, "unknown key (this file holds only 'prompts')");
            } else if (key == "models") {
                config.models_ = read_models(value, path);
            } else if (key == "rails") {
                read_rails(value, path, config);
            } else if (key == "flows") {
                config.flows_ = read_flows(value, path);
            } else {
                fail(path, "unknown key (expected one of " +
                               quoted_list({"models", "rails", "flows", "prompts"}) + ")");
            }
        }
        return config;
    }

    // Marked noreturn, so callers may end a path with a call to it, as read_step and load_file do.
    [[noreturn]] void fail(const std::string& key, const std::string& problem) const {
        throw ConfigurationError(source_, key, problem);
    }

    // The prompts of `more`, read from this reader's source, appended to `prompts`; a task that
    // is already there is an error.
    void append_prompts(std::vector<TaskPrompt>& prompts,
                        const std::vector<TaskPrompt>& more) const {
        // The index in the error path is the entry's position in `more`, the file being appended,
        // not its position in the merged list.
        for (std::size_t i = 0; i < more.size(); ++i) {
            if (has_task(prompts, more[i].task)) {
                fail(key_path(index_path("prompts", i), "task"),
                     "repeats the task of a prompt in " + std::string(kConfigFile));
            }
            prompts.push_back(more[i]);
        }
    }

  private:
    // Tasks are compared by value; the scan finds any earlier prompt with the same task.
    static bool has_task(const std::vector<TaskPrompt>& prompts, Task task) {
        return std::any_of(prompts.begin(), prompts.end(),
                           [task](const TaskPrompt& prompt) { return prompt.task == task; });
    }

    // `value`, after checking that it is a mapping whose keys are text.
    const Json& items(const Json& value, const std::string& path) const {
        // The whole document and a nested value get differently worded messages.
        if (!value.is_object()) {
            fail(path, path.empty() ? "the document must be a mapping" : "must be a mapping");
        }
        for (const auto& member : value.items()) {
            // Every key must be valid UTF-8, even a key that is later refused as unknown.
            if (!record::utf8::is_valid(member.key())) {
                fail(path, "holds a key that is not valid UTF-8 text");
            }
        }
        return value;
    }

    const Json& list(const Json& value, const std::string& path) const {
        if (!value.is_array()) {
            fail(path, "must be a list");
        }
        return value;
    }

    std::string text(const Json& value, const std::string& path) const {
        if (!value.is_string()) {
            fail(path, "must be text");
        }
        // The checked text is returned as a copy.
        const auto& text = value.get_ref<const std::string&>();
        if (!record::utf8::is_valid(text)) {
            fail(path, "is not valid UTF-8 text");
        }
        return text;
    }

    std::vector<std::string> texts(const Json& value, const std::string& path) const {
        // Each entry is checked under its own indexed path, so the error names the exact bad
        // entry.
        std::vector<std::string> result;
        const Json& entries = list(value, path);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            result.push_back(text(entries[i], index_path(path, i)));
        }
        return result;
    }

    // Fails for a member of `value` whose key is not among `allowed`, and for a required key
    // that is missing.
    void check_keys(const Json& value, const std::string& path,
                    std::initializer_list<std::string_view> allowed,
                    std::initializer_list<std::string_view> required) const {
        // Unknown keys are reported before missing required ones.
        for (const auto& member : value.items()) {
            if (std::find(allowed.begin(), allowed.end(), member.key()) == allowed.end()) {
                fail(key_path(path, member.key()),
                     "unknown key (expected one of " + quoted_list(allowed) + ")");
            }
        }
        for (const std::string_view key : required) {
            if (!value.contains(key)) {
                fail(key_path(path, key), "is required");
            }
        }
    }

    // A key present with a null value counts as not given, so an empty "model:" is the same as
    // leaving it out.
    static bool given(const Json& value, std::string_view key) {
        return value.contains(key) && !value.at(key).is_null();
    }

    std::vector<ModelConfig> read_models(const Json& value, const std::string& path) const {
        std::vector<ModelConfig> models;
        const Json& entries = list(value, path);
        bool has_main = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string entry_path = index_path(path, i);
            const Json& entry = items(entries[i], entry_path);
            // 'type' and 'engine' are required; 'model' and 'parameters' are optional.
            check_keys(entry, entry_path, {"type", "engine", "model", "parameters"},
                       {"type", "engine"});
            ModelConfig model;
            model.type = text(entry.at("type"), key_path(entry_path, "type"));
            model.engine = text(entry.at("engine"), key_path(entry_path, "engine"));
            if (given(entry, "model")) {
                model.model = text(entry.at("model"), key_path(entry_path, "model"));
            }
            if (given(entry, "parameters")) {
                const std::string parameters_path = key_path(entry_path, "parameters");
                const Json& parameters = items(entry.at("parameters"), parameters_path);
                // Checked before the copy: copies recurse.
                if (record::nested_deeper_than(parameters)) {
                    fail(parameters_path, record::nested_too_deep());
                }
                model.parameters = parameters;
            }
            // At most one entry per document may have type "main"; entries of any other type are
            // kept without further checks, any number of them.
            if (model.type == kMainModel) {
                if (has_main) {
                    fail(key_path(entry_path, "type"), "declares a second main model");
                }
                has_main = true;
            }
            models.push_back(std::move(model));
        }
        return models;
    }

    void read_rails(const Json& value, const std::string& path, RailsConfig& config) const {
        const Json& rails = items(value, path);
        // A rail key must be 'input' or 'output', and each rail must be a mapping holding at most
        // 'flows'.
        check_keys(rails, path, {"input", "output"}, {});
        for (const auto& [rail, flows] : rails.items()) {
            const std::string rail_path = key_path(path, rail);
            const Json& settings = items(flows, rail_path);
            check_keys(settings, rail_path, {"flows"}, {});
            std::vector<std::string> names;
            if (given(settings, "flows")) {
                const std::string flows_path = key_path(rail_path, "flows");
                names = texts(settings.at("flows"), flows_path);
                // Each name is searched for among the names before it: ["a", "b", "a"] fails at
                // index 2.
                for (std::size_t i = 0; i < names.size(); ++i) {
                    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i),
                                  names[i]) != names.begin() + static_cast<std::ptrdiff_t>(i)) {
                        fail(index_path(flows_path, i), "lists a flow a second time");
                    }
                }
            }
            (rail == "input" ? config.input_flows_ : config.output_flows_) = std::move(names);
        }
    }

    std::vector<std::pair<std::string, FlowConfig>> read_flows(const Json& value,
                                                               const std::string& path) const {
        std::vector<std::pair<std::string, FlowConfig>> flows;
        // Each flow's value must be a list of steps read in order.
        for (const auto& [name, steps] : items(value, path).items()) {
            const std::string flow_path = key_path(path, name);
            FlowConfig flow;
            const Json& entries = list(steps, flow_path);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                flow.steps.push_back(read_step(entries[i], index_path(flow_path, i)));
            }
            // A flow made only of stop tests is refused; it must contain at least one execute
            // step.
            if (std::none_of(flow.steps.begin(), flow.steps.end(), [](const FlowStep& step) {
                    return std::holds_alternative<ExecuteStep>(step);
                })) {
                fail(flow_path, "the flow runs no action (it needs an 'execute' step)");
            }
            flows.emplace_back(name, std::move(flow));
        }
        return flows;
    }

    FlowStep read_step(const Json& value, const std::string& path) const {
        const Json& step = items(value, path);
        // The kind is chosen by which key the step holds; a step holding both is refused before
        // its other keys are checked.
        const bool execute = step.contains("execute");
        const bool stop_if = step.contains("stop_if");
        if (execute && stop_if) {
            fail(path, "a step has one kind: 'execute' or 'stop_if'");
        }
        if (execute) {
            check_keys(step, path, {"execute", "output"}, {});
            ExecuteStep result;
            result.action = text(step.at("execute"), key_path(path, "execute"));
            // An empty action name gets its own message.
            if (result.action.empty()) {
                fail(key_path(path, "execute"), "must name an action");
            }
            if (given(step, "output")) {
                const std::string output_path = key_path(path, "output");
                result.output = text(step.at("output"), output_path);
                // The output must pass is_identifier: "is_safe" is accepted, while "a.b" and "$x"
                // are refused.
                if (!is_identifier(*result.output)) {
                    fail(output_path, "must be a variable name (letters, digits and '_')");
                }
            }
            return result;
        }
        if (stop_if) {
            check_keys(step, path, {"stop_if"}, {});
            const std::string test_path = key_path(path, "stop_if");
            return read_test(text(step.at("stop_if"), test_path), test_path);
        }
        // A step with neither kind gets one message when it is empty; otherwise its first key is
        // named as an unknown kind.
        if (step.empty()) {
            fail(path, "a step needs a kind: 'execute' or 'stop_if'");
        }
        fail(key_path(path, step.begin().key()),
             "unknown step kind (expected 'execute' or 'stop_if')");
    }

    // Parses a test such as " not $result.items[0] ". Trimming and the "not " prefix set negated,
    // the '$' is dropped, and "result" becomes the variable. ".items" then adds the key "items"
    // and "[0]" adds the index 0.
    StopIfStep read_test(std::string_view test, const std::string& path) const {
        const auto bad = [&]() {
            fail(path,
                 "is not a test: expected '$name', optionally followed by '[index]' or "
                 "'.key' items and preceded by 'not'");
        };
        const auto trim = [](std::string_view text) {
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
                text.remove_prefix(1);
            }
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
                text.remove_suffix(1);
            }
            return text;
        };
        const auto identifier = [](std::string_view& text) {
            std::size_t length = 0;
            while (length < text.size() && is_identifier_char(text[length])) {
                ++length;
            }
            std::string_view name = text.substr(0, length);
            text.remove_prefix(length);
            return name;
        };
        StopIfStep step;
        test = trim(test);
        // "not" counts only when whitespace follows it, so "not$x" is not negated and then fails
        // the '$' check.
        if (test.starts_with("not") && test.size() > 3 &&
            std::isspace(static_cast<unsigned char>(test[3])) != 0) {
            step.negated = true;
            test = trim(test.substr(3));
        }
        if (!test.starts_with('$')) {
            bad();
        }
        test.remove_prefix(1);
        const std::string_view variable = identifier(test);
        // identifier stops at the first character that cannot belong to a name; is_identifier then
        // refuses an empty name or one that starts with a digit, such as "$1x".
        if (!is_identifier(variable)) {
            bad();
        }
        step.variable = std::string(variable);
        while (!test.empty()) {
            if (test.front() == '.') {
                test.remove_prefix(1);
                const std::string_view key = identifier(test);
                // Unlike the variable, a key may begin with a digit: ".0" adds the key "0", not an
                // index.
                if (key.empty()) {
                    bad();
                }
                step.path.emplace_back(std::string(key));
            } else if (test.front() == '[') {
                // from_chars accepts only decimal digits here, so "[]", "[-1]", "[ 1]" and an
                // unclosed "[3" all fail.
                std::size_t index = 0;
                const auto [end, error] =
                    std::from_chars(test.data() + 1, test.data() + test.size(), index);
                if (error != std::errc{} || end == test.data() + test.size() || *end != ']') {
                    bad();
                }
                // end points at ']', so this drops the '[', the digits and the ']': "[12]" removes
                // four characters.
                test.remove_prefix(static_cast<std::size_t>(end - test.data()) + 1);
                step.path.emplace_back(index);
            } else {
                bad();
            }
        }
        return step;
    }

    std::vector<TaskPrompt> read_prompts(const Json& value, const std::string& path) const {
        std::vector<TaskPrompt> prompts;
        const Json& entries = list(value, path);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string entry_path = index_path(path, i);
            const Json& entry = items(entries[i], entry_path);
            check_keys(entry, entry_path, {"task", "content", "stop", "output_parser"},
                       {"task", "content"});
            const std::string task_path = key_path(entry_path, "task");
            // The task name must match a known task; the error lists the two tasks accepted.
            const std::optional<Task> task = parse_task(text(entry.at("task"), task_path));
            if (!task) {
                fail(task_path, "names no known task (expected " +
                                    quoted_list({to_string(Task::SELF_CHECK_INPUT),
                                                 to_string(Task::SELF_CHECK_OUTPUT)}) +
                                    ")");
            }
            // A repeated task is refused within one file; across the two files, append_prompts
            // refuses it.
            if (has_task(prompts, *task)) {
                fail(task_path, "repeats the task of an earlier prompt");
            }
            TaskPrompt prompt{*task, text(entry.at("content"), key_path(entry_path, "content"))};
            if (given(entry, "stop")) {
                prompt.stop = texts(entry.at("stop"), key_path(entry_path, "stop"));
            }
            if (given(entry, "output_parser")) {
                const std::string parser_path = key_path(entry_path, "output_parser");
                prompt.output_parser = text(entry.at("output_parser"), parser_path);
                // IS_CONTENT_SAFE is the only output parser accepted.
                if (*prompt.output_parser != IS_CONTENT_SAFE) {
                    fail(parser_path, "names no known output parser (expected " +
                                          quoted_list({IS_CONTENT_SAFE}) + ")");
                }
            }
            prompts.push_back(std::move(prompt));
        }
        return prompts;
    }

    std::string source_;
};

namespace {

// The parsed document of a file; absent when the file does not exist and is optional.
std::optional<Json> load_file(const std::filesystem::path& file, bool required) {
    // The reader is used only to raise errors under the file's name with an empty key path.
    const ConfigReader reader(file.string());
    try {
        return yaml_safe::load_string(yaml_safe::read_text_file(file));
    } catch (const yaml_safe::FileNotFoundError&) {
        // A missing file is allowed only when it is optional; every other error is raised whether
        // the file is optional or not.
        if (!required) {
            return std::nullopt;
        }
        reader.fail("", "file not found");
    } catch (const yaml_safe::FileError& error) {
        reader.fail("", "cannot be read (" + error.code().message() + ")");
    } catch (const record::EncodingError&) {
        reader.fail("", "is not valid UTF-8 text");
    } catch (const yaml_safe::YamlLimitError& error) {
        reader.fail("", yaml_limit_problem(error));
    } catch (const yaml_safe::YamlError& error) {
        reader.fail("", yaml_problem(error.what()));
    }
}

// Like load_file but without file errors; every error names "yaml_content" as its source.
Json load_content(const std::string& text) {
    try {
        return yaml_safe::load_string(text);
    } catch (const record::EncodingError&) {
        throw ConfigurationError("yaml_content", "", "is not valid UTF-8 text");
    } catch (const yaml_safe::YamlLimitError& error) {
        throw ConfigurationError("yaml_content", "", yaml_limit_problem(error));
    } catch (const yaml_safe::YamlError& error) {
        throw ConfigurationError("yaml_content", "", yaml_problem(error.what()));
    }
}

// `base`'s entries with those of `override_entries` of the same key replacing them in place and
// the other entries of `override_entries` following.
template <class Entry, class KeyOf>
std::vector<Entry> merge_by_key(const std::vector<Entry>& override_entries,
                                const std::vector<Entry>& base, KeyOf key_of) {
    // Starts from base and replaces or appends: base [a1, b1] with override [b2, c2] gives [a1,
    // b2, c2], where letters are keys.
    std::vector<Entry> merged = base;
    for (const Entry& entry : override_entries) {
        const auto same = std::find_if(merged.begin(), merged.end(), [&](const Entry& existing) {
            return key_of(existing) == key_of(entry);
        });
        if (same != merged.end()) {
            *same = entry;
        } else {
            merged.push_back(entry);
        }
    }
    return merged;
}

// The override's names come first, then base names not already present: override [x, y] and base
// [y, z] give [x, y, z].
std::vector<std::string> merge_rail(const std::vector<std::string>& override_flows,
                                    const std::vector<std::string>& base) {
    std::vector<std::string> merged = override_flows;
    for (const std::string& name : base) {
        if (std::find(merged.begin(), merged.end(), name) == merged.end()) {
            merged.push_back(name);
        }
    }
    return merged;
}

}  // namespace

// A missing variable, a missing key, an index out of range, or a step into a value that is not a
// container leaves the value absent, which counts as false. Otherwise truthy decides. With {"r":
// {"items": []}}, "$r.items[0]" is false and "not $r.items[0]" is true.
bool StopIfStep::holds(const Json& variables) const {
    const Json* value = nullptr;
    if (variables.is_object()) {
        const auto found = variables.find(variable);
        value = found != variables.end() ? &*found : nullptr;
    }
    for (const PathItem& item : path) {
        if (value == nullptr) {
            break;
        }
        if (const auto* index = std::get_if<std::size_t>(&item)) {
            value = value->is_array() && *index < value->size() ? &(*value)[*index] : nullptr;
        } else {
            const auto& key = std::get<std::string>(item);
            const auto found = value->is_object() ? value->find(key) : value->end();
            value = value->is_object() && found != value->end() ? &*found : nullptr;
        }
    }
    const bool truth = value != nullptr && kavo_core::truthy(*value);
    return negated ? !truth : truth;
}

RailsConfig RailsConfig::from_path(const std::filesystem::path& folder) {
    const std::filesystem::path config_file = folder / kConfigFile;
    // config.yml is required, so load_file either returns a document or throws, and the
    // dereference is reached only with a document.
    RailsConfig config =
        ConfigReader(config_file.string()).read(*load_file(config_file, true), false);
    const std::filesystem::path prompts_file = folder / kPromptsFile;
    if (const std::optional<Json> prompts = load_file(prompts_file, false)) {
        const ConfigReader reader(prompts_file.string());
        // The prompts of prompts.yml follow those of config.yml; a task that appears in both files
        // is an error rather than an override.
        reader.append_prompts(config.prompts_, reader.read(*prompts, true).prompts_);
    }
    // Checked only after both files are read, with config.yml named as the source.
    config.check_rails(config_file.string());
    return config;
}

RailsConfig RailsConfig::from_content(const kavo_core::Kwargs& kwargs) {
    // A null argument gives an empty configuration.
    if (kwargs.is_null()) {
        return {};
    }
    if (!kwargs.is_object()) {
        throw record::TypeError(
            "RailsConfig.from_content() takes its keyword arguments as a mapping");
    }
    // Only two keyword names are accepted, and an unknown name is refused before anything is read.
    for (const auto& member : kwargs.items()) {
        if (member.key() != "yaml_content" && member.key() != "config") {
            throw record::TypeError(
                "RailsConfig.from_content() got an unexpected keyword argument '" + member.key() +
                "'");
        }
    }
    std::optional<RailsConfig> from_yaml;
    // A null value counts as absent.
    if (kwargs.contains("yaml_content") && !kwargs.at("yaml_content").is_null()) {
        const Json& text = kwargs.at("yaml_content");
        if (!text.is_string()) {
            throw record::TypeError("RailsConfig.from_content(): yaml_content must be text");
        }
        from_yaml = ConfigReader("yaml_content").read(load_content(text.get<std::string>()), false);
    }
    std::optional<RailsConfig> from_config;
    if (kwargs.contains("config") && !kwargs.at("config").is_null()) {
        const Json& mapping = kwargs.at("config");
        if (!mapping.is_object()) {
            throw record::TypeError("RailsConfig.from_content(): config must be a mapping");
        }
        from_config = ConfigReader("config").read(mapping, false);
    }
    if (from_yaml && from_config) {
        // config overrides yaml_content: a flow defined in both takes config's steps, and config's
        // rail flows come first.
        return *from_config + *from_yaml;
    }
    // With only one of the two given it is returned as read; with neither the configuration is
    // empty.
    return from_config ? *from_config : from_yaml ? *from_yaml : RailsConfig{};
}

RailsConfig operator+(const RailsConfig& override_config, const RailsConfig& base) {
    RailsConfig merged;
    // Models are not merged entry by entry: a nonempty override list replaces the base list
    // entirely.
    merged.models_ = override_config.models_.empty() ? base.models_ : override_config.models_;
    merged.input_flows_ = merge_rail(override_config.input_flows_, base.input_flows_);
    merged.output_flows_ = merge_rail(override_config.output_flows_, base.output_flows_);
    merged.flows_ =
        merge_by_key(override_config.flows_, base.flows_,
                     [](const auto& entry) -> const std::string& { return entry.first; });
    // Prompts are keyed by task, so an override prompt replaces the base prompt of the same task
    // in place.
    merged.prompts_ = merge_by_key(override_config.prompts_, base.prompts_,
                                   [](const TaskPrompt& prompt) { return prompt.task; });
    return merged;
}

// Returns the first flow of that name, pointing into this configuration; nullptr when there is
// none.
const FlowConfig* RailsConfig::flow(std::string_view name) const noexcept {
    for (const auto& [flow_name, flow] : flows_) {
        if (flow_name == name) {
            return &flow;
        }
    }
    return nullptr;
}

// The first entry of type "main", or nullptr when no entry has that type.
const ModelConfig* RailsConfig::main_model() const noexcept {
    for (const ModelConfig& model : models_) {
        if (model.type == kMainModel) {
            return &model;
        }
    }
    return nullptr;
}

const TaskPrompt* RailsConfig::prompt(Task task) const noexcept {
    for (const TaskPrompt& prompt : prompts_) {
        if (prompt.task == task) {
            return &prompt;
        }
    }
    return nullptr;
}

// Input is checked before output, and the first undefined name raises an error whose path is the
// rail's flows list with that name's index.
void RailsConfig::check_rails(const std::string& source) const {
    for (const auto& [rail, names] :
         {std::pair<std::string_view, const std::vector<std::string>*>{"input", &input_flows_},
          {"output", &output_flows_}}) {
        for (std::size_t i = 0; i < names->size(); ++i) {
            if (flow((*names)[i]) == nullptr) {
                throw ConfigurationError(source,
                                         index_path("rails." + std::string(rail) + ".flows", i),
                                         "names a flow that is not defined under 'flows'");
            }
        }
    }
}

}  // namespace rails
