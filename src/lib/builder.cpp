/*
 * Puts the application together before it runs: assemble_builder hands the builder the stream
 * scheme, the launch files, the drop handler, the plugins, the shared states, the command
 * dispatcher and the setup hook, in the numbered order, and returns it to the caller. At the other
 * end of the run, on_run_event answers the exit event by running one exit sequence kept for the
 * whole process.
 */
#include "lib/builder.hpp"

#include "lib/exit_sequence.hpp"
#include "lib/setup_hook.hpp"

#include "app_config/app_config.hpp"
#include "shell/config.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/http_plugin.hpp"
#include "shell/plugins/opener_plugin.hpp"
#include "shell/plugins/clipboard_plugin.hpp"
#include "shell/plugins/notification_plugin.hpp"
#include "shell/plugins/os_plugin.hpp"
#include "shell/plugins/process_plugin.hpp"
#include "shell/plugins/sharesheet_plugin.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/websocket_plugin.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"
#include "shell/standard_plugins.hpp"

#include "attribution/attribution_plugin.hpp"
#include "review/review_plugin.hpp"

#include "file_scope/file_scope.hpp"
#include "file_scope/private_names.hpp"
#include "lib/dispatcher.hpp"
#include "home_server/home_server_state.hpp"
#include "models/download_settings.hpp"
#include "local_mesh/local_mesh_state.hpp"
#include "local_stt/local_stt_state.hpp"
#include "local_tts/local_tts_state.hpp"
#include "local_image/local_image_state.hpp"
#include "local_ai/local_ai_state.hpp"
#include "local_ai/pool/pool_state.hpp"
#include "local_media/local_media_state.hpp"
#include "lora/lora_state.hpp"
#include "local_ocr/local_ocr_state.hpp"
#include "mcp/mcp_state.hpp"
#include "open_files/opened_files.hpp"
#include "open_files/second_instance.hpp"
#include "plugin_bridge/plugin_bridge_state.hpp"
#include "stream_protocol/stream_scheme.hpp"
#include "stream_protocol/stream_state.hpp"
#include "python_job/python_job_state.hpp"
#include "local_ai/decision_python/tirn_python_state.hpp"
#include "vault_password/vault_plugin.hpp"

namespace quill {
namespace {

// The updater reaches its feed the way model downloads reach their hosts:
// the download settings' resolver (the system's by default), no proxy.
shell::plugins::UpdaterOptions updater_options() {
    shell::plugins::UpdaterOptions o;
    o.current_version = std::string(app_config::k_version);
    // The settings are read again at each lookup, so a resolver set or removed later counts from
    // the next lookup on; without one the system resolves the host.
    o.resolve = [](const std::string& host) {
        const auto settings = models::download_settings();
        return settings.resolver ? settings.resolver(host) : models::system_resolve(host);
    };
    // Unlike the resolver, this is read once: a CA file changed after the builder is assembled
    // does not reach these options.
    o.ca_file = models::download_settings().ca_file;
    o.user_agent = "Quillmark-Updater";
    return o;
}

}  // namespace

shell::Builder assemble_builder(const std::vector<std::string>& args) {
    shell::Builder builder;
    // 1-2. The streaming state and its "quillstream" scheme.
    builder.manage(std::make_shared<stream_protocol::StreamState>(stream_protocol::stream_options()));
    builder.register_scheme(std::string(stream_protocol::k_stream_scheme), &stream_protocol::serve_stream_scheme);

    // 3. The files named at launch, relative ones against the current folder.
    std::vector<std::string> launch(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    // The list above leaves out args[0], the program itself: {"quill", "a.md"} gives {"a.md"}, and
    // one entry or none gives an empty list.
    builder.manage(std::make_shared<open_files::OpenedFiles>(open_files::collect_opened_files(launch, std::nullopt)));

    // 4. Files dropped on any window are granted to the page for this run.
    builder.on_window_event([](shell::AppHandle& app, const shell::WindowEvent& event) {
        // Called for window events of any kind; which of them are drops is settled inside
        // grant_dropped_files.
        file_scope::grant_dropped_files(app, event);
    });

    // 5. Plugins, in their fixed order: single instance, stronghold, opener,
    //    deep-link, attribution, review, websocket, store, shell, fs, dialog,
    //    clipboard-manager, share, notification, http, os, process, updater.
    builder.plugin(std::make_shared<shell::plugins::SingleInstancePlugin>(&open_files::on_second_instance));
    builder.plugin(vault_password::vault_plugin());
    builder.plugin(std::make_shared<shell::plugins::OpenerPlugin>());
    // This plugin gets the full args, program name included, unlike the launch list above. The
    // handler's file name is the identifier plus "-handler.desktop", so a changed identifier
    // changes the file name as well.
    builder.plugin(std::make_shared<shell::plugins::DeepLinkPlugin>(shell::plugins::DeepLinkOptions{
        std::string(app_config::k_identifier) + "-handler.desktop", std::string(app_config::k_product_name), args, {}, {}}));
    builder.plugin(std::make_shared<app_plugins::AttributionPlugin>());
    builder.plugin(std::make_shared<app_plugins::ReviewPlugin>());
    builder.plugin(std::make_shared<shell::plugins::WebSocketPlugin>());
    builder.plugin(shell::plugins::store_plugin(file_scope::store_reserved_names()));
    builder.plugin(std::make_shared<shell::plugins::ShellPlugin>());
    builder.plugin(shell::plugins::fs_plugin());
    builder.plugin(shell::plugins::dialog_plugin());
    builder.plugin(std::make_shared<shell::plugins::ClipboardPlugin>());
    builder.plugin(std::make_shared<shell::plugins::SharesheetPlugin>());
    builder.plugin(std::make_shared<shell::plugins::NotificationPlugin>(std::string(app_config::k_product_name)));
    builder.plugin(std::make_shared<shell::plugins::HttpPlugin>());
    builder.plugin(std::make_shared<shell::plugins::OsPlugin>());
    builder.plugin(std::make_shared<shell::plugins::ProcessPlugin>());
    // The updater's options are built at this point, so the download settings must hold their CA
    // file by now.
    builder.plugin(shell::plugins::updater_plugin(updater_options()));

    // 6. The engines', jobs' and servers' states.
    // Generations of the ready pool's model go to its coordinator child.
    auto local_ai = local_ai::new_local_ai_state();
    // Kept in a variable because it is needed twice: the route must refer to the very PoolState
    // that is managed below, since with a second one it would follow a pool that nothing else
    // uses.
    auto pool_state = std::make_shared<local_ai::pool::PoolState>();
    local_ai->text_engine.set_route(local_ai::pool::pool_generation_route(pool_state));
    // Handed over with its route already set, so the builder does not receive an engine without
    // one.
    builder.manage(local_ai);
    builder.manage(pool_state);
    builder.manage(std::make_shared<local_stt::LocalSttState>());
    builder.manage(std::make_shared<local_tts::LocalTtsState>());
    builder.manage(std::make_shared<local_image::LocalImageState>());
    builder.manage(std::make_shared<local_ocr::LocalOcrState>());
    builder.manage(std::make_shared<local_mesh::LocalMeshState>());
    builder.manage(std::make_shared<local_media::LocalMediaState>());
    builder.manage(std::make_shared<lora::LoraTrainState>());
    builder.manage(std::make_shared<mcp::McpState>());
    builder.manage(std::make_shared<plugin_bridge::PluginBridgeState>());
    builder.manage(std::make_shared<home_server::HomeServerState>());
    builder.manage(std::make_shared<local_ai::decision_python::TirnPythonState>());
    builder.manage(std::make_shared<python_job::PythonJobState>());

    // 7-8.
    builder.invoke_handler(&commands::dispatch_command);
    // Only handed over here; setup_app needs an AppHandle, which is passed in when the hook is
    // called.
    builder.setup([](shell::AppHandle& app) { return setup_app(app); });
    return builder;
}

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
    // Static, so every event meets the same object. It is made at the first event of any kind, not
    // at the exit.
    static ExitSequence exit_sequence;
    if (event.kind != shell::RunEvent::Kind::exit) return;
    // The splash failsafe is ended before the sequence starts, so that it is not left pending
    // while the app shuts down.
    end_splash_failsafe();
    exit_sequence.run(app);
}

}  // namespace quill
