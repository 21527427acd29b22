// The media job frame against fake programs: presence, ids, the job
// registry's cancels, failure texts, the private work folder and the
// residency entry of kind 6 on every path.
#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/strict_json.hpp"
#include "local_media/media_job.hpp"
#include "local_media/picture_video.hpp"
#include "media_fixture.hpp"

namespace quill::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls the job functions directly, without the command layer. The usual shape is a fake
// quillmark-sd, a request from picture_request and a blocking generate; afterwards the tests look
// at the result, the program's log folder and the shared state.
class MediaJobTest : public MediaFixture {
protected:
    // A complete picture model and word lists, and a request for them.
    local_media::MediaRequest picture_request() {
        add_model_files("flux-dev", {"f.gguf"});
        add_word_lists();
        // The request goes through the real decoder, so optional fields get the values a page's
        // request would give them.
        auto request = json::decode<local_media::MediaRequest>(json::Json::parse(R"({
            "model": "flux-dev", "mode": "image", "files": [{"role": "diffusion_model", "file": "f.gguf"}],
            "prompt": "a cat", "width": 512, "height": 512})"));
        EXPECT_TRUE(request) << request.error();
        return *request;
    }
    Result<Bytes> generate(const local_media::MediaRequest& request, std::optional<std::string> id = std::nullopt,
                           shell::ChannelPtr channel = nullptr) {
        // Tests that don't look at messages still need a channel, so they get one that merely
        // records.
        if (!channel) channel = std::make_shared<shell::testing::RecordingChannel>(1);
        return local_media::generate_media(*app_, *state_, request, channel, id);
    }
    static constexpr const char* k_write_png = "printf 'PNG-OUT' > \"$out\"";
};

TEST_F(MediaJobTest, SupportedListFollowsTheProgramsPresent) {
    EXPECT_THAT(local_media::local_media_supported(), IsEmpty());
    // The script is padded to exactly 65,536 bytes. A program has to be larger than that to count,
    // so this is the highest size that is still absent.
    write_program("quillmark-sd", "", 65'536);
    EXPECT_THAT(local_media::local_media_supported(), IsEmpty()) << "65,536 bytes is a placeholder";
    write_program("quillmark-sd", "", 70'000);
    EXPECT_THAT(local_media::local_media_supported(), ElementsAre("image", "video"));
    // ACE-Step needs two programs, and one of them alone adds nothing to the list.
    write_program("quillmark-ace-lm", "");
    EXPECT_THAT(local_media::local_media_supported(), ElementsAre("image", "video")) << "the synthesiser is missing";
    write_program("quillmark-ace-synth", "");
    write_program("quillmark-trellis", "");
    for (auto name : {"quillmark-qwen-tts", "quillmark-sat", "quillmark-sa3", "quillmark-audiocpp", "quillmark-crispasr"})
        write_program(name, "");
    // The reply has a fixed order that does not follow installation: the ACE-Step pair was
    // complete before quillmark-trellis was written, yet model3d comes first.
    EXPECT_THAT(local_media::local_media_supported(), ElementsAre("image", "video", "model3d", "ace_step", "qwen_tts",
                                                     "stable_audio_open", "stable_audio3", "audio_cpp", "cosyvoice"));
}

TEST_F(MediaJobTest, ALinkCountsByItsTargetAndADanglingLinkIsAbsent) {
    // The real program has another name, so only the link can make quillmark-sd present. Its size
    // must be the target's, as the link itself is far below the limit.
    const auto real = write_program("real-sd", "", 70'000);
    fs::create_symlink(real, bin() / "quillmark-sd");
    EXPECT_TRUE(local_media::media_helper_built("quillmark-sd"));
    fs::create_symlink(dir_ / "nowhere", bin() / "quillmark-trellis");
    EXPECT_FALSE(local_media::media_helper_built("quillmark-trellis"));
    fs::create_directories(bin() / "quillmark-sat");
    EXPECT_FALSE(local_media::media_helper_built("quillmark-sat")) << "a folder is no program";
}

TEST_F(MediaJobTest, MediaModelIds) {
    // The id becomes a folder name under the media folder, which is why slashes, a leading dot and
    // double dots are refused. The length limit lies between the two long ids: 95 characters pass
    // and 96 do not.
    for (std::string ok : std::vector<std::string>{"a", "flux-dev", "custom-x_1.2", std::string(95, 'a')})
        EXPECT_TRUE(local_media::validate_media_model_id(ok)) << ok;
    for (std::string bad : std::vector<std::string>{"", "Flux", ".hidden", "a..b", "a/b", "a b", std::string(96, 'a')}) {
        auto r = local_media::validate_media_model_id(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "invalid model id: " + bad);
    }
}

TEST_F(MediaJobTest, AnIdCancelledBeforeItsJobEndsThatJobOnceOnly) {
    write_program("quillmark-sd", k_write_png);
    const auto request = picture_request();
    // The cancel comes before the job exists, so the id is kept. The first job with that id uses
    // it up and ends before its program starts; the second finds nothing and runs normally.
    local_media::local_media_cancel(*state_, "job-1");
    auto first = generate(request, "job-1");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "cancelled");
    EXPECT_FALSE(ran("quillmark-sd"));
    auto second = generate(request, "job-1");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(std::string(second->begin(), second->end()), "PNG-OUT");
}

TEST_F(MediaJobTest, SixtyFiveCancelsForgetTheOldest) {
    write_program("quillmark-sd", k_write_png);
    const auto request = picture_request();
    // The list holds 64 ids, so the 65th cancel pushes out id-0 and leaves id-1 to id-64.
    for (int i = 0; i < 65; ++i) local_media::local_media_cancel(*state_, "id-" + std::to_string(i));
    EXPECT_EQ(state_->jobs.lock_anyway()->precancelled.size(), 64u);
    EXPECT_TRUE(generate(request, "id-0")) << "the oldest was dropped";
    auto last = generate(request, "id-64");
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), "cancelled");
    // The id-64 job used up only its own entry. id-1, now the oldest, must still be there.
    auto second = generate(request, "id-1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "cancelled") << "the other 63 are still waiting";
}

TEST_F(MediaJobTest, CancelsOfEndedJobsAndWithoutAnIdDoNotReachLaterJobs) {
    write_program("quillmark-sd", k_write_png);
    const auto request = picture_request();
    ASSERT_TRUE(generate(request, "done-1"));
    // The id is already among the finished ones, so this late cancel is dropped. Had it been
    // queued, the next job reusing the id would end at once.
    local_media::local_media_cancel(*state_, "done-1");
    EXPECT_TRUE(generate(request, "done-1")) << "a finished id is not queued";
    // Without an id only the shared flag is set. Beginning a job clears it, so it cannot stop a
    // job that starts later.
    local_media::local_media_cancel(*state_, std::nullopt);
    EXPECT_TRUE(generate(request)) << "the flag is cleared when a job begins";
    // A reused id is listed once per job, and the job without an id leaves no entry.
    EXPECT_THAT(state_->jobs.lock_anyway()->finished, ElementsAre("done-1", "done-1"));
}

TEST_F(MediaJobTest, FinishedIdsKeepTheLastSixtyFour) {
    for (int i = 0; i < 70; ++i) {
        // Begin and end are called as a pair, with no program between them, to fill the history
        // quickly. Of f0 to f69 the first six fall out, which leaves f6 to f69.
        ASSERT_TRUE(local_media::begin_media_job(*state_, "f" + std::to_string(i)));
        local_media::end_media_job(*state_);
    }
    auto jobs = state_->jobs.lock_anyway();
    ASSERT_EQ(jobs->finished.size(), 64u);
    EXPECT_EQ(jobs->finished.front(), "f6");
    EXPECT_EQ(jobs->finished.back(), "f69");
    EXPECT_FALSE(jobs->current);
}

TEST_F(MediaJobTest, ACancelKillsTheRunningProgram) {
    write_program("quillmark-sd", "echo started > \"$log/started\"; sleep 30; printf x > \"$out\"");
    const auto request = picture_request();
    // generate blocks until the program ends, so it runs on another thread while this one sends
    // the cancel.
    auto job = std::async(std::launch::async, [&] { return generate(request, "long"); });
    while (!fs::exists(log_dir("quillmark-sd") / "started")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The marker file has been seen by now, so the cancel meets a running program and not a job
    // that has yet to begin.
    local_media::local_media_cancel(*state_, "long");
    auto result = job.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    // The pid is cleared once the program is gone, so a later cancel or exit cannot signal a
    // process that has since been given the same number.
    EXPECT_EQ(state_->pid.load(), 0);
    EXPECT_FALSE(state_->cancel.load()) << "swapped back at the end";
}

TEST_F(MediaJobTest, AJobCancelledWhileWaitingForTheEngineEndsWhenItGetsIt) {
    // The first program holds the engine until the test creates the file "go", so the second job
    // has to wait for as long as the test needs.
    write_program("quillmark-sd",
                  "echo started > \"$log/started\"; while [ ! -e \"$log/go\" ]; do sleep 0.01; done; printf x > \"$out\"");
    const auto request = picture_request();
    auto first = std::async(std::launch::async, [&] { return generate(request, "first"); });
    while (!fs::exists(log_dir("quillmark-sd") / "started")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = std::async(std::launch::async, [&] { return generate(request, "second"); });
    // Gives the second job time to begin and reach the engine. If it is slower than that, the
    // cancel is kept for its id and the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    local_media::local_media_cancel(*state_, "second");
    // The first program wrote its argv before the marker, so removing the file now means that any
    // argv found later comes from the second job. This must happen before "go" releases the
    // engine.
    fs::remove(log_dir("quillmark-sd") / "argv");
    write_text(log_dir("quillmark-sd") / "go", "");
    EXPECT_TRUE(first.get());
    auto r = second.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_FALSE(ran("quillmark-sd")) << "the waiting job never started its program";
}

struct FailureCase {
    std::string body;
    std::string message;
};

TEST_F(MediaJobTest, FailureTexts) {
    // An error-like line wins over later output, so "ggml error" is reported and not "done"; of
    // two such lines the later one is used. The not-built text counts as a failure even though the
    // program exits with 0 and writes a file, and exit 0 without any output file fails as well.
    const FailureCase cases[] = {
        {"printf x > \"$out\"; echo 'quillmark media helper: not built' >&2", std::string(local_media::k_picture_not_built)},
        {"kill -9 $$", "the generator was stopped by the system — usually not enough memory for this model"},
        {"exit 3", "the generator stopped (exit 3)"},
        {"echo 'loading'; echo 'ggml error: out of device memory'; echo done; exit 1", "ggml error: out of device memory"},
        {"echo 'first failed' >&2; echo '[E] second' >&2; exit 2", "[E] second"},
        {"exit 0", "the generator stopped (exit 0)"},
    };
    const auto request = picture_request();
    for (const auto& c : cases) {
        write_program("quillmark-sd", c.body);
        auto r = generate(request);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.message) << c.body;
    }
    EXPECT_EQ(local_media::generator_failure_text({}, 9), "the generator was stopped by the system — usually not enough memory for this model");
    // When no line looks like an error, the last line is the message.
    EXPECT_EQ(local_media::generator_failure_text({"a", "b"}, 0), "b");
}

TEST_F(MediaJobTest, TheWorkFolderIsPrivateAndRemovedAfterTheJob) {
    write_program("quillmark-sd", k_write_png);
    auto request = picture_request();
    // Each optional input adds a file to the work folder, so the mode check below covers init.png
    // and negative.txt as well as the prompt.
    request.init_image = png_base64();
    request.negative_prompt = "blurry";
    // The folder is named by process id, so an earlier run may have left one with the same name.
    // Its contents must be gone before the program sees the folder.
    write_text(work_dir() / "stale.txt", "from an earlier run");
    ASSERT_TRUE(generate(request));
    // The modes were recorded by the program while it ran, because the folder no longer exists
    // once generate returns.
    const auto modes = read_text(log_dir("quillmark-sd") / "modes");
    const auto wd = work_dir().string();
    EXPECT_THAT(modes, ::testing::HasSubstr("700 " + wd + "\n"));
    for (auto name : {"prompt.txt", "negative.txt", "init.png"})
        EXPECT_THAT(modes, ::testing::HasSubstr("600 " + wd + "/" + name + "\n")) << name;
    EXPECT_THAT(modes, ::testing::Not(::testing::HasSubstr("stale.txt")));
    // The shell prints the resolved path. The two match because the fixture makes its scratch
    // folder canonical first.
    EXPECT_EQ(read_text(log_dir("quillmark-sd") / "cwd"), wd + "\n");
    EXPECT_FALSE(fs::exists(work_dir()));
}

// A channel that acts when the job says "load", right after its admission.
class ActOnLoad : public shell::testing::RecordingChannel {
public:
    // Takes the action to run on the load stage, which lets a test change something between
    // admission and the start of the program.
    explicit ActOnLoad(std::function<void()> act) : RecordingChannel(7), act_(std::move(act)) {}
    bool send(const json::Json& message) override {
        if (message.value("stage", "") == "load") {
            // Looked up before the action runs, since the action may end the job and with it the
            // entry. The tests need proof that the entry existed, or its absence afterwards would
            // mean nothing.
            resident_at_load = models::residency_registry().holds(models::engine_kind::media);
            act_();
        }
        // The message is still recorded after the action, so messages() stays complete.
        return RecordingChannel::send(message);
    }
    bool resident_at_load = false;

private:
    std::function<void()> act_;
};

TEST_F(MediaJobTest, EveryPathAfterAdmissionForgetsTheResidencyEntry) {
    write_program("quillmark-sd", k_write_png);
    const auto request = picture_request();
    // First path: the cancel arrives after admission but before the start, so the program must
    // never run.
    auto cancel = std::make_shared<ActOnLoad>([&] { local_media::local_media_cancel(*state_, "x"); });
    auto r = generate(request, "x", cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_TRUE(cancel->resident_at_load);
    EXPECT_FALSE(ran("quillmark-sd"));
    EXPECT_FALSE(models::residency_registry().holds(models::engine_kind::media));

    // Second path: the program was present when the job checked for it and is gone when it is to
    // be started, so starting it fails.
    auto gone = std::make_shared<ActOnLoad>([&] { fs::remove(bin() / "quillmark-sd"); });
    r = generate(request, std::nullopt, gone);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("could not start the generator: "));
    EXPECT_TRUE(gone->resident_at_load);
    EXPECT_FALSE(models::residency_registry().holds(models::engine_kind::media));

    // The previous path deleted the program, so the successful one needs it written again.
    write_program("quillmark-sd", k_write_png);
    auto fine = std::make_shared<ActOnLoad>([] {});
    ASSERT_TRUE(generate(request, std::nullopt, fine));
    EXPECT_TRUE(fine->resident_at_load);
    EXPECT_FALSE(models::residency_registry().holds(models::engine_kind::media));
}

TEST_F(MediaJobTest, AProgressLineReachesTheChannel) {
    // The first line becomes a step message and the second the change to the sample stage. The
    // load stage comes from the job itself, ahead of any program output.
    write_program("quillmark-sd", "echo 'step 3/20'; echo 'get_learned_condition completed'; printf x > \"$out\"");
    auto channel = std::make_shared<shell::testing::RecordingChannel>(3);
    ASSERT_TRUE(generate(picture_request(), std::nullopt, channel));
    // The list must match exactly and in order, so a finished generation adds no message of its
    // own; the result travels in the return value.
    EXPECT_THAT(channel->messages(),
                ElementsAre(json::Json::parse(R"({"type":"stage","stage":"load"})"),
                            json::Json::parse(R"({"type":"step","step":3,"steps":20})"),
                            json::Json::parse(R"({"type":"stage","stage":"sample"})")));
}

}  // namespace
}  // namespace quill::testing
