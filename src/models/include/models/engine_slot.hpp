// The engine slot: how an on-device engine (speech-to-text, text-to-speech,
// pictures, OCR, meshes) is kept loaded between requests, replaced, unloaded
// and deleted, written once for all of them.
//
// Contract for an engine's code:
//   - Its managed state S holds `EngineSlot<E> slot;` and nothing else it
//     needs locked with it. Register S empty at start (an unlocked lock over
//     an empty slot).
//   - E is movable (constructed and assigned) and has a `std::string model_id` member: the id it was
//     loaded for. Dropping E frees the model.
//   - A request runs `with_engine<S>`: it holds the slot's lock for the
//     whole of a load plus the work, so one job of the kind runs at a time.
//     An empty slot, or one holding another id, is emptied first; then the
//     engine's need is asked for (its folder and the bytes it takes; most
//     engines name files, and `estimate_model_memory` over them is the
//     need), the bytes are admitted with `make_room_for_engine<S>` for the
//     kind (its refusal text is the error, unchanged), and the engine is
//     loaded. A failed load
//     forgets the kind's residency entry and leaves the slot empty. After
//     the work, success or not, the kind is touched. A loaded engine
//     survives a failed job.
//   - A load or a job that throws (out of memory, a library's own error)
//     never unwinds through the lock: the slot is emptied (a job that threw
//     may have left its engine half-updated), the kind is forgotten, and the
//     reply is the kind's `stopped` text followed by the exception's text.
//     The next request loads afresh.
//   - The residency registry's unloader for the kind only try-locks the slot
//     (see engine_slot_unloader in models/residency.hpp): an engine that
//     is working is never evicted, and the registry never waits for an
//     engine lock, so holding the slot while calling the registry cannot
//     deadlock. Never take the slot's lock inside a registry call.
//   - `unload_engine` waits for a running job, drops the engine (unless
//     the lock is poisoned) and forgets the kind in every case.
//   - `drop_engine_for` waits likewise and drops the engine only when it
//     was loaded for the given id, forgetting the kind then.
//   - `remove_model_folder` deletes a model's folder ("delete failed: "
//     and the system's text); a folder that is not there is no error, and a
//     symbolic link is removed as a link.
//   - `model_files_present` answers the "model ready" commands: existence
//     only, in the order given, stopping at the first missing file; it takes
//     no lock.
//   - A lock whose holder unwound is poisoned: `with_engine` then fails
//     with "<what> poisoned" ("stt engine poisoned", ...); unload and drop
//     skip the engine but still forget the kind.
//
// This header is for code inside the application library, which provides
// the residency registry it calls.
//
// All functions are thread-safe; they block while another job holds the
// slot, except the registry's unloader.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "models/residency.hpp"
#include "models/model_folder.hpp"
#include "shell/app_handle.hpp"

namespace quill::models {

template <class E>
using EngineSlot = PoisonMutex<std::optional<E>>;

// What a kind of engine tells the slot functions.
struct EngineSlotKind {
    EngineKind residency_kind;  // engine_kind::speech_to_text, ...
    std::string_view what;      // "stt engine": its lock's poison error is "stt engine poisoned"
    // "transcription stopped": a load or a job that throws answers
    // "transcription stopped: " + the exception's text; empty: its text alone.
    std::string_view stopped;
};

// The failure text of an exception caught in the slot.
inline std::string engine_stopped_text(const EngineSlotKind& kind, std::string_view what) {
    if (kind.stopped.empty()) return std::string(what);
    std::string text(kind.stopped);
    text += ": ";
    text += what;
    return text;
}

// Runs `body` (() -> Result<T>) with the slot's lock held by the caller and
// turns whatever it throws into a failure: the engine goes, the kind is
// forgotten, and the lock is released normally, never poisoned.
template <class E, class Body>
std::invoke_result_t<Body&> contain_engine_failure(std::optional<E>& slot, const EngineSlotKind& kind, Body&& body) {
    std::string error;
    try {
        return body();
    } catch (const std::exception& e) {
        error = engine_stopped_text(kind, e.what());
    } catch (...) {
        error = engine_stopped_text(kind, "unknown failure");
    }
    slot.reset();
    forget_resident(kind.residency_kind);
    return fail(std::move(error));
}

// The result type of `work` applied to the engine: a Result<T>.
template <class E, class Work>
using WorkResult = std::invoke_result_t<Work&, E&>;

// What loading an engine takes: the model's folder (handed to the load) and
// the bytes the residency registry admits for it.
struct EngineNeed {
    std::filesystem::path folder;
    std::uint64_t bytes = 0;
};

// Runs `work` on the engine loaded for `id` (see the header comment).
//   need:  () -> Result<EngineNeed>, asked only when a load is due, after
//          the old engine went and with the slot's lock held;
//   load:  (const std::filesystem::path& folder) -> Result<E>;
//   work:  (E&) -> Result<T>.
template <class S, class E, class Need, class Load, class Work>
WorkResult<E, Work> with_engine(const shell::AppHandle& app, S& state, const EngineSlotKind& kind,
                                std::string_view id, Need&& need, Load&& load, Work&& work) {
    auto guard = state.slot.lock(kind.what);
    if (!guard) return fail(std::move(guard.error()));
    std::optional<E>& slot = **guard;
    return contain_engine_failure(slot, kind, [&]() -> WorkResult<E, Work> {
        if (!slot || slot->model_id != id) {
            slot.reset();  // the old engine goes before the new one is admitted
            Result<EngineNeed> needed = need();
            if (!needed) return fail(std::move(needed.error()));
            if (auto room = make_room_for_engine<S>(app, kind.residency_kind, needed->bytes); !room)
                return fail(std::move(room.error()));
            Result<E> loaded = load(needed->folder);
            if (!loaded) {
                forget_resident(kind.residency_kind);
                return fail(std::move(loaded.error()));
            }
            slot.emplace(std::move(*loaded));
        }
        auto result = work(*slot);
        touch_resident(kind.residency_kind);
        return result;
    });
}

// with_engine for an engine whose need is the sizes of named files:
//   folder:  () -> Result<std::filesystem::path>, the model's folder;
//   files:   the file names whose sizes (estimate_model_memory) make the need.
template <class S, class E, class Folder, class Load, class Work>
WorkResult<E, Work> with_engine(const shell::AppHandle& app, S& state, const EngineSlotKind& kind,
                                std::string_view id, Folder&& folder, const std::vector<std::string>& files,
                                Load&& load, Work&& work) {
    auto need = [&]() -> Result<EngineNeed> {
        Result<std::filesystem::path> dir = folder();
        if (!dir) return fail(std::move(dir.error()));
        return EngineNeed{*dir, estimate_model_memory(*dir, files)};
    };
    return with_engine<S, E>(app, state, kind, id, need, std::forward<Load>(load), std::forward<Work>(work));
}

// Drops whatever engine is loaded; forgets the kind in every case.
template <class S>
void unload_engine(S& state, const EngineSlotKind& kind) {
    if (auto guard = state.slot.lock(kind.what)) (*guard)->reset();
    forget_resident(kind.residency_kind);
}

// Drops the engine only when it was loaded for `id`, and forgets the kind
// then. True when it dropped one.
template <class S>
bool drop_engine_for(S& state, const EngineSlotKind& kind, std::string_view id) {
    auto guard = state.slot.lock(kind.what);
    if (!guard || !**guard || (**guard)->model_id != id) return false;
    (*guard)->reset();
    forget_resident(kind.residency_kind);
    return true;
}

}  // namespace quill::models
