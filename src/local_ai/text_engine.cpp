/*
 * Turns the header of a GGUF file into a memory estimate and uses it to decide whether a llama.cpp
 * model may be loaded into a TextEngine, which holds one model at a time. In ensure_loaded the old
 * model goes first, then the header is read, weights and KV cache are summed, room is made, and
 * the loader runs. The engine's fields are filled only after the loader succeeds, so a load that
 * fails leaves the engine empty. The code working on a plain TextEngine& takes no lock itself; the
 * handle's mutex is for the caller to hold.
 */
#include "local_ai/text_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/log.hpp"
#include "core/saturating.hpp"
#include "core/utf8.hpp"
#include "gguf.h"
#include "job_process/utf8_stream.hpp"
#include "local_ai/hardware.hpp"
#include "local_ai/llama_support.hpp"
#include "models/residency.hpp"
#include "shell/scope/persisted_scope.hpp"

namespace quill::local_ai {
namespace {

constexpr std::string_view k_target = "quill_mark_lib::local_ai::engine";
constexpr std::uint32_t k_default_ctx = 8192;

struct GgufFree {
    void operator()(gguf_context* g) const { gguf_free(g); }
};

// An integer key counts only as UINT32, or INT32 of 0 or more.
std::optional<std::uint32_t> int_key(const gguf_context* g, const std::string& key) {
    const int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0) return std::nullopt;
    // The type is checked before the value is read, because the gguf getters abort the process on
    // a type mismatch.
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_UINT32: return gguf_get_val_u32(g, id);
        case GGUF_TYPE_INT32: {
            const int32_t v = gguf_get_val_i32(g, id);
            if (v >= 0) return static_cast<std::uint32_t>(v);
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// "attention.head_count_kv": one integer, or a per-layer array.
std::optional<std::vector<std::uint64_t>> int_list_key(const gguf_context* g, const std::string& key) {
    const int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0) return std::nullopt;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) {
        auto one = int_key(g, key);
        if (!one) return std::nullopt;
        return std::vector<std::uint64_t>{*one};
    }
    const gguf_type element = gguf_get_arr_type(g, id);
    if (element != GGUF_TYPE_UINT32 && element != GGUF_TYPE_INT32) return std::nullopt;
    const std::size_t n = gguf_get_arr_n(g, id);
    const void* data = gguf_get_arr_data(g, id);
    std::vector<std::uint64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (element == GGUF_TYPE_UINT32) {
            out[i] = static_cast<const std::uint32_t*>(data)[i];
        } else {
            const int32_t v = static_cast<const int32_t*>(data)[i];
            // A negative array entry counts as 0 heads and keeps its layer's place, while a
            // negative single integer makes the whole key unreadable.
            out[i] = v < 0 ? 0 : static_cast<std::uint64_t>(v);
        }
    }
    return out;
}

// Returns 0 for "unknown", which makes kv_estimate fall back to its flat figure. Example: 32
// layers, embedding 4096, 32 heads and 8 KV heads give a head length of 128, 8 * 32 = 256 heads in
// total, and 256 * 2 * (128 + 128) = 131072 bytes per token.
std::uint64_t kv_bytes_per_token(const gguf_context* g, const std::string& arch, std::uint32_t n_layers) {
    if (n_layers == 0) return 0;
    auto key = [&](const char* name) { return int_key(g, arch + "." + name); };
    const auto embd = key("embedding_length");
    const auto heads = key("attention.head_count");
    // An explicit length wins over embedding / heads; a head count of 0 divides as 1.
    auto head_len = [&](const char* name) -> std::optional<std::uint64_t> {
        if (auto v = key(name)) return *v;
        if (embd && heads) return *embd / std::max<std::uint32_t>(*heads, 1);
        return std::nullopt;
    };
    const auto k_len = head_len("attention.key_length");
    const auto v_len = head_len("attention.value_length");
    if (!k_len || !v_len) return 0;
    const auto kv_heads = int_list_key(g, arch + ".attention.head_count_kv");
    if (!kv_heads || kv_heads->empty()) return 0;
    std::uint64_t total_heads = 0;
    // With an entry for each layer the heads are summed, so layers may differ. A shorter list has
    // its first entry applied to the counted layers.
    if (kv_heads->size() >= n_layers) {
        for (auto h : *kv_heads) total_heads = saturating_add(total_heads, h);
    } else {
        std::uint64_t attention_layers = n_layers;
        // Only whole intervals count: 32 layers at interval 6 give 5. An interval of 0 or 1 is
        // ignored, which also avoids a division by zero; one above the layer count gives 0 heads
        // and so the "unknown" result.
        if (auto interval = key("full_attention_interval"); interval && *interval >= 2)
            attention_layers = n_layers / *interval;
        total_heads = saturating_mul(kv_heads->front(), attention_layers);
    }
    return saturating_mul(saturating_mul(total_heads, 2), saturating_add(*k_len, *v_len));
}

LoadPlan cpu_plan(std::uint32_t n_layers) {
    LoadPlan plan;
    plan.n_gpu_layers = 0;
    plan.n_layers = n_layers;
    return plan;
}

// Moves inference_ticks during a load as well. Returning true lets llama.cpp go on; false would
// abort the load.
bool on_load_progress(float, void*) {
    inference_ticks.fetch_add(1);
    return true;
}

}  // namespace

void LlamaModelDeleter::operator()(llama_model* model) const { llama_model_free(model); }

// Gives nullopt when the file has no readable size, its path is not UTF-8 or its header does not
// parse. A missing count is no failure: it is stored as 0.
std::optional<GgufFacts> read_gguf_facts(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    if (!is_valid_utf8(path.native())) return std::nullopt;
    llama_support::route_log();
    // Only the metadata is parsed; no tensor data is brought into memory.
    gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
    std::unique_ptr<gguf_context, GgufFree> g(gguf_init_from_file(path.c_str(), params));
    if (!g) return std::nullopt;

    GgufFacts facts;
    facts.file_bytes = size;
    // Read first, since the architecture name is the prefix of the keys looked up below.
    if (const int64_t id = gguf_find_key(g.get(), "general.architecture");
        id >= 0 && gguf_get_kv_type(g.get(), id) == GGUF_TYPE_STRING)
        facts.architecture = gguf_get_val_str(g.get(), id);
    const std::string& arch = facts.architecture;
    facts.n_layers = int_key(g.get(), arch + ".block_count").value_or(0);
    facts.n_ctx_train = int_key(g.get(), arch + ".context_length").value_or(0);
    facts.kv_bytes_per_token = kv_bytes_per_token(g.get(), arch, facts.n_layers);
    return facts;
}

// The context is capped at the trained length, itself taken as at least 512: a request of 8192 on
// a model trained for 4096 counts 4096 tokens, and at 131072 bytes each that is 536870912 bytes.
// An unknown trained length (0) counts at most 512 tokens.
std::uint64_t kv_estimate(const GgufFacts& facts, std::uint32_t n_ctx) {
    const std::uint32_t ctx = std::min(n_ctx, std::max<std::uint32_t>(facts.n_ctx_train, 512));
    if (facts.kv_bytes_per_token != 0) return saturating_mul(ctx, facts.kv_bytes_per_token);
    return saturating_mul(saturating_mul(ctx, facts.n_layers), 16384);
}

Result<LoadPlan> plan_model_load(const std::filesystem::path& path, std::uint64_t kv_bytes) {
    const auto facts = read_gguf_facts(path);
    if (!facts) return fail("could not read GGUF header: " + decode_utf8_lossy(path.native()));
    // Saturates, because a wrapped sum would look small and pass the check below.
    const std::uint64_t need = saturating_add(facts->file_bytes, kv_bytes);
    const models::SystemMemory mem = models::system_memory();
    if (models::budget_of(mem.available_bytes) >= need || models::memory_limits_off()) return cpu_plan(facts->n_layers);
    return fail("not enough memory: this model needs about " + models::format_gb(need) + " GB but only " +
                models::format_gb(mem.available_bytes) + " GB is available. Try a smaller model or quantization.");
}

// The context refers to the model, so it is freed before it. Clearing model_path makes the next
// ensure_loaded load again. The residency figures are not touched here; that is left to the
// caller.
void unload_text_model(TextEngine& engine) {
    engine.context.reset();
    engine.projector.reset();
    engine.model.reset();
    engine.model_path.reset();
}

// Does not wait: if the lock cannot be had at once, the model stays and the result is false.
bool try_unload_text_engine(const TextEngineHandle& engine) {
    auto guard = engine->try_lock(/*accept_poison=*/false);
    if (!guard) return false;
    unload_text_model(**guard);
    return true;
}

TextEngineHandle make_text_engine() {
    auto engine = std::make_shared<PoisonMutex<TextEngine>>();
    // The closure is stored inside the engine, so a shared handle here would be a cycle that keeps
    // the engine alive for good. An engine already gone counts as unloaded.
    engine->lock_anyway()->residency_unloader = [weak = std::weak_ptr(engine)] {
        const TextEngineHandle held = weak.lock();
        return !held || try_unload_text_engine(held);
    };
    return engine;
}

Status ensure_loaded(TextEngine& engine, std::string_view name, const std::filesystem::path& path,
                     std::optional<std::uint32_t> n_ctx) {
    if (!engine.backend_ready) {
        llama_support::init_backend();
        engine.backend_ready = true;
    }
    // The match is by name alone: another path or n_ctx under the loaded name reloads nothing.
    if (engine.model_path && *engine.model_path == name) return {};

    // Dropped before room is made, so that two models are not held at once.
    unload_text_model(engine);
    models::forget_resident(models::engine_kind::text);

    const std::uint32_t ctx = n_ctx.value_or(k_default_ctx);
    const std::optional<GgufFacts> facts = read_gguf_facts(path);
    std::uint64_t weights = 0, kv = 0;
    if (facts) {
        weights = facts->file_bytes;
        kv = kv_estimate(*facts, ctx);
    } else {
        // An unreadable header is not yet an error: the file size stands in for the need. Without
        // pooled devices, plan_model_load then refuses the load.
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        weights = ec ? 0 : size;
    }
    const std::uint64_t need = saturating_add(weights, kv);

    if (engine.residency_unloader) {
        if (auto room = models::make_room(models::engine_kind::text, need, engine.residency_unloader); !room) return room;
    }

    llama_model_params params = llama_model_default_params();
    if (!engine.pooled_devices) {
        auto plan = plan_model_load(path, kv);
        if (!plan) {
            // Each refusal from here on clears the text kind's figures, so a model that never
            // loaded is not counted as resident.
            models::forget_resident(models::engine_kind::text);
            return fail(std::move(plan.error()));
        }
        log::info(k_target, "local-ai: loading {} with {}/{} layers on {} ({} GB free), weights {} GB, n_ctx {}, kv ~{} MB",
                  name, plan->n_gpu_layers, plan->n_layers, plan->accelerator.value_or("cpu"),
                  models::format_gb(plan->vram_free_bytes), models::format_gb(weights, 2), ctx,
                  static_cast<std::uint64_t>(std::llround(static_cast<double>(kv) / 1e6)));
        // A negative layer count means all layers, passed as the largest int.
        params.n_gpu_layers = plan->n_gpu_layers < 0 ? 2147483647 : plan->n_gpu_layers;
    } else {
        log::info(k_target, "local-ai: loading {} across {} pooled device(s), weights {} GB", name,
                  engine.pooled_devices->size(), models::format_gb(weights, 2));
        if (engine.pooled_devices->empty()) {
            models::forget_resident(models::engine_kind::text);
            return fail("pool devices rejected: the list holds no device");
        }
        params.n_gpu_layers = 2147483647;
    }
    // llama.cpp reads the device list up to a null entry.
    std::vector<ggml_backend_dev_t> devices;
    if (engine.pooled_devices) {
        // The null entry is added before data() is taken, as growth may move the buffer. The
        // vector must outlive the load call, which reads through this pointer.
        devices = *engine.pooled_devices;
        devices.push_back(nullptr);
        params.devices = devices.data();
    }
    params.progress_callback = on_load_progress;
    params.progress_callback_user_data = nullptr;

    // Set up before the load, so that the loader's messages can go into the error text.
    llama_support::ErrorCapture capture;
    LlamaModelPtr model(llama_model_load_from_file(path.c_str(), params));
    if (!model) {
        models::forget_resident(models::engine_kind::text);
        return fail("failed to load model " + std::string(name) + ": " + capture.text("the loader gave no reason"));
    }
    engine.model_path = std::string(name);
    engine.model = std::move(model);
    engine.facts = facts;
    // The estimate, not a measured size; BusyWhile reports it again after each job.
    engine.resident_bytes = need;
    log::info(k_target, "local-ai: loaded {}", name);
    return {};
}

// What remains for the KV cache after other kinds and the weights: a budget of 16 GB with 3 GB
// held and 5 GB of weights leaves 8 GB. It stops at 0 instead of wrapping.
std::uint64_t kv_memory_budget(std::uint64_t weights) {
    const std::uint64_t budget = models::residency_registry().admission_budget();
    return saturating_sub(saturating_sub(budget, models::held_by_other_kinds(models::engine_kind::text)), weights);
}

// Example: 1073741824 bytes less the fixed 268435456 leave 805306368; divided by 1.5 and by 131072
// bytes per token that is 4096 tokens. No memory figure or an unknown token cost means no limit.
std::uint32_t tokens_that_fit(std::uint64_t kv_bytes_per_token, std::optional<std::uint64_t> memory) {
    constexpr std::uint32_t k_unlimited = std::numeric_limits<std::uint32_t>::max();
    if (!memory || kv_bytes_per_token == 0) return k_unlimited;
    const double usable = static_cast<double>(saturating_sub(*memory, 268'435'456ull));
    const double tokens = usable / 1.5 / static_cast<double>(kv_bytes_per_token);
    if (!(tokens > 0)) return 0;
    // Checked before the cast, since converting a double outside the target's range is undefined.
    if (tokens >= static_cast<double>(k_unlimited)) return k_unlimited;
    return static_cast<std::uint32_t>(tokens);
}

}  // namespace quill::local_ai
