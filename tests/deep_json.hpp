#pragma once

// Values nested far deeper than any recursion over them could go, for the tests of the bound on
// nesting: a copy, comparison or recursive rendering of one overflows the stack.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/record/record.hpp"

namespace test_support {

// Deep enough to overflow an 8 MiB stack in a walk that recurses, even in an optimised build
// whose frames are small, and still quick to build.
inline constexpr std::size_t kDeep = 200000;

// The JSON text of `inner` inside `depth` lists.
inline std::string deep_list_text(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The same as a value, built by the parser, which does not recurse.
inline record::Json deep_list(std::size_t depth, std::string_view inner = "1") {
    return record::Json::parse(deep_list_text(depth, inner));
}

}  // namespace test_support
