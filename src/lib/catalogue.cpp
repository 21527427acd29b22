/*
 * Holds the table that ties each command name the page may call to its function, its kind and,
 * where a row names one, its body mode. find_command looks a name up from the top, and catalogue
 * gives the whole table as a read-only view. The rows are fixed at compile time, so lookups need
 * no lock and may come from several threads. Two Folder Sync commands pass through a small adapter
 * that gives them the page's folder access; the other rows name their functions directly. A new
 * command needs a row and a new total in the check below the table.
 */
#include "lib/catalogue.hpp"

#include "ai_read/ai_read_commands.hpp"
#include "biometric/biometric_commands.hpp"
#include "blender/blender_commands.hpp"
#include "constant_commands.hpp"
#include "disk/disk_commands.hpp"
#include "folder_sync_migrate/folder_sync_commands.hpp"
#include "home_server/home_server_commands.hpp"
#include "lib/shell_folder_access.hpp"
#include "local_ai/decision/decision_commands.hpp"
#include "local_ai/local_ai_commands.hpp"
#include "local_ai/pool/pool_commands.hpp"
#include "local_media/local_media_commands.hpp"
#include "lora/lora_commands.hpp"
#include "local_ocr/local_ocr_commands.hpp"
#include "local_mesh/mesh_run.hpp"
#include "local_stt/stt_commands.hpp"
#include "local_tts/tts_commands.hpp"
#include "local_image/image_commands.hpp"
#include "mcp/mcp_commands.hpp"
#include "media_access/media_access_commands.hpp"
#include "open_files/open_files_commands.hpp"
#include "plugin_bridge/plugin_bridge_commands.hpp"
#include "privacy_cover/privacy_cover_commands.hpp"
#include "publish_beside/publish_commands.hpp"
#include "python/python_commands.hpp"
#include "python_job/python_job_commands.hpp"
#include "round_trip/app_commands.hpp"
#include "round_trip/work_file_commands.hpp"
#include "stream_protocol/stream_protocol_commands.hpp"
#include "local_ai/decision_python/tirn_python_commands.hpp"
#include "vault_password/vault_password_commands.hpp"
#include "windows/window_commands.hpp"

namespace quill::commands {
namespace {

// The choice between the two kinds matters for work that waits: home_server_set_keep_awake is an A
// row because its 250 ms wait must stay off the main thread.
constexpr Kind S = Kind::sync;
// A row's function has the same form in either kind, so the compiler does not notice a wrong
// letter.
constexpr Kind A = Kind::async;
// Named by two rows, stream_reply and python_job_run. The other rows leave the fourth field out
// and get the value CommandRow gives it by default, so a command that needs this mode must say so
// in its own row.
constexpr Body arriving = Body::arriving;

// The Folder Sync commands that check folders see the page's grants and
// settings.
template <CommandResult (*body)(CommandCall&, const folder_sync_migrate::FolderAccess&)>
CommandResult with_page_folders(CommandCall& call) {
    // Made for each call from the app the call came through and gone when the body returns, so a
    // body must not keep the reference for later work. The body is a template argument, not a
    // run-time one: each use, such as with_page_folders<&folder_sync_list>, is a separate plain
    // function that takes just a CommandCall, as a row needs.
    const folder_sync_migrate::ShellFolderAccess access(call.app());
    // folder_sync_list and folder_sync_migrate_copy come this way; commit, rollback and pending
    // stand in the table directly, as they take only the call. Giving one of them a FolderAccess
    // parameter means wrapping its row too, or the table no longer compiles.
    return body(call, access);
}

// persistent order: the page's calls are tested against the rows in turn.
constexpr CommandRow k_rows[] = {
    // window, start-up and shell
    {"set_native_theme", S, &set_native_theme},
    {"close_splashscreen", S, &close_splashscreen},
    {"take_opened_files", S, &take_opened_files},
    {"biometric_available", A, &biometric_available},
    {"biometric_authenticate", A, &biometric_authenticate},
    {"privacy_cover_set", A, &privacy_cover_set},
    {"vault_password_resolve", A, &vault_password_resolve},
    {"allow_media_file", S, &allow_media_file},
    {"folder_sync_granted", S, &folder_sync_granted},
    {"ai_read_file", A, &ai_read_file},
    {"publish_write_beside", A, &publish_write_beside},
    {"disk_free_bytes", S, &disk_free_bytes},
    {"install_token", S, &install_token},
    {"stream_reply", S, &stream_reply, arriving},
    // folder sync, Blender and round trips
    {"folder_sync_list", A, &with_page_folders<&folder_sync_list>},
    {"folder_sync_migrate_copy", A, &with_page_folders<&folder_sync_migrate_copy>},
    {"folder_sync_migrate_commit", A, &folder_sync_migrate_commit},
    {"folder_sync_migrate_rollback", A, &folder_sync_migrate_rollback},
    {"folder_sync_migrations_pending", A, &folder_sync_migrations_pending},
    {"blender_info", A, &blender_info},
    {"blender_convert", A, &blender_convert},
    {"blender_open", A, &blender_open},
    {"round_trip_available", S, &round_trip_available},
    {"round_trip_find_apps", A, &round_trip_find_apps},
    {"round_trip_check_app", S, &round_trip_check_app},
    {"round_trip_pick_app", A, &round_trip_pick_app},
    {"round_trip_begin", A, &round_trip_begin},
    {"round_trip_open", A, &round_trip_open},
    {"round_trip_scan", S, &round_trip_scan},
    {"round_trip_read", A, &round_trip_read},
    {"round_trip_end", S, &round_trip_end},
    // Python environments and jobs, decision-model server
    {"python_scan", A, &python_scan},
    {"python_add", A, &python_add},
    {"python_remove", A, &python_remove},
    {"tirn_python_decide", A, &tirn_python_decide},
    {"tirn_python_stop", A, &tirn_python_stop},
    {"python_model_info", S, &python_model_info},
    {"python_model_download", A, &python_model_download},
    {"python_model_cancel_download", S, &python_model_cancel_download},
    {"python_model_delete", S, &python_model_delete},
    {"python_job_run", A, &python_job_run, arriving},
    {"python_job_cancel", S, &python_job_cancel},
    // local AI
    {"local_ai_hardware", A, &local_ai_hardware},
    {"local_ai_model_info", A, &local_ai_model_info},
    {"local_ai_status", S, &local_ai_status},
    {"local_ai_unload", A, &local_ai_unload},
    {"local_ai_generate", S, &local_ai_generate},
    {"local_ai_cancel_generate", S, &local_ai_cancel_generate},
    {"local_ai_decide", A, &local_ai_decide},
    {"local_ai_tirn_prepare", A, &local_ai_tirn_prepare},
    {"local_ai_tirn_ready", S, &local_ai_tirn_ready},
    {"local_ai_pool_start", A, &local_ai_pool_start},
    {"local_ai_pool_status", S, &local_ai_pool_status},
    {"local_ai_pool_stop", A, &local_ai_pool_stop},
    {"local_ai_pool_serve", A, &local_ai_pool_serve},
    {"local_ai_pool_serve_stop", A, &local_ai_pool_serve_stop},
    {"local_ai_pool_addresses", S, &local_ai_pool_addresses},
    {"local_ai_list_models", S, &local_ai_list_models},
    {"local_ai_download_model", A, &local_ai_download_model},
    {"local_ai_cancel_download", S, &local_ai_cancel_download},
    {"local_ai_delete_model", A, &local_ai_delete_model},
    {"local_ai_pick_import_source", A, &local_ai_pick_import_source},
    {"local_ai_inspect_import", A, &local_ai_inspect_import},
    {"local_ai_import_model", A, &local_ai_import_model},
    {"local_ai_remove_custom_model", S, &local_ai_remove_custom_model},
    {"local_ai_custom_download", A, &local_ai_custom_download},
    {"local_ai_custom_cancel", S, &local_ai_custom_cancel},
    {"local_ai_custom_status", S, &local_ai_custom_status},
    {"local_ai_custom_folder", S, &local_ai_custom_folder},
    {"local_ai_set_memory_limits", S, &local_ai_set_memory_limits},
    // speech and local servers
    {"local_stt_transcribe", A, &local_stt_transcribe},
    {"local_stt_download_file", A, &local_stt_download_file},
    {"local_stt_model_ready", S, &local_stt_model_ready},
    {"local_stt_unload", A, &local_stt_unload},
    {"local_stt_delete_model", A, &local_stt_delete_model},
    {"local_tts_speak", A, &local_tts_speak},
    {"local_tts_download_file", A, &local_tts_download_file},
    {"local_tts_model_ready", S, &local_tts_model_ready},
    {"local_tts_unload", A, &local_tts_unload},
    {"local_tts_delete_model", A, &local_tts_delete_model},
    {"mcp_server_info", S, &mcp_server_info},
    {"mcp_sessions", S, &mcp_sessions},
    {"mcp_server_start", A, &mcp_server_start},
    {"mcp_server_stop", S, &mcp_server_stop},
    {"mcp_respond", S, &mcp_respond},
    {"plugin_bridge_info", S, &plugin_bridge_info},
    {"plugin_bridge_sessions", S, &plugin_bridge_sessions},
    {"plugin_bridge_start", A, &plugin_bridge_start},
    {"plugin_bridge_stop", S, &plugin_bridge_stop},
    {"plugin_bridge_respond", S, &plugin_bridge_respond},
    {"plugin_bridge_emit", S, &plugin_bridge_emit},
    {"plugin_bridge_configure", S, &plugin_bridge_configure},
    {"home_server_info", S, &home_server_info},
    {"home_server_start", A, &home_server_start},
    {"home_server_stop", S, &home_server_stop},
    // Off the main thread: turning it on waits 250 ms for the inhibitor.
    {"home_server_set_keep_awake", A, &home_server_set_keep_awake},
    // pictures, OCR and 3D
    {"local_image_generate", A, &local_image_generate},
    {"local_image_download_file", A, &local_image_download_file},
    {"local_image_model_ready", S, &local_image_model_ready},
    {"local_image_unload", A, &local_image_unload},
    {"local_image_delete_model", A, &local_image_delete_model},
    {"local_ocr_recognize", A, &local_ocr_recognize},
    {"local_ocr_download_file", A, &local_ocr_download_file},
    {"local_ocr_model_ready", S, &local_ocr_model_ready},
    {"local_ocr_unload", A, &local_ocr_unload},
    {"local_ocr_delete_model", A, &local_ocr_delete_model},
    {"local_mesh_supported", S, &local_mesh_supported},
    {"local_mesh_model_ready", S, &local_mesh_model_ready},
    {"local_mesh_download_file", A, &local_mesh_download_file},
    {"local_mesh_generate", A, &local_mesh_generate},
    {"local_mesh_cancel", S, &local_mesh_cancel},
    {"local_mesh_unload", A, &local_mesh_unload},
    {"local_mesh_delete_model", A, &local_mesh_delete_model},
    // media programs and LoRAs
    {"local_media_supported", S, &local_media_supported},
    {"local_media_download_file", A, &local_media_download_file},
    {"local_media_model_ready", S, &local_media_model_ready},
    {"local_media_word_lists", S, &local_media_word_lists},
    {"local_media_download_word_list", A, &local_media_download_word_list},
    {"local_media_delete_model", S, &local_media_delete_model},
    {"local_media_cancel", S, &local_media_cancel},
    {"local_media_generate", A, &local_media_generate},
    {"local_media_delete_files", S, &local_media_delete_files},
    {"local_media_mesh_generate", A, &local_media_mesh_generate},
    {"local_media_audio_generate", A, &local_media_audio_generate},
    {"local_lora_train_supported", S, &local_lora_train_supported},
    {"local_lora_train_cancel", S, &local_lora_train_cancel},
    {"local_lora_train", A, &local_lora_train},
    {"local_lora_save", A, &local_lora_save},
};

// Stops the build when a row is added or removed without this number being changed to match. The
// groups above hold 14, 17, 11, 28, 26, 17 and 15 rows, which makes 128. It counts rows only: a
// name entered twice in place of another, or a misspelt one, passes.
static_assert(std::size(k_rows) == 128);

}  // namespace

// The span points at the constexpr table, which lasts as long as the program, so callers may keep
// it. Rows come in table order, and a change of that order shows here as well.
std::span<const CommandRow> catalogue() { return k_rows; }

// Null means that the name is unknown, and the caller has to test for it. A found row is a pointer
// into the table, so it needs no freeing and stays valid, and two lookups of one name give the
// same address.
const CommandRow* find_command(std::string_view name) {
    // The comparison is exact, case included: "Mcp_respond" finds nothing, and neither does an
    // empty name. If a name stood twice, the upper row would win and the lower one would not be
    // reached. A miss costs 128 comparisons.
    for (const CommandRow& row : k_rows)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace quill::commands
