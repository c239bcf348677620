#include "platform/language/phrase_matcher.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/language/text.hpp"

namespace language {
namespace {

constexpr std::uint32_t kNoToken = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kEmptyEdge = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max() - 1;

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ULL;
    x ^= x >> 32;
    return x;
}

std::uint64_t hash_text(std::string_view text) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        h = mix(h ^ word) * 0x9E3779B97F4A7C15ULL;
    }
    if (i < text.size()) {
        std::uint64_t word = 0;
        for (unsigned shift = 0; i < text.size(); ++i, shift += 8) {
            word |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << shift;
        }
        h = mix(h ^ word) * 0x9E3779B97F4A7C15ULL;
    }
    return mix(h);
}

std::uint64_t edge_key(std::uint32_t node, std::uint32_t token) {
    return (static_cast<std::uint64_t>(node) << 32) | token;
}

// The two filter bits of an edge key, from the two halves of its hash.
std::uint64_t filter_hash(std::uint64_t key) {
    return mix(key ^ 0x5851F42D4C957F2DULL);
}

void filter_insert(std::vector<std::uint64_t>& filter, std::uint64_t key) {
    const std::uint64_t h = filter_hash(key);
    const std::size_t mask = filter.size() * 64 - 1;
    const std::size_t a = h & mask;
    const std::size_t b = (h >> 32) & mask;
    filter[a >> 6] |= std::uint64_t{1} << (a & 63);
    filter[b >> 6] |= std::uint64_t{1} << (b & 63);
}

bool filter_may_contain(const std::vector<std::uint64_t>& filter, std::uint64_t key) {
    const std::uint64_t h = filter_hash(key);
    const std::size_t mask = filter.size() * 64 - 1;
    const std::size_t a = h & mask;
    const std::size_t b = (h >> 32) & mask;
    return ((filter[a >> 6] >> (a & 63)) & (filter[b >> 6] >> (b & 63)) & 1U) != 0;
}

bool needs_lowering(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (static_cast<unsigned>(byte - 'A') < 26U || byte >= 0x80) {
            return true;
        }
    }
    return false;
}

// Lower-cased text of a token; `scratch` holds it when it differs from the token itself.
std::string_view lowered(std::string_view token, std::string& scratch) {
    if (!needs_lowering(token)) {
        return token;
    }
    to_lower(token, scratch);
    return scratch;
}

}  // namespace

bool PhraseMatcher::contains(std::string_view key) const {
    return key_index_.contains(std::string(key));
}

void PhraseMatcher::add(std::string_view key, const std::vector<Doc>& patterns) {
    // Lower-case every pattern first: that is what can fail, and the matcher must stay as it
    // was when it does.
    std::vector<std::vector<std::string>> lowered_patterns;
    lowered_patterns.reserve(patterns.size());
    std::size_t total_tokens = 0;
    for (const Doc& pattern : patterns) {
        auto& texts = lowered_patterns.emplace_back();
        texts.reserve(pattern.size());
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            texts.push_back(to_lower(pattern.token_text(i)));
        }
        total_tokens += pattern.size();
    }
    if (keys_.size() >= kLimit || node_keys_.size() + total_tokens >= kLimit ||
        vocab_.size() + total_tokens >= kLimit) {
        throw std::length_error("phrase matcher too large");
    }

    const auto [key_it, new_key] =
        key_index_.try_emplace(std::string(key), static_cast<std::uint32_t>(keys_.size()));
    if (new_key) {
        try {
            keys_.emplace_back(key);
        } catch (...) {
            key_index_.erase(key_it);
            throw;
        }
    }
    const std::uint32_t key_id = key_it->second;

    const auto place_vocab = [this](std::uint32_t id) {
        const std::size_t mask = vocab_slots_.size() - 1;
        for (std::size_t i = vocab_[id].hash & mask;; i = (i + 1) & mask) {
            if (vocab_slots_[i] == 0) {
                vocab_slots_[i] = id + 1;
                return;
            }
        }
    };
    const auto place_edge = [this](const EdgeSlot& edge) {
        const std::size_t mask = edge_slots_.size() - 1;
        filter_insert(edge_filter_, edge.key);
        for (std::size_t i = mix(edge.key) & mask;; i = (i + 1) & mask) {
            if (edge_slots_[i].key == kEmptyEdge) {
                edge_slots_[i] = edge;
                return;
            }
        }
    };

    for (const auto& texts : lowered_patterns) {
        if (texts.empty()) {
            continue;  // an empty pattern never matches
        }
        std::uint32_t node = 0;
        for (const auto& text : texts) {
            std::uint32_t token = token_id(text);
            if (token == kNoToken) {
                token = static_cast<std::uint32_t>(vocab_.size());
                vocab_.push_back(VocabEntry{hash_text(text), vocab_text_.size(), text.size()});
                vocab_text_ += text;
                if (vocab_.size() * 2 >= vocab_slots_.size()) {
                    vocab_slots_.assign(std::max<std::size_t>(16, vocab_slots_.size() * 2), 0);
                    for (std::uint32_t id = 0; id < vocab_.size(); ++id) {
                        place_vocab(id);
                    }
                } else {
                    place_vocab(token);
                }
            }
            std::uint32_t next = child(node, token);
            if (next == 0) {
                next = static_cast<std::uint32_t>(node_keys_.size());
                node_keys_.emplace_back();
                if (node == 0) {
                    if (root_children_.size() <= token) {
                        root_children_.resize(vocab_.size(), 0);
                    }
                    root_children_[token] = next;
                } else {
                    ++edge_count_;
                    if (edge_count_ * 2 >= edge_slots_.size()) {
                        // Grow the table and the filter (16 bits per edge) together.
                        std::vector<EdgeSlot> old = std::move(edge_slots_);
                        edge_slots_.assign(std::max<std::size_t>(16, old.size() * 2),
                                           EdgeSlot{kEmptyEdge, 0});
                        edge_filter_.assign(edge_slots_.size() / 4, 0);
                        for (const EdgeSlot& slot : old) {
                            if (slot.key != kEmptyEdge) {
                                place_edge(slot);
                            }
                        }
                    }
                    place_edge(EdgeSlot{edge_key(node, token), next});
                }
            }
            node = next;
        }
        auto& ending = node_keys_[node];
        const auto pos = std::lower_bound(ending.begin(), ending.end(), key_id);
        if (pos == ending.end() || *pos != key_id) {
            ending.insert(pos, key_id);
        }
    }
}

std::uint32_t PhraseMatcher::token_id(std::string_view text) const {
    if (vocab_slots_.empty()) {
        return kNoToken;
    }
    const std::uint64_t hash = hash_text(text);
    const std::size_t mask = vocab_slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = vocab_slots_[i];
        if (slot == 0) {
            return kNoToken;
        }
        const VocabEntry& entry = vocab_[slot - 1];
        if (entry.hash == hash && entry.length == text.size() &&
            std::memcmp(vocab_text_.data() + entry.offset, text.data(), text.size()) == 0) {
            return slot - 1;
        }
    }
}

std::uint32_t PhraseMatcher::child(std::uint32_t node, std::uint32_t token) const {
    if (node == 0) {
        return token < root_children_.size() ? root_children_[token] : 0;
    }
    const std::uint64_t key = edge_key(node, token);
    if (edge_slots_.empty() || !filter_may_contain(edge_filter_, key)) {
        return 0;
    }
    const std::size_t mask = edge_slots_.size() - 1;
    for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
        const EdgeSlot& slot = edge_slots_[i];
        if (slot.key == key) {
            return slot.child;
        }
        if (slot.key == kEmptyEdge) {
            return 0;
        }
    }
}

std::vector<PhraseMatcher::Match> PhraseMatcher::operator()(const Doc& doc) const {
    std::vector<Match> matches;
    if (node_keys_.size() <= 1 || doc.empty()) {
        return matches;
    }
    std::vector<std::uint32_t> ids(doc.size());
    std::string scratch;
    const std::string_view text = doc.text();
    for (std::size_t i = 0; i < doc.size(); ++i) {
        ids[i] = token_id(lowered(text.substr(doc[i].offset, doc[i].length), scratch));
    }
    for (std::size_t start = 0; start < ids.size(); ++start) {
        std::uint32_t node = 0;
        for (std::size_t j = start; j < ids.size() && ids[j] != kNoToken; ++j) {
            node = child(node, ids[j]);
            if (node == 0) {
                break;
            }
            for (const std::uint32_t key : node_keys_[node]) {
                matches.push_back(Match{key, start, j + 1});
            }
        }
    }
    return matches;
}

}  // namespace language
