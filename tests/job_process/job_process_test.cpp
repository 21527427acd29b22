/*
 * Runs a fixture program as a real child process to check how jobs are started, read, killed and
 * reaped, and how the list of registered pids follows them. Many tests go through run(), which
 * fills in a command, collects the output pieces and returns the outcome; those that need a live
 * child at hand use start_sleeper() and register it themselves. The list outlives a single test,
 * so tests compare its size before and after or look up one pid. pid_slot_ holds the job's pid
 * while it runs and is 0 again afterwards.
 */
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "job_process/child_process.hpp"
#include "job_process/job_registry.hpp"
#include "job_process/run_job_process.hpp"
#include "process_state.hpp"

namespace quill::job_process {
namespace {
namespace fs = std::filesystem;

const fs::path k_fixture = CHILD_FIXTURE_PATH;

bool registered(std::int32_t pid) {
    auto list = lock_job_processes();
    return std::find(list->begin(), list->end(), pid) != list->end();
}

std::size_t registry_size() { return lock_job_processes()->size(); }

// A child of the test that is alive and not registered.
ChildProcess start_sleeper(bool own_group = true) {
    SpawnOptions o;
    o.program = k_fixture;
    o.args = {"sleep"};
    o.stdout_mode = Stdio::null;
    o.stderr_mode = Stdio::null;
    o.new_process_group = own_group;
    auto child = spawn_process(o);
    // Throws because the ASSERT macros work only in functions that return void.
    if (!child) throw std::runtime_error("spawn: " + child.error().message());
    return std::move(*child);
}

// With false the call does not block: it only tells whether the child has already exited, and
// leaves it waitable.
bool still_running(pid_t pid) { return !wait_process_exit(pid, false); }

class JobProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test programs running side by side out of each
        // other's folders; the removal below clears what an earlier process with the same id may
        // have left.
        dir_ = fs::temp_directory_path() / ("job-process-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // The job's folder sits two levels down because a job's temporary folder is the parent of
        // its working folder, here x/y, which the environment test checks.
        fs::create_directories(dir_ / "x" / "y" / "job-1");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The pieces stay apart as they were delivered, so a test can check where the output was cut.
    struct Run {
        Result<JobProcessOutcome> outcome;
        std::vector<std::string> pieces;
    };
    // Fills in only an empty program or work_dir, but replaces command.args each time, so
    // arguments must be passed as `args`. The cancel flag is local and set before the start; a
    // test that acts during the run calls run_job_process itself.
    Run run(std::vector<std::string> args, JobCommand command = {}, bool cancel = false) {
        if (command.program.empty()) command.program = k_fixture;
        command.args = std::move(args);
        if (command.work_dir.empty()) command.work_dir = dir_ / "x" / "y" / "job-1";
        std::atomic<bool> cancel_flag{cancel};
        Run r;
        r.outcome = run_job_process(command, pid_slot_, cancel_flag, [&](std::string_view t) { r.pieces.emplace_back(t); });
        return r;
    }

    fs::path dir_;
    std::atomic<std::int32_t> pid_slot_{0};
};

TEST_F(JobProcessTest, KillJobProcessLeavesUnregisteredIdsAlone) {
    ChildProcess sleeper = start_sleeper();
    const pid_t pid = sleeper.pid();
    kill_job_process(0);
    kill_job_process(-pid);  // a negative id is never a group kill
    kill_process_group(0);   // would be this test's own group
    kill_process_group(-pid);
    kill_job_process(pid);   // alive, but never registered
    EXPECT_TRUE(still_running(pid));

    // Two entries for one pid: a single wait has to remove both, or a later kill could hit
    // whatever process gets that number next.
    register_job_process(pid);
    register_job_process(pid);
    kill_job_process(pid);
    auto status = wait_job_process(sleeper);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_FALSE(registered(pid));  // every occurrence went
}

TEST_F(JobProcessTest, KillAfterReapDoesNothing) {
    auto r = run({"exit", "0"});
    ASSERT_TRUE(r.outcome) << r.outcome.error();
    // The number of the reaped job is no longer registered; a kill with it
    // must not reach whatever process holds that number now.
    ChildProcess bystander = start_sleeper();
    const std::size_t before = registry_size();
    kill_job_process(bystander.pid());
    EXPECT_TRUE(still_running(bystander.pid()));
    EXPECT_EQ(registry_size(), before);
}

TEST_F(JobProcessTest, WaitProcessExitDoesNotReap) {
    SpawnOptions o;
    o.program = k_fixture;
    o.args = {"exit", "7"};
    o.stdout_mode = Stdio::null;
    o.stderr_mode = Stdio::null;
    auto child = spawn_process(o);
    ASSERT_TRUE(child);
    register_job_process(child->pid());
    EXPECT_TRUE(wait_process_exit(child->pid(), true));
    // A child can be collected only once, so a second true answer shows that the first call left
    // it for wait_job_process, which reaps and unregisters it.
    EXPECT_TRUE(wait_process_exit(child->pid(), false));  // still waitable: not reaped
    EXPECT_TRUE(registered(child->pid()));
    auto status = wait_job_process(*child);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 7);
    EXPECT_FALSE(registered(child->pid()));

    ChildProcess sleeper = start_sleeper();
    EXPECT_FALSE(wait_process_exit(sleeper.pid(), false));
}

TEST_F(JobProcessTest, GroupKillReachesAGrandchild) {
    const fs::path pid_file = dir_ / "grandchild.pid";
    std::atomic<bool> cancel{false};
    pid_t grandchild = 0;
    JobCommand command{k_fixture, {"grandchild", pid_file.string()}, dir_ / "x" / "y" / "job-1", {}, {}};
    auto outcome = run_job_process(command, pid_slot_, cancel, [&](std::string_view text) {
        // The fixture writes the pid file before it says "ready", so the kill waits for that text;
        // earlier, the grandchild might not exist yet.
        if (text.find("ready") == std::string_view::npos) return;
        grandchild = testing::wait_for_pid_file(pid_file);
        EXPECT_TRUE(registered(pid_slot_.load()));
        kill_job_process(pid_slot_.load());
    });
    ASSERT_TRUE(outcome) << outcome.error();
    // In a raw wait status the low seven bits hold the signal that ended the process, or 0 after a
    // normal exit.
    EXPECT_EQ(outcome->status & 0x7f, SIGKILL);
    ASSERT_GT(grandchild, 0);
    // The grandchild is not a child of this process, so waitpid cannot be used on it. It had also
    // closed its output, so the run ending does not show that it died.
    EXPECT_TRUE(testing::wait_until_gone(grandchild));
    ::kill(grandchild, SIGKILL);  // in case it survived
}

TEST_F(JobProcessTest, KillAllReachesEveryRegisteredChildAndKeepsTheList) {
    ChildProcess a = start_sleeper(), b = start_sleeper();
    register_job_process(a.pid());
    register_job_process(b.pid());
    kill_all_job_processes();
    // The kill leaves the entries in place; each goes when its own child is waited for below.
    EXPECT_TRUE(registered(a.pid()));
    EXPECT_TRUE(registered(b.pid()));
    for (ChildProcess* c : {&a, &b}) {
        auto status = wait_job_process(*c);
        ASSERT_TRUE(status);
        EXPECT_EQ(WTERMSIG(*status), SIGKILL);
        EXPECT_FALSE(registered(c->pid()));
    }
}

TEST_F(JobProcessTest, CancelledBeforeTheStartIsKilledAtOnce) {
    const std::size_t before = registry_size();
    // The fixture would sleep for ten minutes, so a prompt return shows the kill. Cancelling is
    // not an error: the outcome is there and its status carries signal 9.
    auto r = run({"sleep"}, {}, /*cancel=*/true);
    ASSERT_TRUE(r.outcome) << r.outcome.error();
    EXPECT_EQ(r.outcome->status & 0x7f, 9);
    EXPECT_EQ(pid_slot_.load(), 0);
    EXPECT_EQ(registry_size(), before);
}

TEST_F(JobProcessTest, PidSlotAndRegistryWhileRunning) {
    std::int32_t seen = 0;
    bool was_registered = false;
    JobCommand command{k_fixture, {"env"}, dir_ / "x" / "y" / "job-1", {}, {}};
    std::atomic<bool> cancel{false};
    // The fixture prints its CWD line even without names to look up, so the callback runs while
    // the job is still registered.
    auto outcome = run_job_process(command, pid_slot_, cancel, [&](std::string_view) {
        seen = pid_slot_.load();
        was_registered = registered(seen);
    });
    ASSERT_TRUE(outcome);
    EXPECT_GT(seen, 0);
    EXPECT_TRUE(was_registered);
    EXPECT_EQ(pid_slot_.load(), 0);
    EXPECT_FALSE(registered(seen));
    EXPECT_EQ(outcome->status, 0);
}

TEST_F(JobProcessTest, ExitCodeAndSignalStatus) {
    auto exited = run({"exit", "3"});
    ASSERT_TRUE(exited.outcome);
    EXPECT_EQ(exited.outcome->status & 0x7f, 0);
    // Exit code 3 gives the raw status 3 << 8 = 768: its low seven bits are 0, and shifting right
    // by 8 gives back 3.
    EXPECT_EQ((exited.outcome->status >> 8) & 0xff, 3);
    auto killed = run({"kill-self"});
    ASSERT_TRUE(killed.outcome);
    EXPECT_EQ(killed.outcome->status & 0x7f, SIGKILL);
}

TEST_F(JobProcessTest, WorkingFolderTempFolderAndEnvironment) {
    JobCommand extra;
    // The same name twice: the later value wins, so the child sees "two".
    extra.env = {{"QUILL_EXTRA", "one"}, {"QUILL_EXTRA", "two"}};
    auto r = run({"env", "TMPDIR", "QUILL_EXTRA"}, extra);
    ASSERT_TRUE(r.outcome);
    std::string out;
    for (auto& p : r.pieces) out += p;
    const fs::path work = dir_ / "x" / "y" / "job-1";
    EXPECT_EQ(out, "CWD=" + work.string() + "\nTMPDIR=" + (dir_ / "x" / "y").string() + "\nQUILL_EXTRA=two\n");

    JobCommand own_tmp;
    // A TMPDIR set by the command takes the place of the one derived from the working folder.
    own_tmp.env = {{"TMPDIR", "/elsewhere"}};
    auto replaced = run({"env", "TMPDIR"}, own_tmp);
    ASSERT_TRUE(replaced.outcome);
    EXPECT_NE(replaced.pieces.at(0).find("TMPDIR=/elsewhere\n"), std::string::npos);

    JobCommand root;
    root.work_dir = "/";
    auto at_root = run({"env", "TMPDIR"}, root);
    ASSERT_TRUE(at_root.outcome);
    EXPECT_EQ(at_root.pieces.at(0), "CWD=/\nTMPDIR=/\n");
}

TEST(JobTempDir, ParentOfTheWorkingFolder) {
    EXPECT_EQ(job_temp_dir("/x/y/job-1"), fs::path("/x/y"));
    // fs::path takes the part after a trailing slash as an empty name, so parent_path() alone
    // would give /x/y/job-1 here; the slash must not count.
    EXPECT_EQ(job_temp_dir("/x/y/job-1/"), fs::path("/x/y"));
    EXPECT_EQ(job_temp_dir("/"), fs::path("/"));
    EXPECT_EQ(job_temp_dir("/x"), fs::path("/"));
    // A bare relative name has an empty parent path, so the folder itself is the answer.
    EXPECT_EQ(job_temp_dir("job-1"), fs::path("job-1"));
}

TEST_F(JobProcessTest, StandardInputFromTheInputFile) {
    const fs::path input = dir_ / "input.bin";
    std::ofstream(input) << "the job's input\n";
    JobCommand command;
    command.input = input;
    auto r = run({"cat"}, command);
    ASSERT_TRUE(r.outcome);
    std::string out;
    for (auto& p : r.pieces) out += p;
    EXPECT_EQ(out, "the job's input\n");

    auto none = run({"cat"});  // no input file: the null device
    ASSERT_TRUE(none.outcome);
    EXPECT_TRUE(none.pieces.empty());
}

TEST_F(JobProcessTest, StartFailuresRegisterNothing) {
    const std::size_t before = registry_size();
    JobCommand missing_input;
    missing_input.input = dir_ / "no-such-input";
    auto r = run({"cat"}, missing_input);
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), "open input: No such file or directory (os error 2)");

    JobCommand missing_program;
    missing_program.program = dir_ / "no-such-program";
    auto m = run({}, missing_program);
    ASSERT_FALSE(m.outcome);
    EXPECT_EQ(m.outcome.error(), "could not start the generator: No such file or directory (os error 2)");

    JobCommand missing_folder;
    missing_folder.work_dir = dir_ / "no-such-folder";
    auto f = run({"exit", "0"}, missing_folder);
    ASSERT_FALSE(f.outcome);
    // Only the prefix is compared: a missing working folder is reported as a failed start, like a
    // missing program, while a missing input file has its own prefix.
    EXPECT_TRUE(f.outcome.error().starts_with("could not start the generator: "));
    EXPECT_EQ(registry_size(), before);
    EXPECT_EQ(pid_slot_.load(), 0);
}

TEST_F(JobProcessTest, Utf8SplitAcrossReadsArrivesWhole) {
    auto r = run({"split-utf8"});
    ASSERT_TRUE(r.outcome);
    ASSERT_GE(r.pieces.size(), 2u);
    // The first read ends inside the euro sign: it holds only the ASCII.
    EXPECT_EQ(r.pieces[0], std::string(4095, 'a'));
    std::string rest;
    for (std::size_t i = 1; i < r.pieces.size(); ++i) rest += r.pieces[i];
    // The held-back first byte joins the next two into a whole euro sign. The lone 0xFF becomes
    // one U+FFFD (EF BF BD), and the two bytes cut off at the end become one together, not one
    // each.
    EXPECT_EQ(rest, "\xE2\x82\xAC\nbad\xEF\xBF\xBD\nend\xEF\xBF\xBD");
    EXPECT_TRUE(r.pieces.back().ends_with("\xEF\xBF\xBD"));
}

TEST_F(JobProcessTest, StandardErrorKeepsItsLastMebibyte) {
    // The fixture writes whole 8,192-byte chunks: 3,145,729 bytes asked for take 385 chunks,
    // 3,153,920 bytes, and "END" makes 3,153,923. The last 1,048,576 begin at offset 2,105,347, an
    // odd one and so inside a two-byte character; dropping that byte leaves 1,048,575.
    auto r = run({"stderr", std::to_string(3 * 1024 * 1024 + 1)});
    ASSERT_TRUE(r.outcome);
    const std::string& err = r.outcome->stderr_text;
    EXPECT_LE(err.size(), 1'048'576u);
    // A UTF-8 character has at most three continuation bytes, so moving to the next boundary costs
    // at most three.
    EXPECT_GE(err.size(), 1'048'576u - 3);
    EXPECT_TRUE(err.ends_with("END"));
    EXPECT_NE(static_cast<unsigned char>(err[0]) & 0xC0, 0x80);  // starts on a character boundary
}

TEST_F(JobProcessTest, DestroyingAnUnwaitedChildKillsAndUnregistersIt) {
    pid_t pid = 0;
    {
        ChildProcess sleeper = start_sleeper();
        pid = sleeper.pid();
        register_job_process(pid);
    }
    EXPECT_FALSE(registered(pid));
    // Asked once, without waiting: the destructor must have finished the kill by the time the
    // scope ends.
    EXPECT_TRUE(testing::process_gone(pid));
}

}  // namespace
}  // namespace quill::job_process
