// The decision model's Python server against a real interpreter: a virtual
// environment of /usr/bin/python3 holding a fake tirn.serve, registered as
// an added interpreter of a headless app.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "command_harness.hpp"
#include "core/log.hpp"
#include "lib/exit_sequence.hpp"
#include "python/python_settings.hpp"
#include "temp_folder.hpp"
#include "local_ai/decision_python/decision_models.hpp"
#include "local_ai/decision_python/tirn_python_commands.hpp"
#include "local_ai/decision_python/tirn_python_state.hpp"

namespace quill::local_ai::decision_python {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// A listed model without a revision. The one-argument decide() uses it, so tests that don't care
// about the model all ask for the same server.
const std::string k_model = "quillmark/tirn-0.8b";

// Reads the whole file as bytes. A file that can't be opened gives an empty string, so a test that
// expects some text to be absent must first find text that is present.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Asks every 10 ms. The condition comes before the deadline, so it is tried at least once even
// with a zero limit; a condition that blocks is not cut short. The steady clock keeps wall clock
// changes out of the limit.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gone, or a zombie nobody reaps: it runs no more.
bool process_ended(int pid) {
    // Signal 0 delivers nothing and merely asks whether the pid can be signalled; a zombie still
    // can, hence the second look below.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the safe anchor. In "123 (python3) Z 1" the state letter is two characters after it.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(DecisionModelIds, AllowList) {
    const DecisionModelIds ids = default_decision_model_ids();
    const std::string hex40(40, 'a');
    // A name must match a listed id exactly, case included. After '@' comes either nothing or
    // exactly 40 hex digits in either case: 39 or 41 digits, a 'g' among them, a branch name or a
    // second '@' all fail.
    const struct {
        std::string run;
        bool known;
    } cases[] = {
        {"quillmark/tirn-0.8b", true},
        {"quillmark/tirn-27b", true},
        {"quillmark/tirn-4b@", true},
        {"quillmark/tirn-9b@" + hex40, true},
        {"quillmark/tirn-9b@0123456789abcdefABCDEF0123456789abcdef01", true},
        {"quillmark/tirn-9b@" + std::string(39, 'a'), false},
        {"quillmark/tirn-9b@" + std::string(41, 'a'), false},
        {"quillmark/tirn-9b@" + std::string(39, 'a') + "g", false},
        {"quillmark/tirn-9b@main", false},
        {"quillmark/Tirn-9b", false},
        {"quillmark/tirn-9b-extra", false},
        {"other/tirn-9b", false},
        {"", false},
        {"@" + hex40, false},
        {"quillmark/tirn-9b@@", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_known_decision_model(c.run, ids), c.known) << c.run;
}

TEST(DecisionModelIds, TheSettingReplacesAllFour) {
    ::setenv("QUILLMARK_TIRN_MODELS", "a/1,b/2,c/3,d/4", 1);
    // The variable is read again on each call, so a change takes effect without a restart. The
    // order of the four entries is kept.
    EXPECT_EQ(decision_model_ids(), (DecisionModelIds{"a/1", "b/2", "c/3", "d/4"}));
    ::setenv("QUILLMARK_TIRN_MODELS", "a/1,b/2,c/3", 1);
    // Three entries drop the whole setting; they are not topped up from the defaults.
    EXPECT_EQ(decision_model_ids(), default_decision_model_ids());
    ::setenv("QUILLMARK_TIRN_MODELS", "a/1,b/2,,d/4", 1);
    // Four fields, but an empty one makes the setting unusable as well.
    EXPECT_EQ(decision_model_ids(), default_decision_model_ids());
    ::unsetenv("QUILLMARK_TIRN_MODELS");
    EXPECT_EQ(decision_model_ids(), default_decision_model_ids());
}

// The virtual environment is built once for the suite, while app, state and temporary folder are
// new for each test. The fake server takes its behaviour from a "mode" file in the shared
// environment, so SetUp puts it back to "ok".
class TirnPython : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        venv_ = new testing::TempFolder("tirn-venv");
        const fs::path venv = venv_->path() / "venv";
        ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip '" + venv.string() + "'").c_str()), 0);
        fs::path site;
        // The folder under lib carries the Python version in its name, so it is found by listing
        // instead of being spelled out.
        for (const auto& e : fs::directory_iterator(venv / "lib")) site = e.path() / "site-packages";
        fs::create_directories(site / "tirn");
        // An empty __init__.py makes the folder a regular package, from which tirn.serve can be
        // imported.
        std::ofstream(site / "tirn" / "__init__.py") << "";
        fs::copy_file(QUILL_FAKE_SERVE, site / "tirn" / "serve.py");
        *tirn_dir() = site / "tirn";
    }
    static void TearDownTestSuite() { delete venv_; }
    // One path for the whole suite: SetUpTestSuite fills it through the pointer, and the static
    // set_mode and the child pid checks read it.
    static fs::path* tirn_dir() {
        static fs::path dir;
        return &dir;
    }

    void SetUp() override {
        app_ = std::make_unique<shell::testing::HeadlessApp>(tmp_.path() / "app");
        state_ = &app_->manage(std::make_shared<TirnPythonState>());
        harness_ = std::make_unique<testing::CommandHarness>(*app_);
        python_ = (venv_->path() / "venv" / "bin" / "python3").string();
        // A second name inside the same environment. It serves as a different interpreter without
        // the cost of building another one.
        python_link_ = (venv_->path() / "venv" / "bin" / "python").string();
        // Both paths have to be registered first, or decide() refuses them before it looks at the
        // model.
        ASSERT_TRUE(python::save_python_settings(*app_, {python_, python_link_}));
        DecisionServerTimings timings;
        timings.poll_interval = 50ms;
        test_set_decision_server_timings(timings);
        set_mode("ok");
    }
    // The server is stopped while the app and its state still exist. The timings are reset because
    // they outlive the fixture and would carry over into the next test.
    void TearDown() override {
        stop();
        test_set_decision_server_timings({});
    }

    // The temporary stream closes at the end of the statement, so the mode is fully on disk before
    // the next server starts.
    static void set_mode(const std::string& mode) { std::ofstream(*tirn_dir() / "mode") << mode; }
    // Runs the command on the calling thread and returns when it is done; tests that need a call
    // in flight wrap it in std::async.
    commands::CommandResult decide(const std::string& interpreter, const std::string& run, Json request) {
        auto c = harness_->call("tirn_python_decide",
                                Json{{"interpreter", interpreter}, {"run", run}, {"request", std::move(request)}});
        return commands::tirn_python_decide(c);
    }
    commands::CommandResult decide(Json request = Json{{"q", 1}}) { return decide(python_, k_model, std::move(request)); }
    commands::CommandResult stop() {
        auto c = harness_->call("tirn_python_stop", Json::object());
        return commands::tirn_python_stop(c);
    }
    // A failed call is recorded with its error text and gives a null value.
    static Json value(const commands::CommandResult& r) {
        EXPECT_TRUE(r) << r.error();
        return r ? std::get<Json>(r->value) : Json();
    }
    // Reads the process record, which is kept apart from the server object, so it can be asked
    // while another thread is still inside decide().
    bool recorded_running() { return state_->process->lock_anyway()->running; }

    static testing::TempFolder* venv_;
    // Members are destroyed in reverse order: the harness goes before the app it refers to, and
    // the app before the folder it lives in.
    testing::TempFolder tmp_{"tirn-app"};
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    TirnPythonState* state_ = nullptr;
    std::unique_ptr<testing::CommandHarness> harness_;
    std::string python_, python_link_;
};
testing::TempFolder* TirnPython::venv_ = nullptr;

TEST_F(TirnPython, RefusesUnknownInterpretersFirstThenUnknownModels) {
    // Interpreter and model are both wrong here; the error names the interpreter, which shows that
    // it is checked first.
    auto r = decide("/usr/bin/python3-not-here", "not/a-model", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "that Python is not one the app found or you added");
    r = decide(python_, "quillmark/tirn-9b@" + std::string(39, 'a'), Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "quillmark/tirn-9b@" + std::string(39, 'a') + " is not a Tirn model the app runs");
    EXPECT_FALSE(recorded_running());
}

TEST_F(TirnPython, StartsAnswersAndIsReused) {
    std::vector<log::Record> records;
    std::mutex records_mutex;
    // The observer may be called from other threads, hence the mutex. It captures locals by
    // reference, so the previous observer must be back before they go out of scope.
    auto previous = log::set_observer([&](const log::Record& r) {
        std::lock_guard lock(records_mutex);
        records.push_back(r);
    });
    const Json first = value(decide(Json{{"record", {{"state", "s"}}}}));
    log::set_observer(previous);
    EXPECT_EQ(first["echo"], (Json{{"record", {{"state", "s"}}}}));
    EXPECT_EQ(first["run"], k_model);
    const fs::path work = first["cwd"].get<std::string>();
    EXPECT_TRUE(work.filename().string().starts_with("quillmark-tirn-" + std::to_string(::getpid()) + "-")) << work;
    EXPECT_EQ(work.parent_path(), fs::temp_directory_path());
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    // The mask strips the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(recorded_running());
    EXPECT_NE(read_file(app_->dirs().log / "tirn-python.log").find("fake tirn: mode ok"), std::string::npos);
    ASSERT_EQ(::stat((app_->dirs().log / "tirn-python.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key went to the server and nowhere into the log.
    const std::string key = first["key"];
    // The length is asserted before the search: an empty key would be found at position 0 of every
    // message.
    ASSERT_EQ(key.size(), 64u);
    bool ready_logged = false;
    for (const auto& r : records) {
        EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
        ready_logged |= r.message.starts_with("tirn-python: " + k_model + " ready on port ");
    }
    EXPECT_TRUE(ready_logged);

    // Reused: the same process, also for the path written another way.
    const Json second = value(decide(venv_->path().string() + "/venv//bin/python3/", k_model, Json{{"q", 2}}));
    EXPECT_EQ(second["pid"], first["pid"]);
    EXPECT_EQ(second["echo"], (Json{{"q", 2}}));

    // Another interpreter: the old server and its work folder go.
    const Json third = value(decide(python_link_, k_model, Json{{"q", 3}}));
    // Both names lead to the same Python binary, yet the server is replaced: the path counts, not
    // what the link resolves to.
    EXPECT_NE(third["pid"], first["pid"]);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(process_ended(first["pid"].get<int>()));
    // Another model too.
    const Json fourth = value(decide(python_link_, "quillmark/tirn-4b@", Json{{"q", 4}}));
    EXPECT_NE(fourth["pid"], third["pid"]);

    EXPECT_TRUE(value(stop()).is_null());
    EXPECT_FALSE(recorded_running());
    EXPECT_FALSE(fs::exists(fourth["cwd"].get<std::string>()));
    EXPECT_TRUE(value(stop()).is_null());  // nothing running: still null
}

TEST_F(TirnPython, TwoCallsAtOnceShareOneServer) {
    auto a = std::async(std::launch::async, [&] { return decide(Json{{"q", "a"}}); });
    auto b = std::async(std::launch::async, [&] { return decide(Json{{"q", "b"}}); });
    const Json first = value(a.get()), second = value(b.get());
    EXPECT_EQ(first["echo"], (Json{{"q", "a"}}));
    EXPECT_EQ(second["echo"], (Json{{"q", "b"}}));
    // One start: the call that waited reused the other's server.
    EXPECT_EQ(first["pid"], second["pid"]);
    // Equal keys confirm it, as both answers come from a single start.
    EXPECT_EQ(first["key"], second["key"]);
}

TEST_F(TirnPython, ExitWhileStartingGivesTheStatusAndTheLogTail) {
    set_mode("exit");
    auto r = decide();
    ASSERT_FALSE(r);
    std::string tail;
    for (int i = 8; i < 20; ++i) tail += (i > 8 ? "\n" : "") + std::string("line ") + std::to_string(i);
    EXPECT_EQ(r.error(), "Tirn stopped while starting (exit status: 3):\n" + tail);
    EXPECT_FALSE(recorded_running());
    EXPECT_FALSE(state_->server);
}

TEST_F(TirnPython, ReplyShapes) {
    set_mode("whole");
    EXPECT_EQ(value(decide(Json{{"x", true}})), (Json{{"echo", {{"x", true}}}}));
    // A running server would be reused along with its old mode, so each mode change here is
    // preceded by a stop.
    stop();
    set_mode("422");
    auto refused = decide();
    ASSERT_FALSE(refused);
    // The error carries the HTTP status together with the detail from the server's reply.
    EXPECT_EQ(refused.error(), "Tirn refused the request (422 Unprocessable Entity): \"bad record\"");
    EXPECT_TRUE(state_->server);  // a server whose request failed stays
    stop();
    set_mode("nonjson");
    auto bad = decide();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Tirn's answer: ")) << bad.error();
}

TEST_F(TirnPython, AHungReadinessRequestIsCut) {
    DecisionServerTimings timings;
    timings.poll_interval = 50ms;
    // Cuts a single readiness request after 300 ms. The call still succeeds, so a cut request
    // leads to another try and not to a failed start.
    timings.ready_request_limit = 300ms;
    test_set_decision_server_timings(timings);
    set_mode("hang");
    EXPECT_TRUE(value(decide()).contains("pid"));
}

TEST_F(TirnPython, StopDuringASlowStartActsAtOnce) {
    set_mode("slow");
    auto pending = std::async(std::launch::async, [&] { return decide(); });
    // Without this wait stop() could run before a process is recorded, find nothing to end and
    // return null without testing anything.
    ASSERT_TRUE(eventually([&] { return recorded_running(); }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(value(stop()).is_null());
    // The start would wait 600 s for the fake; stop does not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    auto r = pending.get();
    ASSERT_FALSE(r);
    // The waiting call learns of the stop through the death of its process and reports the signal
    // as a failed start.
    EXPECT_TRUE(r.error().starts_with("Tirn stopped while starting (signal: 9 (SIGKILL)):\n")) << r.error();
    EXPECT_FALSE(recorded_running());
}

TEST_F(TirnPython, TheServersChildIsGoneAfterStop) {
    set_mode("child");
    const Json answer = value(decide());
    const int child = std::stoi(read_file(*tirn_dir() / "child.pid"));
    // The child must be alive first, or its absence after the stop would prove nothing.
    EXPECT_FALSE(process_ended(child));
    stop();
    // The child may take a moment to disappear, so it is polled for; the server itself is checked
    // directly.
    EXPECT_TRUE(eventually([&] { return process_ended(child); }));
    EXPECT_TRUE(process_ended(answer["pid"].get<int>()));
}

TEST_F(TirnPython, ALeaderThatExitsByItselfTakesItsChildrenAlong) {
    set_mode("child-exit");
    auto r = decide();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Tirn stopped while starting (exit status: 3):\n")) << r.error();
    const int child = std::stoi(read_file(*tirn_dir() / "child.pid"));
    // Nobody called stop() here: the failed start itself has to clean up what the exited leader
    // left behind.
    EXPECT_TRUE(eventually([&] { return process_ended(child); }));
}

TEST_F(TirnPython, AnotherUsersListenerOnThePortNeverGetsTheKey) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as another user";
    DecisionServerTimings timings;
    timings.poll_interval = 50ms;
    timings.ready_request_limit = 1s;
    timings.ready_deadline = 10s;
    test_set_decision_server_timings(timings);
    set_mode("squat");
    ::setenv("QUILL_TEST_SQUATTER", QUILL_OTHER_USER_LISTENER, 1);
    // The variable is set around this one call, so servers started by other tests don't inherit
    // it.
    auto r = decide();
    ::unsetenv("QUILL_TEST_SQUATTER");
    ASSERT_FALSE(r);
    // The port differs from run to run, so the text before and after it is checked separately.
    EXPECT_TRUE(r.error().starts_with("another program holds Tirn's port, so the key was not sent: 127.0.0.1:"))
        << r.error();
    EXPECT_TRUE(r.error().ends_with(" belongs to another user (uid 65534)")) << r.error();
    EXPECT_FALSE(state_->server);
    // The listener reports every byte it receives into the server's log.
    const std::string log = read_file(app_->dirs().log / "tirn-python.log");
    // Proves that the listener ran and that its output reaches this log; without that, the missing
    // "got" below would mean nothing.
    EXPECT_NE(log.find("listening"), std::string::npos) << log;
    EXPECT_EQ(log.find("got"), std::string::npos) << log;
}

TEST_F(TirnPython, TheLogIsNeverWrittenThroughALink) {
    const fs::path victim = tmp_.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_directories(app_->dirs().log);
    fs::create_symlink(victim, app_->dirs().log / "tirn-python.log");
    auto r = decide();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("log: ")) << r.error();
    // The target of the link was neither truncated nor appended to.
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(recorded_running());
}

// Without a log folder the log lives in the server's private work folder,
// never under a fixed name in the shared temporary folder.
TEST_F(TirnPython, WithoutALogFolderTheLogStaysPrivate) {
    testing::TempFolder temp("tirn-tmp");
    const char* old_tmpdir = std::getenv("TMPDIR");
    // A copy, because the setenv below may invalidate the pointer from getenv; afterwards the
    // pointer just tells whether the variable was set.
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    AppDirs dirs = app_->dirs();
    // An empty path stands for having no log folder.
    dirs.log.clear();
    app_->set_dirs(dirs);
    const Json answer = value(decide());
    if (old_tmpdir) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_FALSE(fs::exists(temp.path() / "tirn-python.log"));
    const fs::path work = answer["cwd"].get<std::string>();
    // The temporary folder is looked up through TMPDIR when the server starts, so the work folder
    // lands in the replaced one.
    EXPECT_EQ(work.parent_path(), temp.path());
    EXPECT_NE(read_file(work / "tirn-python.log").find("fake tirn: mode ok"), std::string::npos);
}

TEST_F(TirnPython, ExitStepStopsTheServerOrKillsTheOneStarting) {
    const Json answer = value(decide());
    // Runs the step at index 1 alone, which ties this test to the order of exit_steps().
    run_exit_steps(*app_, {exit_steps()[1]});
    // Checked without polling: the step must not return before the server has ended.
    EXPECT_TRUE(process_ended(answer["pid"].get<int>()));
    EXPECT_FALSE(fs::exists(answer["cwd"].get<std::string>()));
    EXPECT_FALSE(state_->server);

    // With a call in flight the lock is busy: the recorded process is killed.
    set_mode("slow");
    auto pending = std::async(std::launch::async, [&] { return decide(); });
    // Makes sure a process is recorded, as that record is what the exit step goes by while the
    // call holds the lock.
    ASSERT_TRUE(eventually([&] { return recorded_running(); }));
    run_exit_steps(*app_, {exit_steps()[1]});
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Tirn stopped while starting (signal: 9 (SIGKILL))")) << r.error();
}

}  // namespace
}  // namespace quill::local_ai::decision_python
