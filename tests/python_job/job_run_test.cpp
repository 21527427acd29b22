/*
 * Runs whole jobs in a Python process and checks the answer, the progress events, the log and what
 * is left behind. Most tests swap in their own script for the wevisone row, send a request through
 * run_request and compare the reply as one string. Jobs that must be watched while they run are
 * started with std::async, and the script and the test signal each other through marker files. The
 * job state shared with the app holds the cancel flags by token, the process id and the watchdog's
 * clock. After a job ends, however it ends, its folder must be gone.
 */
#include "python_job/job_run.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sys/wait.h>

#include "command_harness.hpp"
#include "lib/exit_sequence.hpp"
#include "python/python_settings.hpp"
#include "python_job/python_job_commands.hpp"
#include "python_job_fixture.hpp"

namespace quill::python_job {
namespace {

using quill::testing::read_file;
using quill::testing::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The wevisone row runs 900 s; its test scripts answer through result.png.
constexpr std::string_view k_runner = "wevisone";
// The model the wevisone row needs. SetUp publishes it, because a job whose model is incomplete is
// refused before its script runs.
constexpr std::string_view k_model = "wevisone-vl-2b";

// Both inputs are placeholders. The bytes reach the script unchanged and are not decoded on the
// way, so "PNG" will do for a picture.
const std::vector<std::pair<std::string, std::string>> k_inputs = {{"image.png", "PNG"}, {"request.json", "{}"}};

class JobRun : public quill::testing::PythonJobFixture {
protected:
    void SetUp() override {
        PythonJobFixture::SetUp();
        model_folder_ = publish_model(std::string(k_model), {{"weights/config.json", "{\"layers\": 2}"}});
    }
    // Blocks until the job is over. The default token can be used again and again in one test
    // because a finished job gives its token up.
    std::string run_with(const std::string& script, std::uint64_t token = 1) {
        use_script(std::string(k_runner), script);
        return answer(run_request(request(token, std::string(k_runner), k_inputs)));
    }
    // The prefix keeps a reply apart from an error with the same words, and a reply that cannot be
    // read has a third form.
    static std::string answer(const Result<FileBytes>& result) {
        if (!result) return result.error();
        auto bytes = quill::testing::read_reply(*result);
        return bytes ? "bytes:" + *bytes : "unreadable reply: " + bytes.error();
    }
    // Kept so that a test can alter the published files behind the app's back.
    fs::path model_folder_;
};

TEST_F(JobRun, ProgressLinesBecomeEventsAndTheOutputIsTheAnswer) {
    // The assertions inside the script count as checks of the test: if one fails, the script ends
    // without its output and the answer is an error text instead of the bytes.
    const std::string script = R"PY(
import os, sys
from quillmark_job import job_file, parser, run, stage, step, write_output
def main():
    args = parser("test").parse_args()
    stage(1, 2, "prepare")
    step(1, 3)
    assert open(job_file(args, "request.json")).read() == "{}"
    assert os.path.isdir(os.path.join(args.model, "weights"))
    assert sys.flags.ignore_environment and sys.flags.dont_write_bytecode and sys.flags.utf8_mode
    assert os.environ["TMPDIR"] == os.path.dirname(os.path.abspath(args.job))
    write_output(job_file(args, "result.png"), b"matte:" + open(job_file(args, "image.png"), "rb").read())
run(main)
)PY";
    EXPECT_EQ(run_with(script), "bytes:matte:PNG");
    std::vector<std::string> events;
    for (const auto& e : app_->recorded_events().taken()) {
        EXPECT_EQ(e.event, "python-job-progress");
        events.push_back(e.payload.dump());
    }
    // The script's stage call arrives as a "phase" event and its step call as a "step" event. The
    // "load" stage before them matches no call in main. The payloads are compared as dumped text,
    // so the order of the keys matters too.
    EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"stage","stage":"load"})",
                                                R"({"type":"phase","index":1,"total":2,"name":"prepare"})",
                                                R"({"type":"step","step":1,"steps":3})"}));
    EXPECT_TRUE(no_job_folders());
    EXPECT_TRUE(state_->cancel_flags.lock_anyway()->by_token.empty());
}

TEST_F(JobRun, TheFailureIsWordedFromWhatTheScriptLeft) {
    struct Case {
        const char* what;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"marker then exit 1", "sys.stderr.write('loading\\nQUILLMARK_ERROR no-cuda\\n'); sys.exit(1)", "no-cuda"},
        {"an indented marker", "sys.stderr.write('   QUILLMARK_ERROR  old-gpu 7.5  \\n'); sys.exit(1)", "old-gpu 7.5"},
        {"the last of two markers", "sys.stderr.write('QUILLMARK_ERROR first\\nQUILLMARK_ERROR second\\n'); sys.exit(1)",
         "second"},
        {"the job module's own report",
         "from quillmark_job import run, JobError\ndef main(): raise JobError('bad-input one\\ntwo')\nrun(main)",
         "bad-input one two"},
        {"exit 3 and nothing said", "sys.exit(3)", "the job stopped (exit 3)"},
        {"blank lines say nothing", "sys.stderr.write('\\n  \\n\\t\\n'); sys.exit(2)", "the job stopped (exit 2)"},
        {"killed by a signal", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)",
         "the job was stopped by the system — usually not enough memory"},
        {"an empty output", "open(sys.argv[sys.argv.index('--job') + 1] + '/result.png', 'wb').close()",
         "result.png came back empty or too large"},
        {"the last twelve lines",
         "sys.stderr.write(''.join('line %d\\n' % i for i in range(20))); sys.exit(1)",
         "line 8\nline 9\nline 10\nline 11\nline 12\nline 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19"},
        {"a partial output is not read",
         "from quillmark_job import write_output\nopen(sys.argv[sys.argv.index('--job') + 1] + '/result.png.part', 'wb').write(b'x'); sys.exit(4)",
         "the job stopped (exit 4)"},
    };
    // Each body gets "import sys" in front, so the cases can use sys without importing it.
    for (const auto& c : cases) EXPECT_EQ(run_with("import sys\n" + c.body + "\n"), c.expected) << c.what;
    EXPECT_TRUE(no_job_folders());
}

TEST_F(JobRun, TheRunnerLogKeepsTheLastStandardError) {
    run_with("import sys\nsys.stderr.write('Traceback: first\\n'); sys.exit(1)\n");
    run_with("import sys\nsys.stderr.write('Traceback: second\\n'); sys.exit(1)\n");
    const fs::path log = dir_ / "app/data/logs/python-job-wevisone.log";
    // Makes sure the folder exists before the third run; the call does nothing if it is already
    // there.
    fs::create_directories(log.parent_path());
    run_with("import sys\nsys.stderr.write('Traceback: third\\n'); sys.exit(1)\n");
    // Compared in full, so text from the earlier runs would show: a run replaces the log and does
    // not add to it.
    EXPECT_EQ(read_file(log), "Traceback: third\n");
    // The mask covers the owner, group and other bits, so the file must be readable and writable
    // by its owner and closed to everyone else.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(JobRun, WithoutALogFolderAPlantedLinkIsReplacedNotFollowed) {
    const fs::path temp = dir_ / "tmp";
    fs::create_directories(temp);
    const char* old_tmpdir = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the string getenv returned. Afterwards the old
    // pointer is used only to tell whether the variable was set.
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    auto dirs = app_->dirs();
    // With no log folder, the log goes to the temporary folder under the same file name, which is
    // where the link is planted.
    dirs.log.clear();
    app_->set_dirs(dirs);
    write_file(dir_ / "victim.txt", "keep me");
    fs::create_symlink(dir_ / "victim.txt", temp / "python-job-wevisone.log");

    EXPECT_EQ(run_with("import sys\nsys.stderr.write('QUILLMARK_ERROR no-gpu\\n'); sys.exit(1)\n"), "no-gpu");
    // Restored before the file checks, and removed if it was not set before, since an empty TMPDIR
    // is not the same as none.
    if (old_tmpdir) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");

    EXPECT_EQ(read_file(dir_ / "victim.txt"), "keep me");
    // An untouched target is not enough: the link itself must have given way to a regular file
    // holding this run's text.
    EXPECT_FALSE(fs::is_symlink(temp / "python-job-wevisone.log"));
    EXPECT_EQ(read_file(temp / "python-job-wevisone.log"), "QUILLMARK_ERROR no-gpu\n");
}

TEST_F(JobRun, AHangingJobIsStoppedAtItsTimeoutOnTheWatchdogsClock) {
    // Installed before the job starts, so that the watchdog is armed on this clock and fifteen
    // minutes pass in two calls.
    auto clock = std::make_shared<quill::testing::FakeWatchdogClock>();
    state_->watchdog_clock = clock;
    auto answer_of = std::async(std::launch::async, [&] {
        return run_with("import time\nprint('[1/1] prepare', flush=True)\ntime.sleep(600)\n");
    });
    // The clock may move only once the process exists; time advanced earlier might not count
    // towards the job's timeout.
    ASSERT_TRUE(wait_for_job_process());
    EXPECT_EQ(clock->advance(899s), 900s);  // armed with the row's timeout; not yet past it
    // At 899 of 900 seconds the job must still be running. The wait is in real time, because a
    // wrongly early stop would show up on the other thread. One more second reaches the limit, and
    // 900 seconds are worded as 15 minutes.
    EXPECT_EQ(answer_of.wait_for(300ms), std::future_status::timeout);
    clock->advance(1s);
    EXPECT_EQ(answer_of.get(), "it took longer than 15 minutes, so it was stopped");
    EXPECT_EQ(state_->pid.load(), 0);
    EXPECT_TRUE(no_job_folders());
}

TEST_F(JobRun, AnInterpreterThatCannotStart) {
    // The missing interpreter is saved as one the user added. Otherwise the request would be
    // refused as an unknown Python and nothing would try to start it.
    ASSERT_TRUE(python::save_python_settings(*app_, {(dir_ / "gone/bin/python3").string()}));
    use_script(std::string(k_runner), "pass\n");
    auto result = run_request(request(1, std::string(k_runner), k_inputs, dir_ / "gone/bin/python3"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "could not start Python: No such file or directory (os error 2)");
    EXPECT_TRUE(no_job_folders());
}

TEST_F(JobRun, AnInterpreterTheAppDoesNotKnowIsRefused) {
    // /bin/sh is a program that can be started, so the refusal rests on the app's list of
    // interpreters and not on a failed start.
    auto result = run_request(request(1, std::string(k_runner), k_inputs, "/bin/sh"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "that Python is not one the app found or you added");
}

TEST_F(JobRun, ACancelBeforeTheRequestArrivesEndsItWithoutAProcess) {
    // No job has token 42 yet, so the cancel is kept under the token until a request brings it.
    // The second run with the same token answers "exit 0" because its script ends well but writes
    // no result.png.
    cancel_python_job(*state_, 42);
    const fs::path marker = dir_ / "ran";
    EXPECT_EQ(run_with("open('" + marker.string() + "', 'w').close()\n", 42), "cancelled");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(no_job_folders());
    // The job forgot the token: the next job with it runs.
    EXPECT_EQ(run_with("open('" + marker.string() + "', 'w').close()\n", 42), "the job stopped (exit 0)");
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(JobRun, TwoRequestsWithOneTokenAndACancelOfTheRunningOne) {
    const fs::path started = dir_ / "started";
    use_script(std::string(k_runner), "import time\nopen('" + started.string() + "', 'w').close()\ntime.sleep(600)\n");
    auto first = std::async(std::launch::async, [&] {
        return answer(run_request(request(9, std::string(k_runner), k_inputs)));
    });
    ASSERT_TRUE(wait_for_file(started));
    // Called on this thread on purpose. The first job sleeps for ten minutes, so a quick refusal
    // shows that the token is checked before any wait for the running job.
    auto second = run_request(request(9, std::string(k_runner), k_inputs));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a job with that token is already running");
    // The first job's flag stayed, so the cancel reaches it.
    cancel_python_job(*state_, 9);
    EXPECT_EQ(first.get(), "cancelled");
    EXPECT_TRUE(no_job_folders());
}

TEST_F(JobRun, AWaitingJobCancelledAnswersOnceTheRunningOneEnds) {
    const fs::path started = dir_ / "started";
    const fs::path release = dir_ / "release";
    const fs::path second_ran = dir_ / "second-ran";
    // Both jobs run this one script. The job folder is named after the process id and the token,
    // so a path ending in "-2" belongs to the second job, which would leave a file if it ever ran.
    use_script(std::string(k_runner),
               "import os, sys, time\n"
               "if sys.argv[sys.argv.index('--job') + 1].endswith('-2'):\n"
               "    open('" + second_ran.string() + "', 'w').close()\n"
               "open('" + started.string() + "', 'w').close()\n"
               "while not os.path.exists('" + release.string() + "'): time.sleep(0.02)\n"
               "sys.exit(5)\n");
    auto first = std::async(std::launch::async, [&] {
        return answer(run_request(request(1, std::string(k_runner), k_inputs)));
    });
    ASSERT_TRUE(wait_for_file(started));
    auto second = std::async(std::launch::async, [&] {
        return answer(run_request(request(2, std::string(k_runner), k_inputs)));
    });
    // The second job wrote its folder and waits for the runner lock.
    ASSERT_TRUE(wait_for_file(jobs_folder() / ("job-" + std::to_string(::getpid()) + "-2")));
    cancel_python_job(*state_, 2);
    // The cancel does not wake a job that waits for its turn. It still waits for the running one
    // and sees its flag only then, before it starts a process.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    write_file(release, "");
    EXPECT_EQ(first.get(), "the job stopped (exit 5)");
    EXPECT_EQ(second.get(), "cancelled");
    EXPECT_FALSE(fs::exists(second_ran));
    EXPECT_TRUE(no_job_folders());
}

TEST_F(JobRun, AChangedSmallFileIsReportedAndChangedWeightsAreNot) {
    // Published again with a weights file beside the config, so that both kinds of change can be
    // tried on one model.
    model_folder_ = publish_model(std::string(k_model), {{"weights/config.json", "{\"layers\": 2}"},
                                                         {"weights/model.safetensors", "WEIGHTS"}});
    const std::string script = "import sys\nsys.exit(7)\n";
    write_file(model_folder_ / "weights/model.safetensors", "weight!");  // same size, other bytes
    EXPECT_EQ(run_with(script), "the job stopped (exit 7)");
    // The same 13 bytes in length, so only a look at the contents can tell the change.
    write_file(model_folder_ / "weights/config.json", "{\"layers\": 3}");
    EXPECT_EQ(run_with(script),
              "weights/config.json changed after it was downloaded; delete the model and download it again");
    // Now 2 bytes instead of 13. A wrong size counts as a file that is not there, hence the
    // different answer.
    write_file(model_folder_ / "weights/config.json", "{}");
    EXPECT_EQ(run_with(script), "not-downloaded");
    // Put back first, so that the extra file is the only thing left to object to. The weights are
    // still altered and still go unmentioned.
    write_file(model_folder_ / "weights/config.json", "{\"layers\": 2}");
    write_file(model_folder_ / "src/extra.py", "");
    EXPECT_EQ(run_with(script),
              "src/extra.py is in the model folder but is not part of the model; delete the model and download it again");
    EXPECT_TRUE(no_job_folders());
}

TEST_F(JobRun, EveryRunnerWithTheBuiltInManifestsIsNotAvailable) {
    // Drops the fixture's manifests, so the table's rows meet the built-in ones.
    test_override_model_manifests(std::nullopt);
    for (const auto& row : builtin_job_runners()) {
        std::vector<std::pair<std::string, std::string>> inputs;
        // Every required input is sent with one byte, so the request passes the input checks and
        // is refused for its model. The same token serves all rows, which works only if a refused
        // job releases it.
        for (const auto& spec : row.required) inputs.emplace_back(std::string(spec.name), "x");
        auto result = run_request(request(5, std::string(row.name), inputs));
        ASSERT_FALSE(result) << row.name;
        EXPECT_EQ(result.error(), "not-available") << row.name;
    }
    EXPECT_TRUE(no_job_folders());
    // The refusal comes before the "load" event, so the page hears of no progress.
    EXPECT_TRUE(app_->recorded_events().taken().empty());
}

TEST_F(JobRun, TheCommandTakesOnlyRawBytes) {
    quill::testing::CommandHarness harness(*app_);
    auto json_call = harness.call("python_job_run", json::Json::object());
    auto refused = commands::python_job_run(json_call);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "expected the job's bytes");

    use_script(std::string(k_runner),
               "import sys\nfrom quillmark_job import job_file, parser, write_output\n"
               "a = parser('t').parse_args()\nwrite_output(job_file(a, 'result.png'), b'ok')\n");
    auto call = harness.call_bytes("python_job_run", request(3, std::string(k_runner), k_inputs));
    auto reply = commands::python_job_run(call);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(std::holds_alternative<FileBytes>(reply->value));
    EXPECT_EQ(quill::testing::read_reply(std::get<FileBytes>(reply->value)), "ok");

    // There is no job with token 77. The command succeeds all the same, and the raised flag stays
    // for a request that may still come.
    auto cancel = harness.call("python_job_cancel", json::Json{{"token", 77}});
    ASSERT_TRUE(commands::python_job_cancel(cancel));
    EXPECT_TRUE(job_cancel_flag(*state_, 77)->load());
}

TEST(JobCancelFlags, WaitingFlagsAreBoundedAndAHeldFlagIsNeverDropped) {
    PythonJobState state;
    state.waiting_cancel_limit = 3;
    auto held = job_cancel_flag(state, 100);  // a job in progress holds its flag
    // Five cancels with room for three waiting flags: those of tokens 1 and 2 are dropped, 3 to 5
    // stay. With the held one for 100 that makes four entries.
    for (std::uint64_t token = 1; token <= 5; ++token) cancel_python_job(state, token);
    EXPECT_EQ(state.cancel_flags.lock_anyway()->by_token.size(), 4u);
    EXPECT_FALSE(state.cancel_flags.lock_anyway()->by_token.contains(1));
    EXPECT_FALSE(state.cancel_flags.lock_anyway()->by_token.contains(2));
    // Asking for an unknown token creates a lowered flag, so a raised one proves that the entry
    // from the cancel survived. The dropped tokens are checked with contains, which adds nothing.
    EXPECT_TRUE(job_cancel_flag(state, 5)->load());
    EXPECT_TRUE(job_cancel_flag(state, 3)->load());
    cancel_python_job(state, 100);
    // The cancel must reach the very flag the job holds. Had the entry been dropped and made anew,
    // the job would go on watching the old one.
    EXPECT_TRUE(held->load());
}

// The last argument is a wait status: an exit code sits in the upper byte, so 1 << 8 is exit 1,
// while a bare SIGKILL means death by that signal. Blank standard error falls back to the latest
// of the recent errors, and a marker beats them even when other lines follow it. A marker with no
// text after it is treated as an ordinary line.
TEST(JobFailureText, TheOrderOfPreference) {
    job_process::ProgressLineState lines;
    lines.recent_errors = {"older error", "RuntimeError: failed to load"};
    EXPECT_EQ(job_failure_text("\n \n", lines, 1 << 8), "RuntimeError: failed to load");
    EXPECT_EQ(job_failure_text("", {}, SIGKILL), "the job was stopped by the system — usually not enough memory");
    EXPECT_EQ(job_failure_text("a\r\nQUILLMARK_ERROR  x  \r\nb\r\n", lines, 1 << 8), "x");
    EXPECT_EQ(job_failure_text("QUILLMARK_ERROR\n", {}, 2 << 8), "QUILLMARK_ERROR");
}

}  // namespace
}  // namespace quill::python_job

namespace quill::python_job {
namespace {

TEST_F(JobRun, TheExitSequenceKillsTheRunningJob) {
    const fs::path started = dir_ / "started";
    use_script(std::string(k_runner), "import time\nopen('" + started.string() + "', 'w').close()\ntime.sleep(600)\n");
    auto running = std::async(std::launch::async, [&] {
        return answer(run_request(request(11, std::string(k_runner), k_inputs)));
    });
    ASSERT_TRUE(wait_for_file(started));
    // The script's file shows that Python is running; this also waits for the job's process to be
    // known, as the exit step needs one to kill.
    ASSERT_TRUE(wait_for_job_process());
    bool ran = false;
    // Only this one step is run, picked by name. The check after the loop catches a renamed step,
    // which would leave the job alive.
    for (const auto& step : exit_steps())
        if (step.name == "python-job") step.run(*app_), ran = true;
    ASSERT_TRUE(ran);
    // The kill raises no cancel flag, so the job sees a process ended by SIGKILL and words it like
    // any other, not as "cancelled".
    EXPECT_EQ(running.get(), "the job was stopped by the system — usually not enough memory");
    EXPECT_EQ(state_->pid.load(), 0);
    EXPECT_TRUE(no_job_folders());
}

}  // namespace
}  // namespace quill::python_job
