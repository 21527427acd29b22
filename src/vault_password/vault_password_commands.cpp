/*
 * Runs the password resolution as a command: it takes the `fresh` argument, makes sure the data
 * folder exists, and hands the keychain, the password file and the vault snapshot to
 * resolve_vault_password. The file and the snapshot both lie in that folder. A process-wide lock
 * surrounds the resolution.
 */
#include "vault_password/vault_password_commands.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/poison_mutex.hpp"
#include "core/private_files.hpp"
#include "vault_password/secret_file.hpp"
#include "vault_password/secret_service_keychain.hpp"
#include "vault_password/vault_password.hpp"
#include "vault_password/vault_snapshot_file.hpp"

namespace quill::commands {

namespace {

// Two resolutions never both store a fresh password: the second finds the
// first one's.
PoisonMutex<int>& resolution_lock() {
    static PoisonMutex<int> lock;
    return lock;
}

}  // namespace

CommandResult vault_password_resolve(CommandCall& call) {
    auto fresh = call.arg<std::string>("fresh");
    if (!fresh) return fail(std::move(fresh.error()));

    const std::filesystem::path data = call.app().dirs().data;
    // A relative path would depend on the working directory, and the password could end up in a
    // different folder from one run to the next.
    if (data.empty() || !data.is_absolute()) return fail("no app data directory: the data folder is not known");
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    if (ec) return fail("cannot create app data dir: " + io_error_text(ec));

    try {
        auto guard = resolution_lock().lock_anyway();
        vault_password::SecretServiceKeychain keychain(vault_password::vault_keychain_service(vault_password::k_vault_app_identifier), std::string(vault_password::k_vault_account));
        vault_password::SecretFile file(data / vault_password::k_secret_file_name);
        vault_password::VaultSnapshotFile snapshot(data / vault_password::k_vault_snapshot_name);
        // The guard lives until the reply is built, so reading, deciding and storing form one step
        // for other callers in this process.
        return reply_from(vault_password::resolve_vault_password(keychain, file, snapshot, *fresh));
    } catch (const std::exception& e) {
        return fail(std::string("vault password task failed: ") + e.what());
    }
}

}  // namespace quill::commands
