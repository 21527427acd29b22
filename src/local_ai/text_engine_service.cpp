#include "local_ai/text_engine_service.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>

#include "core/poison_mutex.hpp"
#include "core/threads.hpp"
#include "generation_heartbeat.hpp"
#include "models/residency.hpp"

namespace quill::local_ai {
namespace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace

struct TextEngineService::Shared {
    // constant after construction
    const TextEngineHandle engine = make_text_engine();

    std::atomic<bool> busy{false};
    std::atomic<std::uint32_t> next_id{1};
    std::atomic<std::int64_t> heartbeat_ms{5000};
    // Generation id to the cancel flag of that running local generation.
    PoisonMutex<std::map<std::uint32_t, CancelFlag>> cancels;

    std::mutex route_mutex;
    std::shared_ptr<GenerationRoute> route;  // guarded by route_mutex

    std::shared_ptr<GenerationRoute> current_route() {
        std::lock_guard lock(route_mutex);
        return route;
    }
    void remove_cancel(std::uint32_t id) {
        if (auto flags = cancels.lock("cancel registry")) (*flags)->erase(id);
    }
};

namespace {

// The busy flag over one job's use of the engine, whose lock the job holds.
// Its end, however the job ended, puts the text kind's residency figures
// back to the engine's load-time count and stamps the use.
class BusyWhile {
public:
    BusyWhile(std::atomic<bool>& busy, const TextEngine& engine) : busy_(busy), engine_(engine) { busy_.store(true); }
    ~BusyWhile() {
        busy_.store(false);
        if (engine_.model) models::set_resident_bytes(models::engine_kind::text, engine_.resident_bytes);
        models::touch_resident(models::engine_kind::text);
    }
    BusyWhile(const BusyWhile&) = delete;
    BusyWhile& operator=(const BusyWhile&) = delete;

private:
    std::atomic<bool>& busy_;
    const TextEngine& engine_;
};

}  // namespace

void TextEngineService::run_generation(const std::shared_ptr<Shared>& shared, std::uint32_t id,
                                       const CancelFlag& cancel, const TextGeneration& generation,
                                       GenEventSink sink) {
    Heartbeat heartbeat(std::chrono::milliseconds(shared->heartbeat_ms.load()), std::move(sink));
    const GenEventSink& emit = heartbeat.sink();

    auto engine = shared->engine->lock("inference engine lock");
    if (!engine) {
        emit(GenEvent{GenEvent::Error{engine.error()}});
        shared->remove_cancel(id);
        return;
    }
    heartbeat.set_loading();
    Status outcome;
    {
        BusyWhile busy(shared->busy, **engine);
        try {
            outcome = generate_text(**engine, generation.model_name, generation.model_path, generation.request,
                                    *cancel, emit);
        } catch (const std::exception& e) {
            // A fault of the library (out of memory, most likely): the
            // generation still ends with its one error event, and the engine
            // stays usable.
            outcome = fail(std::string("generation failed: ") + e.what());
        }
    }
    if (!outcome) emit(GenEvent{GenEvent::Error{outcome.error()}});
    // Before the engine is let go: whoever waits for the engine next sees
    // this generation's flag gone.
    shared->remove_cancel(id);
}

TextEngineService::TextEngineService() : shared_(std::make_shared<Shared>()) {}

TextEngineService::~TextEngineService() = default;

Result<std::uint32_t> TextEngineService::start(TextGeneration generation, GenEventSink sink) {
    // Taken before the route is chosen: a generation that then fails has
    // spent its id all the same.
    const std::uint32_t id = shared_->next_id.fetch_add(1);
    if (auto route = shared_->current_route(); route && route->take(id, generation, sink)) return id;

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        auto flags = shared_->cancels.lock("cancel registry");
        if (!flags) return fail(std::move(flags.error()));
        (**flags)[id] = cancel;
    }
    try {
        spawn_named("local-ai-gen-" + std::to_string(id),
                    [shared = shared_, id, cancel, generation = std::move(generation), sink = std::move(sink)] {
                        run_generation(shared, id, cancel, generation, sink);
                    })
            .detach();
    } catch (const std::system_error& e) {
        shared_->remove_cancel(id);
        return fail(std::string("failed to spawn generation thread: ") + e.what());
    }
    return id;
}

void TextEngineService::cancel(std::uint32_t id) {
    if (auto route = shared_->current_route(); route && route->cancel(id)) return;
    if (auto flags = shared_->cancels.lock("cancel registry")) {
        if (auto it = (*flags)->find(id); it != (*flags)->end()) it->second->store(true);
    }
}

TextEngineStatus TextEngineService::status() const {
    TextEngineStatus status;
    if (auto engine = shared_->engine->try_lock(/*accept_poison=*/false)) status.loaded_model = (**engine).model_path;
    status.busy = shared_->busy.load();
    if (auto flags = shared_->cancels.lock("cancel registry")) status.local_generations = (*flags)->size();
    return status;
}

Status TextEngineService::hold_engine(const std::function<void(TextEngine&)>& work) {
    auto engine = shared_->engine->lock("inference engine lock");
    if (!engine) return fail(std::move(engine.error()));
    BusyWhile busy(shared_->busy, **engine);
    work(**engine);
    return {};
}

bool TextEngineService::unload_matching(const std::function<bool(const std::string&)>& which) {
    auto engine = shared_->engine->lock("inference engine lock");
    if (!engine || !(*engine)->model_path || !which(*(*engine)->model_path)) return false;
    unload_text_model(**engine);
    models::forget_resident(models::engine_kind::text);
    return true;
}

void TextEngineService::set_route(std::shared_ptr<GenerationRoute> route) {
    std::lock_guard lock(shared_->route_mutex);
    shared_->route = std::move(route);
}

void TextEngineService::set_heartbeat_period(std::chrono::milliseconds period) {
    shared_->heartbeat_ms.store(period.count());
}

const TextEngineHandle& TextEngineService::test_engine() const { return shared_->engine; }

}  // namespace quill::local_ai
