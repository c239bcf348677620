/*
 * Turns an ordered_json value into the fixed one-line layout without recursion. dumps keeps an
 * explicit stack of Frame records, one for each open non-empty container, and write_value either
 * writes a scalar or opens a container and pushes its frame. The loop in dumps then writes the
 * separator, key and next element of the top frame until every frame has been closed. write_string
 * checks UTF-8 and escapes as it goes, and write_real hands finite numbers to format_real.
 */
#include "platform/json/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/record/utf8.hpp"

namespace json_writer {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kHexDigits[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHexDigits[(unit >> shift) & 0xF];
    }
}

void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        // pos moves only after a successful decode, so the error message names the first byte of
        // the bad sequence and its offset.
        const auto cp = record::utf8::decode(text, pos);
        if (!cp) {
            char detail[64];
            std::snprintf(detail, sizeof detail, " (byte 0x%02x at offset %zu)",
                          static_cast<unsigned char>(text[pos]), pos);
            throw std::invalid_argument(std::string("JSON string is not valid UTF-8") + detail);
        }
        // The sequence length is kept in cp, so the raw-copy branch below can step back over it
        // with pos - cp->length.
        pos += cp->length;
        const char32_t c = cp->value;
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            default:
                // With ensure_ascii on, 0x7F and everything above it fall through to the escape
                // branches.
                if (c >= 0x20 && c <= 0x7E) {
                    out += static_cast<char>(c);
                } else if (!ensure_ascii && c >= 0x20) {
                    // Copies the original UTF-8 bytes of the character rather than encoding it
                    // again.
                    out.append(text.substr(pos - cp->length, cp->length));
                } else if (c <= 0xFFFF) {
                    append_u_escape(out, static_cast<unsigned>(c));
                } else {
                    const char32_t v = c - 0x10000;
                    append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
                    append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
                }
        }
    }
    out += '"';
}

template <class Integer>
void write_integer(std::string& out, Integer value) {
    // Any 64-bit value fits in 20 characters, the sign included, so to_chars cannot run out of
    // room, and result.ptr marks the end of the digits.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The non-finite spellings here (NaN, Infinity) differ from the ones format_real returns, so they
// are handled before format_real is called.
void write_real(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
    } else {
        out += format_real(value);
    }
}

// The frame points into the caller's value, so that value must stay alive and unchanged for the
// whole dumps call. When first is true, no ", " goes before the next child.
struct Frame {
    const Json* container;
    Json::const_iterator next;
    bool first;
};

// Writes a scalar, or opens a non-empty container and pushes its frame. The open containers
// on `stack` are those around `value`.
void write_value(std::string& out, const Json& value, std::vector<Frame>& stack,
                 const DumpOptions& options) {
    // stack.size() counts the containers that enclose value. With max_depth 1, {"a": [1]} becomes
    // {"a": [...]}, and with 0 even the top-level container is elided. The check comes before the
    // emptiness test, so an empty container past the limit is elided as well.
    if (value.is_structured() && options.max_depth && stack.size() >= *options.max_depth) {
        out += value.is_object() ? "{...}" : "[...]";
        return;
    }
    const bool ensure_ascii = options.ensure_ascii;
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            write_integer(out, value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            write_integer(out, value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            write_real(out, value.get<double>());
            break;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), ensure_ascii);
            break;
        case Json::value_t::object:
        case Json::value_t::array: {
            const bool object = value.is_object();
            // Only a non-empty container gets a frame. An empty one is written whole here.
            if (value.empty()) {
                out += object ? "{}" : "[]";
            } else {
                out += object ? '{' : '[';
                stack.push_back(Frame{&value, value.cbegin(), true});
            }
            break;
        }
        // The exception leaves dumps and takes the partly built text with it.
        case Json::value_t::binary:
            throw std::invalid_argument("a binary value has no JSON text");
        case Json::value_t::discarded:
            throw std::invalid_argument("a discarded value has no JSON text");
    }
}

}  // namespace

std::string dumps(const nlohmann::ordered_json& value, DumpOptions options) {
    std::string out;
    std::vector<Frame> stack;
    write_value(out, value, stack, options);
    // Each pass either closes the top container or writes one of its children. For [1,[2]] the
    // passes write 1, then ", [" (pushing the inner frame), then 2, then ], then ], giving [1,
    // [2]].
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const bool object = frame.container->is_object();
        if (frame.next == frame.container->cend()) {
            out += object ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!frame.first) {
            out += ", ";
        }
        frame.first = false;
        // next is advanced before write_value runs, because that call may push a frame, reallocate
        // the stack and leave `frame` dangling.
        const auto current = frame.next++;
        if (object) {
            // Keys go through write_string too, so an invalid UTF-8 key throws just as a value
            // would.
            write_string(out, current.key(), options.ensure_ascii);
            out += ": ";
        }
        write_value(out, *current, stack, options);  // may push a frame: `frame` is unused after
    }
    return out;
}

std::string format_real(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e-05".
    char buffer[40];
    // Without a precision argument, to_chars gives the shortest digits that read back as the same
    // double, for example 0.1 as "1e-01".
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string out;
    std::size_t pos = 0;
    if (sci[pos] == '-') {
        out += '-';
        ++pos;
    }
    const std::size_t e = sci.find('e');
    // Collects the mantissa digits without the point: "-1.2345e-05" gives "12345" with exponent
    // -5.
    std::string digits;
    for (std::size_t i = pos; i < e; ++i) {
        if (sci[i] != '.') {
            digits += sci[i];
        }
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // std::from_chars does not accept a leading '+', so it is removed first.
    if (!exp_text.empty() && exp_text.front() == '+') {
        exp_text.remove_prefix(1);
    }
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    // Position of the decimal point relative to the digits; fixed notation in (-4, 16].
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    // 0.30000000000000004 has exponent -1 and point 0, so it is written as 0. followed by its
    // digits. 1e-05 has point -4, and 1e16 has point 17, so both take the exponent branch.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= count) {
            out += digits;
            out.append(static_cast<std::size_t>(point - count), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        }
    } else {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // The exponent always has at least two digits: -5 gives "e-05".
        if (magnitude < 10) {
            out += '0';
        }
        out += std::to_string(magnitude);
    }
    return out;
}

}  // namespace json_writer
