/*
 * Tests for RailsConfig build configurations from a folder (config.yml plus an optional
 * prompts.yml), from in-memory content, and by merging two configurations. ConfigFolder gives each
 * test a fresh temporary folder named after the test and removes it when destroyed; write() chains
 * so several files can be written in one statement. Error tests check the source, key and message
 * of ConfigurationError, and that the message never repeats a value from the input. This includes
 * input refused by the YAML reader's size, depth and alias-expansion limits. bytes_read() measures
 * through /proc how much the process read, showing an oversized file is refused before being read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/rails/errors.hpp"
#include "platform/rails/rails_config.hpp"
#include "platform/yaml/safe_loader.hpp"
#include "tests/deep_json.hpp"

namespace {

namespace fs = std::filesystem;
using rails::ConfigurationError;
using rails::RailsConfig;
using record::Json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// A configuration folder of its own for each test, removed afterwards.
class ConfigFolder {
  public:
    // The name joins the suite and test names so tests do not share a folder. remove_all first
    // clears anything left by an earlier run that did not clean up.
    ConfigFolder() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() /
                ("kavo_rails_" + std::string(test->test_suite_name()) + "_" + test->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    // Removes the folder and everything written into it, even when the test fails.
    ~ConfigFolder() { fs::remove_all(path_); }

    // ofstream truncates, so writing a name again replaces the file. The temporary stream closes
    // at the end of the statement, so the file is complete before from_path reads it. Returns
    // *this so calls chain.
    const ConfigFolder& write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name) << text;
        return *this;
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Touches every section. Its two stop_if forms cover an index with "not" and a key path without
// it, and the embeddings model must not be taken as the main model.
constexpr char kFullConfig[] = R"(
models:
  - type: embeddings
    engine: other
  - type: main
    engine: my_provider
    model: my-model
    parameters:
      temperature: 0.0
rails:
  input:
    flows: [check input, log input]
  output:
    flows: [check output]
flows:
  check input:
    - execute: self_check_input
      output: response
    - stop_if: not $response[0]
  log input:
    - execute: log_action
  check output:
    - execute: self_check_output
      output: response
    - stop_if: $response.verdict.blocked
prompts:
  - task: self_check_input
    content: "Input: {{ user_input }}"
    stop: ["\n"]
    output_parser: is_content_safe
)";

TEST(RailsConfigFromPath, ReadsTheFormFromConfigAndPromptsFiles) {
    ConfigFolder folder;
    folder.write("config.yml", kFullConfig)
        .write("prompts.yml", "prompts:\n  - task: self_check_output\n    content: Out\n");
    // prompts.yml adds a second prompt to the one in config.yml.
    const RailsConfig config = RailsConfig::from_path(folder.path());

    ASSERT_NE(config.main_model(), nullptr);
    // Only the entry of type main becomes main_model; the embeddings entry earlier in the list is
    // passed over.
    EXPECT_EQ(*config.main_model(),
              (rails::ModelConfig{"main", "my_provider", "my-model", Json{{"temperature", 0.0}}}));
    EXPECT_EQ(config.input_flows(), (std::vector<std::string>{"check input", "log input"}));
    EXPECT_EQ(config.output_flows(), (std::vector<std::string>{"check output"}));
    ASSERT_NE(config.flow("check input"), nullptr);
    EXPECT_EQ(
        config.flow("check input")->steps,
        (std::vector<rails::FlowStep>{rails::ExecuteStep{"self_check_input", "response"},
                                      rails::StopIfStep{"response", {std::size_t{0}}, true}}));
    EXPECT_EQ(config.flow("check output")->steps[1],
              rails::FlowStep(rails::StopIfStep{"response", {"verdict", "blocked"}, false}));
    EXPECT_EQ(config.flow("log input")->steps,
              (std::vector<rails::FlowStep>{rails::ExecuteStep{"log_action"}}));

    ASSERT_EQ(config.prompts().size(), 2u);
    EXPECT_EQ(*config.prompt(rails::Task::SELF_CHECK_INPUT),
              (rails::TaskPrompt{rails::Task::SELF_CHECK_INPUT, "Input: {{ user_input }}",
                                 std::vector<std::string>{"\n"}, "is_content_safe"}));
    EXPECT_EQ(*config.prompt(rails::Task::SELF_CHECK_OUTPUT),
              (rails::TaskPrompt{rails::Task::SELF_CHECK_OUTPUT, "Out"}));
}

TEST(RailsConfigFromPath, PromptsFileIsOptionalAndEmptySectionsAreEmpty) {
    ConfigFolder folder;
    folder.write("config.yml", "# nothing yet\n");
    // A file of only a comment and a file whose sections are empty both give the default
    // configuration.
    EXPECT_EQ(RailsConfig::from_path(folder.path()), RailsConfig{});
    folder.write("config.yml", "models:\nrails:\nflows:\nprompts:\n");
    EXPECT_EQ(RailsConfig::from_path(folder.path()), RailsConfig{});
}

TEST(StopIfStep, ReadsThePathAndTheTruthOfWhatItFinds) {
    // Tracing the cases: response[0] is false, negated gives true; response[1] is "reason", which
    // is truthy; a missing variable with an empty path is null, negated gives true.
    const Json variables{{"response", {false, "reason"}}, {"verdict", {{"ok", true}}}};
    const struct {
        rails::StopIfStep test;
        bool holds;
    } cases[] = {
        {{"response", {std::size_t{0}}, false}, false},
        {{"response", {std::size_t{0}}, true}, true},
        {{"response", {std::size_t{1}}, false}, true},
        {{"response", {std::size_t{2}}, false}, false},  // past the end: null
        {{"response", {"key"}, false}, false},           // a key of a list: null
        {{"verdict", {"ok"}, false}, true},
        {{"missing", {}, true}, true},
    };
    for (const auto& c : cases) {
        // Prints the variable name on failure to tell the cases apart.
        EXPECT_EQ(c.test.holds(variables), c.holds) << c.test.variable;
    }
}

// Every configuration error names its file and key, and never a value: the values here stand
// for credentials.
TEST(RailsConfigFromPath, RejectsBadConfigurationNamingFileAndKeyButNoValue) {
    // One case per check. A null config means no config.yml is written, and file names the file
    // the error must blame.
    const struct {
        const char* config;
        const char* prompts;  // null: no prompts.yml
        const char* file;
        const char* key;
        const char* problem;
    } cases[] = {
        {nullptr, nullptr, "config.yml", "", "file not found"},
        {"rails: [SECRET\n", nullptr, "config.yml", "", "malformed YAML at line"},
        {"models:\n  - type: main\n    engine: e\n    parameters: {api_key: "
         "123456789012345678901234}\n",
         nullptr, "config.yml", "", "malformed YAML at line 4, column"},
        {"dialog: SECRET\n", nullptr, "config.yml", "dialog", "unknown key"},
        {"dialog:\n", nullptr, "config.yml", "dialog", "unknown key"},
        {"models:\n  - {type: main, engine: e, api_key: SECRET}\n", nullptr, "config.yml",
         "models[0].api_key", "unknown key"},
        {"models:\n  - {type: main, engine: e, parameters: SECRET}\n", nullptr, "config.yml",
         "models[0].parameters", "must be a mapping"},
        {"models:\n  - {engine: SECRET}\n", nullptr, "config.yml", "models[0].type", "is required"},
        {"models:\n  - {type: main, engine: SECRET}\n  - {type: main, engine: SECRET}\n", nullptr,
         "config.yml", "models[1].type", "second main model"},
        {"rails:\n  retrieval: {flows: []}\n", nullptr, "config.yml", "rails.retrieval",
         "unknown key"},
        {"rails:\n  input: {flows: [SECRET]}\n", nullptr, "config.yml", "rails.input.flows[0]",
         "names a flow that is not defined"},
        {"rails:\n  input: {flows: [f, f]}\nflows:\n  f: [{execute: a}]\n", nullptr, "config.yml",
         "rails.input.flows[1]", "second time"},
        {"flows:\n  a flow: [{run: SECRET}]\n", nullptr, "config.yml", "flows['a flow'][0].run",
         "unknown step kind"},
        {"flows:\n  f: [{stop_if: $x}]\n", nullptr, "config.yml", "flows.f", "runs no action"},
        {"flows:\n  f: [{execute: a, stop_if: $x}]\n", nullptr, "config.yml", "flows.f[0]",
         "one kind"},
        {"flows:\n  f: [{execute: a, output: 'SECRET value'}]\n", nullptr, "config.yml",
         "flows.f[0].output", "variable name"},
        {"flows:\n  f: [{execute: a}, {stop_if: 'SECRET[0]'}]\n", nullptr, "config.yml",
         "flows.f[1].stop_if", "is not a test"},
        {"flows:\n  f: [{execute: a}, {stop_if: 'not $x[SECRET]'}]\n", nullptr, "config.yml",
         "flows.f[1].stop_if", "is not a test"},
        {"prompts:\n  - {task: SECRET, content: c}\n", nullptr, "config.yml", "prompts[0].task",
         "names no known task"},
        {"prompts:\n  - {task: self_check_input, content: c, output_parser: SECRET}\n", nullptr,
         "config.yml", "prompts[0].output_parser", "no known output parser"},
        {"prompts:\n  - {task: self_check_input}\n", nullptr, "config.yml", "prompts[0].content",
         "is required"},
        {"", "rails: {}\n", "prompts.yml", "rails", "holds only 'prompts'"},
        {"prompts:\n  - {task: self_check_input, content: a}\n",
         "prompts:\n  - {task: self_check_input, content: b}\n", "prompts.yml", "prompts[0].task",
         "repeats the task"},
    };
    // A fresh folder per case, removed at the end of each iteration, so files from one case never
    // reach the next.
    for (const auto& c : cases) {
        ConfigFolder folder;
        if (c.config != nullptr) {
            folder.write("config.yml", c.config);
        }
        if (c.prompts != nullptr) {
            folder.write("prompts.yml", c.prompts);
        }
        try {
            RailsConfig::from_path(folder.path());
            ADD_FAILURE() << "no error for: " << (c.config ? c.config : "(no config.yml)");
        } catch (const ConfigurationError& error) {
            const std::string message = error.what();
            // source() is the full path of the file holding the problem, e.g. prompts.yml in the
            // last two cases even though config.yml exists.
            EXPECT_EQ(error.source(), (folder.path() / c.file).string()) << message;
            EXPECT_EQ(error.key(), c.key) << message;
            EXPECT_NE(message.find(c.problem), std::string::npos) << message;
            // No value may appear in the message; "123456" also catches part of the long number
            // appearing.
            EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
            EXPECT_EQ(message.find("123456"), std::string::npos) << message;
        }
    }
}

// The bytes this process has read so far ("rchar" of /proc/self/io).
std::uint64_t bytes_read() {
    // Each line of the file is a name ending in a colon followed by a count; pairs are read until
    // "rchar:" turns up or reading fails.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t count = 0;
    while (io >> key >> count) {
        if (key == "rchar:") {
            return count;
        }
    }
    ADD_FAILURE() << "/proc/self/io has no rchar";
    return 0;
}

// A file refused by a limit of the YAML reader: the error names the limit and its size, and no
// value of the file.
TEST(RailsConfigFromPath, NamesTheYamlLimitThatRefusedAFile) {
    ConfigFolder folder;
    folder.write("config.yml", "models:\n  - {type: main, engine: e, parameters: {key: SECRET}}\n");
    // Sparse: the size is over the limit without writing 16 MiB. It is refused by its size,
    // before it is read.
    fs::resize_file(folder.path() / "config.yml", yaml_safe::kMaxTextBytes + 1);
    const std::uint64_t read_before = bytes_read();
    try {
        RailsConfig::from_path(folder.path());
        ADD_FAILURE() << "no error for an oversized config.yml";
    } catch (const ConfigurationError& error) {
        EXPECT_EQ(error.source(), (folder.path() / "config.yml").string());
        EXPECT_EQ(
            std::string(error.what()),
            error.source() + ": YAML text of 16777217 bytes is over the limit of 16777216 bytes");
    }
    // Fewer than 65536 bytes read during the call shows the file was refused by its size, not by
    // reading it.
    EXPECT_LT(bytes_read() - read_before, 65536u);

    // A config.yml that never ends is refused once it has given more than the limit.
    fs::remove(folder.path() / "config.yml");
    // /dev/zero has no end, so the size check cannot refuse it up front and the reader must stop
    // once it passes the limit. The regex accepts any eight-digit count starting with 168, so the
    // exact point reading stopped is not fixed.
    fs::create_symlink("/dev/zero", folder.path() / "config.yml");
    try {
        RailsConfig::from_path(folder.path());
        ADD_FAILURE() << "no error for a config.yml that never ends";
    } catch (const ConfigurationError& error) {
        EXPECT_THAT(std::string(error.what()),
                    MatchesRegex(".*/config.yml: YAML text of 168[0-9]{5} bytes is over the limit "
                                 "of 16777216 bytes"));
    }
    fs::remove(folder.path() / "config.yml");

    // An empty config.yml is valid, so the error must come from prompts.yml: 1000 opening brackets
    // exceed the depth limit of 100. The reported column falls inside the brackets, well before
    // the value, which comes after all 1000.
    folder.write("config.yml", "")
        .write("prompts.yml",
               "prompts: " + std::string(1000, '[') + "SECRET" + std::string(1000, ']') + "\n");
    try {
        RailsConfig::from_path(folder.path());
        ADD_FAILURE() << "no error for a deeply nested prompts.yml";
    } catch (const ConfigurationError& error) {
        const std::string message = error.what();
        EXPECT_EQ(error.source(), (folder.path() / "prompts.yml").string());
        EXPECT_EQ(
            message,
            error.source() + ": document nested more than 100 levels deep, at line 1, column 109");
        EXPECT_THAT(message, Not(HasSubstr("SECRET")));
    }
}

// The mapping under config overrides the YAML prompt by prompt. A prompt for a task the mapping
// does not mention is kept from the YAML.
TEST(RailsConfigFromContent, BuildsFromYamlAndMappingWithTheMappingWinning) {
    const RailsConfig config = RailsConfig::from_content(Json{
        {"yaml_content",
         "prompts:\n  - {task: self_check_input, content: from yaml}\n"
         "  - {task: self_check_output, content: only in yaml}\n"},
        {"config",
         {{"prompts", Json::array({{{"task", "self_check_input"}, {"content", "from config"}}})},
          {"rails", {{"input", {{"flows", {"defined elsewhere"}}}}}}}},
    });
    EXPECT_EQ(config.prompt(rails::Task::SELF_CHECK_INPUT)->content, "from config");
    EXPECT_EQ(config.prompt(rails::Task::SELF_CHECK_OUTPUT)->content, "only in yaml");
    // A rail may name a flow of the configuration it will be merged with.
    EXPECT_EQ(config.input_flows(), (std::vector<std::string>{"defined elsewhere"}));

    // Null, an empty object and a null yaml_content all give the default configuration.
    EXPECT_EQ(RailsConfig::from_content(nullptr), RailsConfig{});
    EXPECT_EQ(RailsConfig::from_content(Json::object()), RailsConfig{});
    EXPECT_EQ(RailsConfig::from_content(Json{{"yaml_content", nullptr}}), RailsConfig{});
}

TEST(RailsConfigFromContent, RejectsOtherKeywordsAndBadContent) {
    try {
        RailsConfig::from_content(Json{{"colang_content", "x"}});
        ADD_FAILURE();
    } catch (const record::TypeError& error) {
        // Unknown keys are reported like an unexpected keyword argument, naming the key.
        EXPECT_STREQ(error.what(),
                     "RailsConfig.from_content() got an unexpected keyword argument "
                     "'colang_content'");
    }
    // Values of the wrong type, and content that is not an object, raise record::TypeError rather
    // than a configuration error.
    EXPECT_THROW(RailsConfig::from_content(Json{{"yaml_content", 1}}), record::TypeError);
    EXPECT_THROW(RailsConfig::from_content(Json{{"config", "text"}}), record::TypeError);
    EXPECT_THROW(RailsConfig::from_content(Json::array()), record::TypeError);

    try {
        RailsConfig::from_content(Json{{"config", {{"models", "SECRET"}}}});
        ADD_FAILURE();
    } catch (const ConfigurationError& error) {
        // Errors in the mapping use "config" as their source.
        EXPECT_STREQ(error.what(), "config: models: must be a list");
    }
    try {
        RailsConfig::from_content(Json{{"yaml_content", "a: [SECRET"}});
        ADD_FAILURE();
    } catch (const ConfigurationError& error) {
        // A YAML text given in content is reported with "yaml_content" as its source.
        EXPECT_EQ(error.source(), "yaml_content");
        EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
    }
}

TEST(RailsConfigFromContent, RefusesModelParametersNestedTooDeepToCopy) {
    Json model = {{"type", "main"}, {"engine", "p"}, {"parameters", Json::object()}};
    // The deep value sits under a key inside parameters; the message stops at
    // models[0].parameters, so that key is never named.
    model["parameters"]["SECRET"] = test_support::deep_list(test_support::kDeep);
    Json content = {{"config", {{"models", Json::array()}}}};
    content["config"]["models"].push_back(std::move(model));
    try {
        RailsConfig::from_content(content);
        ADD_FAILURE();
    } catch (const ConfigurationError& error) {
        EXPECT_STREQ(error.what(),
                     "config: models[0].parameters: nested more than 100 levels deep");
    }
}

// Content refused by a limit of the YAML reader: the error names the limit and its size, and no
// value of the content.
TEST(RailsConfigFromContent, NamesTheYamlLimitThatRefusedTheContent) {
    std::string oversized = "key: SECRET\n";
    // The padding with '#' turns the rest of the text into a comment, so only the size can cause
    // the refusal.
    oversized.resize(yaml_safe::kMaxTextBytes + 1, '#');
    // Each anchor aliases the one before it nine times: 78 nodes written, millions once expanded.
    std::string alias_bomb =
        "a0: &a0 [SECRET, SECRET, SECRET, SECRET, SECRET, SECRET, SECRET, SECRET, SECRET]\n";
    for (int i = 1; i <= 6; ++i) {
        const std::string previous = "*a" + std::to_string(i - 1);
        alias_bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + previous;
        for (int j = 1; j < 9; ++j) {
            alias_bomb += ", " + previous;
        }
        alias_bomb += "]\n";
    }
    // Aliases nest the document 1 + 6 * 50 levels deep, past the reader's limit of 100.
    std::string alias_nesting = "a0: &a0 SECRET\n";
    for (int i = 1; i <= 6; ++i) {
        alias_nesting += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " +
                         std::string(50, '[') + "*a" + std::to_string(i - 1) +
                         std::string(50, ']') + "\n";
    }
    const struct {
        const char* what;
        std::string yaml;
        std::string message_start;
    } cases[] = {
        {"oversized", oversized,
         "yaml_content: YAML text of 16777217 bytes is over the limit of 16777216 bytes"},
        {"alias bomb", alias_bomb,
         "yaml_content: aliases expand the document to too many nodes, over the limit of 100156 "
         "nodes for a document of 78 nodes written, at line 7, column 10"},
        {"nested by aliases", alias_nesting,
         "yaml_content: document nested more than 100 levels deep, at line "},
    };
    for (const auto& c : cases) {
        try {
            RailsConfig::from_content(Json{{"yaml_content", c.yaml}});
            ADD_FAILURE() << "no error for: " << c.what;
        } catch (const ConfigurationError& error) {
            const std::string message = error.what();
            EXPECT_EQ(error.source(), "yaml_content");
            // StartsWith, because the nesting case's position is left open after "at line ".
            EXPECT_THAT(message, StartsWith(c.message_start)) << c.what;
            EXPECT_THAT(message, Not(HasSubstr("SECRET"))) << c.what;
        }
    }
}

TEST(RailsConfigMerge, OverrideWinsKeyByKey) {
    const RailsConfig base = RailsConfig::from_content(Json{{"yaml_content", R"(
models:
  - {type: main, engine: base_provider}
rails:
  input: {flows: [a, b]}
  output: {flows: [c]}
flows:
  a: [{execute: base_a}]
  b: [{execute: base_b}]
  c: [{execute: base_c}]
prompts:
  - {task: self_check_input, content: base input}
  - {task: self_check_output, content: base output}
)"}});
    const RailsConfig override_config = RailsConfig::from_content(Json{{"yaml_content", R"(
rails:
  input: {flows: [d, b]}
flows:
  b: [{execute: override_b}]
  d: [{execute: override_d}]
prompts:
  - {task: self_check_output, content: override output}
)"}});

    // The left operand is the override. Input flows keep the override's list [d, b] and then add
    // base entries not already listed, here a, giving [d, b, a]. The override has no output rail,
    // so base's [c] stays.
    const RailsConfig merged = override_config + base;
    EXPECT_EQ(merged.models(), base.models());  // the override declares none
    EXPECT_EQ(merged.input_flows(), (std::vector<std::string>{"d", "b", "a"}));
    EXPECT_EQ(merged.output_flows(), (std::vector<std::string>{"c"}));
    std::vector<std::string> flow_names;
    for (const auto& [name, flow] : merged.flows()) {
        flow_names.push_back(name);
    }
    // flows() iterates by name, so the merged flows come out in order a, b, c, d whichever side
    // defined them.
    EXPECT_EQ(flow_names, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(merged.flow("b")->steps[0], rails::FlowStep(rails::ExecuteStep{"override_b"}));
    EXPECT_EQ(merged.prompt(rails::Task::SELF_CHECK_INPUT)->content, "base input");
    EXPECT_EQ(merged.prompt(rails::Task::SELF_CHECK_OUTPUT)->content, "override output");
    // The base's self_check_input prompt stays first in the merged list.
    EXPECT_EQ(merged.prompts()[0].task, rails::Task::SELF_CHECK_INPUT);

    const RailsConfig with_model = RailsConfig::from_content(
        Json{{"config", {{"models", Json::array({{{"type", "main"}, {"engine", "mine"}}})}}}});
    // A main model declared by the override replaces the base's.
    EXPECT_EQ((with_model + base).main_model()->engine, "mine");
    // An empty override leaves the base unchanged.
    EXPECT_EQ(RailsConfig{} + base, base);
}

}  // namespace
