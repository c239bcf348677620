/*
 * Implements the truth test on JSON values and the checks run on keyword arguments before they are
 * spread into a call. check_kwargs treats null as no arguments, rejects anything but an object and
 * any key that clashes with a named argument, and then hands the depth check to
 * check_kwargs_nesting, which asks record::nested_deeper_than.
 */
#include "platform/kavo_core/kwargs.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kavo_core {

// Every value_t is handled; a discarded value counts as false, the same as null.
bool truthy(const record::Json& value) noexcept {
    using Type = record::Json::value_t;
    switch (value.type()) {
        case Type::null:
        case Type::discarded:
            return false;
        case Type::boolean:
            return value.get<bool>();
        case Type::number_integer:
            // Signed and unsigned integers are stored apart, so each needs its own test: -1 is
            // true.
            return value.get<std::int64_t>() != 0;
        case Type::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Type::number_float:
            // -0.0 equals 0.0 and so is false, while NaN compares unequal to 0.0 and is true.
            return value.get<double>() != 0.0;
        case Type::string:
            return !value.get_ref<const std::string&>().empty();
        case Type::array:
        case Type::object:
            return !value.empty();
        case Type::binary:
            return !value.get_binary().empty();
    }
    // Reached only if type() returns a value outside the enumerators.
    return false;
}

void check_kwargs(const Kwargs& kwargs, std::initializer_list<std::string_view> named) {
    if (kwargs.is_null()) {
        return;
    }
    if (!kwargs.is_object()) {
        throw record::TypeError("keyword arguments must be a JSON object, got " +
                                std::string(kwargs.type_name()));
    }
    // The names are tried in the order given, and the first clash throws.
    for (std::string_view name : named) {
        if (kwargs.contains(name)) {
            throw record::TypeError("got multiple values for keyword argument '" +
                                    std::string(name) + "'");
        }
    }
    // Depth is checked last, so a type error or a clash is reported before a nesting error.
    check_kwargs_nesting(kwargs);
}

void check_kwargs_nesting(const Kwargs& kwargs) {
    if (record::nested_deeper_than(kwargs)) {
        throw std::invalid_argument("keyword arguments " + record::nested_too_deep());
    }
}

}  // namespace kavo_core
