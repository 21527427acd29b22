// Keep-awake with fake inhibitors written by the test on PATH (recording
// their arguments, staying up through `tail`, exiting at once, or leaving a
// grandchild behind), the real systemd-inhibit where it is installed, and a
// PATH without one; and the commands as the dispatcher calls them.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "command_harness.hpp"
#include "headless_app.hpp"
#include "home_server/home_server.hpp"
#include "home_server/home_server_commands.hpp"
#include "lib/dispatcher.hpp"
#include "recording_responder.hpp"
#include "scoped_app.hpp"
#include "temp_folder.hpp"

namespace quill::testing {
namespace {
using namespace std::chrono_literals;

// What a fake inhibitor writes may land a moment after its start settled
// on a busy machine.
void wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) > 0 && !ec) return;
        std::this_thread::sleep_for(10ms);
    }
}

class KeepAwake : public ::testing::Test {
protected:
    KeepAwake() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {}
    ~KeepAwake() override {
        home_server::stop_home_server(state);
        ::setenv("PATH", old_path_.c_str(), 1);
    }

    // A fake systemd-inhibit whose body is `script` (with $ARGS_FILE and
    // $OUT set), first on PATH.
    void fake_inhibitor(const std::string& script) {
        const auto path = dir.path() / "systemd-inhibit";
        std::ofstream(path) << "#!/bin/sh\nARGS_FILE='" << args_file().string() << "'\nOUT='" << dir.path().string()
                            << "'\n" << script;
        ::chmod(path.c_str(), 0755);
        ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
    }
    std::filesystem::path args_file() const { return dir.path() / "args"; }
    std::vector<std::string> recorded_lines() {
        wait_for_file(args_file());
        std::ifstream in(args_file());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    TempFolder dir{"qm-keep-awake"};
    home_server::HomeServerState state;

private:
    std::string old_path_;
};

// Turns keep-awake on for an inhibitor that ends at once. On a busy machine
// its shell may not have ended within the settle wait; then it counts as
// held, so it is turned off and tried again.
home_server::HomeServerInfo on_with_ending_inhibitor(home_server::HomeServerState& state) {
    auto info = home_server::set_home_keep_awake(state, true);
    for (int attempt = 0; attempt < 5 && info.keep_awake; ++attempt) {
        home_server::set_home_keep_awake(state, false);
        info = home_server::set_home_keep_awake(state, true);
    }
    return info;
}

bool gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all;
        std::getline(stat, all);
        const auto close = all.rfind(')');
        if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(KeepAwake, StartsOneInhibitorWithItsCommandLineAndStopsItsGroup) {
    fake_inhibitor(
        "for a in \"$@\"; do printf '%s|' \"$a\" >> \"$ARGS_FILE.part\"; done; echo >> \"$ARGS_FILE.part\"\n"
        "mv \"$ARGS_FILE.part\" \"$ARGS_FILE\"\n"
        "sleep 300 &\necho $! > \"$OUT/grandchild\"\nshift 4\nexec \"$@\"\n");
    auto on = home_server::set_home_keep_awake(state, true);
    EXPECT_TRUE(on.keep_awake);
    EXPECT_FALSE(on.keep_awake_error);
    on = home_server::set_home_keep_awake(state, true);  // twice: still one child
    EXPECT_TRUE(on.keep_awake);
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(recorded_lines(),
              std::vector<std::string>{"--what=sleep:idle|--who=Quillmark|--why=Quillmark home server is serving your "
                                       "devices|--mode=block|tail|--pid=" + pid + "|-f|/dev/null|"});
    wait_for_file(dir.path() / "grandchild");
    std::ifstream in(dir.path() / "grandchild");
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 1);
    EXPECT_EQ(::kill(grandchild, 0), 0);
    const auto stopped = home_server::stop_home_server(state);  // stop turns keep-awake off too
    EXPECT_FALSE(stopped.keep_awake);
    EXPECT_TRUE(gone(grandchild));  // the whole process group went
}

TEST_F(KeepAwake, OffKillsTheChildAndClearsTheError) {
    fake_inhibitor("exit 1\n");
    auto failed = on_with_ending_inhibitor(state);
    EXPECT_FALSE(failed.keep_awake);
    EXPECT_EQ(failed.keep_awake_error, "systemd-inhibit exited (exit status: 1)");
    EXPECT_EQ(home_server::set_home_keep_awake(state, false).keep_awake_error, std::nullopt);  // off when not on
    fake_inhibitor("echo $$ > \"$OUT/pid\"\nshift 4\nexec \"$@\"\n");
    EXPECT_TRUE(home_server::set_home_keep_awake(state, true).keep_awake);
    wait_for_file(dir.path() / "pid");
    std::ifstream in(dir.path() / "pid");
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 1);
    EXPECT_FALSE(home_server::set_home_keep_awake(state, false).keep_awake);
    EXPECT_TRUE(gone(child));
}

TEST_F(KeepAwake, KilledBySignalIsWorded) {
    fake_inhibitor("kill -9 $$\n");
    EXPECT_EQ(on_with_ending_inhibitor(state).keep_awake_error, "systemd-inhibit exited (signal: 9 (SIGKILL))");
}

TEST_F(KeepAwake, MissingInhibitorIsNotAvailable) {
    ::setenv("PATH", dir.path().c_str(), 1);
    const auto info = home_server::set_home_keep_awake(state, true);
    EXPECT_FALSE(info.keep_awake);
    EXPECT_EQ(info.keep_awake_error, "systemd-inhibit is not available: No such file or directory (os error 2)");
}

TEST_F(KeepAwake, TheRealInhibitorWithoutASystemBusExits) {
    if (::access("/usr/bin/systemd-inhibit", X_OK) != 0) GTEST_SKIP() << "systemd-inhibit is not installed";
    // Without a reachable system bus (none in a test run) it gives up at
    // once; with one it holds the lock like the fake.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    const auto info = on_with_ending_inhibitor(state);
    if (info.keep_awake) GTEST_SKIP() << "a system bus is reachable here: the inhibitor holds";
    ASSERT_TRUE(info.keep_awake_error);
    EXPECT_TRUE(info.keep_awake_error->starts_with("systemd-inhibit exited (exit status: ")) << *info.keep_awake_error;
}

// What a main-loop timer saw while the page's keep-awake call was out.
struct LoopWatch {
    std::shared_ptr<shell::testing::RecordingResponder> responder;
    GMainLoop* loop = nullptr;
    std::int64_t give_up_at = 0;  // g_get_monotonic_time()
    int ticks_while_waiting = 0;
};

// The page's call goes through the real dispatcher from a GLib main loop
// on this thread. The inhibitor stays up, so the command waits out the
// whole settle time; meanwhile the loop must keep running its timers, and
// the reply comes from another thread.
TEST_F(KeepAwake, TheSettleWaitLeavesTheMainLoopFree) {
    fake_inhibitor("shift 4\nexec \"$@\"\n");
    TempFolder root("qm-keep-awake-app");
    shell::testing::HeadlessApp app(root.path());
    auto served = std::make_shared<home_server::HomeServerState>();
    app.manage(served);

    LoopWatch watch;
    watch.responder = std::make_shared<shell::testing::RecordingResponder>();
    watch.loop = g_main_loop_new(nullptr, FALSE);
    watch.give_up_at = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    shell::Invoke invoke;
    invoke.command = "home_server_set_keep_awake";
    invoke.payload = IpcPayload{json::Json{{"on", true}}};
    invoke.webview_label = "main";
    invoke.responder = watch.responder;
    bool handled = false;
    int answers_after_dispatch = -1;

    struct Start {
        shell::Invoke* invoke;
        shell::testing::HeadlessApp* app;
        bool* handled;
        int* answers;
        LoopWatch* watch;
    } start{&invoke, &app, &handled, &answers_after_dispatch, &watch};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            *s->handled = commands::dispatch_command(*s->invoke, *s->app);
            *s->answers = s->watch->responder->answers();
            return G_SOURCE_REMOVE;
        },
        &start, nullptr);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 5,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<LoopWatch*>(data);
            if (w->responder->answers() == 0 && g_get_monotonic_time() < w->give_up_at) {
                ++w->ticks_while_waiting;
                return G_SOURCE_CONTINUE;
            }
            g_main_loop_quit(w->loop);
            return G_SOURCE_REMOVE;
        },
        &watch, nullptr);
    g_main_loop_run(watch.loop);
    g_main_loop_unref(watch.loop);

    ASSERT_TRUE(handled);
    EXPECT_EQ(answers_after_dispatch, 0);  // the dispatch returned before the reply
    EXPECT_GT(watch.ticks_while_waiting, 0);
    const auto reply = watch.responder->wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(reply);
    EXPECT_NE(watch.responder->thread(), std::this_thread::get_id());
    ASSERT_EQ(reply->kind, shell::InvokeReply::Kind::json);
    const auto info = json::Json::parse(reply->json);
    EXPECT_EQ(info["keepAwake"], true);
    EXPECT_TRUE(info["keepAwakeError"].is_null());
    EXPECT_FALSE(home_server::stop_home_server(*served).keep_awake);
}

TEST(HomeServerCommands, RepliesInfoInItsOrderAndDecodesArguments) {
    TempFolder root("qm-home-commands");
    ScopedApp app(root.path());
    app.manage(std::make_shared<home_server::HomeServerState>());
    CommandHarness harness(app);
    auto info_call = harness.call("home_server_info", json::Json::object());
    auto info = commands::home_server_info(info_call);
    ASSERT_TRUE(info);
    EXPECT_EQ(std::get<json::Json>(info->value).dump(),
              R"({"available":true,"running":false,"port":null,"token":null,"addresses":[],"clients":0,"rooms":0,)"
              R"("keepAwake":false,"keepAwakeError":null})");

    auto bad = harness.call("home_server_start", json::Json{{"port", 70000}});
    auto refused = commands::home_server_start(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("invalid args `port` for command `home_server_start`: ")) << refused.error();

    auto start_call = harness.call("home_server_start", json::Json{{"port", 0}});
    auto started = commands::home_server_start(start_call);
    ASSERT_TRUE(started) << started.error();
    const auto& s = std::get<json::Json>(started->value);
    EXPECT_EQ(s["running"], true);
    EXPECT_GT(s["port"].get<int>(), 0);
    EXPECT_TRUE(s["token"].is_string());

    auto keep = harness.call("home_server_set_keep_awake", json::Json::object());
    auto missing = commands::home_server_set_keep_awake(keep);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("invalid args `on` for command `home_server_set_keep_awake`: "));

    auto stop_call = harness.call("home_server_stop", json::Json::object());
    auto stopped = commands::home_server_stop(stop_call);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(std::get<json::Json>(stopped->value)["running"], false);
}

}  // namespace
}  // namespace quill::testing
