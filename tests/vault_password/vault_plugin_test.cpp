#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "temp_folder.hpp"
#include "vault_password/vault_plugin.hpp"
#include "vault_password/vault_snapshot_file.hpp"

namespace quill {
namespace {

namespace fs = std::filesystem;

TEST(VaultPlugin, SnapshotIsKeyedWithTheVaultPasswordHash) {
    quill::testing::TempFolder temp("vault-plugin");
    const fs::path& dir = temp.path();
    const std::string path = (dir / "quillmark-vault.hold").string();

    VaultSnapshotFile snapshot(path);
    EXPECT_FALSE(snapshot.exists());
    EXPECT_EQ(snapshot.opens_with("vault-password-0123"), std::nullopt);

    auto store = new_vault_store(dir);
    ASSERT_TRUE(store->initialize(path, "vault-password-0123"));
    ASSERT_TRUE(store->create_client(path, "main"));
    ASSERT_TRUE(store->save(path));

    EXPECT_TRUE(snapshot.exists());
    EXPECT_EQ(snapshot.opens_with("vault-password-0123"), true);
    EXPECT_EQ(snapshot.opens_with("vault-password-0124"), false);
}

}  // namespace
}  // namespace quill
