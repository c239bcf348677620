#pragma once

// A JSON writer for log lines whose layout is fixed: it writes, byte for byte, the layout that
// the verdict log's consumers parse:
//   - one line; ", " between members and elements, ": " between a key and its value;
//   - keys in the value's own order (ordered_json keeps insertion order);
//   - every character outside printable ASCII as a \u escape with lower-case hex (characters
//     above U+FFFF as a surrogate pair), except \" \\ \n \r \t \b \f;
//   - integers in decimal; reals in the shortest form that reads back as the same double,
//     always with a point or an exponent (0.1, 1.0, 1e-05, 1e+16, 0.30000000000000004);
//     infinities and NaN as Infinity, -Infinity and NaN;
//   - true, false, null; empty containers as [] and {}.
// With `ensure_ascii` off, characters from U+007F up are written as themselves (as UTF-8) and
// only the control characters below U+0020 are escaped; everything else stays the same.
// With `max_depth` set, lists and mappings nested deeper than that are written as [...] and
// {...}: a bounded form of a value for a log line, which is then no longer JSON text.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/export.hpp"

namespace json_writer {

// Named optional arguments of dumps().
struct DumpOptions {
    // Escape every character outside printable ASCII (true), or only the control characters.
    bool ensure_ascii = true;
    // Keep at most this many levels of lists and mappings; those nested deeper are written as
    // [...] and {...} (with 0, the value itself).
    std::optional<std::size_t> max_depth = std::nullopt;
};

// Serialises `value` as described above. Throws std::invalid_argument when a string (or key)
// is not valid UTF-8, or when the value holds a binary or discarded element, which have no JSON
// text. Nesting depth is not limited by the call stack.
KAVO_JSON_API std::string dumps(const nlohmann::ordered_json& value, DumpOptions options = {});

// The shortest text that reads back as `value`, always with a point or an exponent: "1.5",
// "2.0", "-0.25", "1e-05", "1e+16", "0.30000000000000004"; "inf", "-inf" and "nan" for the
// non-finite values. This is how messages render a real number.
KAVO_JSON_API std::string format_real(double value);

}  // namespace json_writer
