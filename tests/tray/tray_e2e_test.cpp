// The real executable's tray on a private session bus under Xvfb. The test
// is the desktop's tray host: it owns the status-notifier watcher name,
// takes the application's registration, reads the item's menu over
// com.canonical.dbusmenu and clicks "Quit Quillmark" there, as a panel
// would. The application must then end with code 0 after its exit
// sequence (mcp.json gone). A launch without a session bus runs as the
// first instance and says so.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "status_notifier_host.hpp"
#include "temp_home.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quill::testing::TempHome;

// Names both the configuration folder and the deep-link entry that the tests look for, so it has
// to match the identifier the executable uses.
constexpr const char* k_identifier = "com.quillmark.screenapp";
// Runs the default main context until `done` holds, or the limit (a guard
// against a hang, not a timing requirement) passes.
template <class F>
bool iterate_until(F done, std::chrono::seconds limit = 60s) {
    // The deadline is fixed once on the steady clock, so changes to the wall clock do not move it.
    // `done` is tested before the deadline, so a condition that already holds succeeds whatever
    // the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // A non-blocking turn, so `done` is tested again even when no event arrives. The tray
        // host's and Launch's callbacks run from here, which is why the tests wait through this
        // function. The 5 ms sleep keeps an idle wait from spinning.
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(5000);
    }
    return true;
}

using Item = quill::testing::TrayItem;
using MenuEntry = quill::testing::TrayMenuEntry;
using TrayHost = quill::testing::StatusNotifierHost;

// The real executable, watched for its end.
class Launch {
public:
    // Starts the executable with a copy of the current environment plus the overrides, so a
    // TempHome must exist before the launch for the child to see its folders. A failed start is
    // recorded as a test failure and leaves started() false; the caller asserts on that.
    explicit Launch(std::vector<std::string> env_overrides = {}) {
        gchar** env = g_get_environ();
        for (const auto& pair : env_overrides) {
            // Splits at the first '=' only, because values may hold more:
            // "DBUS_SESSION_BUS_ADDRESS=unix:path=/x" gives the value "unix:path=/x".
            const auto eq = pair.find('=');
            env = g_environ_setenv(env, pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), TRUE);
        }
        const char* argv[] = {QUILLMARK_EXE, nullptr};
        GError* error = nullptr;
        // The child must not be reaped by GLib's spawn, or the child watch below could not collect
        // its status. Only stderr is piped.
        started_ = g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD,
                                            nullptr, nullptr, &pid_, nullptr, nullptr, &stderr_fd_, &error);
        g_strfreev(env);
        if (!started_) {
            ADD_FAILURE() << "cannot start the application: " << error->message;
            g_clear_error(&error);
            return;
        }
        child_watch_ = g_child_watch_add(
            pid_, +[](GPid, gint status, gpointer p) { static_cast<Launch*>(p)->status_ = status; }, this);
        GIOChannel* channel = g_io_channel_unix_new(stderr_fd_);
        // Non-blocking, so reading less than a full buffer does not stall the main context and
        // with it the tray host.
        g_io_channel_set_flags(channel, G_IO_FLAG_NONBLOCK, nullptr);
        stderr_watch_ = g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
                       +[](GIOChannel* c, GIOCondition, gpointer p) -> gboolean {
                           char buf[4096];
                           gsize n = 0;
                           const GIOStatus s = g_io_channel_read_chars(c, buf, sizeof buf, &n, nullptr);
                           auto* self = static_cast<Launch*>(p);
                           self->stderr_.append(buf, n);
                           // AGAIN only means nothing more for now. End of file or an error ends
                           // the watch.
                           const bool more = s == G_IO_STATUS_NORMAL || s == G_IO_STATUS_AGAIN;
                           // Returning false destroys the source, so its id is cleared here to
                           // keep the destructor from removing it a second time.
                           if (!more) self->stderr_watch_ = 0;
                           return more;
                       },
                       this);
        // The watch holds its own reference to the channel. Releasing the channel does not close
        // the descriptor; the destructor does that.
        g_io_channel_unref(channel);
    }
    ~Launch() {
        // A child still running is killed, and the loop is run until its status arrives, so that
        // no process outlives the test.
        if (started_ && !status_) {
            ::kill(pid_, SIGKILL);
            iterate_until([&] { return status_.has_value(); }, 10s);
        }
        // The child watch goes away by itself once it has fired, so it is removed only if no
        // status came. Both callbacks hold `this` and must not remain after it.
        if (!status_ && child_watch_) g_source_remove(child_watch_);
        if (stderr_watch_) g_source_remove(stderr_watch_);
        if (stderr_fd_ >= 0) ::close(stderr_fd_);
    }
    bool started() const { return started_; }
    bool ended() const { return status_.has_value(); }
    const std::optional<int>& status() const { return status_; }
    const std::string& stderr_text() const { return stderr_; }
    // Only sends the signal; wait on ended() for the result. Needs a successful start, since a pid
    // of 0 would address the test's own process group.
    void terminate() { ::kill(pid_, SIGTERM); }

private:
    GPid pid_ = 0;
    int stderr_fd_ = -1;
    guint child_watch_ = 0, stderr_watch_ = 0;
    bool started_ = false;
    // The raw wait status, empty while the child runs. Decode it with WIFEXITED and WEXITSTATUS.
    std::optional<int> status_;
    std::string stderr_;
};

// A call, property or menu read that fails is a test failure.
GVariant* call(GDBusConnection* bus, const Item& at, const char* path, const char* interface, const char* method,
               GVariant* args, const char* reply_type) {
    std::string error;
    GVariant* reply = quill::testing::call_item(bus, at, path, interface, method, args, reply_type, &error);
    if (!reply) ADD_FAILURE() << error;
    return reply;
}

std::vector<MenuEntry> read_menu(GDBusConnection* bus, const Item& item, const std::string& menu_path) {
    std::string error;
    // An empty list alone does not show a failure, since a menu may have no labelled entries yet;
    // the error text tells the two apart.
    auto entries = quill::testing::menu_entries(bus, item, menu_path, &error);
    if (!error.empty()) ADD_FAILURE() << error;
    return entries;
}

TEST(TrayE2E, QuitFromTheTrayMenuRunsTheExitSequenceAndEndsWithZero) {
    TempHome home;
    const fs::path mcp = home.home() / ".config" / k_identifier / "mcp.json";
    // Planted before the launch so that its removal can be observed at the end.
    TempHome::write(mcp, R"({"url":"http://127.0.0.1:1/mcp"})");

    TrayHost host;
    // The name must be held before the application starts, so that it finds a watcher to register
    // with.
    ASSERT_TRUE(iterate_until([&] { return host.owned(); }));
    Launch app;
    ASSERT_TRUE(app.started());
    // An early end of the application also stops the wait, so a crash fails at once with its
    // stderr instead of running into the limit.
    ASSERT_TRUE(iterate_until([&] { return host.item().has_value() || app.ended(); }))
        << "the application never registered its tray item\n" << app.stderr_text();
    ASSERT_FALSE(app.ended()) << app.stderr_text();
    const Item item = *host.item();

    GVariant* menu_prop = call(host.bus(), item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    ASSERT_NE(menu_prop, nullptr);
    GVariant* boxed = g_variant_get_child_value(menu_prop, 0);
    GVariant* path = g_variant_get_variant(boxed);
    const std::string menu_path = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    g_variant_unref(boxed);
    g_variant_unref(menu_prop);

    // The setup hook sets the menu once the loop runs; a panel sees it then.
    std::vector<MenuEntry> entries;
    // Reads the menu afresh on each turn until two labelled entries are there. The exact count is
    // asserted afterwards, so a third entry fails too.
    ASSERT_TRUE(iterate_until([&] {
        entries = read_menu(host.bus(), item, menu_path);
        return entries.size() >= 2 || app.ended();
    })) << app.stderr_text();
    ASSERT_EQ(entries.size(), 2u) << app.stderr_text();
    EXPECT_EQ(entries[0].label, "Open Window");
    EXPECT_EQ(entries[1].label, "Quit Quillmark");
    // Shows that the file survived startup, so its absence after the click is down to the quit.
    EXPECT_TRUE(fs::exists(mcp));

    // Sends the id, the event name, unused data and a zero timestamp. The id is the one the layout
    // reported, since ids need not follow positions.
    GVariant* clicked = call(host.bus(), item, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", entries[1].id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    // A missing reply has already been recorded as a failure by call(); the test still goes on to
    // check how the process ends.
    if (clicked) g_variant_unref(clicked);
    ASSERT_TRUE(iterate_until([&] { return app.ended(); })) << app.stderr_text();
    // A process killed by a signal has no exit code, so this must hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(*app.status())) << "status " << *app.status() << "\n" << app.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*app.status()), 0) << app.stderr_text();
    EXPECT_FALSE(fs::exists(mcp)) << "the exit sequence did not remove the MCP discovery file";
}

TEST(TrayE2E, WithoutASessionBusTheLaunchRunsAsTheFirstInstance) {
    TempHome home;
    // Points the child at a socket path that does not exist in the fresh home. The test process
    // keeps its own bus address.
    Launch app({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.root() / "no-bus").string()});
    ASSERT_TRUE(app.started());
    const fs::path entry = home.home() / ".local/share/applications" / (std::string(k_identifier) + "-handler.desktop");
    // It says so, and its setup hook runs (the deep-link entry appears).
    ASSERT_TRUE(iterate_until([&] {
        // The message and the entry may appear in either order, so both are awaited.
        return (app.stderr_text().find("no session bus") != std::string::npos && fs::exists(entry)) || app.ended();
    })) << app.stderr_text();
    EXPECT_FALSE(app.ended()) << app.stderr_text();
    EXPECT_NE(app.stderr_text().find("running as the first instance"), std::string::npos) << app.stderr_text();
    app.terminate();
    // Only the end matters here; the status is not checked, as the process was asked to stop by a
    // signal.
    ASSERT_TRUE(iterate_until([&] { return app.ended(); }));
}

}  // namespace
