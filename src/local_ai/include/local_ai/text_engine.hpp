// The text engine: one loaded GGUF language model per process, run in-process
// through llama.cpp on the CPU backend, shared by text generation, the
// decision model and the llama.cpp vision OCR.
//
// Every user holds the engine's lock for the whole of its work; the lock
// guards the TextEngine record. In the application the TextEngineService
// (text_engine_service.hpp) owns the engine and its lock; the pool
// coordinator child keeps an engine of its own. ensure_loaded is the one way
// to make a model the loaded one. While holding the engine lock, code may
// call into the residency registry; the registry only ever try-locks the
// engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"

struct llama_model;
struct ggml_backend_device;

namespace quill::local_ai {

// What a GGUF file's metadata says about a model.
struct GgufFacts {
    std::string architecture;           // "general.architecture", empty when absent
    std::uint64_t file_bytes = 0;       // size of the model file
    std::uint64_t kv_bytes_per_token = 0;  // 0 when it cannot be computed
    std::uint32_t n_layers = 0;         // block count, 0 when absent
    std::uint32_t n_ctx_train = 0;      // training context, 0 when absent
    bool operator==(const GgufFacts&) const = default;
    static constexpr std::string_view json_name = "GgufFacts";
    static constexpr auto json_fields = std::make_tuple(
        json::field("fileBytes", &GgufFacts::file_bytes), json::field("nLayers", &GgufFacts::n_layers),
        json::field("nCtxTrain", &GgufFacts::n_ctx_train), json::field("architecture", &GgufFacts::architecture),
        json::field("kvBytesPerToken", &GgufFacts::kv_bytes_per_token));
};

// How a model is to be placed; this build runs on the CPU only.
struct LoadPlan {
    std::int32_t n_gpu_layers = 0;  // negative: every layer
    std::uint32_t n_layers = 0;
    bool fully_offloaded = false;
    std::optional<std::string> accelerator;
    std::uint64_t vram_free_bytes = 0;
    static constexpr std::string_view json_name = "LoadPlan";
    static constexpr auto json_fields = std::make_tuple(
        json::field("nGpuLayers", &LoadPlan::n_gpu_layers), json::field("nLayers", &LoadPlan::n_layers),
        json::field("fullyOffloaded", &LoadPlan::fully_offloaded),
        json::field("accelerator", &LoadPlan::accelerator), json::field("vramFreeBytes", &LoadPlan::vram_free_bytes));
};

struct LlamaModelDeleter {
    void operator()(llama_model* model) const;
};
using LlamaModelPtr = std::unique_ptr<llama_model, LlamaModelDeleter>;

// A generation's llama.cpp context with its threadpool (generate.cpp).
struct GenerationContext;
struct GenerationContextDeleter {
    void operator()(GenerationContext* context) const;
};
using GenerationContextPtr = std::unique_ptr<GenerationContext, GenerationContextDeleter>;

struct TextEngine {
    // The loaded model's name as its caller gave it (relative to the
    // `local-models` folder); present exactly when `model` is.
    std::optional<std::string> model_path;
    LlamaModelPtr model;
    // Facts read at the last load (kept when the model is unloaded).
    std::optional<GgufFacts> facts;
    // Set only by the pool coordinator child: load across these devices.
    std::optional<std::vector<ggml_backend_device*>> pooled_devices;
    // A vision projector attached to the loaded model; goes with it.
    std::shared_ptr<void> projector;
    // The last generation's context, kept for the next generation of the
    // same size (a fresh context costs its set-up and a slower first decode).
    // Kept only while its cache fits in `resident_bytes`; goes with the model.
    GenerationContextPtr context;
    // Weights plus the estimated key-value cache, counted at load time.
    std::uint64_t resident_bytes = 0;
    // The llama.cpp backend is initialised once per process, never torn down.
    bool backend_ready = false;
    // How the residency registry drops this engine's model when it needs the
    // room: try-locks the engine, never blocks. Set once by
    // make_text_engine; empty in an engine the registry does not count (the
    // pool coordinator child's), which then asks for no room and has no
    // memory limit on its contexts.
    std::function<bool()> residency_unloader;
};

// The engine's lock, shared by its users and by the residency unloader.
using TextEngineHandle = std::shared_ptr<PoisonMutex<TextEngine>>;

// An empty engine whose residency_unloader is try_unload_text_engine of
// itself (held weakly: the registry does not keep the engine alive).
TextEngineHandle make_text_engine();

// Incremented at every model-load progress callback, decoded prompt batch
// and decoded answer token of any inference in the process; the generation
// heartbeat reads it to tell whether anything is making progress.
inline std::atomic<std::uint64_t> inference_ticks{0};

// The facts of a GGUF file's metadata, read without tensor data; none when
// the file cannot be read as GGUF (or its path is not UTF-8).
std::optional<GgufFacts> read_gguf_facts(const std::filesystem::path& path);

// The CPU plan, or "could not read GGUF header: <path>", or (limits on, the
// model's weights plus `kv_bytes` over 80 % of the available memory) "not
// enough memory: this model needs about X GB but only Y GB is available. Try
// a smaller model or quantization."
Result<LoadPlan> plan_model_load(const std::filesystem::path& path, std::uint64_t kv_bytes);

// Makes `name` (the model at `path`) the loaded model of `engine`, which the
// caller holds locked. A model already loaded under `name` is kept as it is.
// Otherwise the old model is dropped, room for the weights and the cache of
// `n_ctx` tokens (default 8192) is asked of the residency registry when the
// engine has a residency_unloader, the plan is checked and the model loaded.
// After a failure the engine holds no model. Errors: "llama backend init: ",
// the residency refusal, "could not read GGUF header: ", the plan's memory
// text, "pool devices rejected: ", "failed to load model <name>: <loader
// error>".
Status ensure_loaded(TextEngine& engine, std::string_view name, const std::filesystem::path& path,
                     std::optional<std::uint32_t> n_ctx);

// Drops the kept context, the projector, the model and its name.
void unload_text_model(TextEngine& engine);

// The kind-0 unloader: try-locks the engine; unloads and answers true when
// it got the lock, false while the engine is in use or poisoned. Must not be
// called by a thread that holds the engine lock.
bool try_unload_text_engine(const TextEngineHandle& engine);

// Bytes left for the key-value cache of a model with `weights` bytes: the
// residency budget less what other kinds hold and the weights (saturating).
std::uint64_t kv_memory_budget(std::uint64_t weights);

// Context tokens whose cache fits `memory` (after 256 MiB of headroom and a
// factor of 1.5); 4,294,967,295 when there is no figure or no per-token size.
std::uint32_t tokens_that_fit(std::uint64_t kv_bytes_per_token, std::optional<std::uint64_t> memory);

// The key-value bytes the load estimate counts for `n_ctx` tokens.
std::uint64_t kv_estimate(const GgufFacts& facts, std::uint32_t n_ctx);

}  // namespace quill::local_ai
