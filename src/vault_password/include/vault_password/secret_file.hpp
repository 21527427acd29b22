// The vault password's file copy: the member `vault_pw` of the JSON object
// in "quillmark-secret.json" (application data folder). Other members are
// kept through every write and delete. The file is written compact, keys in
// ascending order, whole or not at all (temporary beside it, mode 0600,
// fsync, rename), and is removed when its last member goes.
//
// Messages: "cannot read quillmark-secret.json: <error>",
// "quillmark-secret.json is not a JSON object",
// "cannot write quillmark-secret.json: <error>",
// "cannot delete quillmark-secret.json: <error>".
//
// Not thread-safe: the caller serialises (see vault_password_commands).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vault_password/vault_password.hpp"

namespace quill::vault_password {

inline constexpr std::string_view k_secret_file_name = "quillmark-secret.json";

class SecretFile : public VaultPasswordFile {
public:
    explicit SecretFile(std::filesystem::path path) : path_(std::move(path)) {}

    Result<std::optional<std::string>> read() override;
    Status write(std::string_view password) override;
    Status remove() override;

    // The whole object; none when the file is missing. Blank text counts as
    // an empty object.
    Result<std::optional<nlohmann::json>> read_object() const;
    Status write_object(const nlohmann::json& object) const;

private:
    std::filesystem::path path_;
};

}  // namespace quill::vault_password
