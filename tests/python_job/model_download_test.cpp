// python_model_download against the scripted HTTPS server of the download
// tests, in their private network namespaces.
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "net_lab.hpp"
#include "python_job/model_commands.hpp"
#include "python_job/python_job_commands.hpp"
#include "python_job_fixture.hpp"

namespace quill::python_job {
namespace {

namespace fs = std::filesystem;
using quill::testing::NetLab;
using quill::testing::read_file;

// The harness is declared in this class and the application in its base, so the harness is
// destroyed first, before the application it was built on.
class PythonModelDownload : public quill::testing::PythonJobFixture {
protected:
    void SetUp() override {
        PythonJobFixture::SetUp();
        NetLab& lab = NetLab::get();
        // A fatal failure in SetUp makes GoogleTest skip the test body, yet TearDown still runs
        // and puts the settings back.
        if (!lab.ok()) GTEST_FAIL() << lab.reason();
        models::set_download_settings(lab.settings());
        // The lab is one instance shared by the tests of the process, so requests left by an
        // earlier test would upset the count of two below.
        lab.clear_requests();
    }
    void TearDown() override {
        models::set_download_settings({});
        PythonJobFixture::TearDown();
    }
    quill::testing::CommandHarness& harness() {
        // Built on first use because the application exists only after the base SetUp. Later calls
        // get the same harness, so channels stay reachable after the command returns.
        if (!harness_) harness_ = std::make_unique<quill::testing::CommandHarness>(*app_);
        return *harness_;
    }
    std::unique_ptr<quill::testing::CommandHarness> harness_;
};

TEST_F(PythonModelDownload, EveryMissingFileComesAndOnlySourcedFilesGetTheToken) {
    const std::string config = "{\"dim\": 64}";
    const std::string weights = quill::testing::pattern_bytes(300'000, 3);
    NetLab::get().put_file("config.json", config);
    NetLab::get().put_file("encoder.safetensors", weights);
    const std::string commit(40, 'a');
    // The first file has no source of its own and comes from the model's repository at its commit.
    // The second names another repository, commit and path, and its local path differs from its
    // remote one.
    json::Json manifest = {
        {"id", "hi3d"},
        {"repo", "quillmark/Hi3D"},
        {"revision", commit},
        {"files",
         {{{"path", "weights/hi3d/config.json"}, {"sha256", quill::testing::sha256_of(config)}, {"bytes", config.size()}},
          {{"path", "weights/clip/encoder.safetensors"},
           {"sha256", quill::testing::sha256_of(weights)},
           {"bytes", weights.size()},
           {"from", {{"repo", "org/Clip"}, {"revision", std::string(40, 'b')}, {"path", "vision/encoder.safetensors"}}}}}}};
    auto entries = builtin_model_manifests();
    // Only a copy of the built-in list is changed. The override stays in force until the base
    // TearDown clears it.
    for (auto& e : entries)
        if (e.id == "hi3d") e.json_text = manifest.dump();
    test_override_model_manifests(entries);

    // The spaces around the token must be trimmed: the header expected below is exactly "Bearer
    // hf_secret".
    auto call = harness().call("python_model_download",
                              {{"model", "hi3d"}, {"hfToken", "  hf_secret  "}, {"onEvent", "__CHANNEL__:6"}});
    auto r = commands::python_model_download(call);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::get<json::Json>(r->value), false);

    auto folder = python_model_dir(*app_, "hi3d");
    ASSERT_TRUE(folder);
    EXPECT_EQ(read_file(*folder / "weights/hi3d/config.json"), config);
    EXPECT_EQ(read_file(*folder / "weights/clip/encoder.safetensors"), weights);

    auto requests = NetLab::get().requests();
    // Requests are compared by position, so the files must be fetched in manifest order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/quillmark/Hi3D/resolve/" + commit + "/weights/hi3d/config.json");
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
    EXPECT_EQ(requests[1]["path"], "/org/Clip/resolve/" + std::string(40, 'b') + "/vision/encoder.safetensors");
    EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer hf_secret");

    std::vector<std::string> kinds;
    // One "done" per file, hence two. The other kinds of message are not pinned down.
    for (const auto& m : harness().channel(6)->messages()) kinds.push_back(m["type"]);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 2);

    auto info = python_model_info(*app_, "hi3d");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->ready);

    // Everything present: nothing is fetched again.
    NetLab::get().clear_requests();
    // This call carries no token and a fresh channel; with both files in place it must still
    // succeed.
    auto again = harness().call("python_model_download", {{"model", "hi3d"}, {"onEvent", "__CHANNEL__:7"}});
    auto r2 = commands::python_model_download(again);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(std::get<json::Json>(r2->value), false);
    EXPECT_TRUE(NetLab::get().requests().empty());
}

}  // namespace
}  // namespace quill::python_job
