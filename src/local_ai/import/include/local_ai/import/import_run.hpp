// Carrying an import plan out: each file read once, its SHA-256 computed
// while it is copied (or, for a reference, while it is read), checked, and
// put in place by rename (or as a link to the source). An import lands whole
// or not at all: on any failure, cancel included, everything it created is
// removed again.
//
// Blocking; run it on the blocking pool. The cancel flag may be set from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "local_ai/import/import_plan.hpp"

namespace quill::local_ai {

struct ImportedFile {
    std::string file;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    static constexpr std::string_view json_name = "ImportedFile";
    static constexpr auto json_fields =
        std::make_tuple(json::field("file", &ImportedFile::file), json::field("sizeBytes", &ImportedFile::size_bytes),
                        json::field("sha256", &ImportedFile::sha256));
};

inline constexpr std::size_t k_import_read_size = 4u << 20;
inline constexpr std::chrono::milliseconds k_import_progress_gap{250};

// (bytes read so far over all files, the import's total)
using ImportProgressSink = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The running total and the pacing clock of one whole import.
class ImportProgress {
public:
    ImportProgress(std::uint64_t total, ImportProgressSink sink)
        : total_(total), sink_(std::move(sink)), last_(std::chrono::steady_clock::now()) {}
    // Counts `bytes`; reports when 250 ms have passed since the last report.
    void add(std::uint64_t bytes);
    // Reports (total, total).
    void finish();

private:
    std::uint64_t total_, done_ = 0;
    ImportProgressSink sink_;
    std::chrono::steady_clock::time_point last_;
};

// Reads the item's source once through one 4 MiB buffer, feeding SHA-256
// and, when `writer_fd` is not -1, that descriptor. The source is opened
// without following a link and without blocking, and read only while it is
// the regular file of the plan (its device, inode and size) and stays that
// size. The digest in lower-case hex, or "cancelled" (the flag is read before
// every read), "open <path>: <e>", "read <path>: <e>", "write failed: <e>",
// "open <path>: the file changed after it was checked" (also after "read
// <path>" for a file that grows or shrinks while it is read).
Result<std::string> hash_and_copy(const ImportPlanItem& item, int writer_fd, const std::atomic<bool>& cancel,
                                  ImportProgress& progress);

Result<std::vector<ImportedFile>> run_import(const ImportPlan& plan, ImportMode mode, const std::atomic<bool>& cancel,
                                             ImportProgressSink progress);

}  // namespace quill::local_ai
