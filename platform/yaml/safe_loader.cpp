#include "platform/yaml/safe_loader.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "platform/json/json_writer.hpp"
#include "platform/record/record.hpp"
#include "platform/record/utf8.hpp"

namespace yaml_safe {

YamlLimitError::YamlLimitError(const std::string& message, std::string problem)
    : YamlError(message), problem_(std::move(problem)) {}

FileError::FileError(const std::string& message, std::filesystem::path path, std::error_code code)
    : std::runtime_error(message), path_(std::move(path)), code_(code) {}

FileNotFoundError::FileNotFoundError(const std::string& message, std::filesystem::path path)
    : FileError(message, std::move(path),
                std::make_error_code(std::errc::no_such_file_or_directory)) {}

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kStringSource = "<string>";
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Documents nest at most as deep as every value the library copies or walks by recursion, so
// that a loaded document is as safe to copy as any other value. A level is a mapping or a list,
// written or reached through an alias, or a mapping merged in by a merge key. The parser stops at
// the first level too many written in the text; the converter counts the levels that aliases
// and merge keys add. Both descend by recursion, a few frames a level: at this bound, within a
// worker thread's small stack.
constexpr std::size_t kMaxLevels = record::kMaxNesting;
// Aliases and merge keys may expand a document to at most twice the nodes written in its text
// plus this many, which leaves room for ordinary reuse of anchors. The expanded size is worked
// out from the parser's events before any node is built, so a "billion laughs" document costs
// one pass over its text; the conversion counts its own work against the same budget.
constexpr std::size_t kNodeAllowance = 100000;

std::string single_quoted(const std::string& text) {
    return "'" + text + "'";
}

// A file's path as messages show it: bytes that are not UTF-8 written as \xHH.
std::string shown(const std::filesystem::path& path) {
    return record::utf8::escape_invalid(path.string());
}

std::string byte_detail(std::string_view text, std::size_t offset) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "byte 0x%02x at offset %zu",
                  static_cast<unsigned char>(text[offset]), offset);
    return detail;
}

// Closes the file on every path out of read_text_file.
struct FileDescriptor {
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor() { ::close(fd); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int fd;
};

[[noreturn]] void throw_file_error(int err, const std::filesystem::path& path) {
    const std::string message =
        std::generic_category().message(err) + ": " + single_quoted(shown(path));
    if (err == ENOENT) {
        throw FileNotFoundError(message, path);
    }
    throw FileError(message, path, std::error_code(err, std::generic_category()));
}

// --- Scalar forms of a YAML 1.1 safe loader ------------------------------------------------

// The text of a scalar as yaml-cpp gives it, with the escapes \N (U+0085) and \_ (U+00A0) of a
// double-quoted scalar written in UTF-8: yaml-cpp writes them as the single bytes 0x85 and 0xA0.
// The text is valid UTF-8 before it is parsed and every other escape gives UTF-8, so a byte that
// starts no UTF-8 sequence is one of these two, and stands for the code point of its value.
std::string as_utf8(const std::string& scalar) {
    const std::optional<std::size_t> bad = record::utf8::find_invalid(scalar);
    if (!bad) {
        return scalar;
    }
    std::string text(scalar, 0, *bad);
    text.reserve(scalar.size() + 8);
    std::size_t pos = *bad;
    while (pos < scalar.size()) {
        if (const auto cp = record::utf8::decode(scalar, pos)) {
            text.append(scalar, pos, cp->length);
            pos += cp->length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(scalar[pos++]);
        text += static_cast<char>(0xC0 | (byte >> 6));
        text += static_cast<char>(0x80 | (byte & 0x3F));
    }
    return text;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

template <class Pred>
bool all_of(std::string_view text, Pred pred) {
    return std::all_of(text.begin(), text.end(), pred);
}

bool is_null_word(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(std::string_view s) {
    static constexpr std::string_view kTrue[] = {"yes",  "Yes", "YES", "true", "True",
                                                 "TRUE", "on",  "On",  "ON"};
    static constexpr std::string_view kFalse[] = {"no",    "No",  "NO",  "false", "False",
                                                  "FALSE", "off", "Off", "OFF"};
    if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
        return true;
    }
    if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
        return false;
    }
    return std::nullopt;
}

std::string_view strip_sign(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        s.remove_prefix(1);
    }
    return s;
}

// (:[0-5]?[0-9])+ : the base-60 parts after the leading number.
bool base60_tail(std::string_view t) {
    if (t.empty()) {
        return false;
    }
    while (!t.empty()) {
        if (t.front() != ':') {
            return false;
        }
        t.remove_prefix(1);
        const std::size_t end = std::min(t.find(':'), t.size());
        const std::string_view part = t.substr(0, end);
        const bool ok = (part.size() == 1 && is_digit(part[0])) ||
                        (part.size() == 2 && part[0] >= '0' && part[0] <= '5' && is_digit(part[1]));
        if (!ok) {
            return false;
        }
        t.remove_prefix(end);
    }
    return true;
}

bool digit_or_underscore(char c) {
    return is_digit(c) || c == '_';
}

// [0-9_]* followed by an optional exponent with a mandatory sign: ([eE][-+][0-9]+)?
bool digits_then_exponent(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size() && digit_or_underscore(t[i])) {
        ++i;
    }
    if (i == t.size()) {
        return true;
    }
    if (t[i] != 'e' && t[i] != 'E') {
        return false;
    }
    ++i;
    if (i == t.size() || (t[i] != '-' && t[i] != '+')) {
        return false;
    }
    ++i;
    return i < t.size() && all_of(t.substr(i), is_digit);
}

bool looks_like_int(std::string_view s) {
    s = strip_sign(s);
    if (s.empty()) {
        return false;
    }
    if (s.starts_with("0b")) {
        return s.size() > 2 &&
               all_of(s.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
    }
    if (s.starts_with("0x")) {
        return s.size() > 2 && all_of(s.substr(2), [](char c) {
                   return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                          c == '_';
               });
    }
    if (s.front() == '0') {
        return all_of(s.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    }
    if (s.front() < '1' || s.front() > '9') {
        return false;
    }
    const std::size_t colon = s.find(':');
    if (!all_of(s.substr(0, colon), digit_or_underscore)) {
        return false;
    }
    return colon == std::string_view::npos || base60_tail(s.substr(colon));
}

bool looks_like_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        return true;
    }
    const bool has_sign = !s.empty() && (s.front() == '-' || s.front() == '+');
    const std::string_view u = strip_sign(s);
    if (u == ".inf" || u == ".Inf" || u == ".INF") {
        return true;
    }
    if (u.empty()) {
        return false;
    }
    if (u.front() == '.') {  // .5, .5e-3: no sign allowed in this form
        return !has_sign && u.size() > 1 && is_digit(u[1]) && digits_then_exponent(u.substr(1));
    }
    if (!is_digit(u.front())) {
        return false;
    }
    const std::size_t dot = u.find('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string_view whole = u.substr(0, dot);
    const std::string_view fraction = u.substr(dot + 1);
    const std::size_t colon = whole.find(':');
    if (colon == std::string_view::npos) {
        return all_of(whole, digit_or_underscore) && digits_then_exponent(fraction);
    }
    return all_of(whole.substr(0, colon), digit_or_underscore) &&
           base60_tail(whole.substr(colon)) && all_of(fraction, digit_or_underscore);
}

std::string without_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '_') {
            out += c;
        }
    }
    return out;
}

// Bare digits of one base as a 64-bit magnitude. The error is std::errc::invalid_argument for
// anything but digits of that base, std::errc::result_out_of_range when they do not fit.
struct Magnitude {
    std::uint64_t value = 0;
    std::errc error{};
};

Magnitude magnitude(std::string_view digits, int base) {
    Magnitude result;
    const char* last = digits.data() + digits.size();
    const auto [end, ec] = std::from_chars(digits.data(), last, result.value, base);
    result.error = digits.empty() || end != last ? std::errc::invalid_argument : ec;
    return result;
}

enum class IntFailure { malformed, out_of_range };

// The value of an integer scalar in any of the accepted forms (sign and "_" included).
std::variant<Json, IntFailure> to_integer(std::string_view text) {
    std::string v = without_underscores(text);
    const bool negative = !v.empty() && v.front() == '-';
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
        v.erase(0, 1);
    }
    const std::string_view digits = v;
    Magnitude m;
    if (digits == "0") {
        m.value = 0;
    } else if (digits.starts_with("0b")) {
        m = magnitude(digits.substr(2), 2);
    } else if (digits.starts_with("0x")) {
        m = magnitude(digits.substr(2), 16);
    } else if (digits.starts_with("0")) {
        m = magnitude(digits, 8);
    } else if (digits.find(':') != std::string_view::npos) {
        std::string_view rest = digits;
        while (m.error == std::errc()) {
            const std::size_t end = std::min(rest.find(':'), rest.size());
            const Magnitude part = magnitude(rest.substr(0, end), 10);
            if (part.error != std::errc()) {
                m.error = part.error;
            } else if (m.value > (std::numeric_limits<std::uint64_t>::max() - part.value) / 60) {
                m.error = std::errc::result_out_of_range;
            } else {
                m.value = m.value * 60 + part.value;
            }
            if (end == rest.size()) {
                break;
            }
            rest.remove_prefix(end + 1);
        }
    } else {
        m = magnitude(digits, 10);
    }
    if (m.error == std::errc::result_out_of_range) {
        return IntFailure::out_of_range;
    }
    if (m.error != std::errc()) {
        return IntFailure::malformed;
    }
    constexpr auto kMaxSigned =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (m.value > kMaxSigned + 1) {
            return IntFailure::out_of_range;
        }
        return Json(m.value == kMaxSigned + 1 ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(m.value));
    }
    if (m.value <= kMaxSigned) {
        return Json(static_cast<std::int64_t>(m.value));
    }
    return Json(m.value);
}

// A decimal real without sign; overflow gives infinity and underflow zero, never an error.
std::optional<double> to_double(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (ec == std::errc()) {
        return value;
    }
    if (ec == std::errc::result_out_of_range) {
        // strtod in the "C" locale gives the correctly rounded infinity or (subnormal) zero.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
        const std::string copy(text);
        return strtod_l(copy.c_str(), nullptr, c_locale);
    }
    return std::nullopt;
}

std::optional<double> to_real(std::string_view text) {
    std::string v = without_underscores(text);
    std::transform(v.begin(), v.end(), v.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    double sign = 1.0;
    if (!v.empty() && v.front() == '-') {
        sign = -1.0;
    }
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
        v.erase(0, 1);
    }
    if (v == ".inf") {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (v == ".nan") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (v.empty() || v.front() == '-' || v.front() == '+') {
        return std::nullopt;
    }
    if (v.find(':') == std::string::npos) {
        const auto value = to_double(v);
        return value ? std::optional<double>(sign * *value) : std::nullopt;
    }
    // Base 60, summed from the last part up: the order fixes how the result rounds.
    std::vector<std::string_view> parts;
    std::string_view rest = v;
    while (true) {
        const std::size_t end = std::min(rest.find(':'), rest.size());
        parts.push_back(rest.substr(0, end));
        if (end == rest.size()) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    double total = 0.0;
    double base = 1.0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        const auto digit = to_double(*it);
        if (!digit) {
            return std::nullopt;
        }
        total += *digit * base;
        base *= 60.0;
    }
    return sign * total;
}

// --- Conversion of the parsed document ------------------------------------------------------

// "<source>:<line>:<column>: <problem>", without the position when yaml-cpp has none.
std::string located(std::string_view source, const YAML::Mark& mark, const std::string& problem) {
    std::string message(source);
    if (!mark.is_null()) {
        message += ':' + std::to_string(mark.line + 1) + ':' + std::to_string(mark.column + 1);
    }
    return message + ": " + problem;
}

[[noreturn]] void over_limit(std::string_view source, const YAML::Mark& mark,
                             const std::string& problem) {
    throw YamlLimitError(located(source, mark, problem), problem);
}

// The most nodes a document of `written` nodes may hold once aliases and merge keys are expanded.
std::uint64_t node_budget(std::uint64_t written) {
    return kNodeAllowance + 2 * written;
}

// "document nested more than 100 levels deep"
std::string too_deep() {
    return "document " + record::nested_too_deep();
}

std::string too_many_nodes(std::uint64_t written) {
    return "aliases expand the document to too many nodes, over the limit of " +
           std::to_string(node_budget(written)) + " nodes for a document of " +
           std::to_string(written) + " nodes written";
}

class Converter {
  public:
    Converter(std::string_view source, std::uint64_t written)
        : source_(source), written_(written), budget_(node_budget(written)) {}

    // `depth` is the number of levels around `node`: 0 for the root.
    Json convert(const YAML::Node& node, std::size_t depth) {
        spend(node, 1);
        switch (node.Type()) {
            case YAML::NodeType::Null:
            case YAML::NodeType::Scalar:
                return scalar(node);
            case YAML::NodeType::Sequence:
                open_level(node, depth);
                return sequence(node, depth);
            case YAML::NodeType::Map:
                open_level(node, depth);
                return mapping(node, depth);
            case YAML::NodeType::Undefined:
                break;
        }
        fail(node, "undefined node");
    }

  private:
    struct Entry {
        std::string key;
        YAML::Node value;
    };

    // Keeps the collections being converted, to name recursive aliases in errors.
    class OnPath {
      public:
        OnPath(Converter& owner, const YAML::Node& node) : owner_(owner) {
            owner_.path_.push_back(node);
        }
        ~OnPath() { owner_.path_.pop_back(); }
        OnPath(const OnPath&) = delete;
        OnPath& operator=(const OnPath&) = delete;

      private:
        Converter& owner_;
    };

    [[noreturn]] void fail(const YAML::Node& node, const std::string& problem) const {
        throw YamlError(located(source_, node.Mark(), problem));
    }

    // Checks, before it goes on the path, that the collection `node` with `depth` levels around
    // it is within the bound.
    void open_level(const YAML::Node& node, std::size_t depth) const {
        if (depth < kMaxLevels) {
            return;
        }
        const bool recursive = std::any_of(path_.begin(), path_.end(),
                                           [&](const YAML::Node& seen) { return seen.is(node); });
        if (recursive) {
            fail(node, "an alias refers to a node that contains it");
        }
        over_limit(source_, node.Mark(), too_deep());
    }

    void spend(const YAML::Node& node, std::size_t nodes) {
        if (nodes > budget_) {
            over_limit(source_, node.Mark(), too_many_nodes(written_));
        }
        budget_ -= nodes;
    }

    static bool standard(const std::string& tag, std::string_view name) {
        return tag.size() == kTagPrefix.size() + name.size() && tag.starts_with(kTagPrefix) &&
               tag.ends_with(name);
    }

    [[noreturn]] void unsupported_tag(const YAML::Node& node) const {
        fail(node, "tag " + single_quoted(node.Tag()) +
                       " is not allowed: safe loading builds only mappings, sequences, text, "
                       "numbers, booleans and null");
    }

    Json scalar(const YAML::Node& node) const {
        const std::string& tag = node.Tag();
        const bool null_node = node.IsNull();
        const std::string value = null_node ? std::string() : as_utf8(node.Scalar());
        if (tag.empty() || tag == "?") {
            return plain(node, value);
        }
        if (tag == "!" || standard(tag, "str")) {
            return value;
        }
        if (standard(tag, "null")) {
            return nullptr;
        }
        if (standard(tag, "bool")) {
            std::string lower = value;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            });
            const auto flag = bool_word(lower);
            if (!flag) {
                fail(node, "invalid boolean " + single_quoted(value));
            }
            return *flag;
        }
        if (standard(tag, "int")) {
            return integer(node, value);
        }
        if (standard(tag, "float")) {
            const auto real = to_real(value);
            if (!real) {
                fail(node, "invalid real number " + single_quoted(value));
            }
            return *real;
        }
        unsupported_tag(node);
    }

    Json integer(const YAML::Node& node, const std::string& value) const {
        auto result = to_integer(value);
        if (auto* failure = std::get_if<IntFailure>(&result)) {
            fail(node, *failure == IntFailure::out_of_range
                           ? "integer " + value + " does not fit in 64 bits"
                           : "invalid integer " + single_quoted(value));
        }
        return std::move(std::get<Json>(result));
    }

    // Implicit typing of a plain scalar.
    Json plain(const YAML::Node& node, const std::string& value) const {
        if (node.IsNull() || is_null_word(value)) {
            return nullptr;
        }
        if (const auto flag = bool_word(value)) {
            return *flag;
        }
        if (looks_like_int(value)) {
            return integer(node, value);
        }
        if (looks_like_float(value)) {
            const auto real = to_real(value);
            if (!real) {
                fail(node, "invalid real number " + single_quoted(value));
            }
            return *real;
        }
        return value;
    }

    Json sequence(const YAML::Node& node, std::size_t depth) {
        const std::string& tag = node.Tag();
        if (!(tag.empty() || tag == "?" || tag == "!" || standard(tag, "seq"))) {
            unsupported_tag(node);
        }
        OnPath on_path(*this, node);
        Json result = Json::array();
        auto& items = result.get_ref<Json::array_t&>();
        items.reserve(node.size());
        for (const auto& item : node) {
            items.push_back(convert(item, depth + 1));
        }
        return result;
    }

    static bool is_merge_key(const YAML::Node& key) {
        return key.IsScalar() &&
               ((key.Tag() == "?" && key.Scalar() == "<<") || standard(key.Tag(), "merge"));
    }

    void check_mapping_tag(const YAML::Node& node) const {
        const std::string& tag = node.Tag();
        if (!(tag.empty() || tag == "?" || tag == "!" || standard(tag, "map"))) {
            unsupported_tag(node);
        }
    }

    // A key that is a list or a mapping is refused before it is converted, so that converting a
    // key never descends.
    std::string key_text(const YAML::Node& key, std::size_t depth) {
        if (key.IsSequence() || key.IsMap()) {
            fail(key, std::string("mapping key is a ") + (key.IsSequence() ? "list" : "mapping") +
                          ", not text");
        }
        Json converted = convert(key, depth + 1);
        if (!converted.is_string()) {
            fail(key, "mapping key " + json_writer::dumps(converted) +
                          " is not text; quote it to use it as text");
        }
        return std::move(converted.get_ref<std::string&>());
    }

    // The entries of a mapping with its merge keys applied: merged entries first (those of an
    // earlier source of one merge key win over later ones), then the mapping's own entries. A
    // mapping merged in is a level below the one it is merged into.
    void flatten(const YAML::Node& node, std::size_t depth, std::vector<Entry>& out) {
        std::vector<Entry> merged;
        std::vector<Entry> own;
        std::unordered_set<std::string> own_keys;
        const auto merge_from = [&](const YAML::Node& source, std::vector<Entry>& into) {
            check_mapping_tag(source);
            open_level(source, depth + 1);
            OnPath on_path(*this, source);
            flatten(source, depth + 1, into);
        };
        for (const auto& pair : node) {
            const YAML::Node key = pair.first;
            const YAML::Node value = pair.second;
            if (!is_merge_key(key)) {
                std::string text = key_text(key, depth);
                if (!own_keys.insert(text).second) {
                    fail(key, "duplicate key " + single_quoted(text) + " in mapping");
                }
                own.push_back(Entry{std::move(text), value});
                continue;
            }
            if (value.IsMap()) {
                merge_from(value, merged);
            } else if (value.IsSequence()) {
                std::vector<std::vector<Entry>> sources;
                for (const auto& source : value) {
                    if (!source.IsMap()) {
                        fail(source, "a merge key (<<) takes a mapping or a list of mappings");
                    }
                    merge_from(source, sources.emplace_back());
                }
                for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
                    std::move(it->begin(), it->end(), std::back_inserter(merged));
                }
            } else {
                fail(value, "a merge key (<<) takes a mapping or a list of mappings");
            }
        }
        spend(node, merged.size());
        std::move(merged.begin(), merged.end(), std::back_inserter(out));
        std::move(own.begin(), own.end(), std::back_inserter(out));
    }

    Json mapping(const YAML::Node& node, std::size_t depth) {
        check_mapping_tag(node);
        OnPath on_path(*this, node);
        std::vector<Entry> entries;
        flatten(node, depth, entries);
        // A key keeps the place where it first appears and takes the value it is given last.
        // (Entries are picked by index: assigning a YAML::Node would rewrite the document.)
        std::vector<std::size_t> chosen;
        std::unordered_map<std::string_view, std::size_t> slot_of_key;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto [slot, inserted] = slot_of_key.try_emplace(entries[i].key, chosen.size());
            if (inserted) {
                chosen.push_back(i);
            } else {
                chosen[slot->second] = i;
            }
        }
        Json result = Json::object();
        auto& members = result.get_ref<Json::object_t&>();
        members.reserve(chosen.size());
        for (const std::size_t i : chosen) {
            // Keys are unique here, so append without the ordered map's linear search.
            members.emplace_back(entries[i].key, convert(entries[i].value, depth + 1));
        }
        return result;
    }

    std::string_view source_;
    std::uint64_t written_;
    std::size_t budget_;
    std::vector<YAML::Node> path_;
};

// The only characters YAML allows in a stream: tab, line breaks, printable ASCII, NEL and the
// printable non-ASCII planes.
bool allowed_in_stream(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
           (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

void check_characters(std::string_view text, std::string_view source,
                      const std::string& what_is_invalid) {
    std::size_t pos = 0;
    int line = 1;
    int column = 1;
    while (pos < text.size()) {
        const auto cp = record::utf8::decode(text, pos);
        if (!cp) {
            throw record::EncodingError(
                what_is_invalid + " is not valid UTF-8 text (" + byte_detail(text, pos) + ")", pos);
        }
        if (!allowed_in_stream(cp->value)) {
            char problem[96];
            std::snprintf(problem, sizeof problem,
                          "unacceptable character #x%04x: special characters are not allowed",
                          static_cast<unsigned>(cp->value));
            throw YamlError(std::string(source) + ':' + std::to_string(line) + ':' +
                            std::to_string(column) + ": " + problem);
        }
        if (cp->value == U'\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        pos += cp->length;
    }
}

// Notes where each document of the stream starts, counts the nodes written in the text and
// works out, without building anything, how many nodes the document holds once its aliases are
// expanded (an alias counts as the whole node it refers to, merge keys included). Throws
// YamlLimitError at the first collection nested deeper than kMaxLevels in the text, which stops
// the parser: it descends a few stack frames for every level it reads.
class DocumentScan : public YAML::EventHandler {
  public:
    explicit DocumentScan(std::string_view source) : source_(source) {}

    // Counts stop growing here rather than overflow.
    static constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;

    std::vector<YAML::Mark> marks;
    std::uint64_t written = 0;   // nodes in the text, an alias counting as one
    std::uint64_t expanded = 0;  // nodes after expanding aliases
    YAML::Mark largest_alias;    // where the alias that expands to the most nodes stands
    std::uint64_t largest_alias_size = 0;

    void OnDocumentStart(const YAML::Mark& mark) override { marks.push_back(mark); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  const std::string&) override {
        leaf(anchor);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        ++written;
        // An anchor still open refers to a node that contains it: the converter names that.
        const auto it = anchored_.find(anchor);
        const std::uint64_t size = it == anchored_.end() ? 1 : it->second;
        if (size > largest_alias_size) {
            largest_alias_size = size;
            largest_alias = mark;
        }
        add(size);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, anchor);
    }
    void OnMapEnd() override { close(); }

  private:
    struct Open {
        std::uint64_t size;  // expanded nodes so far, the collection itself included
        YAML::anchor_t anchor;
    };

    void add(std::uint64_t nodes) {
        std::uint64_t& total = open_.empty() ? expanded : open_.back().size;
        total = std::min(total + nodes, kSaturated);
    }
    void leaf(YAML::anchor_t anchor) {
        ++written;
        if (anchor != YAML::NullAnchor) {
            anchored_[anchor] = 1;
        }
        add(1);
    }
    void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
        if (open_.size() >= kMaxLevels) {
            over_limit(source_, mark, too_deep());
        }
        ++written;
        open_.push_back(Open{1, anchor});
    }
    void close() {
        const Open done = open_.back();
        open_.pop_back();
        if (done.anchor != YAML::NullAnchor) {
            anchored_[done.anchor] = done.size;
        }
        add(done.size);
    }

    std::string_view source_;
    std::vector<Open> open_;
    std::unordered_map<YAML::anchor_t, std::uint64_t> anchored_;
};

[[noreturn]] void too_large(std::string_view source, std::uintmax_t size) {
    over_limit(source, YAML::Mark::null_mark(),
               "YAML text of " + std::to_string(size) + " bytes is over the limit of " +
                   std::to_string(kMaxTextBytes) + " bytes");
}

Json parse(std::string_view text, std::string_view source, const std::string& what_is_invalid) {
    if (text.size() > kMaxTextBytes) {
        too_large(source, text.size());
    }
    check_characters(text, source, what_is_invalid);
    const std::string input(text);
    DocumentScan documents(source);
    std::optional<YAML::Node> root;  // emplaced: assigning a YAML::Node rewrites its target
    std::uint64_t written = 0;
    std::uint64_t expanded = 0;
    YAML::Mark largest_alias;
    try {
        // Documents are counted with at most two parser steps: yaml-cpp can report empty
        // documents without end on some malformed streams (a stray ","), so reading them all
        // would never finish.
        std::istringstream stream(input);
        YAML::Parser parser(stream);
        if (!parser.HandleNextDocument(documents)) {
            return nullptr;
        }
        written = documents.written;
        expanded = documents.expanded;
        largest_alias = documents.largest_alias;
        if (parser.HandleNextDocument(documents)) {
            throw YamlError(
                located(source, documents.marks.back(),
                        "expected a single document in the stream, but found another document"));
        }
        // Refused before any node is built: the cost so far is one pass over the text.
        if (expanded > node_budget(written)) {
            over_limit(source, largest_alias, too_many_nodes(written));
        }
        root.emplace(YAML::Load(input));
    } catch (const YAML::Exception& e) {
        // The parser's own messages may quote a byte of a character ("unknown escape character"
        // takes the first byte of a non-ASCII one): such bytes are shown as \xHH.
        throw YamlError(located(source, e.mark, record::utf8::escape_invalid(e.msg)));
    }
    // Expanding merge keys costs more than the nodes it yields; the converter counts that work.
    Converter converter(source, written);
    return converter.convert(*root, 0);
}

}  // namespace

// A file over kMaxTextBytes is refused by its size before anything is read, and one without a
// size (a pipe, a device) as soon as more has been read.
std::string read_text_file(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_file_error(errno, path);
    }
    const FileDescriptor file{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw_file_error(errno, path);
    }
    if (S_ISDIR(status.st_mode)) {
        throw_file_error(EISDIR, path);
    }
    // Read straight into the text, not through a buffer on the stack: a file of known size in
    // one piece (with a byte more, to see the end), anything else 64 KiB at a time.
    constexpr std::size_t kPiece = 65536;
    std::size_t room = kPiece;
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = static_cast<std::uintmax_t>(status.st_size);
        if (size > kMaxTextBytes) {
            too_large(shown(path), size);
        }
        room = static_cast<std::size_t>(size) + 1;
    }
    std::string text(room, '\0');
    std::size_t length = 0;
    while (true) {
        if (length == text.size()) {
            text.resize(length + kPiece);
        }
        const ssize_t count = ::read(fd, text.data() + length, text.size() - length);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_file_error(errno, path);
        }
        if (count == 0) {
            break;
        }
        length += static_cast<std::size_t>(count);
        if (length > kMaxTextBytes) {
            too_large(shown(path), length);
        }
    }
    text.resize(length);
    if (const auto bad = record::utf8::find_invalid(text)) {
        throw record::EncodingError(single_quoted(shown(path)) + " is not valid UTF-8 text (" +
                                        byte_detail(text, *bad) + ")",
                                    *bad);
    }
    return text;
}

nlohmann::ordered_json load_string(std::string_view text) {
    return parse(text, kStringSource, "YAML text");
}

nlohmann::ordered_json load_file(const std::filesystem::path& path) {
    const std::string text = read_text_file(path);
    return parse(text, shown(path), single_quoted(shown(path)));
}

}  // namespace yaml_safe
