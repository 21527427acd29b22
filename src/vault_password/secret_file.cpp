#include "vault_password/secret_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/private_files.hpp"
#include "core/strict_json.hpp"

namespace quill {

namespace {

std::string file_message(std::string_view beginning, const std::error_code& ec) {
    return std::string(beginning) + std::string(k_secret_file_name) + ": " + io_error_text(ec);
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t n = 0;
        std::uint32_t cp = 0, min = 0;
        if (c < 0x80) { ++p; continue; }
        if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f, min = 0x80;
        else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f, min = 0x800;
        else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07, min = 0x10000;
        else return false;
        if (static_cast<std::size_t>(end - p) <= n) return false;
        for (std::size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        p += n + 1;
    }
    return true;
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

Result<std::optional<nlohmann::json>> SecretFile::read_object() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<nlohmann::json>();
        return fail(file_message("cannot read ", last_error()));
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const auto ec = last_error();
            ::close(fd);
            return fail(file_message("cannot read ", ec));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!valid_utf8(text))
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
    if (!(*object)->empty()) return write_object(**object);
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(file_message("cannot delete ", last_error()));
    return {};
}

}  // namespace quill
