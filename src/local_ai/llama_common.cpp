/*
 * Parses the schema text and converts it to a grammar, turning a std::exception from either step
 * into a failed Result.
 */
#include "local_ai/llama_common.hpp"

#include <exception>

#include "json-schema-to-grammar.h"
#include "json.h"

namespace quill::local_ai::llama_common {

Result<std::string> json_schema_to_grammar(std::string_view schema_json) {
    try {
        common_json schema = common_json::parse(std::string(schema_json));
        // The leading :: is needed: without it the name would find this wrapper first.
        return ::json_schema_to_grammar(schema);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace quill::local_ai::llama_common
