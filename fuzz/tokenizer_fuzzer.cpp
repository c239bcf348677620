// The English pipeline and the phrase matcher: the tokens of a text rebuild it exactly, and
// the matcher finds what a brute-force comparison of lower-cased token texts finds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/language/phrase_matcher.hpp"
#include "platform/language/pipeline.hpp"
#include "platform/language/text.hpp"

namespace {

using Match = language::PhraseMatcher::Match;

// Lower-cases each token's text, so the brute-force comparison ignores case.
std::vector<std::string> lowered_tokens(const language::Doc& doc) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        out.push_back(language::to_lower(doc.token_text(i)));
    }
    return out;
}

// Every pattern is tried at every start, overlaps included, and an empty pattern matches nothing.
// The result is sorted by start, end and key, so it compares as a whole vector with the matcher's
// output.
std::vector<Match> brute_force(const std::vector<language::Doc>& patterns,
                               const language::Doc& doc) {
    const std::vector<std::string> tokens = lowered_tokens(doc);
    std::vector<Match> out;
    for (std::size_t key = 0; key < patterns.size(); ++key) {
        const std::vector<std::string> pattern = lowered_tokens(patterns[key]);
        if (pattern.empty()) {
            continue;
        }
        // Writing the bound as `start + size <= count` avoids unsigned underflow. For example, 5
        // tokens and a 2-token pattern give starts 0 to 3.
        for (std::size_t start = 0; start + pattern.size() <= tokens.size(); ++start) {
            if (std::ranges::equal(pattern, std::span(tokens).subspan(start, pattern.size()))) {
                out.push_back({key, start, start + pattern.size()});
            }
        }
    }
    std::sort(out.begin(), out.end(), [](const Match& a, const Match& b) {
        return std::tie(a.start, a.end, a.key) < std::tie(b.start, b.end, b.key);
    });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the pipeline is loaded once per process rather than for every input.
    static const std::shared_ptr<const language::Language> nlp = language::load("en_core_web_sm");
    FuzzedDataProvider input(data, size);
    const std::vector<std::string> phrases = fuzz::phrases(input, 5);
    const std::string text = fuzz::text_with(input, phrases, 64);

    const language::Doc doc = (*nlp)(text);
    std::string rebuilt;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        fuzz::require(doc[i].length > 0, "no token is empty");
        // Each token must begin where the previous token and its trailing space ended.
        fuzz::require(doc[i].offset == rebuilt.size(), "tokens follow each other without gaps");
        rebuilt += doc.token_text(i);
        rebuilt += doc[i].space_after ? " " : "";
    }
    fuzz::require(rebuilt == text, "the tokens rebuild the text");

    language::PhraseMatcher matcher;
    std::vector<language::Doc> patterns;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        patterns.push_back((*nlp)(phrases[i]));
        // The pattern docs are kept, so the brute force compares the same tokenizations the
        // matcher was given.
        matcher.add("p" + std::to_string(i), {patterns.back()});
    }
    fuzz::require(matcher(doc) == brute_force(patterns, doc),
                  "matches equal the brute-force matches");
    return 0;
}
