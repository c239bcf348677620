/*
 * Builds the messages and key paths of the runner's configuration errors. compose joins source,
 * key and problem with ": " and skips the empty ones. key_path and index_path extend a parent path
 * with a dotted, quoted or indexed segment. ConfigurationError keeps the source and key alongside
 * the composed message.
 */
#include "platform/rails/errors.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "platform/rails/key_path.hpp"

namespace rails {
namespace {

// For example, "config.yml", "" and "missing" give "config.yml: missing", and an empty source and
// key leave just the problem.
std::string compose(const std::string& source, const std::string& key, const std::string& problem) {
    std::string message = source;
    if (!key.empty()) {
        message += message.empty() ? "" : ": ";
        message += key;
    }
    message += message.empty() ? "" : ": ";
    message += problem;
    return message;
}

}  // namespace

namespace detail {

std::string key_path(const std::string& parent, std::string_view key) {
    const auto simple = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    };
    // An empty key is quoted too: parent "rails" with key "a b" gives rails['a b'].
    if (!key.empty() && std::all_of(key.begin(), key.end(), simple)) {
        return parent.empty() ? std::string(key) : parent + "." + std::string(key);
    }
    std::string path = parent + "['";
    for (const char c : key) {
        if (c == '\'' || c == '\\') {
            path += '\\';
            path += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Control bytes become \xNN, so a tab becomes \x09. The four characters plus the
            // terminator fit in eight bytes. Bytes from 0x80 up are copied as they are.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
            path += escaped;
        } else {
            path += c;
        }
    }
    return path + "']";
}

std::string index_path(const std::string& parent, std::size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

}  // namespace detail

ConfigurationError::ConfigurationError(std::string source, std::string key,
                                       const std::string& problem)
    : RailsError(compose(source, key, problem)), source_(std::move(source)), key_(std::move(key)) {}

}  // namespace rails
