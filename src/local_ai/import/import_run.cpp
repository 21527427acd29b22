#include "local_ai/import/import_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/io_result.hpp"
#include "core/durable_file.hpp"
#include "core/private_files.hpp"
#include "core/sha256.hpp"
#include "core/threads.hpp"
#include "core/unique_fd.hpp"
#include "job_process/utf8_stream.hpp"

namespace quill::local_ai {
namespace {

namespace fs = std::filesystem;

// Writes each chunk on a thread of its own while the caller hashes the same
// bytes, so the hash and the write of one chunk overlap. Both only read the
// buffer; the caller waits for the write before it reads into it again.
class ChunkWriter {
public:
    explicit ChunkWriter(int fd) : fd_(fd) {
        thread_ = spawn_named("local-ai-import-write", [this] { loop(); });
    }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    ~ChunkWriter() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void post(const char* data, std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            data_ = data;
            size_ = size;
            pending_ = true;
        }
        wake_.notify_all();
    }
    // Waits for the posted chunk; its error, or the first one seen.
    std::error_code wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return !pending_; });
        return error_;
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return pending_ || stop_; });
            if (!pending_) return;
            const char* data = data_;
            const std::size_t size = size_;
            lock.unlock();
            auto written = error_ ? IoResult<>{} : write_all(fd_, data, size);
            lock.lock();
            if (!written && !error_) error_ = written.error();
            pending_ = false;
            done_.notify_all();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    bool pending_ = false, stop_ = false;
    std::error_code error_;
    std::thread thread_;
};


// The paths an import created, removed again unless it completes.
class CreatedPaths {
public:
    CreatedPaths(const ImportPlan& plan) : plan_(plan) {}
    ~CreatedPaths() {
        if (kept_) return;
        std::error_code ec;
        for (const auto& p : paths_) fs::remove(p, ec);  // a link itself, never its target
        if (plan_.creates_folder) fs::remove(plan_.model_folder, ec);  // only when empty
    }
    void add(fs::path p) { paths_.push_back(std::move(p)); }
    void replace_last(fs::path p) { paths_.back() = std::move(p); }
    void keep() { kept_ = true; }

private:
    const ImportPlan& plan_;
    std::vector<fs::path> paths_;
    bool kept_ = false;
};

Status checksum_matches(const ImportPlanItem& item, const std::string& digest) {
    if (item.expected_sha256 && *item.expected_sha256 != digest)
        return fail("checksum mismatch for " + item.file + ": expected " + *item.expected_sha256 + ", got " + digest);
    return {};
}

Result<std::string> copy_item(const ImportPlanItem& item, const std::atomic<bool>& cancel, ImportProgress& progress,
                              CreatedPaths& created) {
    fs::path working = item.destination;
    working += ".import-part";
    created.add(working);
    // A stale link at the working name is refused rather than written through;
    // the file is on disk before it gets its final name, as a finished
    // download is, and never over a file that appeared since the plan was made.
    auto out = DurableFile::create(item.destination, {.mode = 0666,
                                                      .exact_mode = false,
                                                      .no_replace = true,
                                                      .temp_name = working.filename().native()});
    if (!out) return fail("create " + item.file + ": " + io_error_text(out.error().code));
    auto digest = hash_and_copy(item, out->fd(), cancel, progress);
    if (!digest) return digest;
    if (auto matches = checksum_matches(item, *digest); !matches) return fail(std::move(matches.error()));
    auto placed = out->commit();
    if (!placed && placed.error().step == DurableStep::sync)
        return fail("write failed: " + io_error_text(placed.error().code));
    if (!placed && placed.error().step == DurableStep::place)
        return fail("finish " + item.file + ": " + io_error_text(placed.error().code));
    created.replace_last(item.destination);
    // A name the folder may not keep is no import: the destination goes again.
    if (!placed) return fail("finish " + item.file + ": " + io_error_text(placed.error().code));
    return digest;
}

Result<std::string> reference_item(const ImportPlanItem& item, const std::atomic<bool>& cancel,
                                   ImportProgress& progress, CreatedPaths& created) {
    auto digest = hash_and_copy(item, -1, cancel, progress);
    if (!digest) return digest;
    if (auto matches = checksum_matches(item, *digest); !matches) return fail(std::move(matches.error()));
    if (::symlink(item.source.c_str(), item.destination.c_str()) != 0)
        return fail("link " + path_text(item.destination) + ": " + errno_text());
    created.add(item.destination);
    return digest;
}

}  // namespace

void ImportProgress::add(std::uint64_t bytes) {
    done_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < k_import_progress_gap) return;
    last_ = now;
    if (sink_) sink_(done_, total_);
}

void ImportProgress::finish() {
    if (sink_) sink_(total_, total_);
}

Result<std::string> hash_and_copy(const ImportPlanItem& item, int writer_fd, const std::atomic<bool>& cancel,
                                  ImportProgress& progress) {
    const fs::path& source = item.source;
    const std::string changed = ": the file changed after it was checked";
    // Not through a link, never blocking on a fifo, and only the very file
    // the plan checked: a source swapped since then is not read at all.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
        if (errno == ELOOP) return fail("open " + path_text(source) + changed);
        return fail("open " + path_text(source) + ": " + errno_text());
    }
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return fail("open " + path_text(source) + ": " + errno_text());
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != item.device ||
        static_cast<std::uint64_t>(st.st_ino) != item.inode || static_cast<std::uint64_t>(st.st_size) != item.size)
        return fail("open " + path_text(source) + changed);
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail("open " + path_text(source) + ": " + errno_text());
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto buffer = std::make_unique_for_overwrite<char[]>(k_import_read_size);
    std::optional<ChunkWriter> writer;
    if (writer_fd >= 0) writer.emplace(writer_fd);
    Sha256 hash;
    std::uint64_t read_so_far = 0;
    while (true) {
        if (cancel.load(std::memory_order_relaxed)) return fail("cancelled");
        const ssize_t got = ::read(in.get(), buffer.get(), k_import_read_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("read " + path_text(source) + ": " + errno_text());
        }
        if (got == 0) break;
        const auto size = static_cast<std::size_t>(got);
        read_so_far += size;
        // Grown while it is read: the plan's size limits hold, not the file's.
        if (read_so_far > item.size) return fail("read " + path_text(source) + changed);
        if (writer) writer->post(buffer.get(), size);
        hash.update(buffer.get(), size);
        if (writer)
            if (auto ec = writer->wait()) return fail("write failed: " + io_error_text(ec));
        progress.add(size);
    }
    if (read_so_far != item.size) return fail("read " + path_text(source) + changed);
    return hash.hex_digest();
}

Result<std::vector<ImportedFile>> run_import(const ImportPlan& plan, ImportMode mode, const std::atomic<bool>& cancel,
                                             ImportProgressSink sink) {
    std::uint64_t total = 0;
    for (const auto& item : plan.items) total += item.size;
    std::error_code ec;
    fs::create_directories(plan.model_folder, ec);
    if (ec) return fail("create model folder: " + io_error_text(ec));

    ImportProgress progress(total, std::move(sink));
    CreatedPaths created(plan);
    std::vector<ImportedFile> imported;
    for (const ImportPlanItem& item : plan.items) {
        auto digest = mode == ImportMode::copy ? copy_item(item, cancel, progress, created)
                                               : reference_item(item, cancel, progress, created);
        if (!digest) return fail(std::move(digest.error()));
        imported.push_back({item.file, item.size, std::move(*digest)});
    }
    created.keep();
    progress.finish();
    return imported;
}

}  // namespace quill::local_ai
