/*
 * Checks the model side of the Python jobs from the inside out: the rules for paths and
 * repositories, the loading of manifests, the addresses built from them, the search for stray
 * files, and then the commands that report, download, cancel and delete a model. The command tests
 * mostly publish a small manifest and its files through the fixture, call the command body
 * directly and look at the reply and at the disk. Manifest overrides are shared by the whole
 * process, so whoever sets one must clear it before the next test.
 */
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "models/download_settings.hpp"
#include "python_job/model_commands.hpp"
#include "python_job/model_folder.hpp"
#include "python_job/model_manifest.hpp"
#include "python_job/python_job_commands.hpp"
#include "python_job_fixture.hpp"

namespace quill::python_job {
namespace {

namespace fs = std::filesystem;
using quill::testing::read_file;
using quill::testing::write_file;
using json::Json;

// A path passes when it lies under weights/ or src/, has an accepted ending or name, and has no
// hidden, empty or parent part and no space. A repository is exactly an owner and a name joined by
// one slash.
TEST(ModelRules, PathsAndRepositories) {
    struct Case {
        std::string text;
        bool path_ok;
    };
    const std::vector<Case> paths = {
        {"weights/model.safetensors", true},
        {"src/pkg/__init__.py", true},
        {"src/LICENSE", true},
        {"weights/tok/tokenizer.json", true},
        {"src/kernels/a.cu", true},
        {"weights/chat.jinja", true},
        {"model.safetensors", false},
        {"lib/x.py", false},
        {"weights/.hidden.json", false},
        {"weights/a b.json", false},
        {"weights/model.bin", false},
        {"weights//a.json", false},
        {"weights/../a.json", false},
        {"src/" + std::string(293, 'a') + ".py", false},  // 300 bytes
        {"src/" + std::string(292, 'a') + ".py", true},   // 299 bytes
    };
    // The path length limit is tested on both sides: 4 + 292 + 3 = 299 bytes pass, and one more
    // letter gives 300, which is refused.
    for (const auto& c : paths) EXPECT_EQ(obeys_path_rule(c.text), c.path_ok) << c.text;

    const std::vector<std::pair<std::string, bool>> repos = {
        {"quillmark/UniRig", true},   {"a/b.c-d_e", true},  {"quillmark", false},
        {"a/b/c", false},            {"a/.b", false},     {"/b", false},
        {"a/b c", false},            {"a/b?x", false},
    };
    for (const auto& [repo, ok] : repos) EXPECT_EQ(obeys_repo_rule(repo), ok) << repo;
}

// Loading and being available are separate answers: a placeholder has to parse without error and
// still count as not available. The count of 15 must be changed here when a manifest is added.
TEST(ModelManifests, FifteenPlaceholdersThatLoadButAreNotAvailable) {
    ASSERT_EQ(builtin_model_manifests().size(), 15u);
    for (const auto& entry : builtin_model_manifests()) {
        auto manifest = load_python_model_manifest(entry.id);
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->id, entry.id);
        EXPECT_TRUE(manifest->repo.starts_with("quillmark/"));
        EXPECT_FALSE(manifest_available(*manifest));
    }
    // Every runner's model has a manifest.
    for (const auto& row : builtin_job_runners()) EXPECT_TRUE(load_python_model_manifest(row.model_id)) << row.name;
    EXPECT_EQ(load_python_model_manifest("foo").error(), "foo is not a Python model the app knows");
}

// Each case spoils one thing in an otherwise sound manifest, so the message shows which check
// caught it.
TEST(ModelManifests, EachCheckInItsOrder) {
    const std::string digest(64, 'c');
    const std::string commit(40, 'd');
    // Folds the three outcomes into one string: the load error, "available" or "not available".
    // The override is cleared here because a plain TEST has no TearDown to do it.
    auto with = [&](json::Json manifest) {
        test_override_model_manifests(std::vector<ManifestEntry>{{"m", manifest.dump()}});
        auto loaded = load_python_model_manifest("m");
        test_override_model_manifests(std::nullopt);
        return loaded ? std::string(manifest_available(*loaded) ? "available" : "not available") : loaded.error();
    };
    auto file = [&](std::string path) { return json::Json{{"path", path}, {"sha256", digest}, {"bytes", 1}}; };
    auto base = [&](std::string revision, json::Json files) {
        return json::Json{{"id", "m"}, {"repo", "quillmark/M"}, {"revision", revision}, {"files", files}};
    };
    EXPECT_EQ(with(base("abc", json::Json::array())), "model manifest: the revision must be a full commit");
    // An empty revision is accepted on loading, unlike "abc", but it keeps the model unavailable
    // even when files are listed. The next case is the reverse: a full commit with no files. Being
    // available needs both.
    EXPECT_EQ(with(base("", {file("weights/a.json")})), "not available");
    EXPECT_EQ(with(base(commit, json::Json::array())), "not available");
    EXPECT_EQ(with(base(commit, {file("weights/a.json")})), "available");
    EXPECT_EQ(with(base(commit, {file("weights/a.bin")})), "model manifest: bad file weights/a.bin");
    auto upper = file("weights/a.json");
    // The digest has the right length of 64 and is wrong only in its case, so upper-case hex is
    // refused.
    upper["sha256"] = std::string(64, 'C');
    EXPECT_EQ(with(base(commit, {upper})), "model manifest: bad file weights/a.json");
    auto bad_repo = base(commit, json::Json::array());
    bad_repo["repo"] = "../x";
    EXPECT_EQ(with(bad_repo), "model manifest: bad repo ../x");
    // The "files" key is absent here. Only the prefix is compared, which leaves the wording of the
    // rest free.
    EXPECT_TRUE(with(json::Json{{"id", "m"}, {"repo", "a/b"}, {"revision", ""}}).starts_with("model manifest: "));

    // Puts a "from" on a file whose own path is valid, so a failure can come only from the source.
    // The message names the local path, not the source's.
    auto sourced = [&](json::Json from) {
        auto f = file("weights/enc/model.safetensors");
        f["from"] = from;
        return with(base(commit, {f}));
    };
    // A source path needs no weights/ or src/ in front, since it follows the other repository's
    // layout. Its ending and its parts are still checked, as the last two cases show.
    EXPECT_EQ(sourced({{"repo", "org/Encoder"}, {"revision", commit}, {"path", "text_encoder/model.safetensors"}}),
              "available");
    // A branch name is refused: a source must be pinned to a full commit, just like the model
    // itself.
    EXPECT_EQ(sourced({{"repo", "org/Encoder"}, {"revision", "main"}, {"path", "model.safetensors"}}),
              "model manifest: bad source for weights/enc/model.safetensors");
    EXPECT_EQ(sourced({{"repo", "org/Encoder"}, {"revision", commit}, {"path", "a/../model.safetensors"}}),
              "model manifest: bad source for weights/enc/model.safetensors");
    EXPECT_EQ(sourced({{"repo", "org/Encoder"}, {"revision", commit}, {"path", "model.exe"}}),
              "model manifest: bad source for weights/enc/model.safetensors");
}

// An address is host, repository, "resolve", revision and path. For a sourced file the last three
// variable parts all come from the source, so neither the model's repository nor the local path
// appears in it.
TEST(ModelManifests, FileAddresses) {
    Manifest manifest{"m", "quillmark/M", std::string(40, 'a'), {}};
    ModelFile own{"weights/a.json", std::string(64, 'b'), 3, std::nullopt};
    ModelFile sourced{"weights/enc/m.safetensors", std::string(64, 'b'), 3,
                      FileSource{"org/Enc", std::string(40, 'e'), "te/m.safetensors"}};
    // The host is read from the current settings instead of being written out, so the test holds
    // whatever host they name.
    const std::string hub = "https://" + models::download_settings().hub_host;
    EXPECT_EQ(python_model_file_url(manifest, own), hub + "/quillmark/M/resolve/" + std::string(40, 'a') + "/weights/a.json");
    EXPECT_EQ(python_model_file_url(manifest, sourced), hub + "/org/Enc/resolve/" + std::string(40, 'e') + "/te/m.safetensors");
}

class StrayWalk : public quill::testing::PythonJobFixture {};

// The search gives back one path, relative to the folder, or nothing. Each stray file is removed
// before the next is made, because with two present the answer would depend on which one the walk
// met first.
TEST_F(StrayWalk, ForeignCodeCachesAndLinksAreReportedNotesAreNot) {
    const fs::path folder = dir_ / "model";
    const std::set<std::string, std::less<>> manifest = {"src/pkg/__init__.py", "weights/a.safetensors"};
    write_file(folder / "src/pkg/__init__.py", "");
    write_file(folder / "weights/a.safetensors", "w");
    write_file(folder / "notes.txt", "mine");
    write_file(folder / "weights/run.log", "log");
    EXPECT_EQ(find_stray_model_file(folder, manifest), std::nullopt);
    // A folder that does not exist has no stray files; it is not an error.
    EXPECT_EQ(find_stray_model_file(dir_ / "missing", manifest), std::nullopt);

    write_file(folder / "src/pkg/extra.py", "");
    EXPECT_EQ(find_stray_model_file(folder, manifest), "src/pkg/extra.py");
    fs::remove(folder / "src/pkg/extra.py");
    // The ending is matched without regard to case: KERNEL.SO counts as a library.
    write_file(folder / "weights/KERNEL.SO", "");
    EXPECT_EQ(find_stray_model_file(folder, manifest), "weights/KERNEL.SO");
    fs::remove(folder / "weights/KERNEL.SO");
    // The cache folder is reported by its own name even while empty. Being empty is also what lets
    // the plain remove below succeed.
    fs::create_directories(folder / "src/pkg/__pycache__");
    EXPECT_EQ(find_stray_model_file(folder, manifest), "src/pkg/__pycache__");
    fs::remove(folder / "src/pkg/__pycache__");
    // The target is not there, and notes.txt showed that a .txt file passes, so it is being a link
    // that gets this one reported.
    fs::create_symlink(dir_ / "elsewhere.txt", folder / "weights/link.txt");
    EXPECT_EQ(find_stray_model_file(folder, manifest), "weights/link.txt");
}

class ModelCommands : public quill::testing::PythonJobFixture {
protected:
    // Runs a command body and turns an error into a JSON string, so a test can compare a refusal
    // and a result in the same way. A test that expects success must therefore look at the value,
    // not just at having one.
    Json reply(commands::CommandResult (*body)(commands::CommandCall&), const char* name, Json args) {
        auto call = harness().call(name, std::move(args));
        auto r = body(call);
        if (!r) return Json(r.error());
        return std::get<Json>(r->value);
    }
    fs::path models() const { return dir_ / "app/data/local-models"; }
    quill::testing::CommandHarness& harness() {
        if (!harness_) harness_ = std::make_unique<quill::testing::CommandHarness>(*app_);
        return *harness_;
    }
    std::unique_ptr<quill::testing::CommandHarness> harness_;
};

TEST_F(ModelCommands, InfoOfABuiltInPlaceholderAndOfAnUnknownModel) {
    // The dumped text is compared, which fixes the order of the fields as well as their values.
    EXPECT_EQ(reply(commands::python_model_info, "python_model_info", {{"model", "unirig"}}).dump(),
              R"({"id":"unirig","available":false,"ready":false,"files":[]})");
    EXPECT_EQ(reply(commands::python_model_info, "python_model_info", {{"model", "foo"}}),
              "foo is not a Python model the app knows");
}

TEST_F(ModelCommands, InfoReportsEachFilesPresenceBySize) {
    const fs::path folder = publish_model("triposg", {{"weights/config.json", "{}"}, {"src/triposg/__init__.py", "x=1"}});
    EXPECT_EQ(reply(commands::python_model_info, "python_model_info", {{"model", "triposg"}}).dump(),
              R"({"id":"triposg","available":true,"ready":true,"files":[)"
              R"({"path":"weights/config.json","bytes":2,"present":true},)"
              R"({"path":"src/triposg/__init__.py","bytes":3,"present":true}]})");
    // The new text is 5 bytes where the manifest says 3, so this file no longer counts as present,
    // and one absent file is enough to make the model not ready.
    write_file(folder / "src/triposg/__init__.py", "x = 1");
    EXPECT_EQ(reply(commands::python_model_info, "python_model_info", {{"model", "triposg"}})["ready"], false);
    EXPECT_EQ(reply(commands::python_model_info, "python_model_info", {{"model", "triposg"}})["files"][1]["present"],
              false);
}

// The refusal must come before any work: even the folder that holds the models is not made. The
// channel may be missing altogether or exist without messages; both mean that nothing was sent.
TEST_F(ModelCommands, DownloadOfAPlaceholderCreatesNothing) {
    auto call = harness().call("python_model_download", {{"model", "hi3d"}, {"onEvent", "__CHANNEL__:3"}});
    auto r = commands::python_model_download(call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not-available");
    EXPECT_FALSE(fs::exists(models()));
    EXPECT_TRUE(harness().channel(3) == nullptr || harness().channel(3)->messages().empty());
}

TEST_F(ModelCommands, CancelReachesOnlyDownloadsIntoThatFolder) {
    auto folder = python_model_dir(*app_, "aitoolkit-klein-4b");
    ASSERT_TRUE(folder);
    auto& registry = local_ai_->downloads;
    // Registers a download by hand under the key of a file inside the model's folder. Cancelling
    // has to find it by that folder, as the command is given only the model's name.
    auto inside = registry.try_begin(models::path_key(*folder / "weights/model.safetensors"));
    // A folder whose name merely begins with this model's name.
    auto beside = registry.try_begin(models::path_key(fs::path(folder->string() + "-old") / "weights/x.json"));
    // Two layers are checked: that the call succeeded and that it gave a download to hold. Both
    // are opened again below to read the cancel flags.
    ASSERT_TRUE(inside && *inside && beside && *beside);
    EXPECT_TRUE(reply(commands::python_model_cancel_download, "python_model_cancel_download",
                      {{"model", "aitoolkit-klein-4b"}})
                    .is_null());
    EXPECT_TRUE((**inside).flag()->load());
    EXPECT_FALSE((**beside).flag()->load());
    EXPECT_EQ(reply(commands::python_model_cancel_download, "python_model_cancel_download", {{"model", "nope"}}),
              "nope is not a Python model the app knows");
}

TEST_F(ModelCommands, DeleteWaitsForNoJobAndNeverFollowsALink) {
    // Deleting a model that has no folder succeeds with null.
    EXPECT_TRUE(reply(commands::python_model_delete, "python_model_delete", {{"model", "unimate"}}).is_null());

    const fs::path folder = publish_model("unimate", {{"weights/config.json", "{}"}});
    write_file(dir_ / "outside/keep.txt", "keep");
    // One link leads to a folder and one to a file, both outside the model. The delete must remove
    // the links themselves and leave keep.txt with its text.
    fs::create_symlink(dir_ / "outside", folder / "weights/linked-folder");
    fs::create_symlink(dir_ / "outside/keep.txt", folder / "linked-file.txt");
    {
        auto job = state_->runner.lock("runner");
        ASSERT_TRUE(job);
        std::string refused;
        // The delete is tried from a second thread while this one holds the job lock. The join
        // comes before the message is read, so the two threads do not touch the string at the same
        // time.
        std::thread([&] {
            refused = reply(commands::python_model_delete, "python_model_delete", {{"model", "unimate"}}).get<std::string>();
        }).join();
        EXPECT_EQ(refused, "a job is running; stop it first");
        EXPECT_TRUE(fs::exists(folder / "weights/config.json"));
    }
    // The block above has ended and released the lock, so the same call now goes through.
    EXPECT_TRUE(reply(commands::python_model_delete, "python_model_delete", {{"model", "unimate"}}).is_null());
    // The status is taken without following links, so even a dangling link left at this path would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(read_file(dir_ / "outside/keep.txt"), "keep");
    EXPECT_EQ(reply(commands::python_model_delete, "python_model_delete", {{"model", "../x"}}),
              "../x is not a Python model the app knows");
}

}  // namespace
}  // namespace quill::python_job
