#pragma once

// Texts as the library's messages write values: a text between quotes with its special
// characters escaped ('p1', "it's"), the plain printed form of a dynamic value (None, True,
// 1.5, ['a', 1]) and its JSON text. Each shows a value nested deep in a bounded form.

#include <string>
#include <string_view>

#include "platform/record/record.hpp"

namespace kavo_guardrail::detail {

// The printable quoted form of a text: between single quotes, or double quotes when it holds a
// single quote and no double quote; backslashes, the quote in use and non-printable characters
// escaped ("p1" gives 'p1'). Non-ASCII printable characters stay as they are; a byte that is not
// part of valid UTF-8 is shown as \xNN.
std::string quoted_text(std::string_view text);

// The plain text form of a value: a text as it is (bytes that are not UTF-8 as \xNN), None, True
// and False, integers in decimal, a real in its shortest round-trip form (1.5, 1e-05, nan), lists
// and mappings with the texts in them quoted (['a', 1], {'k': None}); lists and mappings nested
// more than record::kMaxNesting levels deep are shown as [...] and {...}.
std::string value_text(const record::Json& value);

// The JSON text of a value as a message or log line shows it: json_writer's layout (characters
// outside ASCII escaped unless `ensure_ascii` is false), with lists and mappings nested more than
// record::kMaxNesting levels deep written as [...] and {...}; a value that has no JSON text
// (bytes that are not UTF-8) in its plain text form (value_text).
std::string json_text(const record::Json& value, bool ensure_ascii = true);

}  // namespace kavo_guardrail::detail
