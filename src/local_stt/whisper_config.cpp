/*
 * Reads a model's JSON configuration into a WhisperConfig and stops at the first key that is
 * absent, mistyped or out of range. The nine sizes are required and pass through one table that
 * pairs a key with its field, while suppress_tokens may be left out. Other keys are ignored.
 */
#include "local_stt/whisper_config.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace quill::local_stt {
namespace {

// Zero is refused along with negatives, because the stream planner later takes d_model modulo the
// head counts. A value written as 80.0 is a float to the parser and fails too.
Result<int> positive_int(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return fail(std::string("missing \"") + key + "\"");
    if (!it->is_number_integer()) return fail(std::string("\"") + key + "\" is not an integer");
    const auto v = it->get<std::int64_t>();
    if (v <= 0 || v > std::numeric_limits<int>::max()) return fail(std::string("\"") + key + "\" is out of range");
    return static_cast<int>(v);
}

}  // namespace

Result<WhisperConfig> parse_whisper_config(std::string_view json_text) {
    // The false turns exceptions off, so malformed text comes back as a discarded value.
    nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
    if (doc.is_discarded()) return fail("not valid JSON");
    if (!doc.is_object()) return fail("not a JSON object");
    WhisperConfig c;
    struct Key {
        const char* name;
        int WhisperConfig::*field;
    };
    static constexpr Key keys[] = {
        {"num_mel_bins", &WhisperConfig::num_mel_bins},
        {"max_source_positions", &WhisperConfig::max_source_positions},
        {"d_model", &WhisperConfig::d_model},
        {"encoder_attention_heads", &WhisperConfig::encoder_attention_heads},
        {"encoder_layers", &WhisperConfig::encoder_layers},
        {"vocab_size", &WhisperConfig::vocab_size},
        {"max_target_positions", &WhisperConfig::max_target_positions},
        {"decoder_attention_heads", &WhisperConfig::decoder_attention_heads},
        {"decoder_layers", &WhisperConfig::decoder_layers},
    };
    for (const Key& k : keys) {
        auto v = positive_int(doc, k.name);
        if (!v) return fail(std::move(v.error()));
        c.*k.field = *v;
    }
    // An absent key and an explicit null both leave the list as WhisperConfig starts it.
    if (auto it = doc.find("suppress_tokens"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) return fail("\"suppress_tokens\" is not an array");
        for (const auto& t : *it) {
            if (!t.is_number_integer()) return fail("\"suppress_tokens\" holds a value that is not an integer");
            c.suppress_tokens.push_back(t.get<std::int64_t>());
        }
    }
    return c;
}

}  // namespace quill::local_stt
