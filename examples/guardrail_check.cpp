// Checks text for banned phrases through a GuardrailManager running a PhraseMatcherEngine, with
// no network and no model: the engine's 20 default phrases, or the phrases of a file.
//
//   kavo_example [options] [TEXT...]
//
// Text comes from the arguments (joined with spaces) or, without any, from standard input. The
// verdict is printed as JSON. With --stream, standard input is read in chunks and each item the
// manager releases is printed as one JSON line as soon as it arrives: the cleared chunks, or the
// terminal unsafe marker when the stream is blocked.
//
// Exit status: 0 safe, 1 blocked, 2 bad usage or bad input (an unreadable phrase file, text
// that is not UTF-8).

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_guardrail/guardrail_manager.hpp"
#include "kavo_guardrail/kavo_guardrail.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/coro/task.hpp"
#include "platform/record/utf8.hpp"

namespace {

using kavo_guardrail::BaseGuardrailEngineConfig;
using kavo_guardrail::GuardrailInput;
using kavo_guardrail::GuardrailManager;
using kavo_guardrail::GuardrailMode;
using kavo_guardrail::GuardrailResult;
using kavo_guardrail::PhraseMatcherEngine;
using kavo_guardrail::schema::GuardrailStreamChunk;

constexpr int kSafe = 0;
constexpr int kBlocked = 1;
constexpr int kBadInput = 2;

constexpr std::string_view kUsage =
    "usage: kavo_example [--phrases FILE] [--output] [--stream [--chunk-size N]] [TEXT...]\n"
    "\n"
    "Checks TEXT (or standard input) for banned phrases and prints the verdict as JSON.\n"
    "\n"
    "  --phrases FILE    banned phrases, one per line (blank lines are skipped);\n"
    "                    default: the engine's 20 default phrases\n"
    "  --output          check the text as model output instead of user input\n"
    "  --stream          read standard input in chunks and print each released item\n"
    "                    as a JSON line\n"
    "  --chunk-size N    bytes read per chunk with --stream (default 64)\n"
    "\n"
    "Exit status: 0 safe, 1 blocked, 2 bad usage or bad input.\n";

// Bad input: reported on standard error with exit status 2.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Bad usage: reported with the usage text, exit status 2.
class UsageError : public InputError {
  public:
    using InputError::InputError;
};

struct Arguments {
    std::optional<std::string> phrase_file;
    bool output = false;
    bool stream = false;
    std::size_t chunk_size = 64;
    std::vector<std::string> text;
    bool help = false;
};

Arguments parse_arguments(int argc, char** argv) {
    Arguments args;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw UsageError(std::string(arg) + " needs a value");
            }
            return argv[++i];
        };
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            args.text.emplace_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--phrases") {
            args.phrase_file = value();
        } else if (arg == "--output") {
            args.output = true;
        } else if (arg == "--stream") {
            args.stream = true;
        } else if (arg == "--chunk-size") {
            const std::string size = value();
            std::size_t used = 0;
            unsigned long parsed = 0;
            try {
                parsed = std::stoul(size, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != size.size() || parsed == 0 || size[0] == '-') {
                throw UsageError("--chunk-size needs a positive number of bytes, got '" + size +
                                 "'");
            }
            args.chunk_size = parsed;
        } else if (arg == "--help" || arg == "-h") {
            args.help = true;
        } else {
            throw UsageError("unknown option " + std::string(arg));
        }
    }
    if (args.stream && !args.text.empty()) {
        throw UsageError("--stream reads standard input; give no TEXT with it");
    }
    return args;
}

void require_utf8(std::string_view text, const std::string& what) {
    if (const auto bad = record::utf8::find_invalid(text)) {
        throw InputError(what + " is not valid UTF-8 (ill-formed byte sequence at offset " +
                         std::to_string(*bad) + ")");
    }
}

// One phrase per line; a trailing carriage return is dropped and blank lines are skipped.
std::shared_ptr<std::vector<std::string>> read_phrases(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw InputError("cannot read phrase file '" + path + "': " + std::strerror(errno));
    }
    auto phrases = std::make_shared<std::vector<std::string>>();
    std::string line;
    std::size_t number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        require_utf8(line, "line " + std::to_string(number) + " of phrase file '" + path + "'");
        if (line.find_first_not_of(" \t") != std::string::npos) {
            phrases->push_back(line);
        }
    }
    if (file.bad()) {
        throw InputError("cannot read phrase file '" + path + "': read error");
    }
    return phrases;
}

std::shared_ptr<GuardrailManager> make_manager(const Arguments& args) {
    PhraseMatcherEngine::Options options{
        .config = std::make_shared<BaseGuardrailEngineConfig>(
            BaseGuardrailEngineConfig::Fields{.guardrail_mode = GuardrailMode::BOTH})};
    if (args.phrase_file) {
        options.banned_phrases = read_phrases(*args.phrase_file);
    }
    auto engine = std::make_shared<PhraseMatcherEngine>(std::move(options));
    return std::make_shared<GuardrailManager>(std::move(engine));
}

std::string read_all(std::istream& in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw InputError("cannot read standard input");
    }
    return std::move(text).str();
}

// Where a chunk may end without cutting a UTF-8 sequence in two: the length of the longest
// prefix of `bytes` that does not end inside an incomplete sequence.
std::size_t complete_prefix(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[n - back]);
        if ((byte & 0xC0) != 0x80) {  // a lead byte (or ASCII)
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return length > back ? n - back : n;
        }
    }
    return n;
}

// Standard input in chunks of about `size` bytes, never cutting a character in two. Input that
// cannot be read or is not UTF-8 ends the stream with an error, which is also left in `failure`:
// the manager may turn a failing source into a terminal marker, and a bad input must still be
// reported as such.
coro::AsyncGenerator<std::string> stdin_chunks(std::size_t size,
                                               std::shared_ptr<std::optional<InputError>> failure) {
    const auto fail = [&failure](std::string message) {
        failure->emplace(message);
        return InputError(std::move(message));
    };
    std::string pending;
    std::vector<char> buffer(size);
    std::size_t offset = 0;  // bytes of standard input already passed on
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), stdin);
        pending.append(buffer.data(), got);
        const bool at_end = got < buffer.size();
        if (at_end && std::ferror(stdin)) {
            throw fail("cannot read standard input");
        }
        const std::size_t cut = at_end ? pending.size() : complete_prefix(pending);
        if (cut > 0) {
            std::string chunk = pending.substr(0, cut);
            pending.erase(0, cut);
            if (const auto bad = record::utf8::find_invalid(chunk)) {
                throw fail(
                    "standard input is not valid UTF-8 (ill-formed byte sequence at "
                    "offset " +
                    std::to_string(offset + *bad) + ")");
            }
            offset += chunk.size();
            co_yield std::move(chunk);
        }
        if (at_end) {
            co_return;
        }
    }
}

std::string item_json(const GuardrailStreamChunk& item) {
    kavo_core::Kwargs json = kavo_core::Kwargs::object();
    json["chunk"] = item.chunk();
    json["is_safe"] = item.is_safe();
    json["reason"] = item.reason() ? kavo_core::Kwargs(*item.reason()) : kavo_core::Kwargs();
    return json.dump();
}

coro::Task<int> run_stream(std::shared_ptr<GuardrailManager> manager, bool output,
                           std::size_t chunk_size) {
    auto failure = std::make_shared<std::optional<InputError>>();
    auto chunks = stdin_chunks(chunk_size, failure);
    auto stream = output ? manager->check_output_stream(std::move(chunks))
                         : manager->check_input_stream(std::move(chunks));
    int status = kSafe;
    while (auto item = co_await stream.next()) {
        if (*failure) {
            throw **failure;
        }
        std::cout << item_json(*item) << std::endl;
        if (!item->is_safe()) {
            status = kBlocked;
        }
    }
    if (*failure) {
        throw **failure;
    }
    co_return status;
}

int run(const Arguments& args) {
    const auto manager = make_manager(args);
    if (args.stream) {
        return coro::sync_wait(run_stream(manager, args.output, args.chunk_size));
    }
    std::string text;
    if (args.text.empty()) {
        text = read_all(std::cin);
    } else {
        for (std::size_t i = 0; i < args.text.size(); ++i) {
            text += (i > 0 ? " " : "") + args.text[i];
        }
    }
    require_utf8(text, args.text.empty() ? "standard input" : "TEXT");
    const GuardrailInput content(args.output ? GuardrailInput::Fields{.output = std::move(text)}
                                             : GuardrailInput::Fields{.input = std::move(text)});
    const GuardrailResult result = coro::sync_wait(manager->check_content(content));
    std::cout << result.to_dict().dump() << std::endl;
    return result.is_safe() ? kSafe : kBlocked;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Arguments args = parse_arguments(argc, argv);
        if (args.help) {
            std::cout << kUsage;
            return kSafe;
        }
        return run(args);
    } catch (const UsageError& error) {
        std::cerr << "kavo_example: " << error.what() << "\n\n" << kUsage;
        return kBadInput;
    } catch (const std::exception& error) {
        std::cerr << "kavo_example: " << error.what() << '\n';
        return kBadInput;
    }
}
