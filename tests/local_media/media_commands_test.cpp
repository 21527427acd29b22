// The media commands through the catalogue's rows, as the dispatcher calls
// them: argument decoding, replies, model files, word lists and the exit
// step.
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/wait.h>

#include "command_harness.hpp"
#include "job_process/child_process.hpp"
#include "job_process/job_registry.hpp"
#include "lib/catalogue.hpp"
#include "lib/exit_sequence.hpp"
#include "local_ai/local_ai_state.hpp"
#include "media_fixture.hpp"

namespace quill::testing {
namespace {

using ::testing::ElementsAre;

// Runs each command through its catalogue row against the fixture's headless application. The
// usual path is call, which invokes the handler, then value, which flattens the outcome to JSON so
// that replies and errors can be compared in the same way.
class MediaCommandsTest : public MediaFixture {
protected:
    void SetUp() override {
        // The base must go first: it creates app_, which the next two lines use.
        MediaFixture::SetUp();
        app_->manage(local_ai::new_local_ai_state());
        harness_ = std::make_unique<CommandHarness>(*app_);
    }
    // Looks the row up by name and runs its handler on the context the harness builds. An unknown
    // name comes back as an ordinary error, so a renamed command shows up as a failed comparison
    // and not as a null dereference.
    commands::CommandResult call(const std::string& name, json::Json args) {
        const auto* row = commands::find_command(name);
        if (!row) return fail("no row for " + name);
        auto c = harness_->call(name, std::move(args));
        return row->handler(c);
    }
    // An error becomes the string "error: " plus its text, a JSON reply is returned as it is, and
    // a reply of the other kind becomes the string "bytes".
    static json::Json value(const commands::CommandResult& r) {
        if (!r) return json::Json("error: " + r.error());
        if (auto* j = std::get_if<json::Json>(&r->value)) return *j;
        return json::Json("bytes");
    }
    std::unique_ptr<CommandHarness> harness_;
};

TEST_F(MediaCommandsTest, SupportedAndCancel) {
    EXPECT_EQ(value(call("local_media_supported", json::Json::object())), json::Json::array());
    // The body is empty, but the fixture pads the script to 70,000 bytes, which is enough for it
    // to count as present.
    write_program("quillmark-trellis", "");
    EXPECT_EQ(value(call("local_media_supported", json::Json::object())), json::Json({"model3d"}));
    EXPECT_EQ(value(call("local_media_cancel", json::Json::object())), json::Json(nullptr));
    EXPECT_EQ(value(call("local_media_cancel", {{"jobId", nullptr}})), json::Json(nullptr));
    // No job with this id is running or finished, so the id is kept for a job that may still
    // begin. The two calls before it name no job and so leave nothing in the list.
    EXPECT_EQ(value(call("local_media_cancel", {{"jobId", "page-7"}})), json::Json(nullptr));
    EXPECT_THAT(state_->jobs.lock_anyway()->precancelled, ElementsAre("page-7"));
    EXPECT_TRUE(state_->cancel.load()) << "a cancel without an id sets the flag";
}

TEST_F(MediaCommandsTest, GenerateRepliesTheFileBytes) {
    write_program("quillmark-sd", "echo 'step 1/1'; printf 'PNGDATA' > \"$out\"");
    add_model_files("flux-dev", {"f.gguf"});
    add_word_lists();
    auto r = call("local_media_generate",
                  {{"request",
                    {{"model", "flux-dev"}, {"mode", "image"}, {"files", {{{"role", "model"}, {"file", "f.gguf"}}}},
                     {"prompt", "x"}, {"width", 64}, {"height", 64}}},
                   {"onEvent", "__CHANNEL__:5"},
                   {"jobId", "j1"}});
    ASSERT_TRUE(r) << r.error();
    const auto& bytes = std::get<Bytes>(r->value);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "PNGDATA");
    // One message is the load stage that the job sends itself, the other is the step parsed from
    // the line "step 1/1".
    EXPECT_EQ(harness_->channel(5)->messages().size(), 2u);
    // The request lacks its mode, so decoding fails before any job starts. The error must name
    // both the argument and the command in front of the decoder's own text.
    auto bad = call("local_media_generate", {{"request", {{"model", "flux-dev"}}}, {"onEvent", "__CHANNEL__:6"}});
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), ::testing::StartsWith("invalid args `request` for command `local_media_generate`: "));
    EXPECT_THAT(bad.error(), ::testing::HasSubstr("missing field `mode`"));
}

TEST_F(MediaCommandsTest, ModelReady) {
    add_model_files("m", {"a.gguf"});
    struct Case {
        json::Json files;
        json::Json reply;
    };
    // Files are checked in order and the first missing one settles the answer. That is why a.exe
    // alone is an error, while b.gguf followed by a.exe is just false: the bad name is never
    // reached. An empty list is not ready.
    const Case cases[] = {
        {json::Json::array(), false},
        {{"a.gguf"}, true},
        {{"a.gguf", "b.gguf"}, false},
        {{"a.exe"}, "error: invalid model file name: a.exe"},
        {{"b.gguf", "a.exe"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value(call("local_media_model_ready", {{"model", "m"}, {"files", c.files}})), c.reply) << c.files;
    // A bad model id is an error, not merely "not ready".
    EXPECT_EQ(value(call("local_media_model_ready", {{"model", "M"}, {"files", {"a.gguf"}}})),
              "error: invalid model id: M");
}

TEST_F(MediaCommandsTest, Deletes) {
    // Deleting a model that was never there succeeds, so a caller may repeat a delete.
    EXPECT_EQ(value(call("local_media_delete_model", {{"model", "never"}})), json::Json(nullptr));
    add_model_files("m", {"a.gguf", "b.gguf"});
    // The unknown name zzz.gguf is passed over. The folder stays because b.gguf is still in it.
    EXPECT_EQ(value(call("local_media_delete_files", {{"model", "m"}, {"files", {"a.gguf", "zzz.gguf"}}})),
              json::Json(nullptr));
    EXPECT_FALSE(fs::exists(model_dir("m") / "a.gguf"));
    EXPECT_TRUE(fs::exists(model_dir("m")));
    // A final link goes, not what it points to.
    write_text(dir_ / "outside.gguf", "keep me");
    fs::create_symlink(dir_ / "outside.gguf", model_dir("m") / "c.gguf");
    EXPECT_EQ(value(call("local_media_delete_files", {{"model", "m"}, {"files", {"b.gguf", "c.gguf"}}})),
              json::Json(nullptr));
    EXPECT_FALSE(fs::exists(model_dir("m"))) << "the last file took the folder with it";
    EXPECT_EQ(read_text(dir_ / "outside.gguf"), "keep me");

    add_model_files("n", {"a.gguf"});
    {
        // Holding the engine lock stands in for a running generation. Both commands have to refuse
        // at once: this thread owns the lock, so a command that waited for it would never return.
        auto engine = state_->engine.lock_anyway();
        for (const auto& [name, args] : {std::pair{"local_media_delete_model", json::Json{{"model", "n"}}},
                                         {"local_media_delete_files", json::Json{{"model", "n"}, {"files", {"a.gguf"}}}}})
            EXPECT_EQ(value(call(name, args)), "error: a generation is running; stop it first") << name;
    }
    EXPECT_TRUE(fs::exists(model_dir("n") / "a.gguf"));
    // The lock went with the scope above, so the same delete now succeeds.
    EXPECT_EQ(value(call("local_media_delete_model", {{"model", "n"}})), json::Json(nullptr));
    EXPECT_FALSE(fs::exists(model_dir("n")));
}

TEST_F(MediaCommandsTest, WordLists) {
    auto fresh = value(call("local_media_word_lists", json::Json::object()));
    ASSERT_EQ(fresh.size(), 8u);
    // The order of the list is part of the reply: this test and the download tests pick entries by
    // index.
    EXPECT_EQ(fresh[0], json::Json::parse(R"({"file":"clip_merges.txt","sizeBytes":524619,"present":false})"));
    EXPECT_EQ(fresh[7], json::Json::parse(R"({"file":"gemma_vocab.json","sizeBytes":4829452,"present":false})"));
    for (const auto& entry : fresh) EXPECT_FALSE(entry["present"].get<bool>());
    // Two bytes are enough for the entry to count as present, so presence says nothing about the
    // size or the contents.
    write_text(word_lists() / "t5_tokenizer.json", "{}");
    write_text(word_lists() / "qwen2_merges.txt.part", "half");
    auto later = value(call("local_media_word_lists", json::Json::object()));
    EXPECT_TRUE(later[4]["present"].get<bool>());
    EXPECT_FALSE(later[1]["present"].get<bool>()) << "a partial download does not count";
    // List names are matched exactly; a different case is an unknown list.
    EXPECT_EQ(value(call("local_media_download_word_list", {{"file", "CLIP_MERGES.TXT"}, {"onEvent", "__CHANNEL__:2"}})),
              "error: unknown word list: CLIP_MERGES.TXT");
}

TEST_F(MediaCommandsTest, OnlyACustomModelMayDownloadFromAnotherHost) {
    // The custom flag alone does not open other hosts. The id flux-dev is refused even with it,
    // whereas the download tests accept the id custom-mine with the same flag.
    auto r = call("local_media_download_file", {{"model", "flux-dev"},
                                                {"file", "f.gguf"},
                                                {"url", "https://example.com/f.gguf"},
                                                {"custom", true},
                                                {"onEvent", "__CHANNEL__:3"}});
    EXPECT_EQ(value(r), "error: only a model you added can download from another host: flux-dev");
    EXPECT_FALSE(fs::exists(model_dir("flux-dev")));
}

TEST_F(MediaCommandsTest, TheExitStepKillsTheRecordedProgram) {
    job_process::SpawnOptions options;
    options.program = "/bin/sleep";
    // Thirty seconds outlast the test, so an early end can only come from the kill.
    options.args = {"30"};
    // The child gets a group of its own, so a signal sent to that group cannot reach the test
    // runner.
    options.new_process_group = true;
    options.stdout_mode = job_process::Stdio::null;
    options.stderr_mode = job_process::Stdio::null;
    auto child = job_process::spawn_process(options);
    ASSERT_TRUE(child);
    // No media job runs here, so the test records the process itself, both in the registry and in
    // the state's pid. The exit step receives only the application and has to find the program
    // from there.
    job_process::register_job_process(child->pid());
    state_->pid.store(child->pid());
    for (const auto& step : exit_steps())
        if (step.name == "media-job") step.run(*app_);
    ASSERT_TRUE(job_process::wait_process_exit(child->pid(), true));
    // The pid leaves the registry before wait() reaps the child, because the system may give a
    // reaped pid to another process.
    job_process::unregister_job_process(child->pid());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_FALSE(state_->cancel.load()) << "the exit leaves the flag alone";
}

}  // namespace
}  // namespace quill::testing
