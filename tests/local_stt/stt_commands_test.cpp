// The speech-to-text commands through their real bodies over the headless
// app, the real model store under its data folder and the process-wide
// residency registry, on tiny random Whisper models.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "command_harness.hpp"
#include "models/residency.hpp"
#include "local_stt/stt_commands.hpp"
#include "core/compute_threads.hpp"
#include "mutation.hpp"
#include "safetensors_edit.hpp"
#include "stt_fixture.hpp"
#include "temp_folder.hpp"

namespace {

// One compute thread: ggml's workers spin at their barriers, and tests
// running side by side on a small machine would wait on each other.
struct OneThread : ::testing::Environment {
    void SetUp() override { quill::set_compute_threads(1); }
};
// Registered while globals are initialised, which is before the tests run; gtest owns the
// environment and deletes it. The variable exists only to make the call happen.
const auto* const k_one_thread = ::testing::AddGlobalTestEnvironment(new OneThread);

namespace fs = std::filesystem;
namespace commands = quill::commands;
using quill::json::Json;
using quill::testing::TempFolder;
using namespace quill::local_stt::testing;

// Reads the process-wide registry, not the fixture's own state: nullopt means that no
// speech-to-text entry exists, which differs from an entry of 0 bytes.
std::optional<std::uint64_t> stt_resident_bytes() {
    for (const auto& r : quill::models::residency_registry().snapshot())
        if (r.slot == "speech-to-text") return r.bytes;
    return std::nullopt;
}

// Runs command bodies directly against a headless app whose data lies in a temporary folder.
// Folder, app and engine state are new for each test; the residency registry is shared by the
// whole process and has to be cleared by hand.
class SttCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<shell::testing::HeadlessApp>(dir_.path());
        state_ = &app_->manage(std::make_shared<quill::local_stt::LocalSttState>());
        harness_ = std::make_unique<quill::testing::CommandHarness>(*app_);
        // Has to be the folder where the commands look for models, since install() writes there
        // directly.
        stt_ = dir_ / "data" / "local-models" / "stt";
    }
    // Without this, an entry left by one test would still be found by the next, which may expect
    // none.
    void TearDown() override { quill::models::forget_resident(quill::models::engine_kind::speech_to_text); }

    fs::path install(const std::string& id, quill::fixtures::TinyWhisperOptions o = {}) {
        return tiny_model(stt_ / id, o);
    }
    // local_stt_transcribe with a raw body (or a JSON one) and headers.
    commands::CommandResult transcribe(std::variant<std::string, Json> body, commands::Headers headers) {
        if (auto* raw = std::get_if<std::string>(&body)) {
            auto c = harness_->call_bytes("local_stt_transcribe", quill::Bytes(raw->begin(), raw->end()),
                                          std::move(headers));
            return commands::local_stt_transcribe(c);
        }
        auto c = harness_->call("local_stt_transcribe", std::get<Json>(body), std::move(headers));
        return commands::local_stt_transcribe(c);
    }
    // The name and the function are passed separately and nothing here ties them together, so
    // callers must give a matching pair.
    commands::CommandResult call(commands::CommandHandler body, const char* name, Json payload) {
        auto c = harness_->call(name, std::move(payload));
        return body(c);
    }
    // Takes the slot's lock just long enough to read the pointer, and gives null both when the
    // lock cannot be had and when no engine is loaded. The lock is gone on return, so use the
    // result for comparing only: a later command may have freed the model.
    const whisper_context* loaded_model() {
        auto guard = state_->slot.lock("stt engine");
        return guard && **guard ? (**guard)->model.get() : nullptr;
    }
    // An id tells a replaced model for certain, whereas a new model could happen to get the freed
    // address of the old one.
    std::string loaded_id() {
        auto guard = state_->slot.lock("stt engine");
        return guard && **guard ? (**guard)->model_id : "";
    }

    // Members are destroyed in reverse: harness_ before the app it was built on, and the folder
    // last, after the app that has its data there.
    TempFolder dir_{"stt-cmd"};
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    quill::local_stt::LocalSttState* state_ = nullptr;
    std::unique_ptr<quill::testing::CommandHarness> harness_;
    fs::path stt_;
};

// Only for a successful reply whose value is a JSON string: r-> needs a value, and std::get and
// get throw on other kinds, so check r first.
std::string text_of(const commands::CommandResult& r) { return std::get<Json>(r->value).get<std::string>(); }

TEST_F(SttCommands, RequestsAndTheirReplies) {
    install("tiny");
    quill::fixtures::TinyWhisperOptions odd;
    // There are filter banks for 80 and 128 bins but not for 100, so this model is refused when it
    // is loaded.
    odd.n_mels = 100;
    install("odd-bins", odd);
    const std::string id127(127, 'a'), id128(128, 'a');
    const commands::Headers tiny = {{"x-model", "tiny"}};
    struct Case {
        const char* what;
        std::variant<std::string, Json> body;
        commands::Headers headers;
        std::string error;  // empty: a transcript
    };
    // In the valid byte array, 0,0,128,63 is the little-endian float 1.0 and 0,0,128,191 is -1.0.
    // Six bytes leave 2 over after one float, in either form. An empty language passes the code
    // check and fails only at the token lookup, where it is put between <| and |>.
    const std::vector<Case> cases = {
        {"an empty body", std::string(), tiny, ""},
        {"two samples", std::string(8, '\0'), tiny, ""},
        {"a JSON byte array", Json::parse("[0,0,128,63,0,0,128,191]"), tiny, ""},
        {"6 bytes", std::string(6, '\0'), tiny, "the samples are not whole 4-byte floats"},
        {"a JSON array of 6 bytes", Json::parse("[0,0,0,0,0,0]"), tiny, "the samples are not whole 4-byte floats"},
        {"300 in a JSON array", Json::parse("[0,0,0,300]"), tiny, "expected the samples' bytes"},
        {"-1 in a JSON array", Json::parse("[0,0,0,-1]"), tiny, "expected the samples' bytes"},
        {"a float in a JSON array", Json::parse("[0,0,0,1.5]"), tiny, "expected the samples' bytes"},
        {"an object body", Json::parse(R"({"samples":[0,0,0,0]})"), tiny, "expected the samples' bytes"},
        {"a string body", Json("AAAA"), tiny, "expected the samples' bytes"},
        {"no x-model", std::string(), {}, "no model given"},
        {"an upper-case language", std::string(), {{"x-model", "tiny"}, {"x-language", "EN"}},
         "invalid language code: EN"},
        {"a language with a digit", std::string(), {{"x-model", "tiny"}, {"x-language", "e1"}},
         "invalid language code: e1"},
        {"an empty language", std::string(), {{"x-model", "tiny"}, {"x-language", ""}},
         "tokenizer is missing token <||>"},
        {"another language", std::string(), {{"x-model", "tiny"}, {"x-language", "de"}}, ""},
        {"an id of 128 bytes", std::string(), {{"x-model", id128}}, "invalid stt model id: " + id128},
        {"an id with ..", std::string(), {{"x-model", "a..b"}}, "invalid stt model id: a..b"},
        {"an id with a slash", std::string(), {{"x-model", "a/b"}}, "invalid stt model id: a/b"},
        {"an id beginning with .", std::string(), {{"x-model", ".tiny"}}, "invalid stt model id: .tiny"},
        {"num_mel_bins 100", std::string(), {{"x-model", "odd-bins"}}, "unsupported num_mel_bins: 100"},
    };
    for (const Case& c : cases) {
        auto r = transcribe(c.body, c.headers);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_TRUE(std::get<Json>(r->value).is_string()) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
    // An id of 127 bytes passes the id rule and fails at its (absent) files.
    auto r = transcribe(std::string(), {{"x-model", id127}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("read config.json: ")) << r.error();
    // The failed loads left no engine and no residency entry.
    EXPECT_EQ(loaded_model(), nullptr);
    // Rows with tiny did load an engine; the odd-bins row and the id without files came later, and
    // a failed load also drops what was there.
    EXPECT_FALSE(stt_resident_bytes());
}

TEST_F(SttCommands, AFailedLoadRemovesTheResidencyEntryAndTheOldEngine) {
    install("tiny");
    quill::fixtures::TinyWhisperOptions odd;
    odd.n_mels = 100;
    install("odd-bins", odd);
    ASSERT_TRUE(transcribe(std::string(), {{"x-model", "tiny"}}));
    ASSERT_TRUE(stt_resident_bytes());
    auto r = transcribe(std::string(), {{"x-model", "odd-bins"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unsupported num_mel_bins: 100");
    EXPECT_FALSE(stt_resident_bytes());
    // The old engine is not kept as a fallback: a later request for tiny has to load it again.
    EXPECT_EQ(loaded_model(), nullptr);
}

TEST_F(SttCommands, TheSameIdLoadsOnceAndAnotherReplacesIt) {
    const fs::path a = install("model-a");
    quill::fixtures::TinyWhisperOptions o;
    // Another seed gives other weights, so the transcripts can differ; 128 bins also switches to
    // the other filter bank.
    o.seed = 99;
    o.n_mels = 128;
    install("model-b", o);
    const std::string samples = bytes_of(test_signal());

    auto first = transcribe(samples, {{"x-model", "model-a"}});
    ASSERT_TRUE(first) << first.error();
    const whisper_context* loaded = loaded_model();
    ASSERT_NE(loaded, nullptr);
    const std::uint64_t need = quill::models::estimate_model_memory(a, quill::local_stt::stt_model_files());
    EXPECT_EQ(stt_resident_bytes(), need);
    EXPECT_GT(need, fs::file_size(a / "model.safetensors"));

    auto second = transcribe(samples, {{"x-model", "model-a"}});
    ASSERT_TRUE(second);
    EXPECT_EQ(loaded_model(), loaded);  // not loaded again
    EXPECT_EQ(text_of(second), text_of(first));

    auto other = transcribe(samples, {{"x-model", "model-b"}});
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(loaded_id(), "model-b");
    EXPECT_NE(text_of(other), text_of(first));
}

TEST_F(SttCommands, ReadinessNeedsAllThreeFiles) {
    install("tiny");
    auto ready = call(commands::local_stt_model_ready, "local_stt_model_ready", {{"model", "tiny"}});
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(std::get<Json>(ready->value), true);
    // Config and tokenizer are still there, so a half-installed model answers false and not an
    // error.
    fs::remove(stt_ / "tiny" / "model.safetensors");
    ready = call(commands::local_stt_model_ready, "local_stt_model_ready", {{"model", "tiny"}});
    ASSERT_TRUE(ready);
    EXPECT_EQ(std::get<Json>(ready->value), false);
    fs::remove(stt_ / "tiny" / "config.json");
    ready = call(commands::local_stt_model_ready, "local_stt_model_ready", {{"model", "tiny"}});
    EXPECT_EQ(std::get<Json>(ready->value), false);
    // A well-formed id with no folder is just not ready; a malformed id, below, is an error.
    ready = call(commands::local_stt_model_ready, "local_stt_model_ready", {{"model", "nothing-here"}});
    EXPECT_EQ(std::get<Json>(ready->value), false);
    auto bad = call(commands::local_stt_model_ready, "local_stt_model_ready", {{"model", "../x"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid stt model id: ../x");
    EXPECT_FALSE(call(commands::local_stt_model_ready, "local_stt_model_ready", Json::object()));
}

TEST_F(SttCommands, UnloadAndDeleteOfNothingAnswerNull) {
    auto unload = call(commands::local_stt_unload, "local_stt_unload", Json::object());
    ASSERT_TRUE(unload);
    EXPECT_TRUE(std::get<Json>(unload->value).is_null());
    // Deleting what is not there counts as done, so a repeated delete succeeds; the id rule still
    // applies, as the a..b case shows.
    auto del = call(commands::local_stt_delete_model, "local_stt_delete_model", {{"model", "never-installed"}});
    ASSERT_TRUE(del) << del.error();
    EXPECT_TRUE(std::get<Json>(del->value).is_null());
    auto bad = call(commands::local_stt_delete_model, "local_stt_delete_model", {{"model", "a..b"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid stt model id: a..b");
}

TEST_F(SttCommands, UnloadDropsTheEngineAndItsResidency) {
    install("tiny");
    ASSERT_TRUE(transcribe(std::string(), {{"x-model", "tiny"}}));
    ASSERT_NE(loaded_model(), nullptr);
    ASSERT_TRUE(call(commands::local_stt_unload, "local_stt_unload", Json::object()));
    EXPECT_EQ(loaded_model(), nullptr);
    EXPECT_FALSE(stt_resident_bytes());
    // It loads again on the next request.
    ASSERT_TRUE(transcribe(std::string(), {{"x-model", "tiny"}}));
    EXPECT_NE(loaded_model(), nullptr);
}

TEST_F(SttCommands, DeleteDropsOnlyItsOwnEngineAndRemovesALinkAsALink) {
    install("keep");
    install("gone");
    ASSERT_TRUE(transcribe(std::string(), {{"x-model", "keep"}}));
    ASSERT_TRUE(call(commands::local_stt_delete_model, "local_stt_delete_model", {{"model", "gone"}}));
    EXPECT_FALSE(fs::exists(stt_ / "gone"));
    EXPECT_EQ(loaded_id(), "keep");
    EXPECT_TRUE(stt_resident_bytes());

    ASSERT_TRUE(call(commands::local_stt_delete_model, "local_stt_delete_model", {{"model", "keep"}}));
    EXPECT_EQ(loaded_model(), nullptr);
    EXPECT_FALSE(stt_resident_bytes());
    EXPECT_FALSE(fs::exists(stt_ / "keep"));

    // A model folder that is a link to a folder elsewhere: the link goes,
    // what it points at stays.
    const fs::path elsewhere = tiny_model(dir_ / "elsewhere");
    fs::create_directory_symlink(elsewhere, stt_ / "linked");
    // The request must load through the link, so that the delete meets both a loaded engine and a
    // linked folder.
    ASSERT_TRUE(transcribe(std::string(), {{"x-model", "linked"}}));
    ASSERT_TRUE(call(commands::local_stt_delete_model, "local_stt_delete_model", {{"model", "linked"}}));
    // symlink_status looks at the link itself; plain exists would follow it and also say false for
    // a dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stt_ / "linked")));
    EXPECT_TRUE(fs::exists(elsewhere / "model.safetensors"));
}

// Speech made by espeak-ng, turned into 16 kHz mono float by sox, sent as
// the page sends it: the reply is the transcript of those samples.
TEST_F(SttCommands, TranscribesSpeechFromEspeak) {
    install("tiny");
    const fs::path wav = dir_ / "speech.wav", raw = dir_ / "speech.f32";
    // Needs espeak-ng and sox on the machine; where either is missing the test fails, it does not
    // skip.
    auto spoken = quill::testing::run_child({"espeak-ng", "-w", wav.string(), "The scene opens on a quiet harbour."});
    ASSERT_EQ(spoken.exit_code, 0) << spoken.err;
    auto converted = quill::testing::run_child(
        {"sox", wav.string(), "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000", "-c", "1", raw.string()});
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    const std::string bytes = read_bytes(raw);
    const std::vector<float> samples = floats_of(bytes);
    ASSERT_GT(samples.size(), 16000u);  // more than a second of speech
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    ASSERT_GT(peak, 0.05f);

    auto r = transcribe(bytes, {{"x-model", "tiny"}, {"x-language", "en"}});
    ASSERT_TRUE(r) << r.error();
    // The same samples sent as a JSON byte array give the same transcript.
    Json array = Json::array();
    // unsigned char matters: byte 0x80 must go in as 128, and with a signed char it would become
    // -128, and the command refuses negative numbers.
    for (unsigned char c : bytes) array.push_back(c);
    auto as_json = transcribe(array, {{"x-model", "tiny"}});
    ASSERT_TRUE(as_json) << as_json.error();
    EXPECT_EQ(text_of(as_json), text_of(r));
    // And they are heard: silence transcribes differently.
    auto silence = transcribe(std::string(), {{"x-model", "tiny"}});
    EXPECT_NE(text_of(silence), text_of(r));
}

// Rewrites a JSON file of the model folder through `edit`.
void edit_json(const fs::path& file, const std::function<void(nlohmann::json&)>& edit) {
    // The file is read in full before it is opened for truncation, so the same path can serve
    // both. The temporary stream closes at the end of its statement, which flushes the new text
    // before the caller loads the model. nlohmann::json sorts its keys, so their order may change.
    nlohmann::json doc = nlohmann::json::parse(read_bytes(file));
    edit(doc);
    std::ofstream(file, std::ios::trunc) << doc.dump();
}

// Gives a special token of the tokenizer another id.
void move_token(const fs::path& folder, const std::string& token, std::uint32_t id) {
    // The id stands in two places, the added_tokens list and the vocab map, and both must change
    // or the tokenizer would contradict itself.
    edit_json(folder / "tokenizer.json", [&](nlohmann::json& doc) {
        for (auto& added : doc["added_tokens"])
            if (added["content"] == token) added["id"] = id;
        doc["model"]["vocab"][token] = id;
    });
}

// Malformed model folders and requests whose ids do not fit the model: each
// ends in the engine's own message with nothing half-made (no engine, no
// residency entry, no huge allocation), and the next good request works.
TEST_F(SttCommands, MalformedModelsAreRefusedAndTheEngineStaysUsable) {
    const fs::path good = install("tiny");
    const std::uint64_t good_bytes = quill::models::estimate_model_memory(good, quill::local_stt::stt_model_files());
    // Ids run from 0 to vocab - 1, so vocab + 7 and vocab + 3 below both lie outside the model's
    // rows.
    const std::uint32_t vocab = quill::fixtures::tiny_whisper_vocab_size({});
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        std::string error_start;
    };
    // The oversized counts change config.json only and leave the weights tiny, so the load must
    // notice the mismatch before it sizes anything by the claimed numbers.
    const std::vector<Case> cases = {
        {"a start token past vocab_size",
         [&](const fs::path& f) { move_token(f, "<|startoftranscript|>", vocab + 7); },
         "load whisper: the tokenizer's <|startoftranscript|> (id " + std::to_string(vocab + 7) +
             ") does not fit vocab_size " + std::to_string(vocab)},
        {"a vocab_size of 50,000,000",
         [](const fs::path& f) { edit_json(f / "config.json", [](nlohmann::json& c) { c["vocab_size"] = 50'000'000; }); },
         "load whisper: tensor model.decoder.embed_tokens.weight has shape"},
        {"a billion layers",
         [](const fs::path& f) {
             edit_json(f / "config.json", [](nlohmann::json& c) { c["decoder_layers"] = 1'000'000'000; });
         },
         "load whisper: the configuration has more layers than model.safetensors holds"},
        {"1,000 encoder positions",
         [](const fs::path& f) {
             // Rebuilds the folder with this option in place of editing config.json, so weights
             // and configuration come from the same options and it is the fixed 1500 that refuses
             // them.
             quill::fixtures::TinyWhisperOptions o;
             o.max_source_positions = 1000;
             tiny_model(f, o);
         },
         "load whisper: max_source_positions 1000 is not 1500"},
        {"a transposed tensor",
         [](const fs::path& f) {
             // ASSERT in a lambda returns from the lambda only: a failed edit is recorded, yet the
             // loop goes on to the request.
             ASSERT_TRUE(quill::testing::transpose_tensor(f / "model.safetensors", "model.encoder.layers.0.fc1.weight"));
         },
         "load whisper: tensor model.encoder.layers.0.fc1.weight has shape"},
        {"a missing tensor",
         [](const fs::path& f) {
             ASSERT_TRUE(quill::testing::drop_tensor(f / "model.safetensors", "model.decoder.layer_norm.bias"));
         },
         "load whisper: missing tensor model.decoder.layer_norm.bias"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same id is built anew each round; the remove_all at the end keeps one case's damage
        // out of the next.
        const fs::path folder = install("bad");
        c.spoil(folder);
        // Reset after the folder is written, so that the fixture's own allocations are not
        // measured.
        quill::test::reset_largest_allocation();
        auto r = transcribe(std::string(), {{"x-model", "bad"}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
        // 64 << 20 is 67,108,864 bytes. A single 4-byte value for each of 50,000,000 claimed rows
        // would take 200,000,000, so sizing a buffer from that config would break this limit.
        EXPECT_LT(quill::test::largest_allocation(), std::size_t{64} << 20);
        // From the second round on, tiny was loaded when the bad request came, so this also checks
        // that the failed load dropped it.
        EXPECT_EQ(loaded_model(), nullptr);
        EXPECT_FALSE(stt_resident_bytes());
        auto next = transcribe(std::string(), {{"x-model", "tiny"}});
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(stt_resident_bytes(), good_bytes);
        fs::remove_all(folder);
    }

    // A language token past the model's rows is refused at the request; the
    // engine stays loaded.
    const fs::path odd = install("odd-language");
    // The language token is checked only when a request names it, so this folder loads, unlike the
    // one with a bad start token.
    move_token(odd, "<|de|>", vocab + 3);
    auto loaded = transcribe(std::string(), {{"x-model", "odd-language"}});
    ASSERT_TRUE(loaded) << loaded.error();
    const whisper_context* model = loaded_model();
    auto r = transcribe(std::string(), {{"x-model", "odd-language"}, {"x-language", "de"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the tokenizer's <|de|> (id " + std::to_string(vocab + 3) + ") does not fit vocab_size " +
                             std::to_string(vocab));
    // The same pointer shows that a refused request, unlike a failed load, leaves the engine in
    // the slot.
    EXPECT_EQ(loaded_model(), model);
    EXPECT_TRUE(stt_resident_bytes());
    ASSERT_TRUE(transcribe(std::string(), {{"x-model", "odd-language"}, {"x-language", "en"}}));
}

}  // namespace
