/*
 * Checks which pages the kernel really flags after advise_huge_pages, reading the flags back from
 * smaps rather than trusting the call. Each test maps fresh anonymous memory, advises ranges
 * placed relative to the first huge-page boundary in it, then probes single addresses. Both tests
 * skip when the kernel has no transparent huge page setting.
 */
#include "core/huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quill {
namespace {

// Whether the mapping holding `address` is marked for huge pages, from
// this process's /proc/self/smaps.
bool marked_huge(std::uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        // A mapping header has its first space before its first colon, while a `Name: value` line
        // has the colon first, so only headers change `inside`.
        if (range >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = address >= start && address < end;
            continue;
        }
        // The added space lets ` hg ` match when it is the last flag on the line.
        if (inside && line.rfind("VmFlags:", 0) == 0) return (line + " ").find(" hg ") != std::string::npos;
    }
    ADD_FAILURE() << "no mapping holds " << address;
    return false;
}

struct Mapping {
    // The boundary lies at most one huge page past the base, so ranges reaching six huge pages
    // beyond it stay inside the mapping.
    static constexpr std::size_t k_bytes = 16 * k_huge_page_bytes;
    void* base = ::mmap(nullptr, k_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ~Mapping() {
        if (base != MAP_FAILED) ::munmap(base, k_bytes);
    }
    std::uintptr_t at(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(base) + offset; }
    // The first huge-page boundary past the mapping's first page.
    std::uintptr_t boundary() const { return (at(4096) + k_huge_page_bytes - 1) & ~(k_huge_page_bytes - 1); }
};

bool system_has_huge_pages() { return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"); }

TEST(HugePages, OnlyTheWholeHugePagesInsideTheBufferAreMarked) {
    if (!system_has_huge_pages()) GTEST_SKIP() << "this kernel has no transparent huge pages";
    Mapping m;
    ASSERT_NE(m.base, MAP_FAILED);
    // From one page in to a page short of the end of the sixth huge page
    // after the first boundary: the five whole huge pages between.
    const std::uintptr_t first = m.boundary();
    const std::uintptr_t begin = first - 4096, end = first + 6 * k_huge_page_bytes - 4096;
    advise_huge_pages(reinterpret_cast<void*>(begin), end - begin);
    // Advice on part of a mapping splits it, so each probed address finds an smaps entry with its
    // own flags.
    EXPECT_FALSE(marked_huge(begin));
    EXPECT_TRUE(marked_huge(first));
    // These two probes are 4096 bytes apart, on either side of the fifth huge page's end; rounding
    // the range's end up would fail the second.
    EXPECT_TRUE(marked_huge(first + 5 * k_huge_page_bytes - 4096));
    EXPECT_FALSE(marked_huge(first + 5 * k_huge_page_bytes));
    EXPECT_FALSE(marked_huge(end - 4096));
}

TEST(HugePages, ABufferWithinOneHugePageOrEmptyIsLeftAlone) {
    if (!system_has_huge_pages()) GTEST_SKIP() << "this kernel has no transparent huge pages";
    Mapping m;
    ASSERT_NE(m.base, MAP_FAILED);
    const std::uintptr_t first = m.boundary();
    // This range starts a page after one boundary and stops a page before the next, so it holds no
    // whole huge page.
    advise_huge_pages(reinterpret_cast<void*>(first + 4096), k_huge_page_bytes - 8192);
    advise_huge_pages(reinterpret_cast<void*>(first), 0);
    advise_huge_pages(nullptr, 4 * k_huge_page_bytes);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(marked_huge(first + i * k_huge_page_bytes)) << i;
}

}  // namespace
}  // namespace quill
