#include "core/writeback.hpp"

#include <fcntl.h>

namespace quill {

void WritebackStarter::wrote(std::uint64_t n) {
    unsubmitted_ += n;
    if (unsubmitted_ < step_) return;
    // The whole file: pages already under writeback are skipped.
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    unsubmitted_ = 0;
}

}  // namespace quill
