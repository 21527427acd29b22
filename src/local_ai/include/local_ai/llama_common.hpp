// The one place that talks to llama.cpp's `common` library, an internal API
// that changes between releases. Everything here takes and returns plain
// standard types so that no header of `common` (nor its own copy of the JSON
// library) reaches the rest of the code base.
//
// Thread-safe: every function is pure over its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::local_ai::llama_common {

// The GBNF grammar that constrains output to the JSON schema given as text.
// Fails with the library's message when the schema cannot be converted.
Result<std::string> json_schema_to_grammar(std::string_view schema_json);

// ----- chat templates (the common library's Jinja engine) ------------------

// One piece of a rendered prompt: the template's own text, or text that came
// from a message (`is_input`), in which special-token text must never be
// parsed as a special token.
struct PromptPart {
    std::string text;
    bool is_input = false;
    bool operator==(const PromptPart&) const = default;
};

struct TemplateMessage {
    std::string role;
    std::string content;
};

struct JinjaLimits {
    std::uint64_t steps = 10'000'000;     // statements and expressions one render may execute
    std::size_t output_bytes = 16'777'216;  // longest output (and string) a render may build
};

// Renders `source` with the variables a chat template sees: "messages" (each
// a map of "role" and "content"), "add_generation_prompt" true, "bos_token"
// and "eos_token", "enable_thinking" false; with the Python-style string
// methods published templates call (is*, splitlines, count, rfind, and
// startswith/endswith taking a tuple), "raise_exception", and
// "strftime_now", which gives "2026-01-01" whatever the format.
//
// A message's content is marked as input everywhere it goes, also through
// filters such as `trim` and `tojson`; a role is marked as input unless it
// is a plain word (ASCII letters, digits, '-' and '_'), so templates that
// build markers from the role ('<|' + role + '|>') keep working.
//
// Fails with "chat template parse failed: <engine error>", "chat template
// render failed: output longer than <limit> bytes" when the output (or any
// string the render builds) grows past the limit, or "chat template render
// failed: <engine error>" (a raised exception, the step budget, any other
// fault of the template).
Result<std::vector<PromptPart>> render_jinja_chat_template(std::string_view source,
                                                           const std::vector<TemplateMessage>& messages,
                                                           std::string_view bos_token, std::string_view eos_token,
                                                           const JinjaLimits& limits = {});

}  // namespace quill::local_ai::llama_common
