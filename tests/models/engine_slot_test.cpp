// The engine slot against the real residency registry: load once and
// reuse, replace on another id (the old engine gone before the new one is
// admitted), a refused admission and a failed load, a failed job keeping the
// engine, poison, the registry's try-lock unloader, unload, drop and the
// model-folder helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "headless_app.hpp"
#include "models/engine_slot.hpp"

namespace quill::models {
namespace {

namespace fs = std::filesystem;

// Counts existing engine objects, moved-from ones included, because both constructors add one and
// the destructor takes one away. It is atomic since some engines are created on other threads.
std::atomic<int> g_alive{0};

struct FakeEngine {
    std::string model_id;
    explicit FakeEngine(std::string id) : model_id(std::move(id)) { ++g_alive; }
    // A move makes a second object, so it counts too. Moving a temporary into the slot goes 1, 2,
    // then back to 1 when the temporary dies. Declaring the moves also removes copying, so an
    // engine cannot be duplicated by accident.
    FakeEngine(FakeEngine&& o) noexcept : model_id(std::move(o.model_id)) { ++g_alive; }
    // Assignment neither creates nor destroys an object, so the count must stay as it is.
    FakeEngine& operator=(FakeEngine&& o) noexcept {
        model_id = std::move(o.model_id);
        return *this;
    }
    ~FakeEngine() { --g_alive; }
};

// The helpers reach the engine through this state's slot member. The registry's unloader is given
// just the app and this type, so the state has to be managed by the app.
struct FakeState {
    EngineSlot<FakeEngine> slot;
};

// The kind is the key in the residency registry, the second text opens the poison error ("stt
// engine poisoned"), and the third opens the error for anything thrown ("transcription stopped:
// bad tensor").
const EngineSlotKind k_kind{engine_kind::speech_to_text, "stt engine", "transcription stopped"};

class EngineSlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folders.
        root_ = fs::temp_directory_path() / ("quill-slot-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "a");
        fs::create_directories(root_ / "b");
        // File sizes decide what admission reserves: 1,000 bytes here and 2,000 for b become 1,250
        // and 2,500 with the 1.25 factor.
        std::ofstream(root_ / "a" / "model.bin") << std::string(1000, 'x');
        std::ofstream(root_ / "b" / "model.bin") << std::string(2000, 'x');
        // Fixed memory figures make admission independent of the machine running the tests; both
        // models fit easily.
        set_system_memory_source([] { return SystemMemory{100'000'000, 50'000'000, false}; });
        // The registry outlives a single test, so an entry left by an earlier one would distort
        // the holds and snapshot checks.
        forget_resident(k_kind.residency_kind);
    }
    void TearDown() override {
        forget_resident(k_kind.residency_kind);
        // Removes the fake figures so that they do not leak into later tests of the same process.
        set_system_memory_source({});
        fs::remove_all(root_);
    }

    // Sends one request through with_engine, adding to loads only when the load step really runs.
    // The answer is what the job returns, so passing a failure gives a job that fails on a loaded
    // engine. The list names other.bin, which is never written, to cover a missing file on each
    // request.
    Result<int> run(std::string id, int* loads, Result<int> answer = 1) {
        return with_engine<FakeState, FakeEngine>(
            app_, state_, k_kind, id, [&]() -> Result<fs::path> { return root_ / id; }, {"model.bin", "other.bin"},
            [&](const fs::path& folder) -> Result<FakeEngine> {
                ++*loads;
                // This runs before the new engine is built, so zero proves the previous one is
                // already destroyed. A request that reuses the engine never gets here.
                EXPECT_EQ(g_alive.load(), 0) << "the old engine is dropped before the new one loads";
                EXPECT_EQ(folder, root_ / id);
                return FakeEngine(id);
            },
            [&](FakeEngine& e) -> Result<int> {
                EXPECT_EQ(e.model_id, id);
                return answer;
            });
    }

    shell::testing::HeadlessApp app_{"/tmp/quill-unused"};
    // Must be declared after app_, because members are initialised in declaration order and this
    // calls manage on it. The shared pointer passed in is a temporary, so the reference relies on
    // the app keeping the state.
    FakeState& state_ = app_.manage(std::make_shared<FakeState>());
    fs::path root_;
};

TEST_F(EngineSlotTest, LoadsOnceReplacesOnAnotherIdAndCountsResidency) {
    int loads = 0;
    EXPECT_EQ(run("a", &loads).value(), 1);
    // The same id again finds the engine in the slot, so the load count below stays at 1.
    EXPECT_EQ(run("a", &loads).value(), 1);
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(residency_registry().holds(k_kind.residency_kind));
    auto snapshot = residency_registry().snapshot();
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].bytes, 1250u);  // 1,000 bytes x 1.25; the missing file counts 0

    EXPECT_EQ(run("b", &loads).value(), 1);
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(g_alive.load(), 1);
    EXPECT_EQ(residency_registry().snapshot()[0].bytes, 2500u);

    // A failed job keeps the engine, and the kind is still touched.
    EXPECT_EQ(run("b", &loads, fail("the job failed")).error(), "the job failed");
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(g_alive.load(), 1);
}

TEST_F(EngineSlotTest, RefusedAdmissionAndFailedLoadLeaveTheSlotEmpty) {
    int loads = 0;
    // Starting with a loaded engine lets the checks below show that a refusal does not bring the
    // old one back.
    ASSERT_TRUE(run("a", &loads));
    // 80 % of 1,000 bytes cannot hold 2,500: the registry's text is the error.
    set_system_memory_source([] { return SystemMemory{1000, 1000, false}; });
    auto refused = run("b", &loads);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("not enough memory")) << refused.error();
    // Still 1: admission comes before loading, so a refused model is never read.
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(g_alive.load(), 0);
    EXPECT_FALSE(residency_registry().holds(k_kind.residency_kind));

    // Ample memory again, so the next failure can come only from the load step.
    set_system_memory_source([] { return SystemMemory{100'000'000, 50'000'000, false}; });
    auto failed = with_engine<FakeState, FakeEngine>(
        app_, state_, k_kind, "a", [&]() -> Result<fs::path> { return root_ / "a"; }, {"model.bin"},
        [](const fs::path&) -> Result<FakeEngine> { return fail("load whisper: bad tensor"); },
        [](FakeEngine&) -> Result<int> { return 1; });
    EXPECT_EQ(failed.error(), "load whisper: bad tensor");
    // Admission had succeeded by then, so a failed load has to take the registry entry back.
    EXPECT_FALSE(residency_registry().holds(k_kind.residency_kind));
    EXPECT_FALSE(state_.slot.lock_anyway()->has_value());

    // A failed folder lookup ends the request with its own text, without the prefix that thrown
    // failures get.
    auto no_folder = with_engine<FakeState, FakeEngine>(
        app_, state_, k_kind, "a", []() -> Result<fs::path> { return fail("no models folder"); }, {"model.bin"},
        [](const fs::path&) -> Result<FakeEngine> { return FakeEngine("a"); },
        [](FakeEngine&) -> Result<int> { return 1; });
    EXPECT_EQ(no_folder.error(), "no models folder");
}

TEST_F(EngineSlotTest, RegistryUnloaderOnlyTryLocksAndUnloadWaits) {
    int loads = 0;
    // The first promise reports that the job holds the engine, the second lets it finish, so the
    // checks between them run at a known point.
    std::promise<void> working, release;
    auto released = release.get_future().share();
    // The async policy forces a separate thread. A deferred job would not start until get, and the
    // wait for working would hang.
    auto job = std::async(std::launch::async, [&] {
        return with_engine<FakeState, FakeEngine>(
            app_, state_, k_kind, "a", [&]() -> Result<fs::path> { return root_ / "a"; }, {"model.bin"},
            [&](const fs::path&) -> Result<FakeEngine> {
                ++loads;
                return FakeEngine("a");
            },
            [&](FakeEngine&) -> Result<int> {
                working.set_value();
                released.wait();
                return 7;
            });
    });
    // Without this wait the checks could run before the job has taken the lock.
    working.get_future().wait();
    // While the job runs the registry cannot take the engine.
    EXPECT_FALSE(engine_slot_unloader<FakeState>(app_)());
    auto unloading = std::async(std::launch::async, [&] { unload_engine(state_, k_kind); });
    // Unload waits for the lock instead of giving up, so it is still pending after 100 ms.
    EXPECT_EQ(unloading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The job has to be released before get is called, or both threads would wait for each other.
    release.set_value();
    EXPECT_EQ(job.get().value(), 7);
    unloading.get();
    EXPECT_EQ(g_alive.load(), 0);
    EXPECT_FALSE(residency_registry().holds(k_kind.residency_kind));

    ASSERT_TRUE(run("a", &loads));
    EXPECT_TRUE(engine_slot_unloader<FakeState>(app_)());  // a free lock: dropped
    EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(EngineSlotTest, DropOnlyForItsOwnId) {
    int loads = 0;
    ASSERT_TRUE(run("a", &loads));
    // Another id must leave both the engine and its registry entry alone; the return value tells
    // whether anything was dropped.
    EXPECT_FALSE(drop_engine_for(state_, k_kind, "b"));
    EXPECT_EQ(g_alive.load(), 1);
    EXPECT_TRUE(residency_registry().holds(k_kind.residency_kind));
    EXPECT_TRUE(drop_engine_for(state_, k_kind, "a"));
    EXPECT_EQ(g_alive.load(), 0);
    EXPECT_FALSE(residency_registry().holds(k_kind.residency_kind));
    unload_engine(state_, k_kind);  // nothing loaded: no error
}

TEST_F(EngineSlotTest, PoisonedSlotIsReported) {
    int loads = 0;
    ASSERT_TRUE(run("a", &loads));
    // The guard is destroyed while an exception unwinds, which is what poisons the slot. The catch
    // stays inside the thread because an exception leaving it would terminate the process, and the
    // join makes the poison visible to the checks below.
    std::thread([&] {
        try {
            auto g = state_.slot.lock_anyway();
            throw std::runtime_error("a job unwound");
        } catch (const std::exception&) {
        }
    }).join();
    EXPECT_EQ(run("a", &loads).error(), "stt engine poisoned");
    EXPECT_FALSE(drop_engine_for(state_, k_kind, "a"));
    unload_engine(state_, k_kind);  // skipped, but the kind is forgotten
    EXPECT_FALSE(residency_registry().holds(k_kind.residency_kind));
    EXPECT_FALSE(engine_slot_unloader<FakeState>(app_)());
}

// Whatever a load or a job throws becomes the kind's failure text; the lock
// is not poisoned, the slot and its residency entry go together, and the
// next request loads afresh and works.
TEST_F(EngineSlotTest, ThrowingLoadsAndJobsAreContained) {
    struct Case {
        const char* what;
        bool loaded_first;  // an engine is in the slot before the failing request
        bool throw_in_load;
        std::function<void()> raise;
        std::string error;
    };
    // The thrown 42 has no what() text, so its message falls back to "unknown failure".
    const std::vector<Case> cases = {
        {"a load out of memory", false, true, [] { throw std::bad_alloc(); }, "transcription stopped: std::bad_alloc"},
        {"a load's library error", false, true, [] { throw std::runtime_error("bad tensor"); },
         "transcription stopped: bad tensor"},
        {"a job out of memory", true, false, [] { throw std::bad_alloc(); }, "transcription stopped: std::bad_alloc"},
        {"a job throwing a non-exception", true, false, [] { throw 42; }, "transcription stopped: unknown failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int loads = 0;
        if (c.loaded_first) {
            ASSERT_TRUE(run("a", &loads));
        }
        // The request is for b, so in the loaded_first cases engine a is replaced first and the
        // job then throws with b in the slot.
        auto failed = with_engine<FakeState, FakeEngine>(
            app_, state_, k_kind, "b", [&]() -> Result<fs::path> { return root_ / "b"; }, {"model.bin"},
            [&](const fs::path&) -> Result<FakeEngine> {
                // Throwing here means no engine b is ever built, and the job below is not reached.
                if (c.throw_in_load) c.raise();
                return FakeEngine("b");
            },
            [&](FakeEngine&) -> Result<int> {
                c.raise();
                return 1;
            });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), c.error);
        // Unlike the guard that unwound in the poison test, a throw inside with_engine is caught
        // before it can mark the slot.
        EXPECT_FALSE(state_.slot.is_poisoned());
        EXPECT_EQ(g_alive.load(), 0) << "the engine is dropped";
        EXPECT_FALSE(residency_registry().holds(k_kind.residency_kind)) << "and its entry with it";

        EXPECT_EQ(run("a", &loads).value(), 1);
        EXPECT_EQ(g_alive.load(), 1);
        EXPECT_TRUE(residency_registry().holds(k_kind.residency_kind));
        // Empties the slot so that the next case starts with no engine, as its loaded_first flag
        // assumes.
        unload_engine(state_, k_kind);
        EXPECT_EQ(g_alive.load(), 0);
    }
}

TEST_F(EngineSlotTest, ModelFolderHelpers) {
    EXPECT_TRUE(model_files_present(root_ / "a", {"model.bin"}));
    // One missing file is enough to make the whole model count as absent.
    EXPECT_FALSE(model_files_present(root_ / "a", {"model.bin", "config.json"}));
    EXPECT_FALSE(model_files_present(root_ / "none", {"model.bin"}));

    // Removing a folder that does not exist counts as success, so a repeated removal is harmless.
    EXPECT_TRUE(remove_model_folder(root_ / "none"));
    fs::create_symlink(root_ / "b", root_ / "link");
    ASSERT_TRUE(remove_model_folder(root_ / "link"));
    // symlink_status looks at the link itself. A plain exists would follow it and report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
    EXPECT_TRUE(fs::exists(root_ / "b" / "model.bin"));  // the link's target stays
    ASSERT_TRUE(remove_model_folder(root_ / "a"));
    EXPECT_FALSE(fs::exists(root_ / "a"));
}

}  // namespace
}  // namespace quill::models
