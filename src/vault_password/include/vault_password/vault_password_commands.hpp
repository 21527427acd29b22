// The page's vault password.
//
//   vault_password_resolve (app, fresh) -> {"password", "source": "keychain" | "file"}
//
// Resolves under one process-wide lock (see resolve_vault_password), over the
// Secret Service entry of the application and the files
// "quillmark-secret.json" and "quillmark-vault.hold" in the application's
// data folder, which it creates when missing. Errors: "no app data
// directory: ...", "cannot create app data dir: ...", "vault password task
// failed: ...", and the decision's own. Asynchronous: blocks on D-Bus and
// files.
#pragma once

#include <string_view>

#include "commands/command.hpp"

namespace quill::vault_password {

// The application identifier the credential store's entry is named after.
inline constexpr std::string_view k_vault_app_identifier = "com.quillmark.screenapp";

}  // namespace quill::vault_password

namespace quill::commands {

CommandResult vault_password_resolve(CommandCall& call);

}  // namespace quill::commands
