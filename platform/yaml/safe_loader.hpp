#pragma once

// Safe loading of YAML data files into plain JSON values.
//
// One document per text, built only from plain data: mappings (key order kept), sequences,
// text, integers, reals, booleans and null. Plain (unquoted) scalars are typed as a YAML 1.1
// safe loader types them:
//   - null:    ~, null, Null, NULL and the empty scalar;
//   - boolean: yes/Yes/YES, no/No/NO, true/True/TRUE, false/False/FALSE, on/On/ON, off/Off/OFF
//              (single letters such as y and n stay text);
//   - integer: decimal, 0b binary, 0x hexadecimal, 0-prefixed octal (017 is 15), base 60
//              (1:30 is 90), with optional sign and "_" separators;
//   - real:    digits with a point and an optional signed exponent (1.5, 1., 1.0e+3, .5),
//              base 60 with a point, .inf/-.inf/+.inf and .nan in their three spellings;
//   - anything else, including dates and times, is text.
// Quoted scalars are always text, and every text loaded is UTF-8, whatever escapes a
// double-quoted scalar holds (\N and \_ give U+0085 and U+00A0). The standard tags !!str, !!int,
// !!float, !!bool, !!null, !!seq and !!map are honoured; every other tag is rejected, so nothing
// in a file can build an object. Merge keys ("<<") are applied. Anchors and aliases are expanded.
//
// Deliberately strict where a lenient loader would lose data or build something that is not
// plain data: a key given twice in one mapping, a mapping key that is
// not text (bare true, 1, null, a list), an integer outside the 64-bit range, and recursive
// aliases are errors.
//
// Bounded, so that a hostile file is refused after little work: text over kMaxTextBytes is
// refused before it is parsed (a file before it is read whole), documents nest at most
// record::kMaxNesting (100) levels, and aliases and merge keys may expand a document to at most
// twice the nodes written in its text plus 100,000, counted as the document is built. A level is
// a mapping or a list, whether written out, reached through an alias or merged in by a merge key
// (a mapping merged into one at level n is at level n + 1). Nesting written out in the text is
// refused as the parser reaches it, before it goes deeper. So a loaded document is as safe to
// copy or walk by recursion as any value of the library, and loading any text takes a stack of
// at most some 140 KB in an optimised build: it runs on a host's worker threads.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/record/errors.hpp"
#include "platform/yaml/export.hpp"

namespace yaml_safe {

// The largest YAML text that load_string and load_file accept: 16 MiB.
inline constexpr std::size_t kMaxTextBytes = 16 * 1024 * 1024;

// Every failure of the reader itself: malformed YAML, more than one document, a tag or value
// that safe loading does not build, characters that YAML does not allow. The message names the
// source, line and column where known: `policies.yaml:3:7: <problem>`. It is valid UTF-8: bytes
// of a path or of the parser's own text that are not are written as \xHH.
class KAVO_YAML_API YamlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A document refused by one of the bounds above: text over kMaxTextBytes, nesting deeper than
// the reader takes, aliases or merge keys expanding it past its node budget. problem() names
// the limit and its size (`YAML text of 16777217 bytes is over the limit of 16777216 bytes`)
// and is made of sizes and limits only, never of the document's text, so a caller that must
// not show the document's values can show it; the message is the source, the position where
// known and the problem, as for every YamlError.
class KAVO_YAML_API YamlLimitError : public YamlError {
  public:
    YamlLimitError(const std::string& message, std::string problem);
    const std::string& problem() const noexcept { return problem_; }

  private:
    std::string problem_;
};

// A file that could not be opened or read; code() tells why.
class KAVO_YAML_API FileError : public std::runtime_error {
  public:
    FileError(const std::string& message, std::filesystem::path path, std::error_code code);
    const std::filesystem::path& path() const noexcept { return path_; }
    std::error_code code() const noexcept { return code_; }

  private:
    std::filesystem::path path_;
    std::error_code code_;
};

// The file does not exist (code() is std::errc::no_such_file_or_directory).
class KAVO_YAML_API FileNotFoundError : public FileError {
  public:
    FileNotFoundError(const std::string& message, std::filesystem::path path);
};

// Reads a whole file of at most kMaxTextBytes as UTF-8 text. Throws FileNotFoundError when it
// does not exist, FileError when it cannot be opened or read (a folder, no permission),
// YamlLimitError when it is longer (a file by its size, before it is read; a pipe or a device as
// soon as more has come), record::EncodingError when its bytes are not valid UTF-8. A relative
// path is taken against the working directory.
KAVO_YAML_API std::string read_text_file(const std::filesystem::path& path);

// Loads the single YAML document of `text`; an empty stream (nothing but blanks and comments)
// gives null. Throws record::EncodingError for invalid UTF-8, YamlLimitError for a document over
// one of the bounds above (text longer than kMaxTextBytes included) and YamlError for
// everything else.
KAVO_YAML_API nlohmann::ordered_json load_string(std::string_view text);

// read_text_file, then load_string; YamlError messages name the file.
KAVO_YAML_API nlohmann::ordered_json load_file(const std::filesystem::path& path);

}  // namespace yaml_safe
