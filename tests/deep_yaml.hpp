#pragma once

// YAML documents nested deep, written out or built by aliases and merge keys, for the tests of
// the YAML loader's bound on nesting and of what runs on a worker thread's small stack.

#include <algorithm>
#include <cstddef>
#include <string>

namespace test_support {

// `levels` lists, one inside the other, written out.
inline std::string written_lists(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// `levels` block mappings, one inside the other, written out by indentation.
inline std::string written_block_mappings(std::size_t levels) {
    std::string yaml;
    for (std::size_t i = 0; i < levels; ++i) {
        yaml += std::string(i, ' ') + "k:\n";
    }
    return yaml;
}

// A document nested `levels` levels deep, its root mapping included, by aliases: anchors a0,
// a1, ..., each wrapping the alias to the one before in at most `step` lists.
inline std::string lists_by_aliases(std::size_t levels, std::size_t step) {
    std::string yaml;
    std::string inner = "x";
    for (std::size_t left = levels - 1, i = 0; left > 0; ++i) {
        const std::size_t lists = std::min(step, left);
        const std::string name = "a" + std::to_string(i);
        yaml += name + ": &" + name + " " + std::string(lists, '[') + inner +
                std::string(lists, ']') + "\n";
        inner = "*" + name;
        left -= lists;
    }
    return yaml;
}

// A document nested `levels` levels deep, its root mapping included, by merge keys: m0 is
// {k: v}, and each of m1, m2, ... wraps the alias to the one before in at most `step` mappings,
// each merging the next one in. Every anchor loads as {k: v}.
inline std::string merged_mappings(std::size_t levels, std::size_t step) {
    std::string yaml = "m0: &m0 {k: v}\n";
    for (std::size_t left = levels - 2, i = 1; left > 0; ++i) {
        const std::size_t mappings = std::min(step, left);
        std::string open;
        for (std::size_t j = 0; j < mappings; ++j) {
            open += "{<<: ";
        }
        const std::string name = "m" + std::to_string(i);
        yaml += name + ": &" + name + " " + open + "*m" + std::to_string(i - 1) +
                std::string(mappings, '}') + "\n";
        left -= mappings;
    }
    return yaml;
}

}  // namespace test_support
