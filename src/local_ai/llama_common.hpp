// The one place that talks to llama.cpp's `common` library, an internal API
// that changes between releases. Everything here takes and returns plain
// standard types so that no header of `common` (nor its own copy of the JSON
// library) reaches the rest of the code base.
//
// Thread-safe: every function is pure over its arguments.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quill::llama_common {

// The GBNF grammar that constrains output to the JSON schema given as text.
// Fails with the library's message when the schema cannot be converted.
Result<std::string> json_schema_to_grammar(std::string_view schema_json);

}  // namespace quill::llama_common
