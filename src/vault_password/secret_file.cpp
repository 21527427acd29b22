/*
 * Keeps the password as one member of a JSON object on disk. Reading, writing and removing all
 * start from read_object, which tells a missing file from a failure; the two changes edit the
 * object in memory and put the whole of it back. Each change is thus a read followed by a write,
 * and the caller's serialising must span the whole call.
 */
#include "vault_password/secret_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/strict_json.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace quill::vault_password {

namespace {

std::string file_message(std::string_view beginning, const std::error_code& ec) {
    return std::string(beginning) + std::string(k_secret_file_name) + ": " + io_error_text(ec);
}

bool blank(std::string_view text) {
    // Empty text counts as blank too, since the search finds nothing in it.
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

Result<std::optional<nlohmann::json>> SecretFile::read_object() const {
    const UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Only a missing file gives none; a denied open stays an error, so callers do not take an
        // unreadable password for an absent one.
        if (errno == ENOENT) return std::optional<nlohmann::json>();
        return fail(file_message("cannot read ", errno_code()));
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any byte came, so it is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file_message("cannot read ", errno_code()));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text))
        return fail(file_message("cannot read ", std::make_error_code(std::errc::illegal_byte_sequence)));
    if (blank(text)) return std::optional<nlohmann::json>(nlohmann::json::object());
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return fail(std::string(k_secret_file_name) + " is not a JSON object");
    // Sorted keys from here on: the file is written in ascending key order.
    return std::optional<nlohmann::json>(nlohmann::json(*parsed));
}

Status SecretFile::write_object(const nlohmann::json& object) const {
    if (auto written = write_file_atomic(path_, object.dump(), 0600); !written)
        return fail(file_message("cannot write ", written.error()));
    return {};
}

Result<std::optional<std::string>> SecretFile::read() {
    auto object = read_object();
    if (!object) return fail(std::move(object.error()));
    if (!*object) return std::optional<std::string>();
    auto it = (*object)->find("vault_pw");
    if (it == (*object)->end() || !it->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(it->get<std::string>());
}

Status SecretFile::write(std::string_view password) {
    auto object = read_object();
    // Stopping here keeps a file that cannot be read or parsed from being replaced by one holding
    // only the password.
    if (!object) return fail(std::move(object.error()));
    nlohmann::json out = *object ? std::move(**object) : nlohmann::json::object();
    out["vault_pw"] = std::string(password);
    return write_object(out);
}

Status SecretFile::remove() {
    auto object = read_object();
    if (!object) return fail(std::move(object.error()));
    if (!*object) return {};
    (*object)->erase("vault_pw");
    // An object {"a":1,"vault_pw":"x"} is written back as {"a":1}, while {"vault_pw":"x"} becomes
    // empty and the file is deleted.
    if (!(*object)->empty()) return write_object(**object);
    // A file that is already gone is the wanted result, so ENOENT is no error.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(file_message("cannot delete ", errno_code()));
    return {};
}

}  // namespace quill::vault_password
