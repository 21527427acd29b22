// The residency registry and the memory budget shared by every engine that
// holds model weights in memory (the text engine, the image, speech, OCR and
// mesh engines, and the media programs' jobs).
//
// Before it loads, an engine asks make_room for the bytes it needs; the
// registry evicts the least recently used models of other kinds that can be
// dropped at once, refuses a model that does not fit (unless the memory
// limits are off) and, once a model is admitted, unloads it after ten
// minutes without use. Engines tell it when they use, resize or drop their
// model (touch_resident, set_resident_bytes, forget_resident).
//
// Budget: 80 % of the memory the system reports available (MemAvailable of
// /proc/meminfo). That figure already leaves out the anonymous memory that
// resident models of this process hold (their caches, and weights that are
// not file-backed), while the registry counts those models again in `held`;
// so the admission budget adds back the anonymous memory this process took
// since it last held no model, up to what its models are counted for.
//
// Lock order: an engine may hold its own lock while it calls in here; the
// registry never waits for an engine lock (unloaders only try-lock), so the
// order cannot deadlock. Unloaders run under the registry lock: they must
// not block and must not call back into the registry.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "models/engine_kind.hpp"
#include "shell/app_handle.hpp"

namespace quill::models {

// "text", "image", "speech-to-text", "text-to-speech", "OCR", "3D model",
// "image and video"; "unknown" for any other value.
std::string_view residency_kind_label(EngineKind kind);

// Drops the model of its kind: true when it is gone (or there was nothing),
// false when it cannot be dropped at this moment. Called with the registry
// lock held; must not block.
using Unloader = std::function<bool()>;

struct SystemMemory {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;  // total_bytes when the system gives no figure
    bool available_estimated = false;   // true exactly when available fell back to total
};

// The figures of a /proc/meminfo text (kB lines).
SystemMemory parse_meminfo(std::string_view text);
// A fresh reading (no cache) from the current memory source.
SystemMemory system_memory();
// Test seam: replaces where system_memory reads from; an empty function
// restores /proc/meminfo.
void set_system_memory_source(std::function<SystemMemory()> source);

// 80 % of `available`, truncated, saturating.
std::uint64_t budget_of(std::uint64_t available);
// budget_of a fresh system_memory reading.
std::uint64_t memory_budget();

// The sizes of the named files inside `folder`, times 1.25 (truncated,
// saturating); a file whose size cannot be read counts 0.
std::uint64_t estimate_model_memory(const std::filesystem::path& folder, const std::vector<std::string>& files);

// Bytes as decimal gigabytes with `decimals` digits after the point ("6.4").
std::string format_gb(std::uint64_t bytes, int decimals = 1);

// The refusal texts of an admission that does not fit.
std::string not_enough_memory_error(std::uint64_t need, std::uint64_t held, std::uint64_t budget, bool busy);

// The memory-limits switch: false at start (limits enforced), never saved.
bool memory_limits_off();
void set_memory_limits_off(bool off);

// One resident model as the status command reports it.
struct ResidentInfo {
    std::string slot;
    std::uint64_t bytes = 0;
    std::uint64_t idle_seconds = 0;
    static constexpr std::string_view json_name = "ResidentInfo";
    static constexpr auto json_fields = std::make_tuple(json::field("slot", &ResidentInfo::slot),
                                                        json::field("bytes", &ResidentInfo::bytes),
                                                        json::field("idleSeconds", &ResidentInfo::idle_seconds));
};

class ResidencyRegistry {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // What the registry reads of the world; the process-wide registry uses
    // the monotonic clock, system_memory, this process's anonymous resident
    // memory and starts the idle task on the first admission.
    struct Environment {
        std::function<TimePoint()> now;
        std::function<SystemMemory()> memory;
        std::function<std::optional<std::uint64_t>()> process_anon_bytes;  // none: unknown
        std::function<void()> on_admit;
    };

    explicit ResidencyRegistry(Environment env);

    // Admits `need` bytes for `kind` (see the header comment): drops the
    // kind's own entry without calling its unloader, evicts the least
    // recently used evictable entries of other kinds while the sum does not
    // fit, and admits with a fresh entry. Fails with "model residency
    // registry poisoned" or the refusal text; on failure the kind has no
    // entry and `unloader` is dropped.
    Status make_room(EngineKind kind, std::uint64_t need, Unloader unloader);

    // Act only on an existing entry (a poisoned registry is left alone).
    void touch(EngineKind kind);
    void set_bytes(EngineKind kind, std::uint64_t bytes);
    void forget(EngineKind kind);  // drops the entry, never calls its unloader

    // Sum of the bytes of every other kind's entry; 0 when poisoned.
    std::uint64_t held_by_other_kinds(EngineKind kind);
    // The budget for everything resident: 80 % of the available memory plus
    // what this process's resident models already took out of it.
    std::uint64_t admission_budget();
    // The entries in kind order; empty when poisoned.
    std::vector<ResidentInfo> snapshot();
    bool holds(EngineKind kind);

    // One pass of the idle unloader: every entry idle for 600 s or more is
    // offered to its unloader and removed when it answers true.
    void idle_pass();

private:
    struct Entry {
        TimePoint last_use;
        Unloader unloader;
        std::uint64_t bytes = 0;
    };
    using Map = std::map<EngineKind, Entry>;

    Status admit(EngineKind kind, std::uint64_t need, Unloader unloader);
    std::uint64_t budget_locked(const Map& entries);

    Environment env_;
    PoisonMutex<Map> entries_;
    // Anonymous memory of this process when it last held no in-process
    // model; guarded by entries_' lock.
    std::optional<std::uint64_t> anon_baseline_;
};

// The process-wide registry, created empty on first use.
ResidencyRegistry& residency_registry();

// The process-wide registry's operations.
Status make_room(EngineKind kind, std::uint64_t need, Unloader unloader);
void touch_resident(EngineKind kind);
void set_resident_bytes(EngineKind kind, std::uint64_t bytes);
void forget_resident(EngineKind kind);
std::uint64_t held_by_other_kinds(EngineKind kind);

// Starts the idle unloader (a pass every 30 s on the asynchronous runtime)
// once per process.
void ensure_idle_unloader();

// This process's anonymous resident memory (RssAnon of /proc/self/status).
std::optional<std::uint64_t> process_anon_bytes();

// The unloader of an engine whose managed state S holds its engine slot as
// `slot`, a PoisonMutex over something that resets to empty with `= {}`.
// It answers true when S is not registered, drops the engine when the slot's
// lock is free, and answers false while the slot is busy or poisoned.
template <class S>
Unloader engine_slot_unloader(const shell::AppHandle& app) {
    return [app = &app]() -> bool {
        S* state = app->try_state<S>();
        if (!state) return true;
        auto guard = state->slot.try_lock(/*accept_poison=*/false);
        if (!guard) return false;
        **guard = {};
        return true;
    };
}

// make_room for the engines of kinds 1 to 5 with their slot unloader.
template <class S>
Status make_room_for_engine(const shell::AppHandle& app, EngineKind kind, std::uint64_t need) {
    return make_room(kind, need, engine_slot_unloader<S>(app));
}

}  // namespace quill::models
