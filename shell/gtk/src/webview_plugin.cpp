/*
 * Carries out two page commands on a window's web view: print, which opens GTK's print dialog, and
 * webview_show, which makes the view visible. The command name and the label are checked on the
 * calling thread; finding the window and touching its view happen on the main thread.
 */
#include "webview_plugin.hpp"

#include "window_impl.hpp"

namespace shell::gtk {
namespace {
using plugins::error;
using plugins::not_mine;
using plugins::PluginCall;
using plugins::PluginResult;
using plugins::reply;

class WebviewPlugin : public plugins::PluginCommands {
public:
    explicit WebviewPlugin(App::Impl& app) : app_(app) {}
    std::string_view name() const override { return "webview"; }

    PluginResult call(const PluginCall& c) override {
        if (c.command != "print" && c.command != "webview_show") return not_mine();
        auto target = c.window_arg("label");
        if (!target) return error(target.error());
        // The lambda borrows c and target by reference. That holds because its result is returned
        // from here, so both outlive the run on the main thread.
        return app_.main.call([&]() -> PluginResult {
            auto window = app_.find_window(*target);
            if (!window || !window->view()) return error("webview not found: " + *target);
            if (c.command == "webview_show") {
                gtk_widget_show(GTK_WIDGET(window->view()));
                return reply(nullptr);
            }
            // Modal: GTK runs the dialog's own loop until it is closed.
            auto operation = adopt(webkit_print_operation_new(window->view()));
            webkit_print_operation_run_dialog(operation.get(), window->gtk_window());
            return reply(nullptr);
        });
    }

private:
    App::Impl& app_;
};

}  // namespace

std::shared_ptr<plugins::PluginCommands> webview_plugin(App::Impl& app) { return std::make_shared<WebviewPlugin>(app); }

}  // namespace shell::gtk
