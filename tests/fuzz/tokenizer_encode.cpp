// Encoding any text (ml/tokenizer.hpp encode, then decode) with fixed small
// tokenizers, the hand-made fixtures of the tokenizer tests kept as seeds of
// the `tokenizer` target: a byte-level BPE with special tokens (Whisper's
// kind), a lower-casing CLIP-like BPE, a byte-fallback BPE without a
// pre-tokenizer, a Metaspace BPE, a BERT WordPiece and SentencePiece
// Unigrams, one with a precompiled character map. The engines hand the
// user's text to encode as it is, and decode what their models produce.
//
// Input: one byte choosing the tokenizer, then the text. Every id must name
// a token, and the byte-level BPE, which can spell any bytes, must give the
// text back when its ids are decoded.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "ml/tokenizer.hpp"

#ifndef QUILL_FUZZ_TOKENIZERS
#error "QUILL_FUZZ_TOKENIZERS names the folder of the fixed tokenizers"
#endif

namespace {

constexpr const char* k_files[] = {
    "bpe-byte-level.json", "bpe-clip.json",    "bpe-byte-fallback.json", "bpe-metaspace.json",
    "wordpiece-bert.json", "unigram.json",     "unigram-charsmap.json",
};
constexpr std::size_t k_byte_level = 0;

std::vector<quill::ml::Tokenizer>* tokenizers = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tokenizers = new std::vector<quill::ml::Tokenizer>;
    for (const char* name : k_files) {
        auto t = quill::ml::Tokenizer::load(std::filesystem::path(QUILL_FUZZ_TOKENIZERS) / name);
        if (!t) std::fprintf(stderr, "%s: %s\n", name, t.error().c_str());
        fuzz::require(t.has_value(), "the fixed tokenizers load");
        tokenizers->push_back(std::move(*t));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t which = data[0] % tokenizers->size();
    const quill::ml::Tokenizer& tokenizer = (*tokenizers)[which];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (bool add_special : {false, true}) {
        auto ids = tokenizer.encode(text, add_special);
        if (!ids) {
            fuzz::require(!ids.error().empty(), "a refused text is refused with a reason");
            continue;
        }
        for (std::uint32_t id : *ids) fuzz::require(tokenizer.id_to_token(id).has_value(), "every id names a token");
        const std::string kept = tokenizer.decode(*ids, false);
        (void)tokenizer.decode(*ids, true);
        if (which == k_byte_level && !add_special)
            fuzz::require(kept == text, "the byte-level BPE gives the text back");
    }
    return 0;
}
