/*
 * Loads a PaddleOCR-VL checkpoint into a llama.cpp language model plus an mtmd vision encoder, and
 * reads the text of a picture with them. Loading converts the weights: the language model is built
 * in memory, the encoder goes through a temporary projector file. Recognition fits the picture to
 * the encoder's grid, builds the prompt ids, then feeds a fresh context with the text before the
 * picture, the picture's embeddings and the text after it. The answer is picked greedily, token by
 * token, until the stop token or the budget. The position counter n_past runs through all these
 * steps, so their order matters.
 */
#include "local_ocr/ocr_engine.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/io_result.hpp"
#include "core/utf8.hpp"
#include "core/private_files.hpp"
#include "local_ai/greedy_pick.hpp"
#include "local_ai/llama_support.hpp"
#include "local_ocr/llama_ocr_rules.hpp"
#include "local_ocr/ocr_context.hpp"
#include "local_ocr/ocr_picture.hpp"
#include "core/compute_threads.hpp"
#include "local_ocr/paddle_convert.hpp"
#include "local_ocr/projector_file.hpp"
#include "local_ocr/recognize_request.hpp"
#include "local_ocr/transformer_input.hpp"
#include "ml/resample.hpp"
#include "ml/safetensors.hpp"
#include "mtmd-helper.h"
#include "mtmd.h"

namespace quill::local_ocr {

void MtmdFree::operator()(mtmd_context* context) const { mtmd_free(context); }

namespace {

namespace fs = std::filesystem;
using local_ai::llama_support::ErrorCapture;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct BitmapFree {
    void operator()(mtmd_bitmap* b) const { mtmd_bitmap_free(b); }
};
struct ChunksFree {
    void operator()(mtmd_input_chunks* c) const { mtmd_input_chunks_free(c); }
};

Result<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(errno_text());
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit of `text`, not the bad bit of `in`, so it comes back as an
    // empty string and the parser that follows reports it.
    if (in.bad()) return fail(errno_text());
    return text.str();
}

// Decodes `ids` in batches of at most 512 through `batch` (of that capacity),
// made once for the run so that no decode of the answer allocates one.
Status decode_ids(llama_context* context, local_ai::llama_support::Batch& batch, std::span<const std::int32_t> ids,
                  llama_pos& n_past, bool logits_last) {
    // With 1000 ids and n_past at 0, the first batch holds ids 0 to 511 at positions 0 to 511 and
    // the second the other 488 from position 512. When logits_last is set, id 999 alone asks for
    // logits. An empty span decodes nothing and succeeds.
    for (std::size_t start = 0; start < ids.size(); start += 512) {
        batch.clear();
        const std::size_t end = std::min(ids.size(), start + 512);
        for (std::size_t i = start; i < end; ++i)
            batch.add(ids[i], n_past + static_cast<llama_pos>(i - start), logits_last && i + 1 == ids.size());
        ErrorCapture capture;
        if (const int32_t rc = llama_decode(context, batch.get()); rc != 0)
            return fail("decode failed: " + capture.text("llama_decode returned " + std::to_string(rc)));
        // Moved on after a successful decode, so a failed batch leaves n_past at the last position
        // that went in.
        n_past += static_cast<llama_pos>(end - start);
        local_ai::inference_ticks.fetch_add(1, std::memory_order_relaxed);
    }
    return {};
}

}  // namespace

Result<std::vector<std::int32_t>> tokenize_ocr_text(const OcrEngine& engine, std::string_view text) {
    auto ids = engine.tokenizer->encode(text, false);
    if (!ids) return fail("tokenize: " + ids.error());
    return std::vector<std::int32_t>(ids->begin(), ids->end());
}

// The small files are read and parsed first, so a broken configuration or tokenizer is reported
// before the costly conversion starts. A failure at a later step drops the partly filled engine
// through its owning members.
Result<OcrEngine> load_ocr_engine(std::string_view id, const fs::path& folder, const fs::path& scratch) {
    auto config_text = read_text(folder / "config.json");
    if (!config_text) return fail("read config.json: " + config_text.error());
    auto config = parse_paddle_config(*config_text);
    if (!config) return fail("parse config.json: " + config.error());
    auto tokenizer_text = read_text(folder / "tokenizer.json");
    if (!tokenizer_text) return fail("load tokenizer.json: " + tokenizer_text.error());
    auto tokenizer = ml::Tokenizer::from_json(*tokenizer_text);
    if (!tokenizer) return fail("load tokenizer.json: " + tokenizer.error());
    auto weights = ml::SafetensorsFile::open(folder / "model.safetensors");
    if (!weights) return fail("load weights: " + weights.error());

    OcrEngine engine;
    engine.model_id = std::string(id);
    engine.config = *config;
    engine.tokenizer = std::make_unique<ml::Tokenizer>(std::move(*tokenizer));
    // Built before the vision encoder, because mtmd_init_from_file takes the finished language
    // model as an argument.
    auto model = build_paddle_language_model(*config, *tokenizer_text, *weights);
    if (!model) return fail("build model: " + model.error());
    engine.model = std::move(*model);

    // A local of this function, so the projector file is still there when mtmd_init_from_file
    // opens it by path below.
    auto temporary = ProjectorTemporary::make(scratch);
    if (!temporary) return fail("build model: projector file: " + temporary.error());
    // Written through the descriptor that the temporary already holds open, not by opening its
    // path a second time.
    if (auto written = write_paddle_projector(*config, *weights, temporary->fd()); !written)
        return fail("build model: " + written.error());
    mtmd_context_params params = mtmd_context_params_default();
    params.n_threads = compute_threads();
    params.use_gpu = false;
    params.print_timings = false;
    mtmd_helper_log_set(local_ai::llama_support::log_forwarder(), nullptr);
    ErrorCapture capture;
    engine.vision.reset(mtmd_init_from_file(temporary->path().c_str(), engine.model.get(), params));
    if (!engine.vision) return fail("build model: " + capture.text("the vision encoder could not be loaded"));
    // A projector can load and still offer no vision part, so this is asked here instead of
    // failing at the first picture.
    if (!mtmd_support_vision(engine.vision.get())) return fail("build model: the vision encoder reads no pictures");
    return engine;
}

// Each call makes its own llama context, so nothing of an earlier picture is left in the sequence.
// `times` may be null; when given, it is reset first, so a failed run shows the times gathered up
// to the failure.
Result<std::string> recognize_ocr_engine(OcrEngine& engine, std::span<const std::uint8_t> bytes,
                                         std::string_view task, std::uint32_t budget, OcrRunTimes* times) {
    if (times) *times = {};
    auto picture = read_ocr_picture(bytes);
    if (!picture) return fail(std::move(picture.error()));
    // Stops an empty picture before its sides reach the size calculation.
    if (picture->width == 0 || picture->height == 0) return fail("decode image: the picture has no pixels");
    const std::uint32_t merge = engine.config.merge();
    auto size = fit_to_model(picture->width, picture->height, merge);
    if (!size) return fail(std::move(size.error()));
    // From here on the pixels and `size` agree, which both the bitmap and the checks on the image
    // chunk rely on.
    if (size->width != picture->width || size->height != picture->height)
        *picture = ml::resize_picture(*picture, size->width, size->height, ml::Filter::catmull_rom);
    const std::uint64_t image_tokens = image_token_count(*size, merge);
    if (image_tokens == 0) return fail("image too small to produce any patches");

    PromptPieces pieces;
    // A tokenizer that lacks this token falls back to id 1.
    pieces.begin_of_sentence = static_cast<std::int32_t>(engine.tokenizer->token_to_id("<|begin_of_sentence|>").value_or(1));
    pieces.vision_start = engine.config.vision_start_token_id;
    pieces.image_token = engine.config.image_token_id;
    pieces.vision_end = engine.config.vision_end_token_id;
    // Tokenized separately so that the length of each piece is known: the split of the prompt
    // around the picture is computed from pieces.user.size().
    for (auto [text, out] : {std::pair{std::string_view("User: "), &pieces.user},
                             std::pair{task_instruction(OcrEngineKind::transformer, task), &pieces.instruction},
                             std::pair{std::string_view("\nAssistant: "), &pieces.assistant}}) {
        auto ids = tokenize_ocr_text(engine, text);
        if (!ids) return fail(std::move(ids.error()));
        *out = std::move(*ids);
    }
    const std::vector<std::int32_t> ids = prompt_ids(pieces, image_tokens);
    // The converter picks the model's end token with the same stop_token rule, each with its own
    // lookup over the vocabulary.
    const std::int32_t stop = stop_token([&](std::string_view text) -> std::optional<std::int32_t> {
        auto id = engine.tokenizer->token_to_id(text);
        if (!id) return std::nullopt;
        return static_cast<std::int32_t>(*id);
    });

    // The picture as the multimodal library's image chunk.
    mtmd_context* vision = engine.vision.get();
    ErrorCapture capture;
    // mtmd_bitmap_init takes three bytes a pixel without row padding, which is the rgb8 layout
    // that read_ocr_picture asks for.
    std::unique_ptr<mtmd_bitmap, BitmapFree> bitmap(
        mtmd_bitmap_init(picture->width, picture->height, picture->pixels.data()));
    if (!bitmap) return fail("pixel tensor: " + capture.text("mtmd_bitmap_init failed"));
    // The text handed to mtmd is the media marker alone. The words around the picture are already
    // in `ids`, so this call serves to turn the bitmap into an image chunk.
    const std::string marker = mtmd_default_marker();
    mtmd_input_text text{marker.c_str(), marker.size(), false, true};
    std::unique_ptr<mtmd_input_chunks, ChunksFree> chunks(mtmd_input_chunks_init());
    const mtmd_bitmap* bitmaps[] = {bitmap.get()};
    if (const int32_t rc = mtmd_tokenize(vision, chunks.get(), &text, bitmaps, 1); rc != 0)
        return fail("pixel tensor: " + capture.text("mtmd_tokenize returned " + std::to_string(rc)));
    const mtmd_input_chunk* image = nullptr;
    for (std::size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.get(), i);
        if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_IMAGE) image = chunk;
    }
    if (!image) return fail("grid tensor: the picture gave no image chunk");
    // The picture is already at a size the encoder takes, so the library
    // must neither resize it (its grid, seen through the position span, is
    // ours) nor give another number of tokens.
    const std::uint64_t longest_side = std::max(size->width, size->height) / (k_patch_size * merge);
    // A merged grid of 20 by 10 gives 200 tokens but spans 20 positions, its longer side. Both
    // numbers are compared because another grid can have the same product: 25 by 8 is also 200
    // tokens, yet spans 25.
    if (mtmd_input_chunk_get_n_tokens(image) != image_tokens ||
        static_cast<std::uint64_t>(mtmd_input_chunk_get_n_pos(image)) != longest_side)
        return fail("grid tensor: the vision encoder resized the " + std::to_string(size->width) + " x " +
                    std::to_string(size->height) + " picture (" + std::to_string(mtmd_input_chunk_get_n_tokens(image)) +
                    " tokens instead of " + std::to_string(image_tokens) + ")");

    // Room for the prompt, the whole answer and one spare cell: 300 prompt ids and a budget of 100
    // give 401.
    OcrContext run = make_ocr_context(engine.model.get(), static_cast<std::uint32_t>(ids.size() + budget + 1));
    if (!run.context) return fail("generate: " + capture.text("llama_init_from_model failed"));
    llama_context* context = run.context.get();
    local_ai::llama_support::Batch batch(512);

    // Text before the picture, the picture, the text after it.
    const std::size_t before = 1 + pieces.user.size() + 1;
    llama_pos n_past = 0;
    // No logits are asked for here, since the answer starts after the last piece of the prompt.
    if (auto s = decode_ids(context, batch, std::span(ids).first(before), n_past, false); !s)
        return fail("generate: " + s.error());
    const auto encode_start = Clock::now();
    if (const int32_t rc = mtmd_encode_chunk(vision, image); rc != 0)
        return fail("generate: " + capture.text("mtmd_encode_chunk returned " + std::to_string(rc)));
    if (times) times->encode_ms = ms_since(encode_start);
    llama_pos after_image = n_past;
    // The embeddings from mtmd_encode_chunk take the place of the image placeholder ids, which are
    // skipped in `ids`. They go into sequence 0 in batches of up to 512.
    if (const int32_t rc = mtmd_helper_decode_image_chunk(vision, context, image, mtmd_get_output_embd(vision),
                                                          n_past, 0, 512, &after_image, nullptr, nullptr);
        rc != 0)
        return fail("generate: " + capture.text("mtmd_helper_decode_image_chunk returned " + std::to_string(rc)));
    // Taken from the library and not computed as n_past plus image_tokens, because the picture
    // spans fewer positions than it has tokens: 200 tokens on a 20 by 10 grid move it by 20.
    n_past = after_image;
    local_ai::inference_ticks.fetch_add(1, std::memory_order_relaxed);
    // The last id of the prompt must produce logits, or the first pick below would have nothing to
    // read.
    if (auto s = decode_ids(context, batch, std::span(ids).subspan(before + image_tokens), n_past, true); !s)
        return fail("generate: " + s.error());

    local_ai::GreedyPicker greedy;
    std::vector<std::int32_t> generated;
    for (std::uint32_t i = 0; i < budget; ++i) {
        auto picked = greedy.pick(context);
        if (!picked) return fail("generate: " + picked.error());
        const llama_token token = *picked;
        generated.push_back(token);
        // Left before the decode, so the stop token is neither fed back nor counted in
        // decoded_tokens.
        if (token == stop) break;
        const std::int32_t one[] = {token};
        const auto decode_start = Clock::now();
        if (auto s = decode_ids(context, batch, one, n_past, true); !s) return fail("generate: " + s.error());
        if (times) {
            times->decode_ms += ms_since(decode_start);
            ++times->decoded_tokens;
        }
    }
    // The stop token was pushed before the loop ended, so it is cut off here. An answer that used
    // up its budget has no stop token to cut.
    const auto kept = before_stop(generated, stop);
    const std::vector<std::uint32_t> unsigned_ids(kept.begin(), kept.end());
    return trim_text(engine.tokenizer->decode(unsigned_ids, true));
}

}  // namespace quill::local_ocr
