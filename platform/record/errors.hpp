#pragma once

// The project's error kinds, free of the JSON library so that every layer can raise them:
// ValidationError (a record built from a missing or bad value), TypeError (a value of the wrong
// kind, or an absent value where one is needed), EncodingError (bytes that are not UTF-8 text,
// the one encoding error of the whole project) and TimeoutError (an operation that ran out of
// time).

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/record/export.hpp"

namespace record {

// A value of the wrong kind (a list where a mapping is needed, a keyword argument given twice, an
// absent result where a value is required). Not a value error: a handler for
// std::invalid_argument does not catch it.
class KAVO_RECORD_API TypeError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Bytes that are not valid UTF-8 where text is needed. A value error: a handler for
// std::invalid_argument catches it.
class KAVO_RECORD_API EncodingError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
    EncodingError(const std::string& message, std::size_t offset)
        : std::invalid_argument(message), offset_(offset) {}

    // Byte offset of the first ill-formed sequence, when the thrower named one.
    std::optional<std::size_t> offset() const noexcept { return offset_; }

  private:
    std::optional<std::size_t> offset_;
};

// An operation (a model call, a connection) did not finish in the time allowed. A run-time
// error: a handler for std::runtime_error catches it, one for std::invalid_argument does not.
class KAVO_RECORD_API TimeoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Building a record with a missing required field or a bad value. Its message names the record
// and the field: "<Record>.<field>: <problem>"; a rule over the whole record has no field name,
// and its message is "<Record>: <problem>".
class KAVO_RECORD_API ValidationError : public std::invalid_argument {
  public:
    ValidationError(std::string record_name, std::string field_name, std::string problem);

    const std::string& record_name() const noexcept { return record_name_; }
    const std::string& field_name() const noexcept { return field_name_; }
    const std::string& problem() const noexcept { return problem_; }

  private:
    std::string record_name_;
    std::string field_name_;
    std::string problem_;
};

}  // namespace record
