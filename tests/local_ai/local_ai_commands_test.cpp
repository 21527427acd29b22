// The local AI command bodies over the headless app, with the tiny model in
// the app's `local-models` folder and the generation events read from the
// recorded channels.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "command_harness.hpp"
#include "core/log.hpp"
#include "gguf.h"
#include "local_ai/generate.hpp"
#include "local_ai/hardware.hpp"
#include "local_ai/local_ai_commands.hpp"
#include "local_ai/local_ai_state.hpp"
#include "models/model_store.hpp"
#include "models/residency.hpp"
#include "temp_folder.hpp"
#include "tiny_gguf.hpp"

namespace quill::local_ai {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;
// Decimal gigabyte, which the refusal messages depend on: 1,073,741,824 bytes reads as 1.1 GB here
// but would be 1.0 in units of 2^30.
constexpr std::uint64_t GB = 1'000'000'000;

// Waits for `done` (polling), failing the test after a minute.
bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps the deadline unaffected by changes to the system time. On timeout the
    // result is false, and the caller's assertion is what fails the test.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// These two types end a generation's event stream; "token" and "progress" events may still be
// followed by others.
bool is_final(const Json& m) { return m["type"] == "done" || m["type"] == "error"; }
// Gives an empty string when the event has no stage, so token and done events can be compared with
// a stage name without a check first.
std::string stage_of(const Json& m) { return m.value("stage", std::string()); }

// A channel that records with a sequence number shared by all channels of a
// test, and calls a hook on every message (on the generation's thread).
class HookChannel : public shell::Channel {
public:
    // The clock is borrowed, so it must outlive the channel. The tests declare it before the
    // channel for that reason.
    HookChannel(std::uint32_t id, std::atomic<int>* clock) : id_(id), clock_(clock) {}
    std::uint32_t id() const override { return id_; }
    bool send(const Json& message) override {
        {
            // The number is drawn under the same lock that guards the list, so numbers within one
            // channel rise in list order, and numbers from two channels can be compared.
            std::lock_guard lock(mutex_);
            messages_.push_back({clock_->fetch_add(1), message});
        }
        // The hook runs after the lock is released and the message is stored. It may therefore
        // read this channel's messages or call other commands without blocking on the mutex. A
        // slow hook holds up the sender.
        if (hook) hook(message);
        return true;
    }
    // Returns a copy, so the test can walk it while the generation's thread keeps appending.
    std::vector<std::pair<int, Json>> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // True as soon as the final event is recorded. The generation may still hold the engine at
    // that moment, so tests that look at the engine afterwards also take its lock.
    bool finished() const {
        for (const auto& [seq, m] : messages()) if (is_final(m)) return true;
        return false;
    }
    // Read without the lock, so it has to be set before the channel is handed to a generation.
    std::function<void(const Json&)> hook;

private:
    std::uint32_t id_;
    std::atomic<int>* clock_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int, Json>> messages_;
};

// Fixture with two lifetimes: the model files are written once for the suite, while each test gets
// its own app, state and models folder. Tests call the command bodies directly and then read the
// recorded events or the state.
class LocalAiCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models_ = new testing::TempFolder();
        ASSERT_TRUE(fixtures::write_tiny_llama_gguf(models_->path() / "tiny.gguf"));
        // This second file has a valid header but no tensors, so it passes as an installed model
        // and fails only when it is loaded.
        gguf_context* g = gguf_init_empty();
        gguf_set_val_str(g, "general.architecture", "llama");
        gguf_set_val_u32(g, "llama.block_count", 2);
        // The last argument writes metadata only.
        ASSERT_TRUE(gguf_write_to_file(g, (models_->path() / "hollow.gguf").c_str(), true));
        gguf_free(g);
    }
    static void TearDownTestSuite() {
        delete models_;
        models_ = nullptr;
    }

    void SetUp() override {
        // One thread keeps the small generations light; the setting is global and is put back in
        // TearDown.
        set_generation_threads(1);
        app_ = std::make_unique<shell::testing::HeadlessApp>(tmp_.path());
        state_ = &app_->manage(new_local_ai_state());
        harness_ = std::make_unique<testing::CommandHarness>(*app_);
        auto root = models::local_models_root(*app_);
        ASSERT_TRUE(root);
        root_ = *root;
        // Each test works on its own copy, so deleting or unloading the model cannot disturb the
        // shared one.
        fs::copy_file(models_->path() / "tiny.gguf", root_ / "tiny.gguf");
    }
    void TearDown() override {
        (void)state_->text_engine.test_engine()->lock_anyway();  // the last generation has let go
        // These settings and the resident entries are reached through free functions and outlive
        // the fixture's app. Without the resets, a fake memory source or a leftover resident would
        // leak into the next test.
        set_generation_threads(0);
        models::set_memory_limits_off(false);
        models::set_system_memory_source({});
        for (models::EngineKind k = 0; k <= 6; ++k) models::forget_resident(k);
    }

    using Body = commands::CommandResult (*)(commands::CommandCall&);
    // The body takes its call by non-const reference, so the call needs a named variable here.
    commands::CommandResult call(Body body, const char* name, Json payload) {
        auto c = harness_->call(name, std::move(payload));
        return body(c);
    }
    // Builds the call by hand so that whatever channel number the payload names resolves to the
    // given channel. This is how a HookChannel takes the place of the harness's recording one.
    commands::CommandResult call_with(Body body, const char* name, Json payload, shell::ChannelPtr channel) {
        commands::CommandCall c(name, IpcPayload{std::move(payload)}, {}, "main", *app_,
                                [channel](std::uint32_t) { return channel; });
        return body(c);
    }
    // Builds the payload of a generate call. The temperature is zero, and the channel travels as a
    // string with its number at the end, such as "__CHANNEL__:1".
    static Json gen(const char* file, const char* prompt = "hello world", std::uint32_t max_tokens = 12,
                    std::uint32_t channel = 1) {
        return Json{{"request", Json{{"modelFile", file}, {"prompt", prompt}, {"maxTokens", max_tokens},
                                     {"temperature", 0}}},
                    {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
    }
    // The messages of a channel once its generation has ended and let go of the engine.
    std::vector<Json> finished(std::uint32_t channel) {
        // The channel may not exist yet when polling starts, so a null one counts as not finished.
        EXPECT_TRUE(eventually([&] {
            auto ch = harness_->channel(channel);
            if (!ch) return false;
            for (const auto& m : ch->messages()) if (is_final(m)) return true;
            return false;
        }));
        (void)state_->text_engine.test_engine()->lock_anyway();
        // The messages are read only after the engine lock has been taken and dropped, so callers
        // can go on to check the engine's state without racing the generation's thread.
        return harness_->channel(channel)->messages();
    }
    std::uint32_t id_of(const commands::CommandResult& r) {
        EXPECT_TRUE(r) << r.error();
        return std::get<Json>(r->value).get<std::uint32_t>();
    }
    Json status() { return std::get<Json>(call(commands::local_ai_status, "local_ai_status", Json::object())->value); }

    // Members are destroyed in reverse order: the harness goes before the app it refers to, and
    // the app before the folder it works in.
    testing::TempFolder tmp_;
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    LocalAiState* state_ = nullptr;
    std::unique_ptr<testing::CommandHarness> harness_;
    fs::path root_;
    static inline testing::TempFolder* models_ = nullptr;
};

// Three refusals come first: a name with a path in it, a file that is not there, and a request
// without a model. The next accepted call must still get id 1, which shows that ids are drawn only
// after these checks.
TEST_F(LocalAiCommands, GenerationIdsCountFromOneAndRefusedCallsTakeNone) {
    auto bad = call(commands::local_ai_generate, "local_ai_generate", gen("../tiny.gguf"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid model file name: ../tiny.gguf");
    auto missing = call(commands::local_ai_generate, "local_ai_generate", gen("absent.gguf"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "model file not installed: " + (root_ / "absent.gguf").string());
    auto no_model = call(commands::local_ai_generate, "local_ai_generate",
                         Json{{"request", Json{{"prompt", "x"}}}, {"onEvent", "__CHANNEL__:1"}});
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error(), "invalid args `request` for command `local_ai_generate`: missing field `modelFile`");

    EXPECT_EQ(id_of(call(commands::local_ai_generate, "local_ai_generate", gen("tiny.gguf", "hello", 4, 1))), 1u);
    // The request in its array form, ten values in order.
    const Json array_form = {
        {"request", Json::array({"tiny.gguf", nullptr, "world", 4u, 0, nullptr, nullptr, Json::array(), nullptr,
                                 nullptr})},
        {"onEvent", "__CHANNEL__:2"}};
    // The array form must be accepted just like the object form and take the next id. Both
    // generations share one engine, so either may have to wait for the other.
    EXPECT_EQ(id_of(call(commands::local_ai_generate, "local_ai_generate", array_form)), 2u);
    EXPECT_TRUE(is_final(finished(1).back()));
    EXPECT_TRUE(is_final(finished(2).back()));
}

// Checks the exact shape of each event, including the order of its keys, and that a successful run
// sends one "done" as its last event.
TEST_F(LocalAiCommands, EventsReachTheChannelInTheirJsonForm) {
    id_of(call(commands::local_ai_generate, "local_ai_generate", gen("tiny.gguf", "hello world", 12)));
    const auto messages = finished(1);
    int done = 0;
    for (const auto& m : messages) {
        // Keys are gathered in iteration order and compared as a list, so a reordered field fails
        // just as a missing or extra one does.
        std::vector<std::string> keys;
        for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
        if (m["type"] == "token") EXPECT_EQ(keys, (std::vector<std::string>{"type", "text"}));
        else if (m["type"] == "progress")
            EXPECT_EQ(keys, (std::vector<std::string>{"type", "stage", "done", "total"}));
        else if (m["type"] == "done") {
            EXPECT_EQ(keys, (std::vector<std::string>{"type", "finish", "promptTokens", "completionTokens"}));
            ++done;
        } else {
            // Any other type fails the test, and that includes "error".
            ADD_FAILURE() << m.dump();
        }
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(messages.back()["type"], "done");
    EXPECT_FALSE(state_->text_engine.status().busy);
    EXPECT_EQ(state_->text_engine.status().local_generations, 0u);  // the thread removed its entry
}

TEST_F(LocalAiCommands, CancelWhileWaitingForTheEngine) {
    std::uint32_t id = 0;
    {
        // The lock lives until the end of this block. The cancel is thus already recorded when the
        // engine becomes free, and the generation can never begin decoding. The block must also
        // close before finished(1), which takes the engine itself.
        auto held = state_->text_engine.test_engine()->lock_anyway();  // another job holds the engine
        id = id_of(call(commands::local_ai_generate, "local_ai_generate", gen("tiny.gguf")));
        EXPECT_TRUE(call(commands::local_ai_cancel_generate, "local_ai_cancel_generate", Json{{"genId", id}}));
    }
    const auto messages = finished(1);
    ASSERT_FALSE(messages.empty());
    // Only waiting reports may come before the end; a loading or prompt stage would mean that
    // cancelled work had started anyway.
    for (const auto& m : messages) EXPECT_TRUE(m["type"] == "done" || stage_of(m) == "queued") << m.dump();
    EXPECT_EQ(messages.back().dump(), R"({"type":"done","finish":"cancel","promptTokens":0,"completionTokens":0})");
    // Unknown and finished ids are ignored.
    EXPECT_TRUE(call(commands::local_ai_cancel_generate, "local_ai_cancel_generate", Json{{"genId", id}}));
    EXPECT_TRUE(call(commands::local_ai_cancel_generate, "local_ai_cancel_generate", Json{{"genId", 999u}}));
    // An unknown id is harmless, but a negative one is not a valid argument, so the call itself is
    // refused.
    EXPECT_FALSE(call(commands::local_ai_cancel_generate, "local_ai_cancel_generate", Json{{"genId", -1}}));
}

// Cancels from inside the event hook, on the generation's own thread, so the request arrives while
// tokens are being produced and not before or after.
TEST_F(LocalAiCommands, CancelDuringDecoding) {
    std::atomic<int> clock{0};
    auto channel = std::make_shared<HookChannel>(1, &clock);
    // The id is written out because the hook can run before the generate call has returned it. It
    // is 1 since the state is new for this test. Later tokens repeat the cancel, which does no
    // harm.
    channel->hook = [&](const Json& m) {
        if (m["type"] == "token")  // this generation is id 1
            (void)call(commands::local_ai_cancel_generate, "local_ai_cancel_generate", Json{{"genId", 1u}});
    };
    EXPECT_EQ(id_of(call_with(commands::local_ai_generate, "local_ai_generate", gen("tiny.gguf", "hello", 200),
                              channel)),
              1u);
    ASSERT_TRUE(eventually([&] { return channel->finished(); }));
    const Json last = channel->messages().back().second;
    ASSERT_EQ(last["type"], "done") << last.dump();
    if (last["finish"] == "cancel") {
        // The cancel is sent only on a token event, so at least one token was counted. The upper
        // bound leaves room for a few tokens already under way, yet stays far below the 200
        // allowed.
        EXPECT_GE(last["completionTokens"].get<int>(), 1);
        EXPECT_LE(last["completionTokens"].get<int>(), 4);
    } else {
        EXPECT_EQ(last["finish"], "stop");  // the answer ended before its first token was cancelled
    }
}

// Runs two generations against one engine and uses the shared sequence numbers to prove their
// order: the second reports "queued" while the first runs, and starts its own work only after the
// first one's "done".
TEST_F(LocalAiCommands, SecondGenerationWaitsAndReportsQueued) {
    // A short period makes waiting reports appear quickly, well within the time the slowed first
    // generation takes.
    state_->text_engine.set_heartbeat_period(20ms);
    std::atomic<int> clock{0};
    auto first = std::make_shared<HookChannel>(1, &clock);
    auto second = std::make_shared<HookChannel>(2, &clock);
    // A slow page: the first generation keeps the engine busy for a while.
    first->hook = [](const Json& m) {
        if (m["type"] == "token") std::this_thread::sleep_for(3ms);
    };
    const auto first_id =
        id_of(call_with(commands::local_ai_generate, "local_ai_generate", gen("tiny.gguf", "the night scene", 400), first));
    // A token proves that the first generation holds the engine. The wait also stops if it has
    // already ended, so the next assertion can say so at once instead of polling for a minute.
    ASSERT_TRUE(eventually([&] {
        for (const auto& [seq, m] : first->messages()) if (m["type"] == "token") return true;
        return first->finished();
    }));
    ASSERT_FALSE(first->finished()) << "the first generation ended before the second could queue";
    id_of(call_with(commands::local_ai_generate, "local_ai_generate", gen("tiny.gguf", "hello", 4, 2), second));
    // The first generation is cancelled only after the second has been seen waiting; otherwise
    // there might be no "queued" report to check.
    ASSERT_TRUE(eventually([&] {
        for (const auto& [seq, m] : second->messages()) if (stage_of(m) == "queued") return true;
        return first->finished();
    }));
    (void)call(commands::local_ai_cancel_generate, "local_ai_cancel_generate", Json{{"genId", first_id}});
    ASSERT_TRUE(eventually([&] { return second->finished(); }));

    const auto a = first->messages();
    const auto b = second->messages();
    int first_done = -1;
    // Only "done" counts. If the first generation ended with an error, the value stays at -1 and
    // the next assertion stops the test.
    for (const auto& [seq, m] : a) if (m["type"] == "done") first_done = seq;
    ASSERT_GE(first_done, 0);
    // The second's heartbeats come first, "queued" while the first runs; its
    // own events only after the first has ended.
    std::size_t i = 0;
    int queued_while_first_ran = 0;
    // Walks over the leading progress events up to the "prompt" stage and leaves i at the second
    // generation's first event of its own.
    for (; i < b.size() && b[i].second["type"] == "progress" && stage_of(b[i].second) != "prompt"; ++i) {
        EXPECT_EQ(b[i].second["done"], 0);
        EXPECT_EQ(b[i].second["total"], 0);
        // Compares numbers across the two channels: if the first one's "done" is number 40, a
        // "queued" numbered 31 counts, and the event at i must be numbered above 40.
        if (stage_of(b[i].second) == "queued" && b[i].first < first_done) ++queued_while_first_ran;
    }
    EXPECT_GE(queued_while_first_ran, 1);
    // Guards the index used on the next line, in case the second channel held nothing but waiting
    // reports.
    ASSERT_LT(i, b.size());
    EXPECT_GT(b[i].first, first_done);
    for (; i < b.size(); ++i) EXPECT_NE(stage_of(b[i].second), "queued") << b[i].second.dump();
    EXPECT_EQ(b.back().second["type"], "done");
}

// The file passes the name and existence checks, so the command returns an id as usual and the
// failure arrives as an event. There must be exactly one, at the end, with no "done".
TEST_F(LocalAiCommands, LoadFailureEndsWithOneErrorEvent) {
    fs::copy_file(models_->path() / "hollow.gguf", root_ / "hollow.gguf");
    id_of(call(commands::local_ai_generate, "local_ai_generate", gen("hollow.gguf")));
    const auto messages = finished(1);
    int errors = 0;
    for (const auto& m : messages) {
        if (m["type"] == "error") {
            ++errors;
            // Only the start of the message is fixed; the text after the colon is the reason for
            // the failure and is not checked.
            EXPECT_TRUE(m["message"].get<std::string>().starts_with("failed to load model hollow.gguf: ")) << m.dump();
        } else {
            EXPECT_EQ(m["type"], "progress") << m.dump();
        }
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(messages.back()["type"], "error");
    // A failed load must leave nothing behind: the engine is idle, no model is named, and no
    // memory is recorded for the text engine.
    EXPECT_FALSE(state_->text_engine.status().busy);
    EXPECT_TRUE(status()["loadedModel"].is_null());
    EXPECT_FALSE(models::residency_registry().holds(models::engine_kind::text));
}

TEST_F(LocalAiCommands, StatusDuringAndAfterAGeneration) {
    std::atomic<int> clock{0};
    auto channel = std::make_shared<HookChannel>(1, &clock);
    Json during;
    channel->hook = [&](const Json& m) {
        // Keeps only the first snapshot. It is written on the generation's thread; the test reads
        // it after seeing the final event, which is recorded later under the channel's mutex. The
        // status call must not wait for the engine here, since the generation that holds it is
        // waiting for this hook.
        if (m["type"] == "progress" && during.is_null()) during = status();
    };
    id_of(call_with(commands::local_ai_generate, "local_ai_generate", gen("tiny.gguf"), channel));
    ASSERT_TRUE(eventually([&] { return channel->finished(); }));
    (void)state_->text_engine.test_engine()->lock_anyway();
    EXPECT_EQ(during["busy"], true);
    EXPECT_TRUE(during["loadedModel"].is_null());  // the engine is in use

    // Adds a second resident, so the report has two entries and their order can be checked.
    ASSERT_TRUE(models::make_room(models::engine_kind::image, 1000, [] { return true; }));
    const Json after = status();
    EXPECT_EQ(after["loadedModel"], "tiny.gguf");
    EXPECT_EQ(after["busy"], false);
    EXPECT_EQ(after["backend"], "cpu");
    ASSERT_EQ(after["resident"].size(), 2u);
    EXPECT_EQ(after["resident"][0]["slot"], "image");  // sorted by slot
    EXPECT_EQ(after["resident"][1]["slot"], "text");
    EXPECT_EQ(after["resident"][1]["bytes"], state_->text_engine.test_engine()->lock_anyway()->resident_bytes);
    std::vector<std::string> keys;
    for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"loadedModel", "busy", "backend", "resident"}));

    // Unloading has to clear both records, the engine's loaded model and the residency registry's
    // entry.
    EXPECT_TRUE(call(commands::local_ai_unload, "local_ai_unload", Json::object()));
    EXPECT_TRUE(status()["loadedModel"].is_null());
    EXPECT_FALSE(models::residency_registry().holds(models::engine_kind::text));
}

// Shows what the listing leaves out: other extensions, an upper-case extension, a folder, a link
// to a missing file, and tirn-8b-q4.gguf, which lies beside tirn-8b-head.safetensors.
TEST_F(LocalAiCommands, ListModels) {
    // Each file holds its own name as content, so "a.gguf" is 6 bytes long, the size checked
    // below. None of these is a real GGUF file, so the listing does not depend on a readable
    // header.
    for (const char* name : {"b.gguf", "a.gguf", "notes.txt", "tirn-8b-q4.gguf", "tirn-7b.gguf", "UPPER.GGUF"})
        std::ofstream(root_ / name) << name;
    std::ofstream(root_ / "tirn-8b-head.safetensors") << "head";
    fs::create_directory(root_ / "stt");
    fs::create_symlink(root_ / "gone.bin", root_ / "dangling.gguf");
    auto r = call(commands::local_ai_list_models, "local_ai_list_models", Json::object());
    ASSERT_TRUE(r) << r.error();
    const Json list = std::get<Json>(r->value);
    std::vector<std::string> names;
    for (const auto& m : list) names.push_back(m["file"]);
    // Sorted by name: "tiny" comes before "tirn" because n sorts before r. The tiny model was put
    // there by SetUp.
    EXPECT_EQ(names, (std::vector<std::string>{"a.gguf", "b.gguf", "tiny.gguf", "tirn-7b.gguf"}));
    EXPECT_EQ(list[0].dump(), R"({"file":"a.gguf","sizeBytes":6})");
}

TEST_F(LocalAiCommands, ModelInfoReadsFactsAndPlansWithoutLoading) {
    auto info = call(commands::local_ai_model_info, "local_ai_model_info", Json{{"file", "tiny.gguf"}});
    ASSERT_TRUE(info) << info.error();
    const Json j = std::get<Json>(info->value);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "fileBytes", "nLayers", "nCtxTrain", "architecture",
                                              "kvBytesPerToken", "plan"}));
    EXPECT_EQ(j["file"], "tiny.gguf");
    EXPECT_EQ(j["architecture"], "llama");
    EXPECT_EQ(j["nLayers"], 2);
    EXPECT_EQ(j["nCtxTrain"], 512);
    EXPECT_EQ(j["fileBytes"], fs::file_size(root_ / "tiny.gguf"));
    EXPECT_EQ(j["plan"]["nLayers"], 2);
    // Reading the facts must not have loaded the model.
    EXPECT_TRUE(status()["loadedModel"].is_null());

    auto missing = call(commands::local_ai_model_info, "local_ai_model_info", Json{{"file", "none.gguf"}});
    EXPECT_EQ(missing.error(), "model file not installed: " + (root_ / "none.gguf").string());
    std::ofstream(root_ / "junk.gguf") << "junk";
    auto junk = call(commands::local_ai_model_info, "local_ai_model_info", Json{{"file", "junk.gguf"}});
    EXPECT_EQ(junk.error(), "could not read GGUF header: " + (root_ / "junk.gguf").string());

    // The estimate counts 512 to 8192 tokens of cache: visible in the refusal.
    auto meta = [&](const char* name, std::uint32_t ctx) {
        gguf_context* g = gguf_init_empty();
        gguf_set_val_str(g, "general.architecture", "llama");
        gguf_set_val_u32(g, "llama.block_count", 32);
        gguf_set_val_u32(g, "llama.context_length", ctx);
        gguf_set_val_u32(g, "llama.attention.head_count_kv", 8);
        gguf_set_val_u32(g, "llama.attention.key_length", 128);
        gguf_set_val_u32(g, "llama.attention.value_length", 128);
        // Only metadata is written, so the file adds almost nothing to the estimate. The cache
        // dominates: 32 layers x 8 heads x (128 + 128) values x 2 bytes = 131072 bytes per token.
        ASSERT_TRUE(gguf_write_to_file(g, (root_ / name).c_str(), true));
        gguf_free(g);
    };
    meta("long.gguf", 131072);
    meta("short.gguf", 256);
    // With 50 MB available, both bounds show. The long model is counted at 8192 tokens, about 1.07
    // GB, not at its full 131072. The short one is counted at 512 tokens, about 67 MB, which does
    // not fit, while the cache for its own 256 tokens would take only about 34 MB.
    models::set_system_memory_source([] { return models::SystemMemory{16 * GB, 50'000'000, false}; });
    auto long_info = call(commands::local_ai_model_info, "local_ai_model_info", Json{{"file", "long.gguf"}});
    EXPECT_EQ(long_info.error(),
              "not enough memory: this model needs about 1.1 GB but only 0.1 GB is available. Try a smaller model or "
              "quantization.");  // 8192 tokens x 131072 bytes
    auto short_info = call(commands::local_ai_model_info, "local_ai_model_info", Json{{"file", "short.gguf"}});
    EXPECT_EQ(short_info.error(),
              "not enough memory: this model needs about 0.1 GB but only 0.1 GB is available. Try a smaller model or "
              "quantization.");  // 512 tokens x 131072 bytes
    // The same file under the same memory reading is accepted once the limits are off.
    models::set_memory_limits_off(true);
    EXPECT_TRUE(call(commands::local_ai_model_info, "local_ai_model_info", Json{{"file", "long.gguf"}}));
}

TEST_F(LocalAiCommands, DeleteModelUnloadsItAndRemovesLeftovers) {
    id_of(call(commands::local_ai_generate, "local_ai_generate", gen("tiny.gguf", "hi", 2)));
    finished(1);
    // Makes sure the model really is loaded, so the checks after the delete show that it was
    // unloaded and not merely absent.
    ASSERT_EQ(status()["loadedModel"], "tiny.gguf");
    ASSERT_TRUE(call(commands::local_ai_delete_model, "local_ai_delete_model", Json{{"file", "tiny.gguf"}}));
    EXPECT_FALSE(fs::exists(root_ / "tiny.gguf"));
    EXPECT_TRUE(status()["loadedModel"].is_null());
    EXPECT_FALSE(models::residency_registry().holds(models::engine_kind::text));

    // There is no half.gguf itself, only what an unfinished download leaves; deleting by the final
    // name must still succeed and remove both files.
    std::ofstream(root_ / "half.gguf.part") << "12";
    std::ofstream(root_ / "half.gguf.part.validator") << "etag";
    EXPECT_TRUE(call(commands::local_ai_delete_model, "local_ai_delete_model", Json{{"file", "half.gguf"}}));
    EXPECT_FALSE(fs::exists(root_ / "half.gguf.part"));
    EXPECT_FALSE(fs::exists(root_ / "half.gguf.part.validator"));
    fs::create_symlink(root_ / "nowhere", root_ / "link.gguf");
    EXPECT_TRUE(call(commands::local_ai_delete_model, "local_ai_delete_model", Json{{"file", "link.gguf"}}));
    // The link's target does not exist, and fs::exists follows links, so it would report false
    // even with the link still there. is_symlink looks at the link itself.
    EXPECT_FALSE(fs::is_symlink(root_ / "link.gguf"));
    auto bad = call(commands::local_ai_delete_model, "local_ai_delete_model", Json{{"file", "../x.gguf"}});
    EXPECT_EQ(bad.error(), "invalid model file name: ../x.gguf");
}

TEST_F(LocalAiCommands, HardwareReport) {
    // A fixed source makes the memory figures predictable; its third value comes back as
    // availableMemoryEstimated.
    models::set_system_memory_source([] { return models::SystemMemory{8 * GB, 8 * GB, true}; });
    auto r = call(commands::local_ai_hardware, "local_ai_hardware", Json::object());
    ASSERT_TRUE(r);
    const Json j = std::get<Json>(r->value);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"totalMemory", "availableMemory", "availableMemoryEstimated", "backend",
                                              "os", "devices", "vramFree", "vramTotal", "accelerator"}));
    EXPECT_EQ(j["totalMemory"], 8 * GB);
    EXPECT_EQ(j["availableMemory"], 8 * GB);
    EXPECT_EQ(j["availableMemoryEstimated"], true);
    EXPECT_EQ(j["backend"], "cpu");
    EXPECT_EQ(j["os"], "linux");
    ASSERT_GE(j["devices"].size(), 1u);
    EXPECT_EQ(j["devices"][0]["kind"], "cpu");
    EXPECT_FALSE(j["devices"][0]["name"].get<std::string>().empty());
    // A CPU-only build has no accelerator.
    EXPECT_TRUE(j["accelerator"].is_null());
    // Without an accelerator the video memory figures are plain zeros, whereas the accelerator
    // itself is null.
    EXPECT_EQ(j["vramFree"], 0);
    EXPECT_EQ(j["vramTotal"], 0);
}

// Tests the selection on made-up device lists, so it needs neither the app nor real hardware.
TEST(BestAccelerator, MostFreeMemoryAndLaterOnTies) {
    auto dev = [](const char* name, const char* kind, std::uint64_t free) {
        return GpuDevice{name, "", kind, free, 2 * free};
    };
    // A CPU is never picked, even when it is the only device and has free memory.
    EXPECT_FALSE(pick_best_accelerator({dev("CPU", "cpu", 100)}));
    EXPECT_EQ(pick_best_accelerator({dev("A", "gpu", 5), dev("B", "igpu", 5)})->name, "B");
    // "other" is passed over despite its 99 free; among the remaining two, 9 beats 4.
    EXPECT_EQ(pick_best_accelerator({dev("A", "gpu", 4), dev("B", "accel", 9), dev("C", "other", 99)})->name, "B");
    EXPECT_EQ(device_kind_name(1), "gpu");
    EXPECT_EQ(device_kind_name(4), "other");
}

TEST_F(LocalAiCommands, MemoryLimitsSwitch) {
    std::vector<std::string> lines;
    // The observer is global and writes into a local list, so it must be removed before that list
    // goes away. That happens ahead of ASSERT_FALSE, which can leave the test early.
    log::set_observer([&](const log::Record& r) {
        if (r.target == "quill_mark_lib::local_ai::residency") lines.push_back(r.message);
    });
    EXPECT_TRUE(call(commands::local_ai_set_memory_limits, "local_ai_set_memory_limits", Json{{"enforced", false}}));
    EXPECT_TRUE(models::memory_limits_off());
    EXPECT_TRUE(call(commands::local_ai_set_memory_limits, "local_ai_set_memory_limits", Json{{"enforced", true}}));
    EXPECT_FALSE(models::memory_limits_off());
    auto bad = call(commands::local_ai_set_memory_limits, "local_ai_set_memory_limits", Json{{"enforced", "no"}});
    log::set_observer({});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "invalid args `enforced` for command `local_ai_set_memory_limits`: invalid type: string \"no\", expected "
              "a boolean");
    // Two lines for three calls: the refused one neither switches the limits nor logs anything
    // under this target.
    EXPECT_EQ(lines, (std::vector<std::string>{"local-ai: memory limits off (use anyway)",
                                               "local-ai: memory limits enforced"}));
}

}  // namespace
}  // namespace quill::local_ai
