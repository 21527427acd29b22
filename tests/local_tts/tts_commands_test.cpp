// The text-to-speech commands through their real bodies over the headless
// app, the real model store under its data folder and the process-wide
// residency registry, on tiny random Parler-TTS models.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "command_harness.hpp"
#include "core/compute_threads.hpp"
#include "models/residency.hpp"
#include "local_tts/tts_commands.hpp"
#include "safetensors_edit.hpp"
#include "temp_folder.hpp"
#include "tiny_parler.hpp"

namespace {

namespace fs = std::filesystem;
namespace commands = quill::commands;
using quill::json::Json;
using quill::testing::TempFolder;

const fs::path k_here = QUILL_TTS_TEST_DIR;

// Runs once before the first test of the program, so every WAV that is compared byte for byte
// below is made with the same thread setting.
struct OneThread : ::testing::Environment {
    void SetUp() override { quill::set_compute_threads(1); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const k_one_thread = ::testing::AddGlobalTestEnvironment(new OneThread);

// An empty result means that the registry holds no entry for the slot, which differs from an entry
// of 0 bytes.
std::optional<std::uint64_t> tts_resident_bytes() {
    for (const auto& r : quill::models::residency_registry().snapshot())
        if (r.slot == "text-to-speech") return r.bytes;
    return std::nullopt;
}

// Each test gets its own temporary data folder, app and engine state, but shares the residency
// registry with the whole process.
class TtsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<shell::testing::HeadlessApp>(dir_.path());
        // The app keeps the state that the commands work on; the pointer only lets the tests look
        // into the same engine slot.
        state_ = &app_->manage(std::make_shared<quill::local_tts::LocalTtsState>());
        harness_ = std::make_unique<quill::testing::CommandHarness>(*app_);
        tts_ = dir_ / "data" / "local-models" / "tts";
    }
    // The registry outlives the fixture. An entry left behind would break the next test in this
    // process that expects none.
    void TearDown() override { quill::models::forget_resident(quill::models::engine_kind::text_to_speech); }

    // Writes a complete tiny model where the commands look for that id. The function returns a
    // value, so it can only use EXPECT, and a failed write does not stop the test at this point.
    fs::path install(const std::string& id, quill::fixtures::TinyParlerOptions o = {}) {
        const fs::path folder = tts_ / id;
        auto written = quill::fixtures::write_tiny_parler(folder, k_here / "fixtures" / "tokenizer.json", o);
        EXPECT_TRUE(written) << written.error();
        return folder;
    }
    // The body is called directly with the context that the harness builds from the name and
    // payload.
    commands::CommandResult call(commands::CommandHandler body, const char* name, Json payload) {
        auto c = harness_->call(name, std::move(payload));
        return body(c);
    }
    commands::CommandResult speak(Json request) {
        return call(commands::local_tts_speak, "local_tts_speak", Json{{"request", std::move(request)}});
    }
    // Null when the slot is empty or its lock is not obtained. The pointer outlives the guard, so
    // the tests compare it to tell whether the same model is still loaded and never dereference
    // it.
    const quill::local_tts::ParlerModel* loaded_model() {
        auto guard = state_->slot.lock("tts engine");
        return guard && **guard ? (**guard)->model.get() : nullptr;
    }
    std::string loaded_id() {
        auto guard = state_->slot.lock("tts engine");
        return guard && **guard ? (**guard)->model_id : "";
    }

    // Members are destroyed in reverse order, so the harness goes before the app, and the folder
    // is removed last.
    TempFolder dir_{"tts-cmd"};
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    quill::local_tts::LocalTtsState* state_ = nullptr;
    std::unique_ptr<quill::testing::CommandHarness> harness_;
    fs::path tts_;
};

// A good model is installed, so the failures come from the requests themselves. The last row has a
// valid id and gets as far as reading the configuration, where the absent folder stops it.
TEST_F(TtsCommands, RequestErrorsComeBeforeAnyLoad) {
    install("tiny");
    const std::string id128(128, 'a');
    struct Case {
        const char* what;
        Json request;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"no text", {{"model", "tiny"}}, "missing field `text`"},
        {"no model", {{"text", "hi"}}, "missing field `model`"},
        {"a negative seed", {{"model", "tiny"}, {"text", "hi"}, {"seed", -1}}, "invalid value"},
        {"an id with ..", {{"model", "a..b"}, {"text", "hi"}}, "invalid tts model id: a..b"},
        {"an id of 128 bytes", {{"model", id128}, {"text", "hi"}}, "invalid tts model id: " + id128},
        {"an id with a slash", {{"model", "a/b"}, {"text", "hi"}}, "invalid tts model id: a/b"},
        {"an id not installed", {{"model", "absent"}, {"text", "hi"}}, "read config.json: "},
    };
    for (const Case& c : cases) {
        auto r = speak(c.request);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    }
    // A payload without the request key is refused with a different message from a request that
    // lacks a field.
    auto none = call(commands::local_tts_speak, "local_tts_speak", Json::object());
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("missing required key request"), std::string::npos) << none.error();
    // Checked once after all the refusals: none of them may have filled the slot or added an
    // entry.
    EXPECT_EQ(loaded_id(), "");
    EXPECT_FALSE(tts_resident_bytes());
}

TEST_F(TtsCommands, ABadConfigurationFailsTheLoadAndLeavesNoEntry) {
    const fs::path folder = install("broken");
    {
        // Still valid JSON, but with a single key, so the failure lies in the content of the
        // configuration. The temporary stream is closed at the end of the statement, before the
        // command reads the file.
        std::ofstream(folder / "config.json", std::ios::trunc) << R"({"decoder_start_token_id": 1})";
    }
    auto r = speak({{"model", "broken"}, {"text", "hi"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("parse config.json: ")) << r.error();
    EXPECT_FALSE(tts_resident_bytes());
    EXPECT_EQ(loaded_id(), "");

    install("no-tokenizer");
    // The configuration stays good here, so the load gets past it and fails at the tokenizer, as
    // the error's prefix shows.
    std::ofstream(tts_ / "no-tokenizer" / "tokenizer.json", std::ios::trunc) << "{}";
    auto t = speak({{"model", "no-tokenizer"}, {"text", "hi"}});
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with("load tokenizer.json: ")) << t.error();
    EXPECT_FALSE(tts_resident_bytes());
}

TEST_F(TtsCommands, ReadinessNeedsAllThreeFiles) {
    install("tiny");
    auto ready = call(commands::local_tts_model_ready, "local_tts_model_ready", {{"model", "tiny"}});
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(std::get<Json>(ready->value), true);
    // Removing one file from an otherwise complete model is enough to turn the answer to false.
    fs::remove(tts_ / "tiny" / "tokenizer.json");
    ready = call(commands::local_tts_model_ready, "local_tts_model_ready", {{"model", "tiny"}});
    ASSERT_TRUE(ready);
    EXPECT_EQ(std::get<Json>(ready->value), false);
    // A model that is not installed is an ordinary false, while a malformed id below is an error.
    ready = call(commands::local_tts_model_ready, "local_tts_model_ready", {{"model", "nothing-here"}});
    EXPECT_EQ(std::get<Json>(ready->value), false);
    auto bad = call(commands::local_tts_model_ready, "local_tts_model_ready", {{"model", "../x"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid tts model id: ../x");
}

// Both commands can be repeated without harm: with nothing loaded or installed they still succeed
// and answer null. Only a malformed id makes the deletion fail.
TEST_F(TtsCommands, UnloadAndDeleteOfNothingAnswerNull) {
    auto unload = call(commands::local_tts_unload, "local_tts_unload", Json::object());
    ASSERT_TRUE(unload);
    EXPECT_TRUE(std::get<Json>(unload->value).is_null());
    auto del = call(commands::local_tts_delete_model, "local_tts_delete_model", {{"model", "never-installed"}});
    ASSERT_TRUE(del) << del.error();
    EXPECT_TRUE(std::get<Json>(del->value).is_null());
    auto bad = call(commands::local_tts_delete_model, "local_tts_delete_model", {{"model", "a..b"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid tts model id: a..b");
}

// The result must be a success. If it holds JSON instead of bytes, the EXPECT records that and
// std::get then throws, which ends the test.
quill::Bytes bytes_of(const commands::CommandResult& r) {
    EXPECT_TRUE(std::holds_alternative<quill::Bytes>(r->value));
    return std::get<quill::Bytes>(r->value);
}

TEST_F(TtsCommands, SpeaksAWavAndKeepsTheModelLoaded) {
    const fs::path folder = install("tiny");
    quill::fixtures::TinyParlerOptions other;
    // This seed shapes the random weights of the model; the seed in a request drives the sampling.
    // The two are independent.
    other.seed = 77;
    install("other", other);
    // The text has 8 characters, for which the budget without a cap would be 128 steps; 64 is the
    // lowest cap that takes effect and keeps the run short.
    const Json request = {{"model", "tiny"}, {"text", "Fade in."}, {"maxSteps", 64}, {"seed", 5}};
    auto first = speak(request);
    ASSERT_TRUE(first) << first.error();
    const quill::Bytes wav = bytes_of(first);
    ASSERT_GT(wav.size(), 68u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(loaded_id(), "tiny");
    // The registered size is the estimate made from the model's files, so it can be worked out
    // here without the engine.
    EXPECT_EQ(tts_resident_bytes(), quill::models::estimate_model_memory(folder, quill::local_tts::tts_model_files()));
    const auto* model = loaded_model();

    // The same model, text, cap and seed must give the same bytes, and the unchanged pointer shows
    // that the second call used the loaded engine.
    auto again = speak(request);
    ASSERT_TRUE(again);
    EXPECT_EQ(bytes_of(again), wav);
    EXPECT_EQ(loaded_model(), model);  // not loaded again

    // The array form; an absent seed is seed 0.
    auto as_array = speak(Json::array({"tiny", "Fade in.", nullptr, 64, 0}));
    ASSERT_TRUE(as_array) << as_array.error();
    auto no_seed = speak({{"model", "tiny"}, {"text", "Fade in."}, {"maxSteps", 64}});
    ASSERT_TRUE(no_seed);
    EXPECT_EQ(bytes_of(no_seed), bytes_of(as_array));
    // Seed 0 against seed 5 with all else equal, so the seed does reach the sampler.
    EXPECT_NE(bytes_of(no_seed), wav);

    // There is one slot, so speaking with another model replaces the loaded one. The request is
    // otherwise the same, and the different audio comes from the other weights.
    auto replaced = speak({{"model", "other"}, {"text", "Fade in."}, {"maxSteps", 64}, {"seed", 5}});
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(loaded_id(), "other");
    EXPECT_NE(bytes_of(replaced), wav);
}

TEST_F(TtsCommands, UnloadAndDeleteDropTheEngineAndItsResidency) {
    install("keep");
    install("gone");
    const Json request = {{"model", "keep"}, {"text", "Cut."}, {"maxSteps", 64}};
    ASSERT_TRUE(speak(request));
    // Unloading empties both the slot and the registry but leaves the files, which is why the same
    // request can load the model again below.
    ASSERT_TRUE(call(commands::local_tts_unload, "local_tts_unload", Json::object()));
    EXPECT_EQ(loaded_model(), nullptr);
    EXPECT_FALSE(tts_resident_bytes());

    ASSERT_TRUE(speak(request));
    // Deleting a model that is not the loaded one removes its folder and must leave the engine and
    // its entry alone.
    ASSERT_TRUE(call(commands::local_tts_delete_model, "local_tts_delete_model", {{"model", "gone"}}));
    EXPECT_FALSE(fs::exists(tts_ / "gone"));
    EXPECT_EQ(loaded_id(), "keep");
    EXPECT_TRUE(tts_resident_bytes());
    // Deleting the loaded model has to drop the engine and the entry as well as the folder.
    ASSERT_TRUE(call(commands::local_tts_delete_model, "local_tts_delete_model", {{"model", "keep"}}));
    EXPECT_EQ(loaded_model(), nullptr);
    EXPECT_FALSE(tts_resident_bytes());
    EXPECT_FALSE(fs::exists(tts_ / "keep"));
}

// Every failing load and run answers its own text and leaves the engine
// usable: a failed load leaves no engine and no residency entry, a refused
// request keeps the loaded engine and its entry, and the next good request
// speaks.
TEST_F(TtsCommands, FailedLoadsAndRunsLeaveTheEngineUsable) {
    const fs::path good = install("tiny");
    // Taken before any load, as the value that the registry must show again after each recovery.
    const std::uint64_t good_bytes = quill::models::estimate_model_memory(good, quill::local_tts::tts_model_files());
    const Json good_request = {{"model", "tiny"}, {"text", "Cut."}, {"maxSteps", 64}};
    // The common start of two tensor names; the cases below append the rest. Their lambdas capture
    // it by reference, so it has to outlive the table.
    const std::string t5 = "text_encoder.encoder.block.0.layer.1.DenseReluDense.";
    struct LoadCase {
        const char* what;
        // Damages one file of a freshly installed model. An ASSERT inside such a function leaves
        // only the lambda, so the loop still goes on to the load.
        std::function<void(const fs::path&)> spoil;
        std::string error_start;
    };
    const std::vector<LoadCase> loads = {
        {"a configuration that is no JSON",
         [](const fs::path& f) { std::ofstream(f / "config.json", std::ios::trunc) << "{"; }, "parse config.json: "},
        {"an empty tokenizer",
         [](const fs::path& f) { std::ofstream(f / "tokenizer.json", std::ios::trunc) << "{}"; },
         "load tokenizer.json: "},
        {"a missing tensor",
         [&](const fs::path& f) { ASSERT_TRUE(quill::testing::drop_tensor(f / "model.safetensors", t5 + "wo.weight")); },
         "build parler: "},
        {"a transposed tensor",
         [&](const fs::path& f) {
             // A transpose keeps the number of elements, so a check of the count alone would not
             // notice it; the build has to compare shapes.
             ASSERT_TRUE(quill::testing::transpose_tensor(f / "model.safetensors", t5 + "wi_0.weight"));
         },
         "build parler: "},
    };
    for (const LoadCase& c : loads) {
        SCOPED_TRACE(c.what);
        // The folder is removed at the end of each round and written anew here, so every case
        // carries just its own damage.
        const fs::path folder = install("bad");
        c.spoil(folder);
        auto r = speak({{"model", "bad"}, {"text", "Cut."}, {"maxSteps", 64}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
        // From the second round on, the good model was loaded before this attempt, so a failed
        // load also drops the engine that was there.
        EXPECT_EQ(loaded_id(), "");
        EXPECT_FALSE(tts_resident_bytes());
        auto next = speak(good_request);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(loaded_id(), "tiny");
        EXPECT_EQ(tts_resident_bytes(), good_bytes);
        fs::remove_all(folder);
    }

    // The phrase is 16 bytes long, so the loop ends after 250 repeats with 750 words. Doubled for
    // the text case that makes 1500 words, against limits of 512 and 1024 tokens.
    std::string many_words;
    while (many_words.size() < 4000) many_words += "slow warm voice ";
    struct RunCase {
        const char* what;
        Json request;
        std::string error;
    };
    // Each limit is tried with one huge unbroken word and with many short words, and both must
    // give the same message.
    const std::vector<RunCase> runs = {
        {"a description of 220,000 bytes",
         {{"model", "tiny"}, {"text", "Cut."}, {"description", std::string(220'000, 'a')}},
         "the voice description is too long (at most 512 tokens)"},
        {"a description of too many tokens", {{"model", "tiny"}, {"text", "Cut."}, {"description", many_words}},
         "the voice description is too long (at most 512 tokens)"},
        {"a text of 100,000 bytes", {{"model", "tiny"}, {"text", std::string(100'000, 'b')}, {"maxSteps", 64}},
         "the text is too long to speak (at most 1024 tokens)"},
        {"a text of too many tokens", {{"model", "tiny"}, {"text", many_words + many_words}, {"maxSteps", 64}},
         "the text is too long to speak (at most 1024 tokens)"},
    };
    for (const RunCase& c : runs) {
        SCOPED_TRACE(c.what);
        // The load cases above end with a good request, so the tiny model is loaded when the first
        // round starts.
        const auto* model = loaded_model();
        ASSERT_NE(model, nullptr);
        auto r = speak(c.request);
        ASSERT_FALSE(r);
        // The whole message is compared here, whereas the load errors are matched by their prefix
        // only.
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(loaded_model(), model) << "a refused request keeps the engine";
        EXPECT_EQ(tts_resident_bytes(), good_bytes);
        auto next = speak(good_request);
        ASSERT_TRUE(next) << next.error();
        // The same pointer after the good request shows that the engine was kept and not quietly
        // loaded again.
        EXPECT_EQ(loaded_model(), model);
    }
}

}  // namespace
