#pragma once

// The tokenizer's rules with the plain-word shortcut switchable. Private to the library and its
// tests: it is not installed.

#include <string_view>
#include <vector>

#include "platform/language/doc.hpp"
#include "platform/language/export.hpp"

namespace language::detail {

/// The tokens of `text`; with `shortcuts` false, every word goes through the general rules
/// (for tests that compare the two).
KAVO_LANGUAGE_TESTING_API std::vector<Token> tokenize(std::string_view text, bool shortcuts);

}  // namespace language::detail
