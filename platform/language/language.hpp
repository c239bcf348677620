#pragma once

// The language pipeline: text helpers, tokenized documents, the English tokenizer, named
// pipelines and the phrase matcher.

#include "platform/language/doc.hpp"
#include "platform/language/phrase_matcher.hpp"
#include "platform/language/pipeline.hpp"
#include "platform/language/text.hpp"
#include "platform/language/tokenizer.hpp"
