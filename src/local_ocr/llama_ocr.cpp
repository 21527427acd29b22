/*
 * Reads the text of one picture with a vision-language model that llama.cpp runs inside the shared
 * text engine. The model is loaded first, then the projector that refers to it. The picture is
 * decoded, capped in size, and tokenized together with the prompt. The token count fixes the size
 * of a context made for this run alone. After the prompt is evaluated, a greedy loop decodes one
 * token at a time until an end token, the budget or a repeating tail stops it, and the repetition
 * rules trim the result. The unload functions find this engine's models by the prefix of their
 * names.
 */
#include "local_ocr/llama_ocr.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/decimal_text.hpp"
#include "core/log.hpp"
#include "core/saturating.hpp"
#include "core/utf8.hpp"
#include "local_ai/llama_support.hpp"
#include "local_ai/greedy_pick.hpp"
#include "models/residency.hpp"
#include "local_ocr/llama_ocr_rules.hpp"
#include "local_ocr/model_layout.hpp"
#include "local_ocr/ocr_picture.hpp"
#include "core/compute_threads.hpp"
#include "local_ocr/ocr_context.hpp"
#include "ml/resample.hpp"
#include "mtmd-helper.h"
#include "mtmd.h"

namespace quill::local_ocr {
namespace {

namespace fs = std::filesystem;
using local_ai::llama_support::ErrorCapture;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the text engine's `projector` holds for this engine. Only this file
// stores a projector there, so it is the one type behind the pointer.
struct Projector {
    // Which file the context was read from; attach_projector compares it to decide whether the
    // held context can be reused.
    fs::path path;
    mtmd_context* context = nullptr;
    // Runs when the last shared pointer to the projector goes, so resetting the engine's
    // `projector` is enough to free the vision context.
    ~Projector() { mtmd_free(context); }
};

struct BitmapFree {
    void operator()(mtmd_bitmap* b) const { mtmd_bitmap_free(b); }
};
struct ChunksFree {
    void operator()(mtmd_input_chunks* c) const { mtmd_input_chunks_free(c); }
};

// The log callback is global to the multimodal library, so it is set once per process, before the
// first projector load.
void route_mtmd_log() {
    static std::once_flag once;
    std::call_once(once, [] { mtmd_helper_log_set(local_ai::llama_support::log_forwarder(), nullptr); });
}

// A size that cannot be read counts as 0, so a missing file does not fail here; the load that
// follows reports it.
std::uint64_t file_bytes(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The projector for `path`, attached to the engine's model: the one already
// there, or a new one when there is room for it.
Result<mtmd_context*> attach_projector(local_ai::TextEngine& engine, std::string_view id, const fs::path& path) {
    if (engine.projector) {
        auto* held = static_cast<Projector*>(engine.projector.get());
        if (held->path == path) return held->context;
    }
    // The old projector is let go before room is made and the new one is loaded, so the engine
    // does not hold two at once.
    engine.projector.reset();
    const std::uint64_t projector_bytes = file_bytes(path);
    const std::uint64_t need = saturating_add(engine.resident_bytes, projector_bytes);
    // Room is asked for the model and the projector together. On refusal the text model is given
    // up as well, since it cannot read pictures without its projector.
    if (auto room = models::make_room(models::engine_kind::text, need, engine.residency_unloader); !room) {
        unload_text_model(engine);
        return fail(std::move(room.error()));
    }
    mtmd_context_params params = mtmd_context_params_default();
    params.n_threads = compute_threads();
    params.use_gpu = false;
    params.print_timings = false;
    route_mtmd_log();
    // Set up before the load so that the library's own error text can go into the failure message.
    ErrorCapture capture;
    mtmd_context* context = mtmd_init_from_file(path.c_str(), engine.model.get(), params);
    if (!context) return fail("could not load the vision projector: " + capture.text("mtmd_init_from_file failed"));
    // A projector file can load and still lack a vision encoder. The context has no owner yet at
    // this point, so it is freed by hand.
    if (!mtmd_support_vision(context)) {
        mtmd_free(context);
        return fail("this projector does not read pictures");
    }
    // The size is in decimal gigabytes: 850,000,000 bytes are logged as 0.85 GB.
    log::write(log::Level::info, "quill_mark_lib::local_ocr",
               "local-ocr: loaded the vision projector for " + std::string(id) + " (" +
                   fixed_decimal(static_cast<double>(projector_bytes) / 1e9, 2) + " GB)");
    auto projector = std::make_shared<Projector>();
    projector->path = path;
    projector->context = context;
    engine.projector = projector;
    // Raised only once the projector is held; a failed load returns earlier and leaves the figure
    // without it.
    engine.resident_bytes = need;
    return context;
}

// The prompt's chunks into the context, as mtmd_helper_eval_chunks does
// (batches of 512, logits for the last token only), with the picture's
// encode timed on its own for `times`.
int32_t eval_prompt(mtmd_context* mtmd, llama_context* context, const mtmd_input_chunks* chunks, llama_pos& n_past,
                    OcrRunTimes* times) {
    const std::size_t n = mtmd_input_chunks_size(chunks);
    for (std::size_t i = 0; i < n; ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks, i);
        // Only the final chunk asks for logits, which the first pick of the answer reads. The
        // prompt ends in text after the picture, so that chunk takes the text branch.
        const bool last = i + 1 == n;
        int32_t rc = 0;
        if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
            // Advances `n_past` past the chunk, so the next chunk continues at the following
            // position.
            rc = mtmd_helper_eval_chunk_single(mtmd, context, chunk, n_past, 0, 512, last, &n_past);
        } else {
            const auto encode_start = Clock::now();
            rc = mtmd_encode_chunk(mtmd, chunk);
            if (times) times->encode_ms += ms_since(encode_start);
            // The embeddings lie in a buffer of the multimodal context that the next encode
            // overwrites, so they are decoded before the loop moves on.
            if (rc == 0)
                rc = mtmd_helper_decode_image_chunk(mtmd, context, chunk, mtmd_get_output_embd(mtmd), n_past, 0, 512,
                                                    &n_past, nullptr, nullptr);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

Result<std::string> recognize_on_engine(local_ai::TextEngine& engine, std::string_view id, const fs::path& folder,
                                        std::span<const std::uint8_t> bytes, std::string_view task,
                                        std::uint32_t budget, OcrRunTimes* times) {
    // Cleared first because the encode and decode times are added up during the run; a reused
    // object would otherwise carry over old figures.
    if (times) *times = {};
    const fs::path model_path = folder / k_llama_model_file, projector_path = folder / k_llama_projector_file;
    // The text engine reads no facts from a path that is not UTF-8 and would
    // refuse it only after giving up the model it holds, so the folder is
    // checked first.
    if (!is_valid_utf8(folder.native())) return fail("the model folder's path is not valid UTF-8");
    // Must come before the projector is attached, because the vision context is created for the
    // model loaded here.
    if (auto loaded = ensure_loaded(engine, llama_ocr_model_name(id), model_path, std::nullopt); !loaded)
        return fail(std::move(loaded.error()));
    auto projector = attach_projector(engine, id, projector_path);
    if (!projector) return fail(std::move(projector.error()));
    mtmd_context* mtmd = *projector;

    // The picture is decoded only after both loads, so bad picture bytes are reported with the
    // model already in memory.
    auto picture = read_ocr_picture(bytes);
    if (!picture) return fail(std::move(picture.error()));
    if (auto size = cap_picture_size(picture->width, picture->height))
        *picture = ml::resize_picture(*picture, size->width, size->height, ml::Filter::catmull_rom);

    ErrorCapture capture;
    std::unique_ptr<mtmd_bitmap, BitmapFree> bitmap(
        mtmd_bitmap_init(picture->width, picture->height, picture->pixels.data()));
    if (!bitmap) return fail("image: " + capture.text("mtmd_bitmap_init failed"));

    const std::string prompt = llama_ocr_prompt(mtmd_default_marker(), task);
    // The prompt spells out its own begin token, so none is added, and its tags must be parsed as
    // special tokens instead of plain text. `text` points into `prompt`, which has to stay alive
    // until tokenizing is done.
    mtmd_input_text text{prompt.c_str(), prompt.size(), /*add_special=*/false, /*parse_special=*/true};
    std::unique_ptr<mtmd_input_chunks, ChunksFree> chunks(mtmd_input_chunks_init());
    const mtmd_bitmap* bitmaps[] = {bitmap.get()};
    // The library wants as many bitmaps as there are markers in the text; the prompt holds one
    // marker for this one bitmap.
    if (const int32_t rc = mtmd_tokenize(mtmd, chunks.get(), &text, bitmaps, 1); rc != 0)
        return fail("could not read the picture: " + capture.text("mtmd_tokenize returned " + std::to_string(rc)));

    const std::uint64_t n_tokens = mtmd_helper_get_n_tokens(chunks.get());
    const llama_model* model = engine.model.get();
    // The count covers the whole prompt, text and picture. The training length is raised to at
    // least 0 because a negative value would turn into a huge unsigned one and pass the limit
    // check.
    auto n_ctx = llama_ocr_context_size(budget, n_tokens,
                                        static_cast<std::uint64_t>(std::max(0, llama_model_n_ctx_train(model))));
    if (!n_ctx) return fail(std::move(n_ctx.error()));

    // The figure is set before the context is created, so it already includes the cache about to
    // be allocated. Without the model file's facts there is nothing to estimate from, and 0 is
    // reported.
    if (engine.facts) {
        const std::uint64_t kv = llama_ocr_kv_bytes(*n_ctx, engine.facts->kv_bytes_per_token, engine.facts->n_layers);
        models::set_resident_bytes(models::engine_kind::text,
                           saturating_add(saturating_add(engine.facts->file_bytes, file_bytes(projector_path)), kv));
    } else {
        models::set_resident_bytes(models::engine_kind::text, 0);
    }

    // Made anew for each run, so its cache starts empty and positions start at 0. It is released
    // on every return path below.
    OcrContext run = make_ocr_context(engine.model.get(), *n_ctx);
    if (!run.context) return fail("context creation failed: " + capture.text("llama_init_from_model failed"));
    llama_context* context = run.context.get();

    llama_pos n_past = 0;
    if (const int32_t rc = eval_prompt(mtmd, context, chunks.get(), n_past, times); rc != 0)
        return fail("could not read the picture: " + capture.text("evaluating the prompt returned " + std::to_string(rc)));
    local_ai::inference_ticks.fetch_add(1, std::memory_order_relaxed);

    const llama_vocab* vocab = llama_model_get_vocab(model);
    // Greedy after a repeat penalty of 1.08 over the last 1,024 tokens.
    local_ai::GreedyPicker picker(local_ai::RepeatWindow(1024, 1.08f, 0.0f, 0.0f));

    local_ai::llama_support::Batch batch(1);
    std::string output;
    // Output length in bytes at the last repetition check; 0 means none has been made.
    std::size_t checked_at = 0;
    for (std::uint32_t i = 0; i < budget; ++i) {
        // Reads the logits of the latest decode: the prompt's last token on the first pass, then
        // the token added at the end of the previous pass.
        auto picked = picker.pick(context);
        if (!picked) return fail("decode failed: " + picked.error());
        const llama_token token = *picked;
        if (llama_vocab_is_eog(vocab, token)) break;
        output += local_ai::llama_support::token_piece(vocab, token, false);
        // The check decodes the whole output again, so it is spaced out: first at 4,000 bytes,
        // then after at least 1,000 more. A check at 4,003 bytes is followed by one at 5,003 or
        // later.
        if (output.size() >= 4000 && (checked_at == 0 || output.size() - checked_at >= 1000)) {
            checked_at = output.size();
            if (tail_repeats(output)) {
                log::write(log::Level::info, "quill_mark_lib::local_ocr",
                           "local-ocr: stopped a repeating tail after " +
                               std::to_string(char_count(output)) + " characters");
                break;
            }
        }
        batch.clear();
        // The batch has room for one token, so it must be cleared first. `true` requests logits,
        // without which the next pick would have nothing to read.
        if (!batch.add(token, n_past, true)) return fail("batch add failed: the batch is full");
        const auto decode_start = Clock::now();
        if (const int32_t rc = llama_decode(context, batch.get()); rc != 0)
            return fail("decode failed: " + capture.text("llama_decode returned " + std::to_string(rc)));
        // Counts llama_decode alone; picking, text conversion and the repetition check stay
        // outside the figure.
        if (times) {
            times->decode_ms += ms_since(decode_start);
            ++times->decoded_tokens;
        }
        ++n_past;
        local_ai::inference_ticks.fetch_add(1, std::memory_order_relaxed);
    }
    // The end token, a spent budget and a repeating tail all lead here, so each finished answer is
    // trimmed the same way.
    return cut_repetition(output);
}

}  // namespace

// Both unload functions rely on this form: the "ocr/" prefix marks a model as this engine's, and
// the full name identifies one model.
std::string llama_ocr_model_name(std::string_view id) {
    return "ocr/" + std::string(id) + "/" + std::string(k_llama_model_file);
}

Result<std::string> recognize_llama_ocr(local_ai::TextEngineService& engine, std::string_view id, const fs::path& folder,
                                        std::span<const std::uint8_t> picture, std::string_view task,
                                        std::uint32_t budget, OcrRunTimes* times) {
    // The whole run takes place inside one call, so loading, projector and decoding work on the
    // same engine.
    return engine.run_with_engine(
        [&](local_ai::TextEngine& text) { return recognize_on_engine(text, id, folder, picture, task, budget, times); });
}

void unload_llama_ocr(local_ai::TextEngineService& engine) {
    // A text model loaded under a name without the prefix stays loaded.
    engine.unload_if([](const std::string& name) { return name.starts_with("ocr/"); });
}

void unload_llama_ocr_model(local_ai::TextEngineService& engine, std::string_view id) {
    const std::string name = llama_ocr_model_name(id);
    engine.unload_if([&name](const std::string& loaded) { return loaded == name; });
}

}  // namespace quill::local_ocr
