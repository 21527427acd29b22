#include "desktop.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <optional>

#include "app_config/app_config.hpp"
#include "app_config/frontend_assets.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/threads.hpp"
#include "lib/builder.hpp"
#include "shell/plugins/exec_self.hpp"
#include "shell/plugins/process_plugin.hpp"

namespace quill {

int run_desktop(const std::vector<std::string>& args) {
    std::vector<std::string> rest = args;
    shell::RunOptions options;
#ifdef QUILLMARK_AUTOMATION
    // Test builds only: a WebDriver session may drive the page.
    if (auto it = std::find(rest.begin(), rest.end(), "--automation"); it != rest.end()) {
        rest.erase(it);
        options.automation = true;
        // A test of the single-instance hand-over drives the first instance.
        const char* unique = std::getenv("QUILLMARK_AUTOMATION_SINGLE_INSTANCE");
        options.automation_single_instance = unique && std::string_view(unique) == "1";
    }
#endif
    options.args = rest;
    shell::Builder builder = assemble_builder(rest);

    std::optional<shell::Context> context;
    auto outcome = run_with_stack(std::size_t{8} << 20, "config-build", [&] {
        context.emplace(app_config::build_generated_context(app_config::asset_table()));
    });
    if (!outcome) panic(outcome.error());
    if (outcome->panicked || !context) {
        std::fputs("building the compiled configuration panicked during creation\n", stderr);
        return 101;
    }

    auto app = std::move(builder).build(std::move(*context), options);
    if (!app) {
        log::error("quill_mark_lib", "fatal: quillmark application error: {}", app.error());
        std::fprintf(stderr, "fatal: quillmark application error: %s\n", app.error().c_str());
        return 1;
    }
    const int code = (*app)->run(&on_run_event);
    // The page asked for a restart: the exit sequence has run; the same
    // program starts again in this process with the same arguments.
    if (auto* process = (*app)->handle().plugin<shell::plugins::ProcessPlugin>(); process && process->restart_requested()) {
        auto restarted = shell::plugins::exec_self(args);
        log::error("quill_mark_lib", "{}", restarted.error());
        std::fprintf(stderr, "%s\n", restarted.error().c_str());
        return 1;
    }
    return code;
}

}  // namespace quill
