// The page's download and custom-file commands through their real bodies,
// over the headless app with the local AI state and the real model store,
// against the scripted HTTPS server.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "command_harness.hpp"
#include "models/download_settings.hpp"
#include "local_ai/local_ai_commands.hpp"
#include "local_ai/local_ai_state.hpp"
#include "local_ocr/local_ocr_commands.hpp"
#include "local_stt/stt_commands.hpp"
#include "net_lab.hpp"

namespace {

namespace fs = std::filesystem;
using quill::json::Json;
using quill::testing::NetLab;
namespace commands = quill::commands;

// A file that cannot be opened reads as an empty string, so comparing with non-empty bytes also
// fails when the file is missing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Here the command bodies receive nothing but the call and find the registry and store through the
// app. The fixture keeps a pointer to the same state, which lets a test watch the keys of
// downloads that run on another thread.
class ModelFileCommands : public ::testing::Test {
protected:
    // The order matters: the root is emptied before the app is built on it, and the local AI state
    // is handed to the app before any command can look for it.
    void SetUp() override {
        NetLab& lab = NetLab::get();
        if (!lab.ok()) GTEST_FAIL() << lab.reason();
        quill::models::set_download_settings(lab.settings());
        lab.clear_requests();
        root_ = fs::temp_directory_path() / ("quill-mfcmd-" + std::to_string(getpid()));
        fs::remove_all(root_);
        app_ = std::make_unique<shell::testing::HeadlessApp>(root_);
        // The app owns the state and this is a borrowed pointer, valid as long as app_ lives.
        state_ = &app_->manage(quill::local_ai::new_local_ai_state());
        harness_ = std::make_unique<quill::testing::CommandHarness>(*app_);
        // The commands choose this folder themselves; the tests only repeat the path to check
        // where files land.
        models_ = root_ / "data" / "local-models";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    using Body = commands::CommandResult (*)(commands::CommandCall&);
    // The name and the body are passed separately and must belong together, because the call is
    // built for the name while the body is what runs. The call object is local, so it lasts just
    // until the body returns.
    commands::CommandResult call(Body body, const char* name, Json payload) {
        auto c = harness_->call(name, std::move(payload));
        return body(c);
    }
    // Gives an empty list for a channel the harness does not know, so an emptiness check also
    // holds when no channel was ever opened.
    std::vector<Json> events(std::uint32_t id) {
        auto c = harness_->channel(id);
        return c ? c->messages() : std::vector<Json>{};
    }
    // Polls every 10 ms for about 30 seconds. The key depends on the command: a text download is
    // registered under its bare file name, such as "s.gguf", while custom downloads and imports
    // use the full target path passed through path_key().
    bool wait_for_key(const std::string& key) {
        for (int i = 0; i < 3000; ++i) {
            if (state_->downloads.contains(key)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Events go to channel 4 unless a test overwrites "onEvent" in the returned payload.
    static Json custom(const char* id, const char* path, const std::string& url) {
        return {{"request", {{"id", id}, {"path", path}, {"url", url}}}, {"onEvent", "__CHANNEL__:4"}};
    }

    fs::path root_, models_;
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    quill::local_ai::LocalAiState* state_ = nullptr;
    std::unique_ptr<quill::testing::CommandHarness> harness_;
};

TEST_F(ModelFileCommands, CustomDownloadMakesSubfoldersAndSkipsAPresentFile) {
    const std::string bytes = quill::testing::pattern_bytes(20'000, 7);
    NetLab::get().put_file("vocab.json", bytes);
    // The tok folder does not exist yet, so the command has to create it below the model's folder.
    // The file comes from other.test, a host other than hub.test, which a custom model may use.
    auto r = call(commands::local_ai_custom_download, "local_ai_custom_download",
                  custom("custom-dl", "tok/vocab.json", "https://other.test/f/vocab.json"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::get<Json>(r->value), "done");
    EXPECT_EQ(read(models_ / "custom" / "custom-dl" / "tok" / "vocab.json"), bytes);
    // The event names the file by its path within the model, "tok/vocab.json", and not by its last
    // part alone.
    EXPECT_EQ(events(4).back(), Json::parse(R"({"type":"done","file":"tok/vocab.json"})"));

    // Emptying the log first makes the check below speak for the repeated call alone: a present
    // file is reported as "done" without a request.
    NetLab::get().clear_requests();
    auto again = call(commands::local_ai_custom_download, "local_ai_custom_download",
                      custom("custom-dl", "tok/vocab.json", "https://other.test/f/vocab.json"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(std::get<Json>(again->value), "done");
    EXPECT_TRUE(NetLab::get().requests().empty());

    const struct {
        Json payload;
        const char* error;
    } refused[] = {
        {custom("custom-dl", "../x.bin", "https://other.test/f/vocab.json"), "invalid file path: ../x.bin"},
        {custom("model-dl", "x.bin", "https://other.test/f/vocab.json"), "invalid custom model id: model-dl"},
        {custom("custom-dl", "x.bin", "https://127.0.0.1/f/vocab.json"),
         "model downloads are restricted to hub.test (got 127.0.0.1)"},
    };
    for (const auto& row : refused) {
        auto no = call(commands::local_ai_custom_download, "local_ai_custom_download", row.payload);
        ASSERT_FALSE(no);
        EXPECT_EQ(no.error(), row.error);
    }
    // The log was last cleared before the repeated download, so neither that call nor any of the
    // refused ones reached the server.
    EXPECT_TRUE(NetLab::get().requests().empty());
}

TEST_F(ModelFileCommands, CustomCancelStopsItsOwnDownloadOnly) {
    std::optional<commands::CommandResult> reply;
    // Runs the download in the background, since the call does not return until the transfer is
    // over. The result is stored in reply, which the test leaves alone until join().
    std::thread worker([&] {
        reply = call(commands::local_ai_custom_download, "local_ai_custom_download",
                     custom("custom-dl", "sub/slow.bin", "https://other.test/f/slow.bin?silent=1"));
    });
    // Must be spelled exactly as the command registers it, or the wait below would run out: the
    // full target path, with the subfolder, in path_key() form.
    const std::string key = quill::models::path_key(models_ / "custom" / "custom-dl" / "sub" / "slow.bin");
    ASSERT_TRUE(wait_for_key(key));
    auto twice = call(commands::local_ai_custom_download, "local_ai_custom_download",
                      [] {
                          Json p = custom("custom-dl", "sub/slow.bin", "https://other.test/f/slow.bin");
                          // A channel of its own keeps any event of the refused call apart from
                          // those of the running download on channel 4.
                          p["onEvent"] = "__CHANNEL__:5";
                          return p;
                      }());
    ASSERT_FALSE(twice);
    // The message shows the path the page sent, not the longer registry key.
    EXPECT_EQ(twice.error(), "download already in progress: sub/slow.bin");
    EXPECT_TRUE(events(5).empty());

    // "custom-d" is a prefix of the running model's id, not its folder.
    EXPECT_EQ(std::get<Json>(call(commands::local_ai_custom_cancel, "local_ai_custom_cancel", {{"id", "custom-d"}})->value),
              nullptr);
    // The cancel replies null whether or not it matched, so the flag itself is read. It must still
    // be false: ".../custom-d" is leading text of ".../custom-dl/sub/slow.bin" but names another
    // folder.
    EXPECT_FALSE(state_->downloads.entries().lock_anyway()->at(key)->load());
    EXPECT_EQ(std::get<Json>(call(commands::local_ai_custom_cancel, "local_ai_custom_cancel", {{"id", "custom-dl"}})->value),
              nullptr);
    worker.join();
    ASSERT_TRUE(*reply) << (*reply).error();
    EXPECT_EQ(std::get<Json>((*reply)->value), "cancelled");
    EXPECT_EQ(events(4).back(), Json::parse(R"({"type":"cancelled","file":"sub/slow.bin"})"));
    // The entry is gone once the command has returned, so the same file could be started again.
    EXPECT_FALSE(state_->downloads.contains(key));
}

TEST_F(ModelFileCommands, TextAndEngineDownloadsThroughTheDispatchedBodies) {
    const std::string bytes = quill::testing::pattern_bytes(30'000, 2);
    NetLab::get().put_file("m.gguf", bytes);
    // A text model's file goes straight into the models folder, and the reply is the word "done".
    auto text = call(commands::local_ai_download_model, "local_ai_download_model",
                     {{"request", {{"url", "https://hub.test/f/m.gguf"}, {"file", "m.gguf"}}}, {"onEvent", "__CHANNEL__:1"}});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(std::get<Json>(text->value), "done");
    EXPECT_EQ(read(models_ / "m.gguf"), bytes);

    // The same file name goes to ocr/paddle-vl this time, so the copy fetched above does not count
    // as present. This payload has no custom or token field, and the command accepts that. Its
    // reply is null, so completion is read from the event.
    auto engine = call(commands::local_ocr_download_file, "local_ocr_download_file",
                       {{"model", "paddle-vl"}, {"file", "m.gguf"}, {"url", "https://hub.test/f/m.gguf"},
                        {"sha256", nullptr}, {"onEvent", "__CHANNEL__:2"}});
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ(std::get<Json>(engine->value), nullptr);
    EXPECT_EQ(read(models_ / "ocr" / "paddle-vl" / "m.gguf"), bytes);
    EXPECT_EQ(events(2).back(), Json::parse(R"({"type":"done","file":"m.gguf"})"));

    // The engine's short name "stt" in the message shows that the body passed the right engine
    // kind to the id check.
    auto bad = call(commands::local_stt_download_file, "local_stt_download_file",
                    {{"model", ".hidden"}, {"file", "m.gguf"}, {"url", "https://hub.test/f/m.gguf"},
                     {"sha256", nullptr}, {"onEvent", "__CHANNEL__:3"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid stt model id: .hidden");

    std::optional<commands::CommandResult> slow;
    std::thread worker([&] {
        slow = call(commands::local_ai_download_model, "local_ai_download_model",
                    {{"request", {{"url", "https://hub.test/f/s.gguf?silent=1"}, {"file", "s.gguf"}}},
                     {"onEvent", "__CHANNEL__:6"}});
    });
    // Text downloads are keyed by the bare name, which is also what the cancel command is given
    // next.
    ASSERT_TRUE(wait_for_key("s.gguf"));
    EXPECT_EQ(std::get<Json>(call(commands::local_ai_cancel_download, "local_ai_cancel_download",
                                  {{"file", "s.gguf"}})->value),
              nullptr);
    worker.join();
    ASSERT_TRUE(*slow) << (*slow).error();
    EXPECT_EQ(std::get<Json>((*slow)->value), "cancelled");
}

// A text model's download and an import of the same file exclude each
// other, whichever starts first.
TEST_F(ModelFileCommands, TextDownloadAndImportOfOneFileExcludeEachOther) {
    const fs::path picked = root_ / "picked";
    fs::create_directories(picked);
    std::ofstream(picked / "m.gguf", std::ios::binary) << "gguf bytes";
    {
        // A 16 GiB source without data blocks: the import runs long enough.
        std::ofstream big(picked / "big.gguf", std::ios::binary);
    }
    // The stream is closed before the file is grown. 16ull makes the shift 64 bits wide, as 16 <<
    // 30 is 17,179,869,184 and does not fit a 32-bit int.
    fs::resize_file(picked / "big.gguf", 16ull << 30);
    // The answer is queued before the pick command asks for it, as no user is there to choose. The
    // imports below name this same folder as their source.
    app_->scripted_dialogs().answer_pick(std::vector<fs::path>{picked});
    ASSERT_TRUE(call(commands::local_ai_pick_import_source, "local_ai_pick_import_source", {{"kind", "folder"}}));
    // Imports one file under its own name. With runtime "text" the target lies directly in the
    // models folder, where a text download of that name would go, so the two can collide despite
    // the id "custom-x".
    auto import = [&](const char* file, int channel) {
        Json files = Json::array({{{"from", file}, {"file", file}}});
        return call(commands::local_ai_import_model, "local_ai_import_model",
                    {{"request", {{"runtime", "text"}, {"id", "custom-x"}, {"source", picked.string()}, {"files", files}}},
                     {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
    };

    // The download first: the import is refused and leaves nothing.
    std::optional<commands::CommandResult> downloading;
    std::thread worker([&] {
        downloading = call(commands::local_ai_download_model, "local_ai_download_model",
                           {{"request", {{"url", "https://hub.test/f/m.gguf?silent=1"}, {"file", "m.gguf"}}},
                            {"onEvent", "__CHANNEL__:1"}});
    });
    // The import must start only once the download holds its entry, otherwise it could win and the
    // case would test the opposite order.
    ASSERT_TRUE(wait_for_key("m.gguf"));
    auto refused = import("m.gguf", 2);
    // Checked while the download is still running: neither side has put anything under the final
    // name.
    EXPECT_FALSE(fs::exists(models_ / "m.gguf"));
    (void)call(commands::local_ai_cancel_download, "local_ai_cancel_download", {{"file", "m.gguf"}});
    worker.join();
    // Left until after join(), because a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "this file is already being imported or downloaded");
    ASSERT_TRUE(*downloading) << downloading->error();
    EXPECT_EQ(std::get<Json>((*downloading)->value), "cancelled");

    // The import first: the download is refused before any request.
    const std::string key = quill::models::path_key(models_ / "big.gguf");
    std::optional<commands::CommandResult> importing;
    std::thread copier([&] { importing = import("big.gguf", 3); });
    // The import registers the full path, while the download asks for "big.gguf". The refusal
    // therefore depends on both forms being checked, and the cancel below has to pass this key and
    // not the bare name.
    ASSERT_TRUE(wait_for_key(key));
    // Cleared after the import has started, so that the empty log further down belongs to the
    // refused download.
    NetLab::get().clear_requests();
    auto second = call(commands::local_ai_download_model, "local_ai_download_model",
                       {{"request", {{"url", "https://hub.test/f/big.gguf?status=503"}, {"file", "big.gguf"}}},
                        {"onEvent", "__CHANNEL__:4"}});
    (void)call(commands::local_ai_cancel_download, "local_ai_cancel_download", {{"file", key}});
    copier.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "download already in progress: big.gguf");
    EXPECT_TRUE(events(4).empty());
    EXPECT_TRUE(NetLab::get().requests().empty());
    // A cancelled import ends as an error with the text "cancelled", whereas a cancelled download
    // succeeds with that word as its value.
    ASSERT_FALSE(*importing);
    EXPECT_EQ(importing->error(), "cancelled");
    // The part copied before the cancel must not remain under the final name, where it could pass
    // for a complete model.
    EXPECT_FALSE(fs::exists(models_ / "big.gguf"));
}

}  // namespace
