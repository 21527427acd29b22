// The one owner of the process's text engine. Text generation, the decision
// model and the vision OCR all run on it through this service; nothing else
// takes the engine's lock or sets its busy flag.
//
// It owns the engine and its lock, the busy flag (set while any job holds
// the engine), the generation ids (the first of a process is 1), the cancel
// flags of the running local generations and their heartbeats. A generation
// started here runs on a thread of its own, "local-ai-gen-<id>", and reports
// everything after its start as GenEvents on its sink, ending with exactly
// one done or one error event.
//
// Lock order: a job holds the engine lock while it calls the residency
// registry; the registry only ever try-locks the engine (its unloader).
//
// Thread-safe. Generation threads hold shared state only, so they may
// outlive the service (and the test) that started them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/result.hpp"
#include "local_ai/generate.hpp"
#include "local_ai/text_engine.hpp"

namespace quill::local_ai {

// A generation as the service runs it.
struct TextGeneration {
    std::string model_name;              // the engine's name for the model: the accepted file name
    std::filesystem::path model_path;    // the model file, checked to exist
    GenerateRequest request;
};

// Where a generation may run instead of this process's engine: the pool of
// other computers. The service asks it first, with the id already taken.
class GenerationRoute {
public:
    virtual ~GenerationRoute() = default;
    // True when the route took generation `id`: its events (or its one
    // "error" event when it could not pass it on) reach `sink` from the route,
    // and nothing starts here. Must not block on a generation.
    virtual bool take(std::uint32_t id, const TextGeneration& generation, const GenEventSink& sink) = 0;
    // True when `id` is one of the route's generations; it has been asked to
    // cancel it, and the local cancel flags are left alone.
    virtual bool cancel(std::uint32_t id) = 0;
};

struct TextEngineStatus {
    std::optional<std::string> loaded_model;  // none while the engine is in use, poisoned or empty
    bool busy = false;                        // a job holds the engine
    std::size_t local_generations = 0;        // started here and not yet ended
};

class TextEngineService {
public:
    TextEngineService();
    ~TextEngineService();
    TextEngineService(const TextEngineService&) = delete;
    TextEngineService& operator=(const TextEngineService&) = delete;

    // Takes the next id, then offers the generation to the route; when the
    // route does not take it, registers its cancel flag and starts its
    // thread. The thread waits for the engine (its heartbeat says "queued"),
    // runs generate_text with the busy flag set, and at its end sets the text
    // kind's resident bytes back to the load-time figure, sends the error
    // event of a failed run and drops its cancel flag, all before it lets go
    // of the engine. Errors, with no event sent: "cancel registry poisoned",
    // "failed to spawn generation thread: <system error>"; the id is spent
    // either way.
    Result<std::uint32_t> start(TextGeneration generation, GenEventSink sink);

    // Cancels generation `id`: the route's, else the local one, which then
    // ends with done {"cancel"} at its next check (also while it still waits
    // for the engine). An unknown or finished id changes nothing.
    void cancel(std::uint32_t id);

    // Never waits for the engine.
    TextEngineStatus status() const;

    // Runs `work` with the engine to itself, for the jobs other than text
    // generation (the decision model, the vision OCR). Waits for the engine
    // (fails with "inference engine lock poisoned"), sets busy while `work`
    // runs and afterwards, however it ended, sets the text kind's resident
    // bytes back to the engine's load-time figure when a model is loaded and
    // stamps its use. `work` makes its model the loaded one with
    // ensure_loaded (the registry is asked for room) and may then use the
    // model, its facts and its projector; it must not call back into the
    // service. `work` returns a Result; its value or error is returned.
    template <class Work>
    std::invoke_result_t<Work&, TextEngine&> run_with_engine(Work&& work);

    // Waits for the engine; when it holds a model whose name `which`
    // accepts, unloads it and drops the text kind's residency entry. True
    // when it unloaded. A poisoned engine is left alone (false).
    template <class Which>
    bool unload_if(Which&& which);

    // Replaces the route (none: every generation runs here).
    void set_route(std::shared_ptr<GenerationRoute> route);

    // The heartbeat's period (5 s). Test seam.
    void set_heartbeat_period(std::chrono::milliseconds period);

    // The engine's lock itself, for tests that wait for the last job to let
    // go or look at the record. Features use run_with_engine.
    const TextEngineHandle& test_engine() const;

private:
    struct Shared;
    // The body of the thread "local-ai-gen-<id>".
    static void run_generation(const std::shared_ptr<Shared>& shared, std::uint32_t id,
                               const std::shared_ptr<std::atomic<bool>>& cancel, const TextGeneration& generation,
                               GenEventSink sink);
    // Locks the engine, sets busy, runs `work`, restores the figures.
    Status hold_engine(const std::function<void(TextEngine&)>& work);
    bool unload_matching(const std::function<bool(const std::string&)>& which);

    std::shared_ptr<Shared> shared_;
};

template <class Work>
std::invoke_result_t<Work&, TextEngine&> TextEngineService::run_with_engine(Work&& work) {
    using R = std::invoke_result_t<Work&, TextEngine&>;
    static_assert(std::is_same_v<typename R::error_type, std::string>, "work returns a Result");
    std::optional<R> outcome;
    if (Status held = hold_engine([&](TextEngine& engine) { outcome.emplace(work(engine)); }); !held)
        return fail(std::move(held.error()));
    return std::move(*outcome);
}

template <class Which>
bool TextEngineService::unload_if(Which&& which) {
    return unload_matching([&](const std::string& name) { return static_cast<bool>(which(name)); });
}

}  // namespace quill::local_ai
