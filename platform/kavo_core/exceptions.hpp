#pragma once

// Normalized errors: BaseError with its code, default message and debug record, and the
// description of an exception class (ExceptionClass) used where callers list error kinds.

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/kavo_core/export.hpp"
#include "platform/record/record.hpp"

namespace kavo_core {

class BaseError;

// Structured detail of an error: keyword fields in the order given.
class KAVO_CORE_API DebugInfo {
  public:
    DebugInfo() = default;
    DebugInfo(std::initializer_list<std::pair<std::string, record::Json>> fields);
    // Throws record::TypeError unless `fields` is a JSON object.
    explicit DebugInfo(record::Json fields);

    const record::Json& fields() const noexcept { return fields_; }

    bool operator==(const DebugInfo& other) const = default;

  private:
    record::Json fields_ = record::Json::object();
};

// Named optional arguments of an error's constructor.
struct ErrorOptions {
    std::optional<DebugInfo> debug_info = std::nullopt;
};

// The common base of normalized errors. It is a mixin, not a std::exception: every concrete
// error derives from it and from exactly one standard exception class (std::invalid_argument for
// a value error, std::runtime_error for a run-time error, std::exception otherwise), so one
// handler for kavo_core::BaseError, for the standard base or for std::exception catches it
// without ambiguity. Its constructors are protected: only concrete errors are built.
class KAVO_CORE_API BaseError {
  public:
    virtual ~BaseError() = default;

    // The class's stable code; absent on a class that sets none (an abstract base).
    virtual std::optional<std::string_view> code() const noexcept { return std::nullopt; }
    // The message used when an error is built without one; absent when the class sets none.
    virtual std::optional<std::string_view> default_message() const noexcept {
        return std::nullopt;
    }
    // The message of this error.
    const std::string& message() const noexcept { return message_; }
    // Structured detail; an empty record when the error was built without one.
    virtual DebugInfo debug_info() const { return debug_info_; }

  protected:
    // `message` absent: the class's `default_message` (empty text when it has none).
    BaseError(std::optional<std::string> message, std::optional<std::string_view> default_message,
              ErrorOptions options = {});
    BaseError(const BaseError&) = default;
    BaseError(BaseError&&) = default;
    BaseError& operator=(const BaseError&) = default;
    BaseError& operator=(BaseError&&) = default;

  private:
    std::string message_;
    DebugInfo debug_info_;
};

// The readable, namespace-qualified name of a type ("std::runtime_error"). The wrapper that
// std::throw_with_nested adds around an error is not part of the name.
KAVO_CORE_API std::string type_name(const std::type_info& type);
// The same name without its namespaces ("runtime_error").
KAVO_CORE_API std::string short_type_name(const std::type_info& type);

// The text of a failure: the message of a std::exception, empty for anything else. Bytes of the
// message that are not UTF-8 are written as \xHH, so the text can always go into a record.
KAVO_CORE_API std::string failure_text(const std::exception_ptr& failure);

// An exception class, as a value: callers list error kinds with it ("re-raise these") and test a
// caught failure against it. `ExceptionClass::of<E>()` matches a failure of type E or of any type
// derived from E, mixin bases such as BaseError included.
class ExceptionClass {
  public:
    template <class E>
    requires std::is_class_v<E>
    static ExceptionClass of() noexcept {
        return ExceptionClass(
            typeid(E), &matches_type<E>,
            std::is_base_of_v<std::exception, E> || std::is_base_of_v<BaseError, E>);
    }

    // True when `failure` holds an error of this class or of a class derived from it.
    bool matches(const std::exception_ptr& failure) const noexcept { return matches_(failure); }
    // Whether the class is an error class: derived from std::exception or from BaseError.
    bool is_error_class() const noexcept { return is_error_class_; }
    // The class's readable name.
    std::string name() const { return type_name(*type_); }

    bool operator==(const ExceptionClass& other) const noexcept { return *type_ == *other.type_; }

  private:
    using Matcher = bool (*)(const std::exception_ptr&) noexcept;

    ExceptionClass(const std::type_info& type, Matcher matcher, bool is_error_class) noexcept
        : type_(&type), matches_(matcher), is_error_class_(is_error_class) {}

    template <class E>
    static bool matches_type(const std::exception_ptr& failure) noexcept {
        if (!failure) {
            return false;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }

    const std::type_info* type_;
    Matcher matches_;
    bool is_error_class_;
};

}  // namespace kavo_core
