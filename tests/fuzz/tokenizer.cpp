// The tokenizer reader (ml/tokenizer.hpp) on any tokenizer.json text, and
// what the speech, picture and OCR engines then do with a tokenizer it
// accepts: the ids of their special tokens, the ids of a fixed text with and
// without the post-processor's tokens, and those ids decoded. Every id an
// encoding gives must name a token.
//
// The text is handed to from_json, as the OCR engine does; load() reads the
// file whole (refusing one over 64 MiB, above any input here) and does the
// same.
#include <string_view>

#include "fuzz_target.hpp"
#include "ml/tokenizer.hpp"

namespace {

// A little of everything a normalizer, pre-tokenizer or model treats on its
// own: cases, accents composed and not, compatibility forms, marks, CJK,
// emoji, digits, punctuation, white space runs and special-looking tokens.
constexpr std::string_view k_text =
    "The quick  brown FOX, it's caf\xC3\xA9 cafe\xCC\x81 \xEF\xAC\x81ne \xE2\x91\xA0 \xC4\xB0stanbul "
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD 12345 3.14\t\ttabs\n"
    "<s> [CLS] <|endoftext|> <unk>\xE2\x96\x81x  ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tokenizer = quill::ml::Tokenizer::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!tokenizer) {
        fuzz::require(!tokenizer.error().empty(), "a refusal says why");
        return 0;
    }
    for (std::string_view special : {"<|endoftext|>", "<s>", "</s>", "<unk>", "[CLS]", "<pad>"})
        if (auto id = tokenizer->token_to_id(special)) (void)tokenizer->id_to_token(*id);
    (void)tokenizer->vocab_size();
    for (bool add_special : {false, true}) {
        auto ids = tokenizer->encode(k_text, add_special);
        if (!ids) {
            fuzz::require(!ids.error().empty(), "a text the model cannot spell is refused with a reason");
            continue;
        }
        for (std::uint32_t id : *ids) fuzz::require(tokenizer->id_to_token(id).has_value(), "every id names a token");
        (void)tokenizer->decode(*ids, false);
        (void)tokenizer->decode(*ids, true);
    }
    return 0;
}
