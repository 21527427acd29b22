/*
 * Builds and runs the application on GTK and WebKitGTK. The builder gathers registrations and
 * hands them to the implementation, which registers with GLib, sets up the web context and its
 * schemes, and creates the windows. Running enters the GLib loop, whose command-line signal starts
 * the setup hook or passes on a later launch. Window and event code share one window list behind a
 * mutex and copy from it before calling out. Teardown closes the call gate first and frees the
 * state only once the calls under way have ended.
 */
#include <algorithm>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "app_impl.hpp"
#include "bridge_script.hpp"
#include "tray_impl.hpp"
#include "window_impl.hpp"
#include "menu_plugin.hpp"
#include "tray_plugin.hpp"
#include "webview_plugin.hpp"
#include "window_plugin.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/pages.hpp"
#include "shell/plugins/single_instance.hpp"

namespace shell {
namespace {
constexpr std::string_view k_log = "shell";

// How long the teardown waits for the page's calls under way (a file read,
// a request the plugin could not end) before it gives up on freeing the
// application.
constexpr std::chrono::seconds k_call_drain_bound{10};

// Whether this launch claims the application identifier on the session
// bus: only with the single-instance plugin, outside automation mode (unless
// a test asks), and only when there is a session bus to claim it on.
bool claims_single_instance(const std::vector<plugins::PluginSpec>& registered, const RunOptions& options,
                            const std::string& id) {
    // Without the single-instance plugin nobody would receive a later launch's arguments, so the
    // name is not claimed.
    if (std::none_of(registered.begin(), registered.end(),
                     [](const auto& spec) { return spec.name == plugins::k_single_instance_plugin; }))
        return false;
    if (options.automation && !options.automation_single_instance) return false;
    if (!g_application_id_is_valid(id.c_str())) {
        quill::log::warn(k_log, "[shell] '{}' cannot name the application on the session bus; every launch runs alone",
                         id);
        return false;
    }
    g_autoptr(GError) error = nullptr;
    // This just finds out whether a session bus can be reached; the name is claimed by the
    // registration in Builder::build.
    const auto bus = gtk::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        quill::log::warn(k_log, "[shell] no session bus ({}); running as the first instance, without hand-over",
                         error ? error->message : "unknown error");
        return false;
    }
    return true;
}

}  // namespace

// ----- Builder ---------------------------------------------------------------

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Parts type,
// which the public header only declares.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// Panics on a name already taken, so the mistake shows at registration and not at the first
// request.
Builder& Builder::register_scheme(std::string scheme, SchemeHandler handler) {
    for (const auto& [name, _] : parts_->schemes)
        if (name == scheme) quill::panic("scheme registered twice: " + scheme);
    parts_->schemes.emplace_back(std::move(scheme), std::move(handler));
    return *this;
}
Builder& Builder::on_window_event(WindowEventListener listener) {
    parts_->window_listeners.push_back(std::move(listener));
    return *this;
}
Builder& Builder::plugin(std::shared_ptr<plugins::PluginCommands> plugin) {
    // The parameter hides the member function of the same name, hence this->.
    return this->plugin(plugins::existing_plugin(std::move(plugin)));
}
Builder& Builder::plugin(plugins::PluginSpec spec) {
    for (const auto& p : parts_->plugins)
        if (p.name == spec.name) quill::panic("plugin registered twice: " + spec.name);
    parts_->plugins.push_back(std::move(spec));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->handler = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}
StateRegistry& Builder::states() { return parts_->states; }
const StateRegistry& Builder::states() const { return parts_->states; }
std::vector<std::string> Builder::plugin_names() const {
    std::vector<std::string> out;
    for (const auto& p : parts_->plugins) out.push_back(p.name);
    return out;
}
std::vector<std::string> Builder::scheme_names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : parts_->schemes) out.push_back(name);
    return out;
}

// Callable on a temporary or moved builder only, as it moves the registrations out and leaves the
// builder used up. Cheap checks come first. A failure after the implementation exists destroys it
// again through ~Impl.
quill::Result<std::unique_ptr<App>> Builder::build(Context context, RunOptions options) && {
    if (!context.assets) return quill::fail("the configuration carries no asset table");
    // Without a permission table commands are denied rather than allowed.
    if (!context.acl) context.acl = std::make_shared<DenyAllAcl>();
    // gtk_init_check reports a missing display, where gtk_init would end the process.
    if (!gtk_init_check(nullptr, nullptr)) return quill::fail("cannot open the display");
    auto dirs = quill::app_dirs(context.config.identifier);
    if (!dirs) return quill::fail(dirs.error());

    auto impl = std::make_unique<App::Impl>(std::move(context), std::move(options), std::move(*parts_), std::move(*dirs));
    g_autoptr(GError) error = nullptr;
    // GLib knows whether another instance owns the name only after registration, so this has to
    // come before the question below.
    if (!g_application_register(G_APPLICATION(impl->gapp.get()), nullptr, &error))
        return quill::fail(std::string("cannot register the application: ") + (error ? error->message : "unknown error"));
    // A running instance takes this launch's arguments; nothing else is set up.
    impl->remote = g_application_get_is_remote(G_APPLICATION(impl->gapp.get()));
    if (impl->remote) return std::unique_ptr<App>(new App(std::move(impl)));

    // The schemes are registered before the first window exists, so no page can ask for one too
    // early.
    if (auto s = impl->set_up_web_context(); !s) return quill::fail(s.error());
    for (const WindowConfig& w : impl->context.config.windows) {
        if (!w.create) continue;
        // In automation mode the driver's session asks for the main page.
        if (impl->options.automation && w.label == "main") continue;
        impl->create_window(w, false);
    }
    if (const auto& tray = impl->context.config.tray)
        impl->tray_ = gtk::GtkTray::create(*impl, *tray, impl->context.tray_icon);
    return std::unique_ptr<App>(new App(std::move(impl)));
}

// ----- App -------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() {
    // Freed under a call still running, the state would be used after it is
    // gone: it is left in place for the process's end instead (a leak on
    // purpose, logged by close_calls).
    if (!impl_->close_calls()) static_cast<void>(impl_.release());
}
// The implementation is itself the handle, so the reference is valid as long as this App lives.
AppHandle& App::handle() { return *impl_; }

bool App::hands_over() const { return impl_->remote; }

int App::run(RunEventCallback on_event) {
    Impl& app = *impl_;
    // Every launch goes through "command-line": the first one's own starts
    // the application, a later one's (on the running instance) is handed to
    // the single-instance plugin.
    g_signal_connect(app.gapp.get(), "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer p) -> int {
                         auto& impl = *static_cast<Impl*>(p);
                         // A line that is not remote is this process's own launch and starts the
                         // application. A remote one comes from a later process, which gets the
                         // returned 0 as its exit code.
                         if (!g_application_command_line_get_is_remote(line)) {
                             impl.activate();
                             return 0;
                         }
                         int argc = 0;
                         // g_auto frees the argument array when the handler returns; args holds
                         // copies of the strings.
                         g_auto(GStrv) argv = g_application_command_line_get_arguments(line, &argc);
                         std::vector<std::string> args(argv, argv + argc);
                         const gchar* cwd = g_application_command_line_get_cwd(line);
                         // GLib may have no working directory for the other launch, and an empty
                         // text stands for that.
                         impl.second_instance(args, cwd ? cwd : "");
                         return 0;
                     }),
                     &app);
    std::vector<std::string> args = app.options.args;
    // The argument list needs a program name in first place, so the product name fills in when
    // none was given.
    if (args.empty()) args.push_back(app.context.config.product_name);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until g_application_run has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(app.gapp.get()), static_cast<int>(args.size()), argv.data());
    // In a launch that handed over, the status is the running instance's answer, and no exit event
    // is reported.
    if (app.remote) return status;
    // A failed start wins over a code given to exit(). GLib's own status is not used for the first
    // instance.
    const int code = app.start_failed ? 1 : app.exit_code.load();
    if (on_event) on_event(app, RunEvent{RunEvent::Kind::exit, code});
    return code;
}

// ----- App::Impl -------------------------------------------------------------

namespace {
CoreOptions core_options(const Context& c, quill::AppDirs dirs) {
    return {std::move(dirs), c.config.plugins,
            plugins::AppInfo{c.config.product_name, c.config.version, c.config.identifier,
                             std::string(k_shell_version), std::nullopt}};
}
}  // namespace

// The base class is initialised before the members, so core_options still reads c before it is
// moved into context, and p.states is taken before the rest of p. The body must use the members,
// as the parameters are moved from by then.
App::Impl::Impl(Context c, RunOptions o, Builder::Parts p, quill::AppDirs d)
    : AppCore(core_options(c, std::move(d)), std::move(p.states)),
      context(std::move(c)),
      options(std::move(o)),
      parts(std::move(p)),
      invoke_key(random_hex(32)) {
    unique = claims_single_instance(parts.plugins, options, context.config.identifier);
    // HANDLES_COMMAND_LINE makes GLib emit the signal that run() connects to. NON_UNIQUE makes
    // this process its own first instance, whether or not another one is running.
    const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                      (unique ? 0 : G_APPLICATION_NON_UNIQUE));
    // A name that is no valid identifier is not handed to GLib at all.
    const char* id = g_application_id_is_valid(context.config.identifier.c_str()) ? context.config.identifier.c_str()
                                                                                  : nullptr;
    gapp = gtk::adopt(gtk_application_new(id, flags));

    // The core's built-in plugins, the window plugin, then the registered
    // ones in their order.
    menus = gtk::menu_plugin(*this);
    // The menu plugin is shared with the tray plugin, which is why it is made first. The
    // registered specs are moved out here, so the search for the single-instance plugin has to
    // happen earlier.
    install_plugins({gtk::window_plugin(*this), gtk::as_commands(menus), gtk::tray_plugin(*this, menus),
                     gtk::webview_plugin(*this)},
                    std::move(parts.plugins));
    // Kept as a list so that page_gone can tell each plugin when a page goes away.
    plugin_list = AppCore::plugin_list();
}

// Order matters: the gate closes first so that no new call starts while the old ones are being
// ended. Dialogs and plugin work go next, because a call may be waiting on them. Returns false
// when calls are left after the bound, and ~App then keeps the state alive.
bool App::Impl::close_calls() {
    calls->close();
    dialogs_.close();
    // What the plugins run for the pages (requests, sockets) ends, and the
    // calls waiting on it with it. The windows stay until the calls are
    // done: a call may still use its window.
    for (const std::string& label : window_labels()) page_gone(label);
    // The loop turns while the calls end: they may wait for the main thread.
    const bool drained =
        calls->drain(k_call_drain_bound, [] { return g_main_context_iteration(nullptr, FALSE) != FALSE; });
    if (!drained)
        quill::log::error(k_log,
                          "[shell] {} page call(s) still under way {} s after the application began to close; its "
                          "state is left in place for them",
                          calls->under_way(), k_call_drain_bound.count());
    return drained;
}

App::Impl::~Impl() {
    // Done already by close_calls; an application whose build failed (never
    // run, so no call came in) is only kept from taking any now.
    calls->close();
    dialogs_.close();
    tray_.reset();
    std::vector<std::shared_ptr<gtk::GtkWindowImpl>> left;
    {
        std::lock_guard lock(windows_mutex);
        // A copy, because window_destroyed takes the same mutex, which is not recursive, and
        // changes the list that would be walked.
        left = windows;
    }
    // The copied pointers keep the window objects alive while their widgets are taken down.
    for (auto& w : left) w->destroy();
    // Let the web views finish going away before the context does.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

quill::Status App::Impl::set_up_web_context() {
    if (options.automation) {
        // An ephemeral context keeps its website data in memory, so an automated run neither finds
        // nor leaves stored data.
        web_context = gtk::adopt(webkit_web_context_new_ephemeral());
        webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
        gtk::enable_automation(*this);
    } else {
        // Outside automation, storage and cache live below the application's own directories.
        const std::string data = (dirs().data / "webview").string();
        const std::string cache = (dirs().cache / "webview").string();
        auto manager = gtk::adopt(webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                  "base-cache-directory", cache.c_str(), nullptr));
        web_context = gtk::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    }
    WebKitWebContext* ctx = web_context.get();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);

    // A secure scheme does not count as mixed content, and a CORS-enabled one can be the target of
    // requests from another origin.
    auto secure = [&](const std::string& scheme) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    };
    const std::string page(k_page_scheme), ipc(k_ipc_scheme);
    secure(page);
    secure(ipc);
    // The plus turns the lambda into a plain function pointer, as WebKit's C interface takes no
    // captures. The implementation travels as user data and so must outlive the requests.
    webkit_web_context_register_uri_scheme(
        ctx, page.c_str(),
        +[](WebKitURISchemeRequest* r, gpointer p) { gtk::handle_page_request(*static_cast<Impl*>(p), r); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        ctx, ipc.c_str(),
        +[](WebKitURISchemeRequest* r, gpointer p) { gtk::handle_ipc_request(*static_cast<Impl*>(p), r); }, this,
        nullptr);
    for (auto& [name, handler] : parts.schemes) {
        secure(name);
        // Points at the handler inside parts.schemes, so that vector must not grow or shrink after
        // this. WebKit frees the object through the destroy function passed with it.
        struct Bound {
            Impl* app;
            SchemeHandler* handler;
        };
        webkit_web_context_register_uri_scheme(
            ctx, name.c_str(),
            +[](WebKitURISchemeRequest* r, gpointer p) {
                auto* b = static_cast<Bound*>(p);
                gtk::handle_custom_request(*b->app, *b->handler, r);
            },
            new Bound{this, &handler}, +[](gpointer p) { delete static_cast<Bound*>(p); });
    }

    content = gtk::adopt(webkit_user_content_manager_new());
    // Scripts are injected only into the application's own pages and their top frame. The bridge
    // text is built with invoke_key, so this also limits which documents receive the key.
    const std::string allow = page + "://localhost/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    auto add_script = [&](const std::string& source) {
        g_autoptr(WebKitUserScript) s =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content.get(), s);
    };
    // Added ahead of the global scripts, which can then rely on the bridge.
    add_script(gtk::bridge_script(invoke_key));
    for (const std::string& script : context.global_scripts) add_script(script);
    return {};
}

// The pointer leads into the configuration held by this object. Null means that no window is
// configured under that label.
const WindowConfig* App::Impl::window_config(std::string_view label) const {
    for (const auto& w : context.config.windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::shared_ptr<gtk::GtkWindowImpl> App::Impl::create_window(const WindowConfig& config, bool automation_controlled) {
    std::string label = config.label;
    // A label in use by a living window gets a number appended, so lookups by label stay
    // unambiguous.
    if (find_window(label)) label += "-" + std::to_string(++automation_views);
    auto w = std::make_shared<gtk::GtkWindowImpl>(*this, config, label);
    {
        std::lock_guard lock(windows_mutex);
        windows.push_back(w);
    }
    // Called after the lock is released, since lookups such as find_window take the same mutex.
    w->create(automation_controlled);
    return w;
}

void App::Impl::window_event(const WindowEvent& event) {
    for (auto& listener : parts.window_listeners) listener(*this, event);
}

void App::Impl::report_window_event(const WindowEvent& event) {
    // Moves the listeners to the main thread. The lambda may borrow event because main.call waits
    // for it: set_app_menu gets its return value the same way.
    main.call([&] { window_event(event); });
}

void App::Impl::page_gone(std::string_view webview_label) {
    for (auto* p : plugin_list)
        if (p) p->page_gone(webview_label);
}

void App::Impl::window_destroyed(gtk::GtkWindowImpl* window) {
    // Declared before the lock and therefore destroyed after it, so a window whose last reference
    // this is does not run its destructor with the mutex held.
    std::shared_ptr<gtk::GtkWindowImpl> gone;
    std::lock_guard lock(windows_mutex);
    for (auto it = windows.begin(); it != windows.end(); ++it)
        if (it->get() == window) {
            gone = *it;  // released after the lock
            windows.erase(it);
            break;
        }
}

// The shared pointer keeps the window object in place for the caller even if the window closes
// meanwhile. A window that is no longer alive is treated as absent, though it may still be in the
// list.
std::shared_ptr<gtk::GtkWindowImpl> App::Impl::find_window(std::string_view label) const {
    std::lock_guard lock(windows_mutex);
    for (const auto& w : windows)
        if (w->label() == label && w->alive()) return w;
    return nullptr;
}

std::shared_ptr<gtk::GtkWindowImpl> App::Impl::window_of_view(WebKitWebView* view) const {
    std::lock_guard lock(windows_mutex);
    for (const auto& w : windows)
        if (w->alive() && w->view() == view) return w;
    return nullptr;
}

WindowPtr App::Impl::window(std::string_view label) { return find_window(label); }

std::vector<std::string> App::Impl::window_labels() const {
    std::lock_guard lock(windows_mutex);
    std::vector<std::string> out;
    for (const auto& w : windows)
        if (w->alive()) out.push_back(w->label());
    return out;
}

void App::Impl::exit(int code) {
    // The first call wins: a later one changes neither the code nor queues another quit.
    if (exit_requested.exchange(true)) return;
    exit_code = code;
    // Queued from anywhere: once the gate is closed the teardown has ended
    // the dialogs already, and the application may be gone; the GLib
    // application is held apart.
    std::shared_ptr<GApplication> quit(G_APPLICATION(g_object_ref(gapp.get())), g_object_unref);
    // Queued rather than called, so exit() returns at once on whatever thread it is used. The
    // lambda owns the gate and the GLib application, and touches this only while the gate is open.
    gtk::MainThread::queue([this, gate = calls, quit] {
        // A modal dialog would hold the loop until someone answers it.
        if (!gate->closed()) dialogs_.close();
        g_application_quit(quit.get());
    });
}

TrayPtr App::Impl::tray(std::string_view id) {
    if (tray_ && tray_->id() == id) return tray_;
    return nullptr;
}

quill::Status App::Impl::set_app_menu(const Menu& menu, MenuListener listener) {
    return main.call([&]() -> quill::Status {
        // The ids are checked before anything is built, so a bad one leaves the present menu and
        // its actions as they are.
        for (const MenuItem& item : menu.items())
            if (!g_action_name_is_valid(("menu-" + item.id).c_str()))
                return quill::fail("the menu item id " + item.id + " cannot name an action");
        auto model = gtk::adopt(g_menu_new());
        for (const MenuItem& item : menu.items()) {
            // The item "open" becomes the action "menu-open", which the menu model refers to as
            // "app.menu-open", the prefix GTK uses for the application's own actions.
            const std::string name = "menu-" + item.id;
            auto action = gtk::adopt(g_simple_action_new(name.c_str(), nullptr));
            g_simple_action_set_enabled(action.get(), item.enabled);
            // Owned by the signal connection: GLib deletes it through the closure function once
            // the handler goes away. The listener is copied into each item's object.
            struct Bound {
                Impl* app;
                MenuListener listener;
                std::string id;
            };
            g_signal_connect_data(
                action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                    auto* b = static_cast<Bound*>(p);
                    if (!b->listener) return;
                    // The handler is called from GLib's C code, which an exception must not pass
                    // through.
                    try {
                        b->listener(*b->app, b->id);
                    } catch (...) {
                        quill::report_current_exception();
                    }
                }),
                new Bound{this, listener, item.id}, +[](gpointer p, GClosure*) { delete static_cast<Bound*>(p); },
                GConnectFlags{});
            // An action of the same name from an earlier menu is replaced, so the item then
            // reaches the new listener.
            g_action_map_add_action(G_ACTION_MAP(gapp.get()), G_ACTION(action.get()));
            g_menu_append(model.get(), item.text.c_str(), ("app." + name).c_str());
        }
        gtk_application_set_menubar(gapp.get(), G_MENU_MODEL(model.get()));
        return {};
    });
}

void App::Impl::second_instance(const std::vector<std::string>& args, const std::string& working_dir) {
    const auto* plugin = this->plugin<plugins::SingleInstancePlugin>();
    // Without the plugin, the arguments of a later launch are dropped.
    if (!plugin) return;
    try {
        plugin->second_instance(*this, args, working_dir);
    } catch (...) {
        quill::report_current_exception();
    }
}

void App::Impl::activate() {
    if (activated) return;
    // Set before the hook runs, so a second activation during the hook does not start it again.
    activated = true;
    // The loop holds itself until the setup hook is done.
    g_application_hold(G_APPLICATION(gapp.get()));
    // Logs, prints to stderr and quits the loop. run() turns start_failed into the exit code 1.
    auto fail_start = [&](const std::string& message) {
        quill::log::error(k_log, "the application could not start: {}", message);
        std::fprintf(stderr, "fatal: %s application error: %s\n", context.config.program_name.c_str(), message.c_str());
        start_failed = true;
        g_application_quit(G_APPLICATION(gapp.get()));
    };
    try {
        if (parts.setup) {
            if (auto s = parts.setup(*this); !s) {
                fail_start(s.error());
                // This early return needs its own release to match the hold above.
                g_application_release(G_APPLICATION(gapp.get()));
                return;
            }
        }
    } catch (...) {
        quill::report_current_exception();
        // Control goes on from here to the common release below, so the hold is given back after
        // an exception too.
        fail_start("the setup hook panicked");
    }
    g_application_release(G_APPLICATION(gapp.get()));
    // Covers an exit asked for while the setup hook was still running.
    if (exit_requested) g_application_quit(G_APPLICATION(gapp.get()));
}

// ----- events ----------------------------------------------------------------

namespace gtk {

bool ShellEvents::emit_all(std::string_view event, const Json& payload) {
    const std::string script =
        ipc::event_script(event, payload.dump(-1, ' ', true, Json::error_handler_t::replace));
    std::vector<std::shared_ptr<GtkWindowImpl>> targets;
    {
        std::lock_guard lock(app_.windows_mutex);
        // Copied under the lock and used after it: deliver runs without the mutex, and the shared
        // pointers keep the windows in place meanwhile.
        targets = app_.windows;
    }
    bool any = false;
    // deliver stands first on purpose: with any in front, the short circuit would skip the
    // remaining windows after the first success.
    for (auto& w : targets) any = w->deliver(script) || any;
    return any;
}

// Reports once for all windows together: true at the first page that took the event, false after
// the last refusal.
void ShellEvents::emit_all_confirmed(std::string_view event, const Json& payload, DeliveryReport report) {
    const std::string script =
        ipc::event_script(event, payload.dump(-1, ' ', true, Json::error_handler_t::replace));
    std::vector<std::shared_ptr<GtkWindowImpl>> targets;
    {
        std::lock_guard lock(app_.windows_mutex);
        targets = app_.windows;
    }
    // With no window there is no callback to wait for, so the answer is given here.
    if (targets.empty()) {
        report(false);
        return;
    }
    // Delivered when any window's page took it; not delivered once every
    // window has said no.
    struct Tally {
        std::mutex mutex;
        std::size_t waiting = 0;  // guarded by mutex
        DeliveryReport report;    // guarded by mutex; empty once reported
    };
    // Shared by the callbacks, which may run after this function has returned.
    auto tally = std::make_shared<Tally>();
    // The full number is set before the first deliver, so an early refusal cannot pass for the
    // last one.
    tally->waiting = targets.size();
    tally->report = std::move(report);
    for (auto& w : targets) {
        w->deliver(script, [tally](bool delivered) {
            DeliveryReport report;
            {
                std::lock_guard lock(tally->mutex);
                --tally->waiting;
                // With three windows answering no, yes, no: the first leaves two waiting and
                // returns, the second takes the report and sends true, the third finds the report
                // empty and returns.
                if (!tally->report || (!delivered && tally->waiting > 0)) return;
                report = std::move(tally->report);
                // A moved-from std::function has an unspecified value, so it is emptied explicitly
                // for the test above.
                tally->report = nullptr;
            }
            // Called after the lock is released, so the receiver is free to do work that leads
            // back to another window's callback.
            report(delivered);
        });
    }
}

// Returns false for a label without a living window, the same result as a delivery that fails.
bool ShellEvents::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    auto w = app_.find_window(label);
    if (!w) return false;
    return w->deliver(ipc::event_script(event, payload.dump(-1, ' ', true, Json::error_handler_t::replace)));
}

void ShellEvents::emit_to_confirmed(std::string_view label, std::string_view event, const Json& payload,
                                    DeliveryReport report) {
    auto w = app_.find_window(label);
    if (!w) {
        // The report is called on this path as well, so the sender is not left waiting for an
        // answer.
        report(false);
        return;
    }
    w->deliver(ipc::event_script(event, payload.dump(-1, ' ', true, Json::error_handler_t::replace)),
               std::move(report));
}

}  // namespace gtk
}  // namespace shell
