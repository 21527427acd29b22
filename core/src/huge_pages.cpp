/*
 * Asks the kernel to back a memory range with huge pages; it is only a hint, so a refusal is
 * ignored.
 */
#include "core/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace quill {

void advise_huge_pages(void* begin, std::size_t bytes) {
    if (!begin || bytes == 0) return;
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    // The start rounds up and the end down, leaving only whole huge pages inside the range, if
    // there are any.
    const std::uintptr_t first = (start + k_huge_page_bytes - 1) & ~(k_huge_page_bytes - 1);
    const std::uintptr_t last = (start + bytes) & ~(k_huge_page_bytes - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace quill
