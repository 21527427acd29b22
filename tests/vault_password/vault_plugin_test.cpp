/*
 * Checks that the vault plugin seals its snapshot with a key derived from the vault password, and
 * that page calls reach it only through the permission check. The first test drives the store
 * directly and looks at the result through VaultSnapshotFile. The second builds the plugin from
 * its spec and sends calls through the router, from initializing the vault to saving it, followed
 * by calls that must be refused. In both, the vault is initialized and given a client before it is
 * saved.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "headless_app.hpp"
#include "shell/acl/table_acl.hpp"
#include "shell/plugins/plugin_router.hpp"
#include "temp_folder.hpp"
#include "vault_password/vault_plugin.hpp"
#include "vault_password/vault_snapshot_file.hpp"

namespace quill::vault_password {
namespace {

namespace fs = std::filesystem;

TEST(VaultPlugin, SnapshotIsKeyedWithTheVaultPasswordHash) {
    quill::testing::TempFolder temp("vault-plugin");
    const fs::path& dir = temp.path();
    const std::string path = (dir / "quillmark-vault.hold").string();

    VaultSnapshotFile snapshot(path);
    EXPECT_FALSE(snapshot.exists());
    // Without a snapshot there is nothing to try the password on, so the answer is no value,
    // distinct from the false given for a wrong password.
    EXPECT_EQ(snapshot.opens_with("vault-password-0123"), std::nullopt);

    auto store = new_vault_store(dir);
    ASSERT_TRUE(store->initialize(path, "vault-password-0123"));
    ASSERT_TRUE(store->create_client(path, "main"));
    ASSERT_TRUE(store->save(path));

    EXPECT_TRUE(snapshot.exists());
    EXPECT_EQ(snapshot.opens_with("vault-password-0123"), true);
    // Differs from the right password in the last digit only.
    EXPECT_EQ(snapshot.opens_with("vault-password-0124"), false);
}

// The page's vault calls as the shell routes them: the permission check,
// then the plugin made over the application's data folder.
TEST(VaultPlugin, PageCallsReachTheVaultInTheDataFolder) {
    quill::testing::TempFolder temp("vault-page");
    shell::testing::HeadlessApp app(temp.path());
    shell::plugins::ResourceTable resources;
    // The plugin gets its folders from the application through this host, which is why the
    // snapshot path below is built from the same app.dirs().
    shell::plugins::PluginHost host{resources, app.dirs()};
    auto spec = vault_plugin();
    ASSERT_EQ(spec.name, "stronghold");
    auto plugin = spec.make(host);
    const shell::acl::TableAcl acl;
    const std::string snapshot = (app.dirs().data / "quillmark-vault.hold").string();

    // Flattens the router's three outcomes into a string so that each check is one comparison:
    // "none" when there is no answer at all, "error:" plus the message for a refusal, and
    // otherwise the JSON text of the reply. The window defaults to "main", the one whose calls are
    // granted here.
    auto call = [&](std::string key, IpcPayload payload, std::string window = "main") -> std::string {
        shell::plugins::PluginCommands* const list[] = {plugin.get()};
        const shell::plugins::Headers headers;
        auto r = shell::plugins::route_plugin_call(
            acl, list, shell::plugins::RoutedCall{shell::AclRequest{key, window, window, true}, payload, headers, app});
        if (!r) return "none";
        if (!*r) return "error:" + r->error();
        return std::get<json::Json>(**r).dump();
    };
    auto json_call = [&](std::string key, json::Json args) { return call(std::move(key), IpcPayload{args}); };

    // The data folder is made first, since the save below writes the snapshot into it.
    fs::create_directories(app.dirs().data);
    EXPECT_EQ(json_call("plugin:stronghold|initialize", {{"snapshotPath", snapshot}, {"password", "pw-1"}}), "null");
    EXPECT_EQ(json_call("plugin:stronghold|create_client", {{"snapshotPath", snapshot}, {"client", "main"}}), "null");
    EXPECT_EQ(json_call("plugin:stronghold|save_store_record",
                        {{"snapshotPath", snapshot}, {"client", "main"}, {"key", "hub"}, {"value", {1, 2, 3}}}),
              "null");
    EXPECT_EQ(json_call("plugin:stronghold|get_store_record", {{"snapshotPath", snapshot}, {"client", "main"}, {"key", "hub"}}),
              "[1,2,3]");
    EXPECT_EQ(json_call("plugin:stronghold|save", {{"snapshotPath", snapshot}}), "null");
    // Reads the saved file independently of the plugin: the password handed to initialize is the
    // one that opens it.
    EXPECT_EQ(VaultSnapshotFile(snapshot).opens_with("pw-1"), true);

    // Elsewhere than the application's snapshot, as raw bytes, ungranted or
    // from another window: refused.
    EXPECT_TRUE(json_call("plugin:stronghold|save", {{"snapshotPath", (temp.path() / "x.hold").string()}})
                    .starts_with("error:"));
    // An error reply alone would not prove that nothing was written, so the path itself is checked
    // too.
    EXPECT_FALSE(fs::exists(temp.path() / "x.hold"));
    EXPECT_EQ(call("plugin:stronghold|save", IpcPayload{Bytes{1, 2}}),
              "error:invalid args `snapshotPath` for command `save`: command save expected a value for key "
              "snapshotPath but the IPC call used a bytes payload");
    // The path is the valid one here, so it's the command that the permission table turns down.
    EXPECT_EQ(json_call("plugin:stronghold|destroy", {{"snapshotPath", snapshot}}),
              "error:Command plugin:stronghold|destroy not allowed by ACL");
    EXPECT_EQ(call("plugin:stronghold|save", IpcPayload{json::Json{{"snapshotPath", snapshot}}}, "splashscreen"),
              "error:Command plugin:stronghold|save not allowed by ACL");
}

}  // namespace
}  // namespace quill::vault_password
