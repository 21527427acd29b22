// Media model files and word lists downloaded from the download tests'
// scripted HTTPS server in its private network namespaces.
#include <gmock/gmock.h>

#include "command_harness.hpp"
#include "core/sha256.hpp"
#include "lib/catalogue.hpp"
#include "models/download_settings.hpp"
#include "local_ai/local_ai_state.hpp"
#include "media_fixture.hpp"
#include "net_lab.hpp"

namespace quill::testing {
namespace {

// Points the downloader at the shared scripted server for the length of each test, then runs the
// commands through their catalogue rows as the command tests do.
class MediaDownloadTest : public MediaFixture {
protected:
    void SetUp() override {
        MediaFixture::SetUp();
        NetLab& lab = NetLab::get();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that did not come up. TearDown still runs.
        if (!lab.ok()) GTEST_FAIL() << lab.reason();
        models::set_download_settings(lab.settings());
        // The server is shared between tests, so requests from an earlier one are dropped before
        // this one looks at them.
        lab.clear_requests();
        app_->manage(local_ai::new_local_ai_state());
        harness_ = std::make_unique<CommandHarness>(*app_);
    }
    void TearDown() override {
        // The settings are global to the process and would otherwise still point at the scripted
        // server in later tests.
        models::set_download_settings({});
        MediaFixture::TearDown();
    }
    commands::CommandResult call(const std::string& name, json::Json args) {
        auto c = harness_->call(name, std::move(args));
        return commands::find_command(name)->handler(c);
    }
    std::unique_ptr<CommandHarness> harness_;
};

std::string digest(const std::string& bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex_digest();
}

TEST_F(MediaDownloadTest, AModelFileComesIntoTheModelsFolder) {
    const std::string weights(200'000, 'q');
    NetLab::get().put_file("f.gguf", weights);
    auto r = call("local_media_download_file", {{"model", "flux-dev"},
                                                {"file", "f.gguf"},
                                                {"url", "https://hub.test/f/f.gguf"},
                                                {"sha256", digest(weights)},
                                                {"onEvent", "__CHANNEL__:1"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::get<json::Json>(r->value), "done");
    EXPECT_EQ(read_text(model_dir("flux-dev") / "f.gguf"), weights);
    // Success is reported twice: as the command's reply and as the last message on the channel.
    EXPECT_EQ(harness_->channel(1)->messages().back()["type"], "done");
    auto ready = call("local_media_model_ready", {{"model", "flux-dev"}, {"files", {"f.gguf"}}});
    EXPECT_EQ(std::get<json::Json>(ready->value), true);
}

TEST_F(MediaDownloadTest, OnlyTheUsersOwnModelsComeFromOtherHosts) {
    NetLab::get().put_file("mine.safetensors", "lora bytes");
    // Both the custom flag and the id custom-mine are given here. The second call asks for the
    // same address under flux-dev without the flag and is refused, leaving no file behind.
    auto mine = call("local_media_download_file", {{"model", "custom-mine"},
                                                   {"file", "mine.safetensors"},
                                                   {"url", "https://other.test/f/mine.safetensors"},
                                                   {"custom", true},
                                                   {"onEvent", "__CHANNEL__:2"}});
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(read_text(model_dir("custom-mine") / "mine.safetensors"), "lora bytes");
    auto theirs = call("local_media_download_file", {{"model", "flux-dev"},
                                                     {"file", "mine.safetensors"},
                                                     {"url", "https://other.test/f/mine.safetensors"},
                                                     {"onEvent", "__CHANNEL__:3"}});
    ASSERT_FALSE(theirs);
    EXPECT_FALSE(fs::exists(model_dir("flux-dev") / "mine.safetensors"));
}

TEST_F(MediaDownloadTest, AWordListIsFetchedFromTheSiteAndCheckedAgainstItsDigest) {
    // The download is expected to fail; what matters is which path was asked for and what is left
    // afterwards.
    auto r = call("local_media_download_word_list", {{"file", "clip_merges.txt"}, {"onEvent", "__CHANNEL__:4"}});
    ASSERT_FALSE(r) << "the scripted server does not serve the published set";
    const auto requests = NetLab::get().requests();
    // Stops here if nothing was requested, since back() needs at least one entry.
    ASSERT_FALSE(requests.empty());
    // The folder in the path has the same name as the local one in which the fixture's
    // word_lists() keeps these files.
    EXPECT_EQ(requests.back()["path"], "/sd-word-lists/2988060a4338/clip_merges.txt");
    EXPECT_EQ(harness_->channel(4)->messages().back()["type"], "error");
    EXPECT_FALSE(fs::exists(word_lists() / "clip_merges.txt"));
    auto lists = call("local_media_word_lists", json::Json::object());
    // Entry 0 is clip_merges.txt, and a failed download must not make it look present.
    EXPECT_FALSE(std::get<json::Json>(lists->value)[0]["present"].get<bool>());
}

}  // namespace
}  // namespace quill::testing
