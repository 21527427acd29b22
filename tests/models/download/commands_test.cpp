// The download commands as the page calls them, over the headless app,
// against the scripted HTTPS server.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "command_harness.hpp"
#include "models/download_commands.hpp"
#include "models/download_settings.hpp"
#include "net_lab.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill::models;
using quill::json::Json;
using quill::testing::NetLab;

// The model store's rules in the small, for these tests.
ModelStoreAccess store_under(const fs::path& root) {
    // Bundles three callbacks that the commands use to vet a name, vet a model id and find a
    // folder. Each returns a Result, so a refusal travels back as the command's error text instead
    // of an exception.
    ModelStoreAccess store;
    store.check_file_name = [](std::string_view name) -> quill::Result<std::string> {
        // The suffix alone is not enough: "../x.gguf" ends correctly but starts with a dot and
        // holds a slash, so it fails. "tiny.gguf" and "enc.bin" pass unchanged.
        const bool ok = (name.ends_with(".gguf") || name.ends_with(".bin")) && !name.starts_with('.') &&
                        name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
        if (!ok) return quill::fail("invalid model file name: " + std::string(name));
        return std::string(name);
    };
    // The engine's subfolder name becomes part of the error text, so the same bad id reads
    // differently for each engine kind. An empty id is refused too, since it would leave the path
    // at the engine's own folder.
    store.check_engine_model_id = [](EngineKind kind, std::string_view id) -> quill::Result<std::string> {
        if (id.empty() || id.find('/') != std::string_view::npos || id.starts_with('.'))
            return quill::fail("invalid " + std::string(engine_subfolder(kind)) + " model id: " + std::string(id));
        return std::string(id);
    };
    // root is captured by value because the callback outlives this function's reference parameter.
    // With sub "tts" the result is root/local-models/tts; without one it is root/local-models.
    store.models_dir = [root](std::optional<std::string_view> sub) -> quill::Result<fs::path> {
        fs::path p = root / "local-models";
        if (sub) p /= *sub;
        std::error_code ec;
        // Folders that already exist are not an error here, so the callback can run before each
        // download. The error_code form turns a file system failure into a Result.
        fs::create_directories(p, ec);
        if (ec) return quill::fail("create models dir: " + ec.message());
        return p;
    };
    return store;
}

// Gives each test a fresh folder, app and registry, while the HTTPS server is shared by the whole
// process. Tests call the command bodies directly and pass registry_ and store_ in, so a download
// and its cancel must be given the same registry_ to meet.
class DownloadCommands : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without the server. The
    // request log is cleared because it belongs to the shared lab and would otherwise still hold
    // the previous test's requests.
    void SetUp() override {
        NetLab& lab = NetLab::get();
        if (!lab.ok()) GTEST_FAIL() << lab.reason();
        set_download_settings(lab.settings());
        lab.clear_requests();
        // The process id keeps test processes running side by side apart. A folder left by an
        // earlier process with the same id is removed first, since a present file would change
        // what a download does.
        root_ = fs::temp_directory_path() / ("quill-dlcmd-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        app_ = std::make_unique<shell::testing::HeadlessApp>(root_ / "app");
        harness_ = std::make_unique<quill::testing::CommandHarness>(*app_);
        store_ = store_under(root_);
    }
    // Runs while the members are still alive. The error_code form keeps a failed removal from
    // throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // An unknown channel id gives an empty list, the same as a channel without messages. Callers
    // that take back() therefore need at least one event to have been sent.
    std::vector<Json> channel_messages(std::uint32_t id) {
        auto c = harness_->channel(id);
        return c ? c->messages() : std::vector<Json>{};
    }

    fs::path root_;
    // Declared before harness_, which is built on *app_, so that the harness is destroyed first.
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    std::unique_ptr<quill::testing::CommandHarness> harness_;
    ModelStoreAccess store_;
    DownloadRegistry registry_;
};

TEST_F(DownloadCommands, TextModelDownloadRepliesDone) {
    const std::string bytes = quill::testing::pattern_bytes(50'000, 3);
    NetLab::get().put_file("tiny.gguf", bytes);
    // The number after "__CHANNEL__:" is the id under which the events are read back, here 9.
    Json args = {{"request", {{"url", "https://hub.test/f/tiny.gguf"}, {"file", "tiny.gguf"}}},
                 {"onEvent", "__CHANNEL__:9"}};
    auto call = harness_->call("local_ai_download_model", args);
    auto reply = run_download_model_command(call, registry_, store_);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(std::get<Json>(reply->value), "done");
    std::ifstream in(root_ / "local-models" / "tiny.gguf", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    EXPECT_EQ(channel_messages(9).back(), Json::parse(R"({"type":"done","file":"tiny.gguf"})"));

    // The same arguments again, now that the file is in place: the reply is "done" as before, but
    // the empty request log shows that the server was not asked.
    auto again = harness_->call("local_ai_download_model", args);
    NetLab::get().clear_requests();
    auto second = run_download_model_command(again, registry_, store_);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(std::get<Json>(second->value), "done");
    EXPECT_TRUE(NetLab::get().requests().empty());
}

TEST_F(DownloadCommands, FailuresBeforeTheTransferSendNoEvent) {
    struct Row {
        Json request;
        const char* error;
    };
    // Each row has one thing wrong and the rest valid, so its error can come from one check only:
    // file name, host, port, then a missing field. The messages are compared whole.
    const Row rows[] = {
        {{{"url", "https://hub.test/f/x.gguf"}, {"file", "../x.gguf"}}, "invalid model file name: ../x.gguf"},
        {{{"url", "https://elsewhere.test/x.gguf"}, {"file", "x.gguf"}},
         "model downloads are restricted to hub.test (got elsewhere.test)"},
        {{{"url", "https://hub.test:0x1/x.gguf"}, {"file", "x.gguf"}}, "bad url: invalid port number"},
        {{{"url", "https://hub.test/x.gguf"}},
         "invalid args `request` for command `local_ai_download_model`: missing field `file`"},
    };
    for (const Row& row : rows) {
        auto call = harness_->call("local_ai_download_model", {{"request", row.request}, {"onEvent", "__CHANNEL__:2"}});
        auto reply = run_download_model_command(call, registry_, store_);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), row.error);
        EXPECT_TRUE(channel_messages(2).empty());
    }
    // Checked once after the loop, this covers the four rows together, as nothing clears the log
    // between them.
    EXPECT_TRUE(NetLab::get().requests().empty());
}

TEST_F(DownloadCommands, CancelByFileNameRepliesCancelled) {
    std::optional<quill::commands::CommandResult> reply;
    // The command returns only when its download has ended, so it needs a thread of its own while
    // the test thread cancels it.
    std::thread worker([&] {
        auto call = harness_->call(
            "local_ai_download_model",
            {{"request", {{"url", "https://hub.test/f/slow.gguf?silent=1"}, {"file", "slow.gguf"}}},
             {"onEvent", "__CHANNEL__:5"}});
        reply = run_download_model_command(call, registry_, store_);
    });
    // Waits up to 3000 × 10 ms, or 30 seconds, for the download to register. A cancel sent before
    // that would find no entry and stop nothing.
    for (int i = 0; i < 3000 && !registry_.contains("slow.gguf"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Cancelling an unknown file replies null, just as a real cancel does. The reply does not tell
    // whether anything was stopped; the download's own result does.
    auto unknown = harness_->call("local_ai_cancel_download", {{"file", "other.gguf"}});
    EXPECT_EQ(std::get<Json>(run_cancel_download_command(unknown, registry_)->value), nullptr);
    auto cancel = harness_->call("local_ai_cancel_download", {{"file", "slow.gguf"}});
    EXPECT_EQ(std::get<Json>(run_cancel_download_command(cancel, registry_)->value), nullptr);
    // reply is written by the worker, so it may be read only after join().
    worker.join();
    // Two layers: the optional says that the worker stored something, and the arrow reaches the
    // CommandResult inside it. A cancelled download counts as a success whose value is
    // "cancelled".
    ASSERT_TRUE(reply->has_value()) << reply->error();
    EXPECT_EQ(std::get<Json>((*reply)->value), "cancelled");
    EXPECT_EQ(channel_messages(5).back(), Json::parse(R"({"type":"cancelled","file":"slow.gguf"})"));
}

TEST_F(DownloadCommands, EngineDownloadsIntoTheModelFolderAndRepliesNull) {
    NetLab::get().put_file("enc.bin", "encoder weights");
    Json args = {{"model", "whisper-tiny"}, {"file", "enc.bin"}, {"url", "https://hub.test/f/enc.bin"},
                 {"sha256", nullptr},       {"custom", true},    {"token", "tok-9"},
                 {"onEvent", "__CHANNEL__:1"}};
    // The refusal does not depend on the host: the same hub.test address is accepted below once
    // custom is false.
    auto refused = harness_->call("local_stt_download_file", args);
    auto no = run_engine_download_command(refused, engine_kind::speech_to_text, registry_, store_);
    ASSERT_FALSE(no.has_value());
    EXPECT_EQ(no.error(), "only a model you added can download from another host: whisper-tiny");

    args["custom"] = false;
    auto call = harness_->call("local_tts_download_file", args);
    auto reply = run_engine_download_command(call, engine_kind::text_to_speech, registry_, store_);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(std::get<Json>(reply->value), nullptr);
    EXPECT_TRUE(fs::is_regular_file(root_ / "local-models" / "tts" / "whisper-tiny" / "enc.bin"));
    // One request in total, so the refused call above sent none. The bare token "tok-9" arrives
    // with "Bearer " put before it.
    auto seen = NetLab::get().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok-9");
}

TEST_F(DownloadCommands, ImageDownloadTakesNoTokenAndReportsItsFolderError) {
    NetLab::get().put_file("unet.bin", "unet");
    fs::create_directories(root_ / "local-models" / "image");
    // A regular file where the model's folder should go makes creating that folder fail. The
    // temporary stream closes at the end of this statement, so the file is there before the
    // command runs.
    std::ofstream(root_ / "local-models" / "image" / "blocked") << "a file where the folder goes";
    Json args = {{"model", "blocked"}, {"file", "unet.bin"}, {"url", "https://hub.test/f/unet.bin"},
                 {"sha256", nullptr},  {"custom", true},     {"token", "never-sent"},
                 {"onEvent", "__CHANNEL__:3"}};
    auto call = harness_->call("local_image_download_file", args);
    auto reply = run_engine_download_command(call, engine_kind::image, registry_, store_);
    ASSERT_FALSE(reply.has_value());
    // Only the start is compared, because the rest is the system's own error text.
    EXPECT_TRUE(reply.error().starts_with("create image model dir: ")) << reply.error();

    // Only the model changes. custom stays true and is accepted for this image model, unlike in
    // the speech-to-text case above.
    args["model"] = "sd-turbo";
    auto ok_call = harness_->call("local_image_download_file", args);
    auto ok = run_engine_download_command(ok_call, engine_kind::image, registry_, store_);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    auto seen = NetLab::get().requests();
    // The log was not cleared between the calls, so a count of one also shows that the blocked
    // model failed before any request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
    EXPECT_EQ(channel_messages(3).back(), Json::parse(R"({"type":"done","file":"unet.bin"})"));
}

}  // namespace
