/*
 * Turns text into token ids and back with the parts described by a tokenizer's JSON. Loading
 * checks size and nesting, parses, builds the parts and indexes the added tokens. Encoding cuts
 * added tokens out of the raw text, normalizes what lies between, cuts out those matched in
 * normalized form, then pre-tokenizes the rest and runs the model on it; the post-processor works
 * on the finished ids. Decoding looks each id up among the added tokens before the model, then
 * lets the decoder, if there is one, work on the strings.
 */
#include "ml/tokenizer.hpp"

#include <fstream>
#include <iterator>
#include <set>

#include "added_tokens.hpp"
#include "components.hpp"
#include "core/utf8.hpp"
#include "unicode.hpp"

namespace quill::ml {

using namespace tok;

// A null normalizer, pre_tokenizer, post_processor or decoder means the file has none, and that
// step is skipped. The model is required, and both matchers are built even when there are no added
// tokens.
struct Tokenizer::Impl {
    std::vector<AddedToken> added;
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unique_ptr<Model> model;
    std::unique_ptr<PostProcessor> post_processor;
    std::unique_ptr<Decoder> decoder;
    // Matchers over the raw text (tokens not normalized) and over the
    // normalized text (the others, their contents normalized alike).
    std::unique_ptr<AddedTokenMatcher> raw_matcher;
    std::unique_ptr<AddedTokenMatcher> normalized_matcher;
    std::unordered_map<std::string, std::uint32_t> added_ids;
    // Points into added, so that vector must not grow or be replaced once the map is filled.
    // Moving a Tokenizer moves only the pointer to Impl and leaves these addresses valid.
    std::unordered_map<std::uint32_t, const AddedToken*> added_by_id;

    void tokenize_text(std::string_view text, bool at_start, std::vector<std::uint32_t>& ids, Status& status) const;
};

namespace {

// An absent key and an explicit null both succeed with a null pointer; any other value that is not
// an object is an error.
template <class T>
Result<std::unique_ptr<T>> optional_component(const Json& root, const char* key,
                                              Result<std::unique_ptr<T>> (*make)(const Json&)) {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) return std::unique_ptr<T>();
    if (!it->is_object()) return fail(std::string("\"") + key + "\" must be an object");
    return make(*it);
}

// Loading costs about twelve times the file's size in memory (the parsed
// JSON, then the tables built from it); the largest real tokenizer files
// are about 35 MB.
constexpr std::uint64_t k_max_file_bytes = 64ull << 20;

// Components nest (a Sequence of Sequences...) and are built by recursion;
// real files nest fewer than ten levels.
constexpr int k_max_nesting = 128;

// Whether the JSON text opens more than `limit` arrays and objects inside
// one another; brackets inside strings do not count. Runs before the
// parser, so a deep file costs one pass over its bytes.
bool nests_deeper_than(std::string_view text, int limit) {
    // Counts the brackets open at one time, not their total: with a limit of 2, [[],[]] passes and
    // [[[ fails at the third.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the character after a backslash, so an escaped quote does not end the
            // string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because destroying or replacing impl_ needs its full
// definition.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(ec.message());
    // Checked before the contents are read, so an oversized file is never loaded into memory; the
    // limit is 64 << 20 = 67108864 bytes.
    if (size > k_max_file_bytes)
        return fail("the file of " + std::to_string(size) + " bytes is too large for a tokenizer (at most " +
                    std::to_string(k_max_file_bytes) + ")");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open the file");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return fail("the file could not be read");
    return from_json(text);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
    // The JSON library throws on a few values (a type it did not expect, no
    // memory); the file's fault stays this reader's message.
    try {
        return from_json_text(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("the file cannot be read: ") + e.what());
    } catch (const std::bad_alloc&) {
        return fail("out of memory reading the tokenizer");
    }
}

Result<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
    if (nests_deeper_than(text, k_max_nesting))
        return fail("the file nests deeper than " + std::to_string(k_max_nesting) + " levels");
    Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded()) return fail("the file is not valid JSON");
    if (!root.is_object()) return fail("the file is not a JSON object");
    auto impl = std::make_unique<Impl>();

    // The normalizer has to exist before the added tokens are indexed below, since some of their
    // contents are run through it; the id check there needs the model and post_processor.
    auto n = optional_component<Normalizer>(root, "normalizer", make_normalizer);
    if (!n) return fail("normalizer: " + n.error());
    impl->normalizer = std::move(*n);
    auto p = optional_component<PreTokenizer>(root, "pre_tokenizer", make_pre_tokenizer);
    if (!p) return fail("pre_tokenizer: " + p.error());
    impl->pre_tokenizer = std::move(*p);
    auto model = root.find("model");
    if (model == root.end() || !model->is_object()) return fail("the file has no model");
    auto m = make_model(*model);
    if (!m) return fail("model: " + m.error());
    impl->model = std::move(*m);
    auto pp = optional_component<PostProcessor>(root, "post_processor", make_post_processor);
    if (!pp) return fail("post_processor: " + pp.error());
    impl->post_processor = std::move(*pp);
    auto d = optional_component<Decoder>(root, "decoder", make_decoder);
    if (!d) return fail("decoder: " + d.error());
    impl->decoder = std::move(*d);

    auto added = read_added_tokens(root.contains("added_tokens") ? root["added_tokens"] : Json());
    if (!added) return fail(std::move(added.error()));
    impl->added = std::move(*added);
    // Parallel lists: entry i of a text list is what the matcher looks for to find token i.
    std::vector<const AddedToken*> raw, normalized;
    std::vector<std::string> raw_text, normalized_text;
    for (const auto& t : impl->added) {
        // emplace keeps the first entry, so where contents or ids repeat, the earlier token in the
        // list wins.
        impl->added_ids.emplace(t.content, t.id);
        impl->added_by_id.emplace(t.id, &t);
        if (t.normalized) {
            std::string content = t.content;
            if (impl->normalizer) impl->normalizer->normalize(content);
            normalized.push_back(&t);
            normalized_text.push_back(std::move(content));
        } else {
            raw.push_back(&t);
            raw_text.push_back(t.content);
        }
    }
    // Each id the post-processor reports must resolve now, because decode drops an id it cannot
    // find without an error.
    if (impl->post_processor)
        for (std::uint32_t id : impl->post_processor->added_ids())
            if (!impl->added_by_id.contains(id) && !impl->model->id_to_token(id))
                return fail("post_processor: the id " + std::to_string(id) + " names no token of the tokenizer");
    impl->raw_matcher = std::make_unique<AddedTokenMatcher>(raw, raw_text);
    impl->normalized_matcher = std::make_unique<AddedTokenMatcher>(normalized, normalized_text);
    return Tokenizer(std::move(impl));
}

void Tokenizer::Impl::tokenize_text(std::string_view text, bool at_start, std::vector<std::uint32_t>& ids,
                                    Status& status) const {
    // Starts as one split holding the whole text, which the pre-tokenizer divides in place;
    // without one, the model gets the text uncut.
    std::vector<Split> splits{{std::string(text), at_start}};
    if (pre_tokenizer) pre_tokenizer->pre_tokenize(splits);
    for (const auto& s : splits) {
        // Stops after the first failed split. ids may then hold a partial result, which encode
        // discards by returning the error.
        if (!status) return;
        status = model->tokenize(s.text, ids);
    }
}

Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
    if (!is_valid_utf8(text)) return fail("the text is not valid UTF-8");
    const Impl& im = *impl_;
    std::vector<Piece> raw;
    // Raw tokens are cut out first, so normalization cannot alter their text or run across one:
    // each stretch between them is normalized by itself.
    im.raw_matcher->split(text, true, raw);
    std::vector<std::uint32_t> ids;
    Status status;
    std::vector<Piece> pieces;
    for (const Piece& piece : raw) {
        if (piece.token) {
            ids.push_back(*piece.token);
            continue;
        }
        std::string normalized(piece.text);
        if (im.normalizer) im.normalizer->normalize(normalized);
        pieces.clear();
        // Passes on whether the stretch began the original text, which its position in normalized
        // no longer tells.
        im.normalized_matcher->split(normalized, piece.at_start, pieces);
        for (const Piece& p : pieces) {
            if (p.token) {
                ids.push_back(*p.token);
                continue;
            }
            im.tokenize_text(p.text, p.at_start, ids, status);
            if (!status) return fail(std::move(status.error()));
        }
    }
    if (add_special_tokens && im.post_processor) im.post_processor->process(ids);
    return ids;
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
    const Impl& im = *impl_;
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (std::uint32_t id : ids) {
        // Added tokens are looked up first, as the special flag is kept with them; an id known to
        // neither table adds nothing.
        if (auto it = im.added_by_id.find(id); it != im.added_by_id.end()) {
            if (skip_special_tokens && it->second->special) continue;
            tokens.push_back(it->second->content);
            continue;
        }
        if (const std::string* t = im.model->id_to_token(id)) tokens.push_back(*t);
    }
    if (!im.decoder) {
        std::string out;
        for (std::size_t i = 0; i < tokens.size(); ++i) out += (i ? " " : "") + tokens[i];
        return out;
    }
    im.decoder->decode_chain(tokens);
    std::string out;
    // Joined before the lossy UTF-8 pass, so a character whose bytes are spread over several
    // tokens is whole by the time it is checked.
    for (const auto& t : tokens) out += t;
    return decode_utf8_lossy(out);
}

// An added token's id takes precedence over the model's for the same string.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    if (auto it = impl_->added_ids.find(std::string(token)); it != impl_->added_ids.end()) return it->second;
    return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
    if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) return it->second->content;
    if (const std::string* t = impl_->model->id_to_token(id)) return *t;
    return std::nullopt;
}

// An added token that the model also holds is not counted again: a model of 100 tokens with 3
// added ones, 1 of them already its own, gives 102. This is a count, not a bound on the ids.
std::size_t Tokenizer::vocab_size() const {
    std::size_t n = impl_->model->vocab_size();
    for (const auto& t : impl_->added)
        if (!impl_->model->token_to_id(t.content)) ++n;
    return n;
}

}  // namespace quill::ml
