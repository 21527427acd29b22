// The residency registry's decisions over a fake clock, fake memory figures
// and fake unloaders.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "decimal_comma_locale.hpp"
#include "headless_app.hpp"
#include "models/residency.hpp"
#include "temp_folder.hpp"

namespace quill {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t GB = 1'000'000'000;

struct FakeWorld {
    models::ResidencyRegistry::TimePoint now{};
    models::SystemMemory memory{16 * GB, 10 * GB, false};  // budget 8 GB
    std::optional<std::uint64_t> anon;
    int admissions = 0;

    models::ResidencyRegistry::Environment environment() {
        return {
            .now = [this] { return now; },
            .memory = [this] { return memory; },
            .process_anon_bytes = [this] { return anon; },
            .on_admit = [this] { ++admissions; },
        };
    }
};

// Residency log lines of one test.
class LogLines {
public:
    LogLines() {
        log::set_observer([this](const log::Record& r) {
            if (r.target != "quill_mark_lib::local_ai::residency") return;
            std::lock_guard lock(mutex_);
            lines_.push_back(r.message);
        });
    }
    ~LogLines() { log::set_observer({}); }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

enum class Unload { free, busy };

struct Resident {
    models::EngineKind kind;
    std::uint64_t bytes;
    int age_seconds;
    Unload behaviour;
};

struct DecisionCase {
    const char* name;
    std::vector<Resident> residents;
    models::EngineKind kind;
    std::uint64_t need;
    bool limits_off;
    std::string error;  // empty: admitted
    std::vector<models::EngineKind> evicted;
    std::vector<std::string> log;
};

TEST(ResidencyDecisions, Table) {
    const std::vector<DecisionCase> cases = {
        {"empty registry, fits", {}, models::engine_kind::image, 5 * GB, false, "", {}, {}},
        {"fits exactly (held + need == budget)",
         {{models::engine_kind::text, 3 * GB, 10, Unload::free}},
         models::engine_kind::image,
         5 * GB,
         false,
         "",
         {},
         {}},
        {"larger than the whole budget",
         {},
         models::engine_kind::image,
         9 * GB,
         false,
         "not enough memory: this model needs about 9.0 GB but only 8.0 GB is available (0.0 GB is held by other "
         "on-device models). Try a smaller model.",
         {},
         {}},
        {"larger than the whole budget, limits off",
         {},
         models::engine_kind::image,
         9 * GB,
         true,
         "",
         {},
         {"local-ai: loading the image model (9.0 GB) over the memory budget, as the writer chose"}},
        {"two idle models make room, older first",
         {{models::engine_kind::text, 3 * GB, 100, Unload::free}, {models::engine_kind::image, 3 * GB, 50, Unload::free}},
         models::engine_kind::speech_to_text,
         7 * GB,
         false,
         "",
         {models::engine_kind::text, models::engine_kind::image},
         {"local-ai: evicted the text model to make room for speech-to-text (7.0 GB)",
          "local-ai: evicted the image model to make room for speech-to-text (7.0 GB)"}},
        {"the older model goes first, and that is enough",
         {{models::engine_kind::text, 3 * GB, 100, Unload::free}, {models::engine_kind::image, 3 * GB, 50, Unload::free}},
         models::engine_kind::ocr,
         4 * GB,
         false,
         "",
         {models::engine_kind::text},
         {"local-ai: evicted the text model to make room for OCR (4.0 GB)"}},
        {"the only other model is busy",
         {{models::engine_kind::image, 3 * GB, 100, Unload::busy}},
         models::engine_kind::text,
         6 * GB,
         false,
         "not enough memory right now: this model needs about 6.0 GB and another on-device model is still "
         "running. Try again once it finishes.",
         {},
         {}},
        {"busy one skipped, free one evicted",
         {{models::engine_kind::image, 2 * GB, 100, Unload::busy}, {models::engine_kind::speech_to_text, 2 * GB, 50, Unload::free}},
         models::engine_kind::text,
         5 * GB,
         false,
         "",
         {models::engine_kind::speech_to_text},
         {"local-ai: evicted the speech-to-text model to make room for text (5.0 GB)"}},
        {"a busy model gives the busy text even where evicting it would not have been enough",
         {{models::engine_kind::image, 1 * GB, 100, Unload::busy}},
         models::engine_kind::text,
         8 * GB,
         false,
         "not enough memory right now: this model needs about 8.0 GB and another on-device model is still "
         "running. Try again once it finishes.",
         {},
         {}},
        {"busy model with the limits off: admitted over the budget",
         {{models::engine_kind::image, 3 * GB, 100, Unload::busy}},
         models::engine_kind::text,
         6 * GB,
         true,
         "",
         {},
         {"local-ai: loading the text model (6.0 GB) over the memory budget, as the writer chose"}},
        {"the kind's own entry goes without its unloader",
         {{models::engine_kind::text, 5 * GB, 100, Unload::busy}},
         models::engine_kind::text,
         6 * GB,
         false,
         "",
         {},
         {}},
    };

    LogLines log_lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        world.now = models::ResidencyRegistry::TimePoint{} + 1000s;
        models::ResidencyRegistry registry(world.environment());
        std::vector<models::EngineKind> unloaded;
        for (const auto& r : c.residents) {
            world.now = models::ResidencyRegistry::TimePoint{} + 1000s - std::chrono::seconds(r.age_seconds);
            ASSERT_TRUE(registry.make_room(r.kind, r.bytes, [&unloaded, r] {
                if (r.behaviour == Unload::busy) return false;
                unloaded.push_back(r.kind);
                return true;
            }));
        }
        world.now = models::ResidencyRegistry::TimePoint{} + 1000s;
        world.admissions = 0;
        log_lines.take();
        models::set_memory_limits_off(c.limits_off);
        const Status result = registry.make_room(c.kind, c.need, [] { return true; });
        models::set_memory_limits_off(false);

        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
            EXPECT_TRUE(registry.holds(c.kind));
            EXPECT_EQ(world.admissions, 1);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            EXPECT_FALSE(registry.holds(c.kind));
            EXPECT_EQ(world.admissions, 0);
        }
        EXPECT_EQ(unloaded, c.evicted);
        for (const auto& r : c.residents) {
            if (r.kind == c.kind) continue;
            const bool evicted = std::find(c.evicted.begin(), c.evicted.end(), r.kind) != c.evicted.end();
            EXPECT_EQ(registry.holds(r.kind), !evicted) << models::residency_kind_label(r.kind);
        }
        EXPECT_EQ(log_lines.take(), c.log);
    }
}

TEST(ResidencyRegistryTest, TouchResizeForgetOnlyActOnEntries) {
    FakeWorld world;
    models::ResidencyRegistry registry(world.environment());
    registry.touch(models::engine_kind::image);
    registry.set_bytes(models::engine_kind::image, 5 * GB);
    EXPECT_FALSE(registry.holds(models::engine_kind::image));
    EXPECT_TRUE(registry.snapshot().empty());

    ASSERT_TRUE(registry.make_room(models::engine_kind::text, 2 * GB, [] { return true; }));
    ASSERT_TRUE(registry.make_room(models::engine_kind::image, 1 * GB, [] { return true; }));
    world.now += 42s;
    registry.touch(models::engine_kind::text);
    registry.set_bytes(models::engine_kind::text, 3 * GB);
    world.now += 3s;
    auto snap = registry.snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0].slot, "text");
    EXPECT_EQ(snap[0].bytes, 3 * GB);
    EXPECT_EQ(snap[0].idle_seconds, 3u);
    EXPECT_EQ(snap[1].slot, "image");
    EXPECT_EQ(snap[1].idle_seconds, 45u);
    EXPECT_EQ(registry.held_by_other_kinds(models::engine_kind::text), 1 * GB);

    bool called = false;
    ASSERT_TRUE(registry.make_room(models::engine_kind::ocr, 1 * GB, [&] { return called = true; }));
    registry.forget(models::engine_kind::ocr);
    EXPECT_FALSE(called);  // forgetting drops the unloader without calling it
    EXPECT_FALSE(registry.holds(models::engine_kind::ocr));
}

TEST(ResidencyRegistryTest, IdlePassUnloadsAfterTenMinutesAndRetriesBusyOnes) {
    LogLines log_lines;
    FakeWorld world;
    models::ResidencyRegistry registry(world.environment());
    bool text_busy = true;
    ASSERT_TRUE(registry.make_room(models::engine_kind::text, 1 * GB, [&] { return !text_busy; }));
    ASSERT_TRUE(registry.make_room(models::engine_kind::image, 1 * GB, [] { return true; }));
    world.now += 599s;
    registry.idle_pass();
    EXPECT_TRUE(registry.holds(models::engine_kind::text));
    EXPECT_TRUE(registry.holds(models::engine_kind::image));

    world.now += 1s;
    registry.idle_pass();
    EXPECT_TRUE(registry.holds(models::engine_kind::text));  // busy: stays, tried again later
    EXPECT_FALSE(registry.holds(models::engine_kind::image));
    EXPECT_EQ(log_lines.take(), std::vector<std::string>{"local-ai: unloaded the idle image model"});

    text_busy = false;
    world.now += 30s;
    registry.idle_pass();
    EXPECT_FALSE(registry.holds(models::engine_kind::text));
    EXPECT_EQ(log_lines.take(), std::vector<std::string>{"local-ai: unloaded the idle text model"});
}

TEST(ResidencyRegistryTest, UnloaderThatThrowsPoisonsTheRegistry) {
    FakeWorld world;
    models::ResidencyRegistry registry(world.environment());
    ASSERT_TRUE(registry.make_room(models::engine_kind::image, 5 * GB, [] () -> bool { throw std::runtime_error("boom"); }));
    EXPECT_THROW((void)registry.make_room(models::engine_kind::text, 5 * GB, [] { return true; }), std::runtime_error);
    auto r = registry.make_room(models::engine_kind::text, 1, [] { return true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "model residency registry poisoned");
    registry.touch(models::engine_kind::image);
    registry.forget(models::engine_kind::image);
    registry.idle_pass();
    EXPECT_TRUE(registry.snapshot().empty());
    EXPECT_EQ(registry.held_by_other_kinds(models::engine_kind::text), 0u);
}

// A loaded model's anonymous memory is already missing from MemAvailable;
// counting it in `held` again would refuse (or evict for) a second engine
// that fits.
TEST(ResidencyRegistryTest, LoadedModelIsNotCountedTwice) {
    FakeWorld world;
    world.anon = 100'000'000;  // the process before any model
    models::ResidencyRegistry registry(world.environment());
    ASSERT_TRUE(registry.make_room(models::engine_kind::text, 4 * GB, [] { return false; }));  // then busy
    // The text model loads: 3 GB of it is anonymous memory of this process.
    world.anon = *world.anon + 3 * GB;
    world.memory.available_bytes = 7 * GB;

    // Budget 0.8 x (7 + 3) = 8 GB: 4 held + 3.5 needed fits, nothing evicted.
    EXPECT_EQ(registry.admission_budget(), 8 * GB);
    EXPECT_TRUE(registry.make_room(models::engine_kind::image, 3'500'000'000, [] { return true; }));
    EXPECT_TRUE(registry.holds(models::engine_kind::text));

    // Without a figure for the process the budget is the plain 80 %.
    FakeWorld plain;
    models::ResidencyRegistry unmeasured(plain.environment());
    ASSERT_TRUE(unmeasured.make_room(models::engine_kind::text, 4 * GB, [] { return false; }));
    plain.memory.available_bytes = 7 * GB;
    auto refused = unmeasured.make_room(models::engine_kind::image, 3'500'000'000, [] { return true; });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("not enough memory right now")) << refused.error();

    // What is added back never exceeds what the residents are counted for.
    world.anon = *world.anon + 20 * GB;
    EXPECT_EQ(registry.admission_budget(), models::budget_of(7 * GB + 4 * GB + 3'500'000'000));
}

struct FakeEngineState {
    PoisonMutex<std::optional<int>> slot;
};
struct UnregisteredState {
    PoisonMutex<std::optional<int>> slot;
};

TEST(ResidencyRegistryTest, EngineSlotUnloaderTryLocksTheSlot) {
    shell::testing::HeadlessApp app("/tmp/quill-unused");
    auto& state = app.manage(std::make_shared<FakeEngineState>());
    *state.slot.lock_anyway() = 7;

    auto unload = models::engine_slot_unloader<FakeEngineState>(app);
    {
        auto held = state.slot.lock_anyway();  // the engine is working
        EXPECT_FALSE(unload());
    }
    EXPECT_EQ(*state.slot.lock_anyway(), 7);
    EXPECT_TRUE(unload());
    EXPECT_FALSE(state.slot.lock_anyway()->has_value());
    // A state that was never registered has nothing to drop.
    EXPECT_TRUE(models::engine_slot_unloader<UnregisteredState>(app)());
}

TEST(MemoryFigures, EstimateCountsNamedFilesTimesOneAndAQuarter) {
    testing::TempFolder tmp;
    std::ofstream(tmp.path() / "a.bin") << std::string(1000, 'x');
    std::ofstream(tmp.path() / "b.bin") << std::string(600, 'x');
    EXPECT_EQ(models::estimate_model_memory(tmp.path(), {"a.bin", "b.bin", "missing.bin"}), 2000u);
    EXPECT_EQ(models::estimate_model_memory(tmp.path(), {}), 0u);
}

TEST(MemoryFigures, MeminfoBudgetEstimateAndTexts) {
    const models::SystemMemory m = models::parse_meminfo("MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:   8000000 kB\n");
    EXPECT_EQ(m.total_bytes, 16'384'000'000u);
    EXPECT_EQ(m.available_bytes, 8'192'000'000u);
    EXPECT_FALSE(m.available_estimated);
    const models::SystemMemory old_kernel = models::parse_meminfo("MemTotal: 1000 kB\nMemFree: 10 kB\n");
    EXPECT_EQ(old_kernel.available_bytes, 1'024'000u);
    EXPECT_TRUE(old_kernel.available_estimated);

    EXPECT_EQ(models::budget_of(10 * GB), 8 * GB);
    EXPECT_EQ(models::budget_of(0), 0u);
    EXPECT_EQ(models::budget_of(std::numeric_limits<std::uint64_t>::max()),
              static_cast<std::uint64_t>(0.8 * 18446744073709551616.0));
    EXPECT_EQ(models::format_gb(6'449'999'999), "6.4");
    EXPECT_EQ(models::format_gb(1'234'567'890, 2), "1.23");
    {
        testing::DecimalCommaLocale comma;  // the messages keep their point on a German desktop
        ASSERT_TRUE(comma.active()) << "de_DE.UTF-8 is not installed: run scripts/setup.sh";
        EXPECT_EQ(models::format_gb(6'449'999'999), "6.4");
        EXPECT_EQ(models::format_gb(1'234'567'890, 2), "1.23");
    }
    EXPECT_EQ(models::not_enough_memory_error(9 * GB, 9 * GB, 8 * GB, false),
              "not enough memory: this model needs about 9.0 GB but only 0.0 GB is available (9.0 GB is held by "
              "other on-device models). Try a smaller model.");
    EXPECT_EQ(models::residency_kind_label(6), "image and video");
    EXPECT_EQ(models::residency_kind_label(5), "3D model");
}

}  // namespace
}  // namespace quill
