/*
 * Saves the file scope in a binary file and restores it at start. encode_persisted_scope writes
 * the format with put_u64, and parse_persisted_scope reads it back with Reader, discarding the
 * whole result on an error. PersistedScope::attach reads the file, fills the scope and then
 * registers a listener, through which later changes reach save.
 */
#include "shell/scope/persisted_scope.hpp"

#include <cstdint>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "shell/scope/file_bytes.hpp"

namespace shell::scope {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view k_log = "shell::persisted_scope";

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Reader {
    std::string_view bytes;
    std::size_t pos = 0;

    std::optional<std::uint64_t> u64() {
        // pos does not pass the end, so this subtraction cannot wrap.
        if (bytes.size() - pos < 8) return std::nullopt;
        std::uint64_t v = 0;
        // Where char is signed, a byte of 0x80 or more would be sign-extended without the unsigned
        // cast and set the higher bits too.
        for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
        pos += 8;
        return v;
    }

    std::optional<std::vector<std::string>> list() {
        auto count = u64();
        if (!count) return std::nullopt;
        // Each entry needs at least its 8-byte length.
        if (*count > (bytes.size() - pos) / 8) return std::nullopt;
        std::vector<std::string> out;
        out.reserve(static_cast<std::size_t>(*count));
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto len = u64();
            // The length is compared with what is left, because pos plus a huge length could
            // overflow.
            if (!len || *len > bytes.size() - pos) return std::nullopt;
            std::string_view text = bytes.substr(pos, static_cast<std::size_t>(*len));
            if (!quill::is_valid_utf8(text)) return std::nullopt;
            out.emplace_back(text);
            pos += static_cast<std::size_t>(*len);
        }
        return out;
    }
};

}  // namespace

// One allowed pattern "/a" and no forbidden one take 26 bytes: count 1, length 2, the two text
// bytes, count 0.
std::string encode_persisted_scope(const PatternLists& lists) {
    std::string out;
    for (const auto* list : {&lists.allowed, &lists.forbidden}) {
        put_u64(out, list->size());
        for (const auto& e : *list) {
            put_u64(out, e.size());
            out.append(e);
        }
    }
    return out;
}

std::optional<PatternLists> parse_persisted_scope(std::string_view bytes) {
    Reader r{bytes};
    auto allowed = r.list();
    if (!allowed) return std::nullopt;
    auto forbidden = r.list();
    if (!forbidden) return std::nullopt;
    if (r.pos != bytes.size()) return std::nullopt;
    return PatternLists{std::move(*allowed), std::move(*forbidden)};
}

quill::IoResult<> write_persisted_scope(const fs::path& file, const PatternLists& lists) {
    return quill::write_file_atomic(file, encode_persisted_scope(lists), 0600);
}

std::shared_ptr<PersistedScope> PersistedScope::attach(PatternFsScope& scope, fs::path file) {
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<PersistedScope> self(new PersistedScope(scope, std::move(file)));
    auto bytes = read_file_bytes(self->file_);
    if (!bytes) {
        if (bytes.error() != std::errc::no_such_file_or_directory)
            quill::log::warn(k_log, "could not read {}: {}; the file scope starts empty", self->file_.string(),
                             quill::io_error_text(bytes.error()));
    } else if (auto lists = parse_persisted_scope(*bytes)) {
        self->restored_ = std::move(*lists);
        // Restoring comes before the listener is registered, so it does not write the file
        // straight back.
        scope.add_patterns(self->restored_);
    } else {
        quill::log::warn(k_log, "{} is malformed; the file scope starts empty", self->file_.string());
    }
    std::weak_ptr<PersistedScope> weak = self;
    scope.on_change([weak] {
        if (auto s = weak.lock()) {
            if (auto r = s->save(); !r)
                quill::log::warn(k_log, "could not save the file scope: {}", quill::io_error_text(r.error()));
        }
    });
    return self;
}

quill::IoResult<> PersistedScope::save() {
    // A waiting writer takes its snapshot after the earlier write, so an older state cannot
    // replace a newer one. The scope's mutex is taken inside this lock; notify must therefore go
    // on calling listeners without holding it, or two threads could deadlock.
    std::lock_guard lock(save_mutex_);
    std::error_code ec;
    // An existing folder is no error here, so ec alone tells whether the save can go on.
    fs::create_directories(file_.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    return write_persisted_scope(file_, scope_.snapshot());
}

}  // namespace shell::scope
