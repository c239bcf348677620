#pragma once

// Logging: named loggers over spdlog, obtained from LoggerManager().get_logger(name).
//
// Every logger writes to one process-wide dispatch sink. By default that sink writes records at
// info level and above to standard error, one line per record: line breaks and other control
// characters in a record's text are written as escapes (escape_log_text), so text from outside
// cannot forge a line. LogCapture adds a sink that keeps every record that passes its logger's
// level (debug included), its text unescaped, while it lives, so tests read log records instead
// of parsing standard error.
//
// A call may attach the exception being handled (LogOptions::exc_info): its "traceback" is the
// exception's type and message, followed by its chain of causes (std::nested_exception), each on
// a line of its own after the message. No logging call throws.
//
// Levels: every logger may have a level of its own, or none; its effective level is its own, or
// else that of its nearest dotted-name ancestor with one ("a.b" for "a.b.c", then "a"), or else
// the root's. The root logger is the one named "" and is at info unless set otherwise. A record
// below its logger's effective level is dropped before anything of it is formatted.
//
// A message with values in it is written as an fmt format string and its arguments,
// `logger.info("Loaded {} policies", count)`; it is formatted only when its level is enabled.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/kavo_core/export.hpp"

namespace spdlog {
class logger;
}

namespace kavo_core {

enum class LogLevel { debug, info, warning, error };

// "debug", "info", "warning", "error".
KAVO_CORE_API std::string_view to_string(LogLevel level) noexcept;

// Named optional arguments of a logging call.
struct LogOptions {
    // Attach the traceback of the exception being handled (nothing when none is handled).
    bool exc_info = false;
};

class KAVO_CORE_API Logger {
  public:
    const std::string& name() const noexcept { return name_; }

    void debug(std::string_view message, LogOptions options = {}) const noexcept;
    void info(std::string_view message, LogOptions options = {}) const noexcept;
    void warning(std::string_view message, LogOptions options = {}) const noexcept;
    void error(std::string_view message, LogOptions options = {}) const noexcept;
    void log(LogLevel level, std::string_view message, LogOptions options = {}) const noexcept;

    // The message `format` formats from `args`.
    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const noexcept {
        log_formatted(LogLevel::debug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const noexcept {
        log_formatted(LogLevel::info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> format, Args&&... args) const noexcept {
        log_formatted(LogLevel::warning, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const noexcept {
        log_formatted(LogLevel::error, format, std::forward<Args>(args)...);
    }

    // The logger's own level; absent when it has none and follows its ancestors.
    std::optional<LogLevel> level() const;
    // Sets (or, with nullopt, clears) the logger's own level, process-wide, for every handle on
    // this logger. Clearing the root's level puts it back to info. Thread-safe.
    void set_level(std::optional<LogLevel> level) const;
    // The level below which this logger drops records.
    LogLevel effective_level() const noexcept;
    bool is_enabled_for(LogLevel level) const noexcept;

  private:
    friend class LoggerManager;
    Logger(std::string name, std::shared_ptr<spdlog::logger> impl) noexcept;

    template <class... Args>
    void log_formatted(LogLevel level, fmt::format_string<Args...> format,
                       Args&&... args) const noexcept {
        if (!is_enabled_for(level)) {
            return;
        }
        try {
            log(level, fmt::format(format, std::forward<Args>(args)...));
        } catch (...) {
            // Logging never fails its caller.
        }
    }

    std::string name_;
    std::shared_ptr<spdlog::logger> impl_;  // null only if building the logger failed
};

class KAVO_CORE_API LoggerManager {
  public:
    LoggerManager() = default;

    // The logger of `name` (a module's dotted name); every call with one name shares one
    // underlying logger. Thread-safe.
    Logger get_logger(std::string_view name) const noexcept;
};

// The traceback of a failure: "<type>: <message>", then "Caused by <type>: <message>" for each
// nested cause, one per line. Empty for a null pointer.
KAVO_CORE_API std::string format_traceback(const std::exception_ptr& failure) noexcept;

// The text of a record as standard error shows it: \n, \r and \t as those escapes, other
// control characters and bytes that are not UTF-8 as \xHH, C1 controls and U+2028 / U+2029 as
// \uHHHH; everything else (backslashes included) unchanged.
KAVO_CORE_API std::string escape_log_text(std::string_view text);

struct LogRecord {
    std::string logger;
    LogLevel level;
    std::string text;  // the message, followed by the traceback lines when one was attached

    bool operator==(const LogRecord&) const = default;
};

// Keeps every record logged (by any logger) while it lives. Thread-safe.
class KAVO_CORE_API LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    void clear();

    class Sink;

  private:
    std::shared_ptr<Sink> sink_;
};

}  // namespace kavo_core
