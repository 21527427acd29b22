// The builder chain: managed states in their fixed order, the plugins in
// theirs, the launch files.
#include <gtest/gtest.h>

#include <fstream>
#include <typeindex>

#include "lib/builder.hpp"
#include "home_server/home_server_state.hpp"
#include "local_media/local_media_state.hpp"
#include "local_mesh/local_mesh_state.hpp"
#include "local_stt/local_stt_state.hpp"
#include "local_tts/local_tts_state.hpp"
#include "local_image/local_image_state.hpp"
#include "lora/lora_state.hpp"
#include "python_job/python_job_state.hpp"
#include "local_ai/decision_python/tirn_python_state.hpp"
#include "local_ai/local_ai_state.hpp"
#include "local_ai/pool/pool_state.hpp"
#include "local_ocr/local_ocr_state.hpp"
#include "mcp/mcp_state.hpp"
#include "open_files/opened_files.hpp"
#include "plugin_bridge/plugin_bridge_state.hpp"
#include "review/review_plugin.hpp"
#include "stream_protocol/stream_state.hpp"

namespace quill {
namespace {
namespace fs = std::filesystem;

TEST(BuilderChain, StatesInTheirOrder) {
    // Only the program name is passed, so the states below are managed even when no launch file is
    // given.
    shell::Builder builder = assemble_builder({"quillmark"});
    // The order is written out by hand and compared as a whole, length included. Adding, removing
    // or moving a managed state in assemble_builder therefore needs the same change here.
    const std::vector<std::type_index> expected = {
        typeid(stream_protocol::StreamState), typeid(open_files::OpenedFiles),
        typeid(local_ai::LocalAiState),       typeid(local_ai::pool::PoolState),
        typeid(local_stt::LocalSttState),     typeid(local_tts::LocalTtsState),
        typeid(local_image::LocalImageState), typeid(local_ocr::LocalOcrState),
        typeid(local_mesh::LocalMeshState),   typeid(local_media::LocalMediaState), typeid(lora::LoraTrainState),
        typeid(mcp::McpState), typeid(plugin_bridge::PluginBridgeState), typeid(home_server::HomeServerState),
        typeid(local_ai::decision_python::TirnPythonState), typeid(python_job::PythonJobState),
    };
    EXPECT_EQ(builder.states().order(), expected);
    // The plugins the shell has, in their fixed order.
    EXPECT_EQ(builder.plugin_names(),
              (std::vector<std::string>{"single-instance", "stronghold", "opener", "deep-link", "attribution",
                                        "review", "websocket", "store", "shell", "fs", "dialog",
                                        "clipboard-manager", "sharesheet", "notification", "http", "os",
                                        "process", "updater"}));
    // "review" is already in the list above, so adding that plugin again must panic and not
    // replace the first one.
    EXPECT_THROW(builder.plugin(std::make_shared<app_plugins::ReviewPlugin>()), PanicException);
    EXPECT_EQ(builder.scheme_names(), std::vector<std::string>{"quillstream"});
    // A second registration of a type is a fault.
    EXPECT_THROW(builder.manage(std::make_shared<stream_protocol::StreamState>(stream_protocol::StreamOptions{"quill://localhost"})), PanicException);
}

TEST(BuilderChain, LaunchFilesSkipTheProgramPathAndOptions) {
    // The process id in the folder name keeps test processes running at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("builder-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "a.fountain") << "x";
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process. It is changed so that the bare
    // "a.fountain" argument can be found, and set back right after the builder is assembled,
    // before an assertion can leave the test early.
    fs::current_path(dir);
    // The program path is a file too; it is never a launch file.
    shell::Builder builder = assemble_builder({(dir / "a.fountain").string(), "a.fountain", "--automation",
                                               "--quillmark-rpc-worker", (dir / "missing").string()});
    fs::current_path(cwd);
    auto* files = builder.states().try_get<open_files::OpenedFiles>();
    // A null pointer means the type was not managed; the assertion ends the test before the
    // pointer is used.
    ASSERT_NE(files, nullptr);
    auto record = files->record.lock_anyway();
    // Four arguments follow the program path and one file is left: the two options and the path
    // that does not exist are dropped. The relative name comes out as a file URL with the full
    // path.
    EXPECT_EQ(record->files, std::vector<std::string>{"file://" + dir.string() + "/a.fountain"});
    // Assembling the builder stores the list but does not mark it as taken.
    EXPECT_FALSE(record->taken);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quill
