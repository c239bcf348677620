/*
 * Implements the logging backend. A Registry, built on first use, owns a spdlog dist sink that
 * writes to standard error through a pattern whose %* flag escapes the text, along with the
 * loggers created so far and the levels set on names. get_logger builds or reuses a spdlog logger
 * on that sink, with its level resolved through the dotted ancestry; set_level changes the level
 * map and recomputes the level of each known logger under the one mutex. Logger::log filters on
 * the cached spdlog level first and can append a traceback built by walking nested exceptions.
 * LogCapture attaches an extra sink to the dispatch sink while it lives.
 */
#include "platform/kavo_core/utils.hpp"

#include <cxxabi.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <typeinfo>
#include <unordered_map>

#include "platform/kavo_core/exceptions.hpp"
#include "platform/record/utf8.hpp"

namespace kavo_core {
namespace {

// A cause chain longer than this is cut short rather than followed forever.
constexpr int kMaxCauses = 32;

spdlog::level::level_enum to_spdlog(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::debug:
            return spdlog::level::debug;
        case LogLevel::info:
            return spdlog::level::info;
        case LogLevel::warning:
            return spdlog::level::warn;
        case LogLevel::error:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

// trace folds into debug; critical, off and any other value become error.
LogLevel from_spdlog(spdlog::level::level_enum level) noexcept {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return LogLevel::debug;
        case spdlog::level::info:
            return LogLevel::info;
        case spdlog::level::warn:
            return LogLevel::warning;
        default:
            return LogLevel::error;
    }
}

// The pattern flag %* : a record's text with escape_log_text applied, so that text from outside
// (a model's answer, a user's input quoted in an error) cannot start a line of its own.
class EscapedText final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        // Fast path: this byte range is the one escape_log_text copies unchanged, so the output is
        // the same and no string is allocated.
        if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
            dest.append(text.data(), text.data() + text.size());
            return;
        }
        const std::string escaped = escape_log_text(text);
        dest.append(escaped.data(), escaped.data() + escaped.size());
    }
    // The formatter has no state, so a new instance is a full copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<EscapedText>();
    }
};

// The process-wide dispatch sink, the loggers built so far and the levels set on names (which
// need not have a logger yet). Each spdlog logger holds its effective level, recomputed whenever
// a level is set, so that logging reads one atomic.
struct Registry {
    // Guards loggers and levels; the dist sink does its own locking.
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dispatch;
    // Entries are added by get_logger and never removed, so set_level reaches every logger built
    // so far.
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::unordered_map<std::string, LogLevel> levels;

    // The effective level of `name`; the caller holds the mutex.
    LogLevel effective_level(std::string_view name) const {
        // Walks the name up to its ancestors and returns the first own level found: with levels
        // {"a": warning}, "a.b.c" tries "a.b.c", then "a.b", then "a", and answers warning.
        std::string current(name);
        while (true) {
            if (const auto found = levels.find(current); found != levels.end()) {
                return found->second;
            }
            // The empty name is tested only after its lookup, so a level set on the root is still
            // found.
            if (current.empty()) {
                return LogLevel::info;
            }
            const std::size_t dot = current.rfind('.');
            // A name without a dot falls back to the root "".
            current.resize(dot == std::string::npos ? 0 : dot);
        }
    }

    Registry() : dispatch(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        // Held at info, so standard error omits debug records even when a logger passes them.
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_level(spdlog::level::info);
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        formatter->add_flag<EscapedText>('*').set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %*");
        console->set_formatter(std::move(formatter));
        dispatch->add_sink(std::move(console));
        // The dispatch sink passes everything on, and filtering is left to the loggers and to each
        // sink.
        dispatch->set_level(spdlog::level::trace);
    }
};

Registry& registry() {
    // A function-local static, built once, with thread-safe initialisation, on first use.
    static Registry instance;
    return instance;
}

void append_failure(std::string& out, const std::exception_ptr& failure, int depth) {
    // Each cause after the first starts a line of its own.
    if (!out.empty()) {
        out += "\nCaused by ";
    }
    // Points into the exception object, which `failure` keeps alive after the catch ends, so the
    // recursion below runs outside the handler.
    const std::nested_exception* nested = nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        out += type_name(typeid(error));
        const std::string_view what = error.what();
        if (!what.empty()) {
            out += ": ";
            out += what;
        }
        // Set for exceptions thrown with std::throw_with_nested, which carry their cause.
        nested = dynamic_cast<const std::nested_exception*>(&error);
    } catch (...) {
        // For a thrown value that is not a std::exception, only its type can be named.
        const std::type_info* type = abi::__cxa_current_exception_type();
        out += type != nullptr ? type_name(*type) : std::string("unknown exception");
    }
    // depth starts at 0, so at most kMaxCauses entries are written, and a chain that loops still
    // ends.
    if (nested != nullptr && nested->nested_ptr() && depth + 1 < kMaxCauses) {
        append_failure(out, nested->nested_ptr(), depth + 1);
    }
}

}  // namespace

std::string_view to_string(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::warning:
            return "warning";
        case LogLevel::error:
            return "error";
    }
    return "error";
}

std::string escape_log_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The output is at least as long as the input.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++pos;
            continue;
        }
        // When the bytes at pos are not valid UTF-8, c falls back to the raw byte.
        const auto decoded = record::utf8::decode(text, pos);
        const char32_t c = decoded ? decoded->value : byte;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (!decoded || c < 0x20 || c == 0x7F) {
            // A control character, or a byte that is not UTF-8 at all.
            out += "\\x";
            // Uses the first byte, which for a single-byte control equals c: ESC gives "\x1b", and
            // a stray 0xFF gives "\xff".
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            // C1 controls (NEL among them) and the Unicode line and paragraph separators.
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += kHex[(c >> shift) & 0xF];
            }
        } else {
            // A valid printable character keeps its original UTF-8 bytes.
            out.append(text.substr(pos, decoded->length));
        }
        // An invalid byte advances by one, so the bytes after it are decoded on their own.
        pos += decoded ? decoded->length : 1;
    }
    return out;
}

std::string format_traceback(const std::exception_ptr& failure) noexcept {
    std::string out;
    if (!failure) {
        return out;
    }
    try {
        // The partial text survives an exception because out is declared outside the try.
        append_failure(out, failure, 0);
    } catch (...) {
        // Out of memory while rendering: keep what was rendered so far.
    }
    return out;
}

Logger::Logger(std::string name, std::shared_ptr<spdlog::logger> impl) noexcept
    : name_(std::move(name)), impl_(std::move(impl)) {}

void Logger::log(LogLevel level, std::string_view message, LogOptions options) const noexcept {
    // Filters before any work: a disabled level, or a logger whose build failed, costs one atomic
    // read at most.
    if (!impl_ || !impl_->should_log(to_spdlog(level))) {
        return;
    }
    try {
        // current_exception is null outside a handler, so exc_info outside a catch logs the plain
        // message.
        const std::exception_ptr failure = options.exc_info ? std::current_exception() : nullptr;
        if (failure) {
            std::string text(message);
            // The traceback follows on new lines; standard error shows them as \n escapes, while a
            // capture keeps them raw.
            text += '\n';
            text += format_traceback(failure);
            impl_->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
        } else {
            impl_->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

void Logger::debug(std::string_view message, LogOptions options) const noexcept {
    log(LogLevel::debug, message, options);
}
void Logger::info(std::string_view message, LogOptions options) const noexcept {
    log(LogLevel::info, message, options);
}
void Logger::warning(std::string_view message, LogOptions options) const noexcept {
    log(LogLevel::warning, message, options);
}
void Logger::error(std::string_view message, LogOptions options) const noexcept {
    log(LogLevel::error, message, options);
}

std::optional<LogLevel> Logger::level() const {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (const auto found = reg.levels.find(name_); found != reg.levels.end()) {
        return found->second;
    }
    // The root with no own level reports info, the same default that effective_level falls back
    // to.
    return name_.empty() ? std::optional<LogLevel>(LogLevel::info) : std::nullopt;
}

void Logger::set_level(std::optional<LogLevel> level) const {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (level) {
        reg.levels[name_] = *level;
    } else {
        reg.levels.erase(name_);
    }
    // Every logger is recomputed, because a level on "a" changes "a.b" and each of its
    // descendants.
    for (const auto& [name, logger] : reg.loggers) {
        logger->set_level(to_spdlog(reg.effective_level(name)));
    }
}

LogLevel Logger::effective_level() const noexcept {
    // Reads the spdlog logger's cached level without taking the registry mutex.
    return impl_ ? from_spdlog(impl_->level()) : LogLevel::error;
}

bool Logger::is_enabled_for(LogLevel level) const noexcept {
    return impl_ && impl_->should_log(to_spdlog(level));
}

Logger LoggerManager::get_logger(std::string_view name) const noexcept {
    try {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        std::string key(name);
        // operator[] inserts an empty slot for a new name, which is then filled, so one name
        // always maps to one spdlog logger.
        auto& slot = reg.loggers[key];
        if (!slot) {
            slot = std::make_shared<spdlog::logger>(key, reg.dispatch);
            // A logger built later picks up levels that were set before it existed.
            slot->set_level(to_spdlog(reg.effective_level(key)));
        }
        return Logger(std::move(key), slot);
    } catch (...) {
        // Out of memory: a logger that drops its records rather than a failing caller.
        try {
            return Logger(std::string(name), nullptr);
        } catch (...) {
            // Reached if even copying the name fails.
            return Logger(std::string(), nullptr);
        }
    }
}

// base_sink locks mutex_ around sink_it_, and records and clear take the same mutex.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Keeps the raw payload, unescaped, with the level mapped back to LogLevel.
        records_.push_back(LogRecord{std::string(msg.logger_name.data(), msg.logger_name.size()),
                                     from_spdlog(msg.level),
                                     std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    // At trace, so it keeps every record its logger let through.
    sink_->set_level(spdlog::level::trace);
    registry().dispatch->add_sink(sink_);
}

LogCapture::~LogCapture() {
    // Records logged after this are no longer kept.
    registry().dispatch->remove_sink(sink_);
}

std::vector<LogRecord> LogCapture::records() const {
    return sink_->records();
}

void LogCapture::clear() {
    sink_->clear();
}

}  // namespace kavo_core
