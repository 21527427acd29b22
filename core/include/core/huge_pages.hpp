// Large buffers in huge pages.
//
// A first touch of fresh memory costs one page fault per 4 KiB, and on a
// virtual machine each fault costs microseconds: filling a few hundred MiB
// of weights or working memory then takes longer than the work done on it.
// Asked for before the first touch, the system may back the memory with
// 2 MiB pages instead, 512 times fewer faults.
#pragma once

#include <cstddef>

namespace quill {

inline constexpr std::size_t k_huge_page_bytes = std::size_t{2} << 20;

// Asks for the whole huge pages inside [begin, begin + bytes) to be backed
// by huge pages where the system gives them on request. The memory around
// them may belong to other allocations, so a buffer smaller than a huge
// page gets no advice. Only advice: nothing fails if it is not taken.
void advise_huge_pages(void* begin, std::size_t bytes);

}  // namespace quill
