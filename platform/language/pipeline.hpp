#pragma once

// Named language pipelines: a pipeline turns a text into a tokenized Doc; the registry loads
// a pipeline by name.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/language/doc.hpp"
#include "platform/language/export.hpp"
#include "platform/language/tokenizer.hpp"

namespace language {

/// A language pipeline: a name and a tokenizer. Immutable, and safe to call from several
/// threads at once.
class KAVO_LANGUAGE_API Language {
  public:
    explicit Language(std::string name, Tokenizer tokenizer = {})
        : name_(std::move(name)), tokenizer_(tokenizer) {}

    const std::string& name() const noexcept { return name_; }
    const Tokenizer& tokenizer() const noexcept { return tokenizer_; }

    /// Tokenizes `text` into a Doc that owns it (pass an rvalue to avoid a copy). Throws
    /// record::EncodingError when `text` is not well-formed UTF-8.
    Doc operator()(std::string text) const;

  private:
    std::string name_;
    Tokenizer tokenizer_;
};

/// A pipeline could not be loaded: no pipeline of that name exists, or pipelines are not
/// available in this process.
class KAVO_LANGUAGE_API LoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Builds a new pipeline each time it is called.
using PipelineFactory = std::function<std::shared_ptr<const Language>()>;

/// Pipelines by name. Thread-safe.
class KAVO_LANGUAGE_API Registry {
  public:
    /// Registers `factory` under `name`. Throws std::invalid_argument when the name is taken
    /// or the factory is empty.
    void add(std::string name, PipelineFactory factory);

    bool contains(std::string_view name) const;

    /// Builds the pipeline registered under `name` (the name exactly as given). Every call
    /// builds a new pipeline; keeping one is the caller's business. Throws LoadError for an
    /// unknown name or a factory that gives no pipeline; a factory's own exception passes
    /// through unchanged. The factory runs outside the registry's lock.
    std::shared_ptr<const Language> load(std::string_view name) const;

  private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, PipelineFactory, std::less<>> factories_;
};

/// The process-wide registry, holding the built-in English pipeline "en_core_web_sm".
KAVO_LANGUAGE_API Registry& registry();

/// Whether language pipelines can be used in this process. Always true, unless the project's
/// own tests switch it off.
KAVO_LANGUAGE_API bool available() noexcept;

/// Loads a pipeline from the process-wide registry. Throws LoadError when pipelines are not
/// available or the name is unknown (the same error a missing model gives).
KAVO_LANGUAGE_API std::shared_ptr<const Language> load(std::string_view name);

}  // namespace language
