// The stages of a tokenizer as the tokenizer file declares them. Each is
// built once from its JSON object and is immutable afterwards, so one
// tokenizer serves any number of threads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::ml::tok {

using Json = nlohmann::json;

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& text) const = 0;
};

// A piece of text between pre-tokenizer steps. `at_start` is true for the
// piece that begins the whole input (what Metaspace's "first" scheme asks).
struct Split {
    std::string text;
    bool at_start = false;
};

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    virtual void pre_tokenize(std::vector<Split>& splits) const = 0;
};

class Model {
public:
    virtual ~Model() = default;
    // Appends the ids of one pre-tokenized piece.
    virtual Status tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const = 0;
    virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
    virtual const std::string* id_to_token(std::uint32_t id) const = 0;
    virtual std::size_t vocab_size() const = 0;
};

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // Adds the special tokens around one encoded sequence.
    virtual void process(std::vector<std::uint32_t>& ids) const = 0;
    // The ids it adds, each once or more, for the check that they name tokens.
    virtual std::vector<std::uint32_t> added_ids() const = 0;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

// Builders: a component of an unknown "type" is refused with a message that
// names it. `token_id` resolves token texts for the post-processors.
Result<std::unique_ptr<Normalizer>> make_normalizer(const Json& j);
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Json& j);
Result<std::unique_ptr<Model>> make_model(const Json& j);
Result<std::unique_ptr<PostProcessor>> make_post_processor(const Json& j);
Result<std::unique_ptr<Decoder>> make_decoder(const Json& j);

// The components listed under `key` of a Sequence, each built by `make`.
template <class T>
Result<std::vector<std::unique_ptr<T>>> component_list(const Json& j, const char* key, std::string_view component,
                                                       Result<std::unique_ptr<T>> (*make)(const Json&)) {
    auto list = j.find(key);
    if (list == j.end() || !list->is_array())
        return fail(std::string(component) + ": \"" + key + "\" must be a list");
    std::vector<std::unique_ptr<T>> steps;
    for (const auto& item : *list) {
        auto step = make(item);
        if (!step) return fail(std::move(step.error()));
        steps.push_back(std::move(*step));
    }
    return steps;
}

// Small readers of a component's members.
// A token id: a number that fits 32 bits, else "<component>: <what> must be a token id".
Result<std::uint32_t> token_id(const Json& value, std::string_view what, std::string_view component);
std::string type_of(const Json& j);
Result<std::string> string_member(const Json& j, std::string_view key, std::string_view component);
bool bool_member(const Json& j, std::string_view key, bool fallback);
Result<class Pattern> pattern_member(const Json& j, std::string_view component);

}  // namespace quill::ml::tok
