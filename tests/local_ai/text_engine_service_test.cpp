// The text engine service on the tiny model: the route a pool takes
// generations through, exclusive use of the engine for the other jobs, a
// poisoned engine, and unloading by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "models/residency.hpp"
#include "local_ai/text_engine_service.hpp"
#include "temp_folder.hpp"
#include "tiny_gguf.hpp"

namespace quill::local_ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a fresh TextEngineService in each test, with one tiny model file shared by the suite.
// Generations report through sinks into Events, which the tests poll with eventually for up to 60
// seconds, while jobs given to run_with_engine hold the engine as long as their callback runs.
// OtherJob parks such a job on a second thread so that a local generation has to wait behind it,
// and FakePool plays a route that accepts by model name. The residency registry belongs to the
// process and not to the service, so TearDown clears the text entry between tests.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The condition is tested before the clock on each turn, so one that came true during the last
    // sleep still counts, even past the deadline.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The events of one generation, as its sink received them.
class Events {
public:
    GenEventSink sink() {
        // The sink keeps a bare pointer to this object, so an Events has to outlive the generation
        // that writes to it; the tests wait for ended() on their local generations before leaving
        // the scope.
        return [this](const GenEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e.to_json().dump());
        };
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool ended() const {
        // all() returns a copy taken under the lock, so a generation can go on adding events
        // during the comparison. The prefixes rely on "type" being the first key of the dumped
        // JSON.
        for (const auto& e : all())
            if (e.starts_with(R"({"type":"done")") || e.starts_with(R"({"type":"error")")) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A pool that takes the generations of one model file and reports each as
// queued; it records what it was asked.
class FakePool : public GenerationRoute {
public:
    bool take(std::uint32_t id, const TextGeneration& generation, const GenEventSink& sink) override {
        // Returning false leaves the generation to the service, which then runs it on its own
        // engine.
        if (generation.model_name != "pooled.gguf") return false;
        taken.push_back(id);
        sink(GenEvent{GenEvent::Progress{"queued", 0, 0}});
        return true;
    }
    bool cancel(std::uint32_t id) override {
        asked_to_cancel.push_back(id);
        return std::find(taken.begin(), taken.end(), id) != taken.end();
    }
    std::vector<std::uint32_t> taken, asked_to_cancel;
};

// Another job on the engine, from its start to the end of the scope.
class OtherJob {
public:
    // Returns once the callback has the engine, not merely once the thread exists; otherwise a
    // generation started next could get there first. The engine must still accept jobs, because
    // without a running callback holding_ stays false and this wait does not end.
    explicit OtherJob(TextEngineService& service)
        : thread_([this, &service] {
              (void)service.run_with_engine([this](TextEngine&) -> Status {
                  std::unique_lock lock(mutex_);
                  holding_ = true;
                  wake_.notify_all();
                  // Waiting gives up mutex_ but not the engine. That lets the constructor see
                  // holding_ and the destructor set released_ while the job is still in progress.
                  wake_.wait(lock, [this] { return released_; });
                  return {};
              });
          }) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return holding_; });
    }
    ~OtherJob() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
        // The callback uses the mutex, the condition variable and the flags, so the thread has to
        // be finished before those members are destroyed.
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool holding_ = false, released_ = false;  // guarded by mutex_
    // Declared last: members are initialized in this order, and the thread uses the others as soon
    // as it starts.
    std::thread thread_;
};

class TextEngineServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_generation_threads(1);
        dir_ = new testing::TempFolder();
        ASSERT_TRUE(fixtures::write_tiny_llama_gguf(dir_->path() / "tiny.gguf"));
    }
    static void TearDownTestSuite() {
        set_generation_threads(0);
        delete dir_;
        dir_ = nullptr;
    }
    // The guard that lock_anyway returns is a temporary, gone at the semicolon; only the wait
    // matters. It comes before the registry is cleared because a job still running could put its
    // figures back afterwards.
    void TearDown() override {
        (void)service_.test_engine()->lock_anyway();  // the last job has let go
        models::forget_resident(models::engine_kind::text);
    }

    // The name doubles as the file name under dir_. "pooled.gguf" is never written there, which
    // does no harm because FakePool looks at the name alone.
    static TextGeneration generation(const char* model, std::uint32_t max_tokens = 4) {
        GenerateRequest r;
        r.model_file = model;
        r.prompt = "hello";
        r.max_tokens = max_tokens;
        r.temperature = 0.0f;
        return {model, dir_->path() / model, r};
    }
    Status load_tiny(TextEngine& engine) { return ensure_loaded(engine, "tiny.gguf", dir_->path() / "tiny.gguf", {}); }

    TextEngineService service_;
    static inline testing::TempFolder* dir_ = nullptr;
};

TEST_F(TextEngineServiceTest, RouteTakesItsGenerationsWithIdsFromTheSameSequence) {
    auto pool = std::make_shared<FakePool>();
    service_.set_route(pool);
    Events local, pooled;
    std::uint32_t local_id = 0, pooled_id = 0;
    {
        OtherJob job(service_);  // the local one has to wait
        // start answers while the engine is held, so the id does not wait for the run. Both routes
        // draw on one count: 1 here, 2 for the pooled one, 3 for the generation after the route is
        // removed.
        local_id = *service_.start(generation("tiny.gguf"), local.sink());
        pooled_id = *service_.start(generation("pooled.gguf"), pooled.sink());
        EXPECT_EQ(service_.status().local_generations, 1u);  // the pooled one runs elsewhere
        service_.cancel(pooled_id);                          // the pool's: the local flags are left alone
        service_.cancel(local_id);                           // the pool declines; the local flag is set
    }
    EXPECT_EQ(local_id, 1u);
    EXPECT_EQ(pooled_id, 2u);
    EXPECT_EQ(pool->taken, std::vector<std::uint32_t>{2});
    // The pool is asked about both cancels in call order, including id 1, which it never took.
    EXPECT_EQ(pool->asked_to_cancel, (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(pooled.all(), std::vector<std::string>{R"({"type":"progress","stage":"queued","done":0,"total":0})"});
    ASSERT_TRUE(eventually([&] { return local.ended(); }));
    // The cancel arrived while OtherJob still had the engine, so the generation ends before any
    // prompt token is read and both counts are 0.
    EXPECT_EQ(local.all().back(), R"({"type":"done","finish":"cancel","promptTokens":0,"completionTokens":0})");

    service_.set_route(nullptr);  // no pool: the same model runs here
    Events after;
    EXPECT_EQ(*service_.start(generation("tiny.gguf"), after.sink()), 3u);
    ASSERT_TRUE(eventually([&] { return after.ended(); }));
    EXPECT_TRUE(after.all().back().starts_with(R"({"type":"done")")) << after.all().back();
}

TEST_F(TextEngineServiceTest, RunWithEngineIsExclusiveAndRestoresTheResidencyFigures) {
    TextEngineStatus during;
    auto answer = service_.run_with_engine([&](TextEngine& engine) -> Result<int> {
        if (auto loaded = load_tiny(engine); !loaded) return fail(loaded.error());
        models::set_resident_bytes(models::engine_kind::text, 1);  // the job's own figure while it runs
        // Asked from a second thread because this one is inside the job. The join puts the write
        // to `during` before the checks that read it.
        std::thread([&] { during = service_.status(); }).join();
        return 42;
    });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, 42);
    EXPECT_TRUE(during.busy);
    EXPECT_FALSE(during.loaded_model);  // in use
    const TextEngineStatus after = service_.status();
    EXPECT_FALSE(after.busy);
    EXPECT_EQ(after.loaded_model, "tiny.gguf");
    const std::uint64_t counted = service_.test_engine()->lock_anyway()->resident_bytes;
    // The size must differ from the 1 that the job set, or the comparison below could not tell a
    // restored figure from a leftover one.
    ASSERT_GT(counted, 1u);
    const auto resident = models::residency_registry().snapshot();
    ASSERT_EQ(resident.size(), 1u);
    EXPECT_EQ(resident[0].bytes, counted);  // back at the load-time figure

    // A job's failure is its own reply; the figures are restored all the same.
    auto refused = service_.run_with_engine([&](TextEngine&) -> Status {
        models::set_resident_bytes(models::engine_kind::text, 7);
        return fail("the head is for hidden size 64");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the head is for hidden size 64");
    EXPECT_FALSE(service_.status().busy);
    EXPECT_EQ(models::residency_registry().snapshot()[0].bytes, counted);
}

TEST_F(TextEngineServiceTest, UnloadIfDropsOnlyTheModelItNames) {
    ASSERT_TRUE(service_.run_with_engine([&](TextEngine& engine) { return load_tiny(engine); }));
    // The predicate is given the loaded model's name; when it says no, both the engine and its
    // registry entry stay.
    EXPECT_FALSE(service_.unload_if([](const std::string& name) { return name.starts_with("ocr/"); }));
    EXPECT_EQ(service_.status().loaded_model, "tiny.gguf");
    EXPECT_TRUE(models::residency_registry().holds(models::engine_kind::text));
    EXPECT_TRUE(service_.unload_if([](const std::string& name) { return name == "tiny.gguf"; }));
    EXPECT_FALSE(service_.status().loaded_model);
    EXPECT_FALSE(models::residency_registry().holds(models::engine_kind::text));
    EXPECT_FALSE(service_.unload_if([](const std::string&) { return true; }));  // nothing loaded
}

TEST_F(TextEngineServiceTest, AJobThatUnwindsPoisonsTheEngineForEveryone) {
    ASSERT_TRUE(service_.run_with_engine([&](TextEngine& engine) { return load_tiny(engine); }));
    // The exception reaches the caller unchanged, and the busy mark is cleared on the way out, but
    // the engine's lock stays poisoned for whoever comes next.
    EXPECT_THROW((void)service_.run_with_engine([](TextEngine&) -> Status { throw std::runtime_error("fault"); }),
                 std::runtime_error);
    EXPECT_FALSE(service_.status().busy);

    auto refused = service_.run_with_engine([](TextEngine&) -> Status { return {}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "inference engine lock poisoned");
    Events events;
    // start itself still succeeds on a poisoned engine; the refusal comes later, as an error event
    // through the sink.
    ASSERT_TRUE(service_.start(generation("tiny.gguf"), events.sink()));
    ASSERT_TRUE(eventually([&] { return events.ended(); }));
    EXPECT_EQ(events.all().back(), R"({"type":"error","message":"inference engine lock poisoned"})");
    // Polled, because the last event can reach the sink before the generation is taken off the
    // count.
    EXPECT_TRUE(eventually([&] { return service_.status().local_generations == 0; }));
    EXPECT_FALSE(service_.status().loaded_model);  // a poisoned engine names no model
    EXPECT_FALSE(service_.unload_if([](const std::string&) { return true; }));
}

}  // namespace
}  // namespace quill::local_ai
