#pragma once

// Key paths as the runner's configuration errors show them. Private to the library: it is not
// installed.

#include <cstddef>
#include <string>
#include <string_view>

namespace rails::detail {

// Key paths as errors show them: `parent`.key for a key of letters, digits and '_', else
// `parent`['key'] (with ' and \ escaped); `parent`[index] for a list item.
std::string key_path(const std::string& parent, std::string_view key);
std::string index_path(const std::string& parent, std::size_t index);

}  // namespace rails::detail
