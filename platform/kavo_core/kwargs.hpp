#pragma once

// Keyword arguments passed through the library, and the truth test of dynamic values.

#include <initializer_list>
#include <string_view>

#include "platform/kavo_core/export.hpp"
#include "platform/record/record.hpp"

namespace kavo_core {

// Keyword arguments handed through to a callee: an insertion-ordered JSON object. A null value
// (what `Kwargs{}` and `{}` give) counts as no keyword arguments at all.
using Kwargs = record::Json;

// The truth test of a dynamic value: null, false, zero, the empty text, the empty list and the
// empty object are false; everything else is true.
KAVO_CORE_API bool truthy(const record::Json& value) noexcept;

// Checks keyword arguments before they are spread into a call beside named arguments: throws
// record::TypeError when `kwargs` is neither null nor a JSON object, or when it holds one of
// `named` - the argument would be given twice ("got multiple values for keyword argument
// 'content'"), and what check_kwargs_nesting throws.
KAVO_CORE_API void check_kwargs(const Kwargs& kwargs,
                                std::initializer_list<std::string_view> named = {});

// Throws std::invalid_argument "keyword arguments nested more than 100 levels deep" when `kwargs`
// (counting as one level when it is a mapping) nests lists and mappings more than
// record::kMaxNesting levels deep. Keyword arguments are copied as they are passed on, and a copy
// recurses: deeper ones are refused before the first copy.
KAVO_CORE_API void check_kwargs_nesting(const Kwargs& kwargs);

}  // namespace kavo_core
