// Writing a new file under the first free name of a series, never over an
// existing file, and whole or not at all.
//
// The bytes go into an unnamed temporary in the folder (O_TMPFILE), synced,
// which then gets the first free candidate name with linkat; where the file
// system refuses unnamed temporaries, a hidden temporary is moved to the
// name with renameat2(RENAME_NOREPLACE). Either way a crash leaves no part
// of the file under a candidate name, and an existing file is never
// opened, truncated or replaced: of two writers racing for one name, the
// second takes the next candidate.
//
// Thread-safe.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quill::publish_beside {

inline constexpr int k_max_candidates = 100;

// The name itself for n = 1; for n = 2..100 the part before the last "."
// with " (n)" added, then the last "." and the rest ("subtitles (2).srt");
// a name without a "." after its first character gets " (n)" at its end.
std::string candidate_name(std::string_view name, int n);

// Test seams.
struct WriteHooks {
    std::function<void()> midway;      // half of the bytes written
    bool refuse_unnamed_temporary = false;  // as a file system without O_TMPFILE
};

// Writes `bytes` into the folder `folder_fd` under the first free
// candidate of `name` and returns the name used. Failures: "no free file
// name" when all 100 exist; "could not write the file: <error>" otherwise.
Result<std::string> write_under_free_name(int folder_fd, std::string_view name, std::span<const std::uint8_t> bytes,
                                          const WriteHooks& hooks = {});

}  // namespace quill::publish_beside
