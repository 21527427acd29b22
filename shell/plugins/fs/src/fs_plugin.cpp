/*
 * Runs one file-system command per call: FsPlugin::call builds a short-lived Call, and run() picks
 * the branch by command name. The commands that work on an open file are tried first and find it
 * by resource id; the rest read their options, turn the argument into a checked path and then
 * touch the disk. The two groups meet in the resource table, the one state that outlives a call:
 * open and create put a FileHandle there, and later calls fetch it. A command in neither list is
 * answered with not_mine().
 */
#include "shell/plugins/fs_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/hex.hpp"
#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/unique_fd.hpp"
#include "shell/scope/base_dirs.hpp"
#include "shell/scope/configured_scope.hpp"
#include "shell/scope/file_bytes.hpp"

namespace shell::plugins {
namespace fs = std::filesystem;
namespace {

// Owns an open descriptor on behalf of the resource table. handle() gives out a shared_ptr, so a
// call in progress keeps the descriptor open even if the table drops its entry meanwhile.
class FileHandle : public Resource {
public:
    explicit FileHandle(quill::UniqueFd fd) : fd_(std::move(fd)) {}
    // Lent, not given: the caller must not close it.
    int fd() const { return fd_.get(); }

private:
    quill::UniqueFd fd_;
};

// Every member is optional so that "not given" differs from false. The default depends on the
// command: a missing create means true for write_file but false for open.
struct Options {
    std::optional<std::string> baseDir;
    std::optional<bool> recursive, read, write, append, truncate, create, createNew;
    std::optional<std::uint32_t> mode;
    static constexpr std::string_view json_name = "FsOptions";
    // The decoder's list of fields; a new option needs an entry here as well as a member.
    static constexpr auto json_fields = std::make_tuple(
        quill::json::field("baseDir", &Options::baseDir), quill::json::field("recursive", &Options::recursive),
        quill::json::field("read", &Options::read), quill::json::field("write", &Options::write),
        quill::json::field("append", &Options::append), quill::json::field("truncate", &Options::truncate),
        quill::json::field("create", &Options::create), quill::json::field("createNew", &Options::createNew),
        quill::json::field("mode", &Options::mode));
};

// Writes all of `bytes`; the system's error number on failure.
int write_all(int fd, const quill::Bytes& bytes) {
    // write() may take fewer bytes than asked. With 10 bytes and a first write of 4, the next
    // round sends 6 from offset 4. Empty input skips the loop and counts as success; after an
    // error the bytes already written stay in the file.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal arrived before anything was written, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// `is_link` comes from the caller because `st` describes the target once stat() has followed a
// link, so it can't tell.
Json file_info(const struct stat& st, bool is_link) {
    auto ms = [](const timespec& t) -> Json {
        // Whole milliseconds since the epoch: 5 s and 250000000 ns give 5250. The cast comes
        // before the multiplication so that it is done in 64 bits.
        return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    Json j = Json::object();
    j["isFile"] = S_ISREG(st.st_mode);
    j["isDirectory"] = S_ISDIR(st.st_mode);
    j["isSymlink"] = is_link;
    j["size"] = static_cast<std::uint64_t>(st.st_size);
    j["mtime"] = ms(st.st_mtim);
    j["atime"] = ms(st.st_atim);
    // struct stat carries no creation time.
    j["birthtime"] = nullptr;
    // Looks at the owner's write bit alone: 0444 is readonly, 0644 is not, whoever runs the
    // process.
    j["readonly"] = (st.st_mode & S_IWUSR) == 0;
    // Includes the file type bits, so a regular file with 0644 gives 33188 (octal 100644).
    j["mode"] = static_cast<std::uint32_t>(st.st_mode);
    j["uid"] = static_cast<std::uint32_t>(st.st_uid);
    j["gid"] = static_cast<std::uint32_t>(st.st_gid);
    j["dev"] = static_cast<std::uint64_t>(st.st_dev);
    j["ino"] = static_cast<std::uint64_t>(st.st_ino);
    j["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
    return j;
}

// The state of a single command. It keeps references to the PluginCall and the table, so it must
// not outlive the call that made it.
class Call {
public:
    Call(const PluginCall& c, ResourceTable& resources)
        : c_(c), resources_(resources), dirs_(scope::base_dirs_for(c.app.dirs())), configured_(c.scopes, dirs_) {}

    PluginResult run();

private:
    template <class T>
    quill::Result<T> arg(std::string_view key) const {
        return quill::take_arg<T>(c_.payload, c_.command, key);
    }

    // Options travel in a header when the body is raw bytes, since there is no JSON payload to
    // hold them. Either way, leaving them out gives an Options with nothing set, while malformed
    // ones are an error.
    quill::Result<Options> options() const {
        if (c_.payload.is_bytes()) {
            auto it = c_.headers.find("options");
            if (it == c_.headers.end()) return Options{};
            auto parsed = quill::json::parse_strict(quill::percent_decode(it->second));
            if (!parsed) return quill::fail(quill::invalid_args(c_.command, "options", parsed.error()));
            auto o = quill::json::decode<Options>(*parsed);
            if (!o) return quill::fail(quill::invalid_args(c_.command, "options", o.error()));
            return *o;
        }
        auto o = arg<std::optional<Options>>("options");
        if (!o) return quill::fail(o.error());
        return o->value_or(Options{});
    }

    // The checked path named by `key` (JSON payload) or header "path".
    quill::Result<fs::path> path(std::string_view key, const Options& o) const {
        std::string text;
        if (c_.payload.is_bytes()) {
            auto it = c_.headers.find("path");
            if (it == c_.headers.end())
                return quill::fail(quill::invalid_args(c_.command, key, "missing header path"));
            text = quill::percent_decode(it->second);
        } else {
            auto p = arg<std::string>(key);
            if (!p) return quill::fail(p.error());
            text = std::move(*p);
        }
        fs::path p(text);
        if (o.baseDir) {
            auto base = scope::find_base_dir(dirs_, *o.baseDir);
            if (!base) return quill::fail("unknown base directory: " + *o.baseDir);
            // Joining an absolute path would discard the base: "/home/u" / "/etc/x" is "/etc/x".
            // It is refused here so that baseDir can't be silently ignored.
            if (p.is_absolute()) return quill::fail("forbidden path: " + text);
            p = *base / p;
        }
        // Checked after the join, so the scope judges the same path that the caller goes on to
        // use.
        if (auto ok = scope::check_fs_path(configured_, c_.app.fs_scope(), p); !ok) return quill::fail(ok.error());
        return p;
    }

    quill::Result<quill::Bytes> data() const {
        if (auto* b = c_.payload.bytes()) return *b;
        return arg<quill::Bytes>("data");
    }

    // Opens a path that path() has already checked and moves the descriptor into the table; the
    // reply is the new resource id. `mode` matters only when the flags create the file, and the
    // process umask still applies to it.
    PluginResult open_file(const fs::path& p, int flags, unsigned mode) {
        // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
        quill::UniqueFd fd(::open(p.c_str(), flags | O_CLOEXEC, mode));
        if (!fd) return error("failed to open file at path: " + p.string() + " with error: " + quill::errno_text(errno));
        return reply(resources_.add(std::make_shared<FileHandle>(std::move(fd))));
    }

    quill::Result<std::shared_ptr<FileHandle>> handle() const {
        ResourceId rid = 0;
        if (c_.payload.is_bytes()) {
            auto it = c_.headers.find("rid");
            if (it == c_.headers.end()) return quill::fail(quill::invalid_args(c_.command, "rid", "missing header rid"));
            try {
                rid = static_cast<ResourceId>(std::stoul(it->second));
            } catch (const std::exception&) {
                return quill::fail(quill::invalid_args(c_.command, "rid", "not a number"));
            }
        } else {
            auto r = arg<ResourceId>("rid");
            if (!r) return quill::fail(r.error());
            rid = *r;
        }
        return resources_.get<FileHandle>(rid);
    }

    const PluginCall& c_;
    ResourceTable& resources_;
    // Must stay above configured_: members are initialised in declaration order, and configured_
    // is built from dirs_.
    scope::BaseDirs dirs_;
    scope::ConfiguredPathScope configured_;
};

PluginResult Call::run() {
    const std::string_view cmd = c_.command;
    // These take a resource id and no path, so there is no scope check here: it was made when the
    // file was opened.
    static constexpr std::string_view handle_commands[] = {"fstat", "read", "seek", "write"};
    for (auto h : handle_commands)
        if (cmd == h) {
            auto file = handle();
            if (!file) return error(file.error());
            const int fd = (*file)->fd();
            if (cmd == "fstat") {
                struct stat st {};
                if (::fstat(fd, &st) != 0) return error(quill::errno_text(errno));
                // Opening followed any link, so the descriptor is that of the target and isSymlink
                // is false.
                return reply(file_info(st, false));
            }
            if (cmd == "read") {
                auto len = arg<std::uint32_t>("len");
                if (!len) return error(len.error());
                quill::Bytes buf(*len);
                ssize_t n;
                do n = ::read(fd, buf.data(), buf.size());
                while (n < 0 && errno == EINTR);
                if (n < 0) return error(quill::errno_text(errno));
                // Cuts the buffer to what arrived. A read can be short, and at the end of the file
                // the reply is empty.
                buf.resize(static_cast<std::size_t>(n));
                return reply_bytes(std::move(buf));
            }
            if (cmd == "seek") {
                auto offset = arg<std::int64_t>("offset");
                if (!offset) return error(offset.error());
                auto whence = arg<std::uint8_t>("whence");
                if (!whence) return error(whence.error());
                if (*whence > 2) return error("invalid args `whence` for command `seek`: expected 0, 1 or 2");
                // The offset may be negative for 1 and 2: whence 2 with -10 in a 100-byte file
                // lands on 90. A result before the start of the file makes lseek fail.
                const off_t pos = ::lseek(fd, *offset, *whence == 0 ? SEEK_SET : *whence == 1 ? SEEK_CUR : SEEK_END);
                if (pos < 0) return error(quill::errno_text(errno));
                return reply(static_cast<std::uint64_t>(pos));
            }
            // What remains is "write". write_all either writes everything or fails, so the count
            // in the reply is the full size of the data.
            auto bytes = data();
            if (!bytes) return error(bytes.error());
            if (const int err = write_all(fd, *bytes)) return error(quill::errno_text(err));
            return reply(bytes->size());
        }

    static constexpr std::string_view path_commands[] = {"create", "exists", "mkdir", "open", "read_dir", "read_file",
                                                         "read_text_file", "remove", "rename", "stat", "write_file",
                                                         "write_text_file"};
    bool mine = false;
    for (auto p : path_commands) mine |= p == cmd;
    if (!mine) return not_mine();

    // Read before any path, because baseDir decides how the path is built.
    auto o = options();
    if (!o) return error(o.error());
    if (cmd == "rename") {
        // Both ends are checked before anything moves, and both are taken relative to the same
        // baseDir. An existing file at the new path is replaced; a move to another file system
        // fails.
        auto from = path("oldPath", *o);
        if (!from) return error(from.error());
        auto to = path("newPath", *o);
        if (!to) return error(to.error());
        std::error_code ec;
        fs::rename(*from, *to, ec);
        if (ec) return error(quill::io_error_text(ec));
        return reply(nullptr);
    }
    auto p = path("path", *o);
    if (!p) return error(p.error());
    std::error_code ec;
    // symlink_status doesn't follow links, so a link whose target is missing still exists.
    if (cmd == "exists") return reply(fs::exists(fs::symlink_status(*p, ec)));
    if (cmd == "stat") {
        struct stat st {}, lst {};
        // stat follows links, so the numbers are the target's and a dangling link is an error. The
        // lstat below only finds out whether the path itself is a link.
        if (::stat(p->c_str(), &st) != 0) return error("failed to get metadata of path: " + p->string() + " with error: " + quill::errno_text(errno));
        const bool link = ::lstat(p->c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        return reply(file_info(st, link));
    }
    if (cmd == "read_file" || cmd == "read_text_file") {
        auto bytes = scope::read_file_bytes(*p);
        if (!bytes) return error("failed to read file at path: " + p->string() + " with error: " + quill::io_error_text(bytes.error()));
        return reply_bytes(quill::Bytes(bytes->begin(), bytes->end()));
    }
    if (cmd == "read_dir") {
        Json out = Json::array();
        // The error_code forms keep the loop from throwing. An error part way ends it, and the
        // partial list is then dropped in favour of the error.
        for (fs::directory_iterator it(*p, ec), end; !ec && it != end; it.increment(ec)) {
            // Kept apart from `ec` so that one entry that can't be examined, such as a dangling
            // link, is listed with isFile and isDirectory false instead of ending the listing.
            std::error_code e2;
            const auto st = it->symlink_status(e2);
            const auto target = it->status(e2);
            out.push_back({{"name", it->path().filename().string()},
                           {"isDirectory", fs::is_directory(target)},
                           {"isFile", fs::is_regular_file(target)},
                           {"isSymlink", fs::is_symlink(st)}});
        }
        if (ec) return error("failed to read directory at path: " + p->string() + " with error: " + quill::io_error_text(ec));
        return reply(std::move(out));
    }
    if (cmd == "mkdir") {
        // A directory that is already there is no error in either form. Without recursive, a
        // missing parent is.
        if (o->recursive.value_or(false)) fs::create_directories(*p, ec);
        else fs::create_directory(*p, ec);
        if (ec) return error("failed to create directory at path: " + p->string() + " with error: " + quill::io_error_text(ec));
        return reply(nullptr);
    }
    if (cmd == "remove") {
        if (o->recursive.value_or(false)) fs::remove_all(*p, ec);
        else if (!fs::remove(*p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) return error("failed to remove path: " + p->string() + " with error: " + quill::io_error_text(ec));
        return reply(nullptr);
    }
    const unsigned mode = o->mode.value_or(0644);
    if (cmd == "create") return open_file(*p, O_RDWR | O_CREAT | O_TRUNC, mode);
    if (cmd == "open") {
        // append implies write, and read is the default only when neither is asked for: no options
        // give O_RDONLY, append alone O_WRONLY with O_APPEND, read with write O_RDWR.
        const bool write = o->write.value_or(false) || o->append.value_or(false);
        const bool read = o->read.value_or(!write);
        int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
        if (o->append.value_or(false)) flags |= O_APPEND;
        if (o->truncate.value_or(false)) flags |= O_TRUNC;
        // createNew wins over create: O_EXCL makes the open fail if the path exists.
        if (o->createNew.value_or(false)) flags |= O_CREAT | O_EXCL;
        else if (o->create.value_or(false)) flags |= O_CREAT;
        return open_file(*p, flags, mode);
    }
    // write_file, write_text_file
    auto bytes = data();
    if (!bytes) return error(bytes.error());
    // Without append the old content is gone as soon as the file opens, so a write that fails
    // later leaves a shorter file, not the former one.
    int flags = O_WRONLY | (o->append.value_or(false) ? O_APPEND : O_TRUNC);
    if (o->create.value_or(true)) flags |= O_CREAT;
    quill::UniqueFd fd(::open(p->c_str(), flags | O_CLOEXEC, mode));
    if (!fd) return error("failed to open file at path: " + p->string() + " with error: " + quill::errno_text(errno));
    if (const int err = write_all(fd.get(), *bytes))
        return error("failed to write file at path: " + p->string() + " with error: " + quill::errno_text(err));
    // Some file systems report a failed write only when the file closes.
    if (const auto closed = fd.close())
        return error("failed to write file at path: " + p->string() + " with error: " + quill::errno_text(closed.value()));
    return reply(nullptr);
}

}  // namespace

PluginResult FsPlugin::call(const PluginCall& c) { return Call(c, resources_).run(); }

}  // namespace shell::plugins
