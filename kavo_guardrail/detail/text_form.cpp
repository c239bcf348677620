/*
 * Turns texts and dynamic JSON values into the display text that messages and log lines use.
 * quoted_text picks a quote character, then walks the text one UTF-8 code point at a time and
 * escapes whatever is not printable. append_value_text recurses through lists and mappings,
 * quoting any text inside them. It carries a depth counter so that containers at
 * record::kMaxNesting collapse to a placeholder. json_text first tries json_writer and falls back
 * to the plain form when the writer rejects the value.
 */
#include "kavo_guardrail/detail/text_form.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "platform/json/json_writer.hpp"
#include "platform/record/utf8.hpp"

namespace kavo_guardrail::detail {
namespace {

using record::Json;

// Writes a backslash, the prefix letter and `value` in lowercase hex, zero-padded to `digits`.
// Prefix 'x' with 7 and 2 digits gives \x07. The longest form, \U plus 8 digits plus the
// terminator, is 11 bytes and fits the 12-byte buffer.
void append_hex_escape(std::string& out, char prefix, unsigned value, int digits) {
    char buffer[12];
    std::snprintf(buffer, sizeof buffer, "\\%c%0*x", prefix, digits, value);
    out += buffer;
}

// Whether a code point outside ASCII is printable: not a control, format, surrogate,
// private-use or unassigned character, and not a separator.
bool is_printable(char32_t code_point) {
    switch (u_charType(static_cast<UChar32>(code_point))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// `depth`: the number of containers around `value`.
void append_value_text(std::string& out, const Json& value, std::size_t depth) {
    // Only lists and mappings are cut at the cap; a text or number at that depth still prints in
    // full. The top-level call starts at 0, so a container reached kMaxNesting levels down prints
    // as [...] or {...}.
    if (value.is_structured() && depth == record::kMaxNesting) {
        out += value.is_array() ? "[...]" : "{...}";
        return;
    }
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "None";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out += json_writer::format_real(value.get<double>());
            return;
        case Json::value_t::string:
            // Inside a container a text is quoted (['a']); only a top-level text is written bare.
            if (depth > 0) {
                out += quoted_text(value.get_ref<const std::string&>());
            } else {
                // As it is, but never bytes that are not text: the message must be text.
                out += record::utf8::escape_invalid(value.get_ref<const std::string&>());
            }
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                // Puts the ", " separator before every element except the first.
                out += first ? "" : ", ";
                first = false;
                append_value_text(out, element, depth + 1);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                out += first ? "" : ", ";
                first = false;
                out += quoted_text(key);
                out += ": ";
                append_value_text(out, element, depth + 1);
            }
            out += '}';
            return;
        }
        // Binary content always prints as an empty bytes literal, whatever it holds.
        case Json::value_t::binary:
            out += "b''";
            return;
    }
}

}  // namespace

std::string quoted_text(std::string_view text) {
    // "it's" holds a single quote and no double quote, so it gets double quotes and needs no
    // escape. A text with both kinds, or with neither, uses single quotes and escapes each single
    // quote with a backslash.
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto decoded = record::utf8::decode(text, pos);
        // Advancing a single byte lets decoding resynchronise on the next byte. Each undecodable
        // byte therefore becomes its own \xNN.
        if (!decoded) {
            // Not text at all: show the byte rather than pass it on.
            append_hex_escape(out, 'x', static_cast<unsigned char>(text[pos]), 2);
            ++pos;
            continue;
        }
        const char32_t c = decoded->value;
        if (c == '\\' || c == static_cast<char32_t>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            append_hex_escape(out, 'x', static_cast<unsigned>(c), 2);
        } else if (c < 0x80 || is_printable(c)) {
            out.append(text.substr(pos, decoded->length));
        } else if (c <= 0xFF) {
            append_hex_escape(out, 'x', static_cast<unsigned>(c), 2);
        } else if (c <= 0xFFFF) {
            append_hex_escape(out, 'u', static_cast<unsigned>(c), 4);
        } else {
            append_hex_escape(out, 'U', static_cast<unsigned>(c), 8);
        }
        pos += decoded->length;
    }
    out += quote;
    return out;
}

std::string value_text(const Json& value) {
    std::string out;
    append_value_text(out, value, 0);
    return out;
}

std::string json_text(const Json& value, bool ensure_ascii) {
    // Only std::invalid_argument from the writer switches to value_text; any other exception
    // propagates.
    try {
        return json_writer::dumps(value,
                                  {.ensure_ascii = ensure_ascii, .max_depth = record::kMaxNesting});
    } catch (const std::invalid_argument&) {
        return value_text(value);
    }
}

}  // namespace kavo_guardrail::detail
