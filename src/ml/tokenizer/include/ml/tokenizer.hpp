// Tokenizers read from "tokenizer.json" files: added tokens, a normalizer,
// a pre-tokenizer, a BPE, Unigram or WordPiece model, a post-processor and
// a decoder, each of the types the format defines.
//
// Encoding first finds the added tokens (special tokens and the file's own
// additions, with their lstrip / rstrip / single_word / normalized flags) in
// the text, then normalizes, pre-tokenizes and runs the model over the rest,
// then adds the post-processor's special tokens when asked. Decoding maps
// ids to token texts (skipping special tokens when asked) and runs the
// decoder; bytes that make no UTF-8 come out as U+FFFD.
//
// Loading refuses a file whose components it does not know (the message
// names the component and its type) or whose members are malformed; it never
// skips a stage. Patterns are compiled once at load.
//
// A Tokenizer is immutable once loaded; encode and decode may run on any
// number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::ml {

class Tokenizer {
public:
    // Reads and loads a tokenizer.json file (file errors carry the system's
    // text; a file over 64 MiB is refused before it is read).
    static Result<Tokenizer> load(const std::filesystem::path& path);
    // Loads from the file's JSON text. Refuses, with a message naming the
    // fault, components that could not run (an empty Metaspace replacement,
    // an empty CTC pad or delimiter token), nesting deeper than 128 levels
    // and ids that fit no 32 bits or, in the post-processor, name no token.
    static Result<Tokenizer> from_json(std::string_view json_text);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // The ids of `text` (valid UTF-8, else an error), with the
    // post-processor's special tokens when `add_special_tokens`. Fails when
    // the model meets text it cannot spell and has no unknown token.
    Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens) const;

    // The text of `ids`. Unknown ids are left out.
    std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

    // An added token's id, else the model's.
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    std::optional<std::string> id_to_token(std::uint32_t id) const;
    // The model's tokens plus the added tokens it does not hold.
    std::size_t vocab_size() const;

private:
    struct Impl;
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    static Result<Tokenizer> from_json_text(std::string_view json_text);
    std::unique_ptr<Impl> impl_;
};

// The bytes a token written in the byte-level alphabet (the tokens of a
// ByteLevel BPE vocabulary) stands for, or none when one of its characters
// is outside that alphabet.
std::optional<std::string> byte_level_bytes(std::string_view token);

}  // namespace quill::ml
