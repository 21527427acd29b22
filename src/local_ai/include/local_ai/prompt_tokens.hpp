// Private to src/local_ai: the prompt's tokens.
//
// A rendered chat prompt is tokenized the way llama.cpp tokenizes a text
// with special-token parsing on (the text is cut at each special token's
// text, longest tokens first, and each piece between is tokenized on its
// own), except that a special token's text only counts where it lies wholly
// inside the template's own text. A message holding "<|im_end|>" therefore
// gives the tokens of those characters, never the control token. For a
// prompt without such text the result equals llama_tokenize's.
#pragma once

#include <vector>

#include "core/result.hpp"
#include "llama.h"
#include "local_ai/chat_template.hpp"

namespace quill::local_ai {

// No BOS or EOS is added (a chat template supplies its own). Fails with
// "prompt too long" when the tokens do not fit a 32-bit count.
Result<std::vector<llama_token>> tokenize_prompt_parts(const llama_vocab* vocab, const PromptParts& parts);

// The page's own prompt text, special-token text parsed as special tokens.
Result<std::vector<llama_token>> tokenize_raw_prompt(const llama_vocab* vocab, const std::string& text);

}  // namespace quill::local_ai
