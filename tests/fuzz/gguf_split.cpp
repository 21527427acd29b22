// The split of a downloaded decision model (local_ai/decision/gguf_split.hpp)
// on any file: its bounded GGUF reader, the decision checks and the head's
// decoding, then both outputs written as the split writes them. The input is
// the downloaded file; it and both outputs are memory files reached through
// /proc/self/fd, so that the split's own opening, reading, writing and
// flushing run as they do on disk, without the disk.
//
// What a split writes must hold up: the head file reads back through the
// head reader, the model file is read by the split's reader again as far as
// the head (which it no longer holds), and it is not much larger than its
// source: the outputs are the source's bytes less the head, with padding.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_target.hpp"
#include "local_ai/decision/gguf_split.hpp"
#include "local_ai/decision/pointer_head.hpp"

namespace {

namespace decision = quill::local_ai::decision;

struct MemoryFile {
    int fd;
    std::string path;
};

MemoryFile memory_file(const char* name) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    fuzz::require(fd >= 0, "a memory file");
    return {fd, "/proc/self/fd/" + std::to_string(fd)};
}

MemoryFile source, model, head;

std::uint64_t size_of(int fd) {
    struct stat st {};
    fuzz::require(::fstat(fd, &st) == 0, "a memory file has a size");
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    source = memory_file("download.gguf");
    model = memory_file("model.gguf");
    head = memory_file("head.safetensors");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::require(::ftruncate(source.fd, 0) == 0 && ::pwrite(source.fd, data, size, 0) == static_cast<ssize_t>(size),
                  "the download is written");
    auto split = decision::split_decision_file(source.path, model.path, head.path);
    if (!split) {
        fuzz::require(!split.error().empty(), "a refusal says why");
        return 0;
    }
    auto pointer = decision::read_pointer_head(head.path);
    fuzz::require(pointer.has_value(), "the head file written reads back");

    fuzz::require(size_of(model.fd) <= 3 * static_cast<std::uint64_t>(size) + 4096,
                  "the model file is no more than its source and padding");
    // The model file again through the split: it reads, and stops at the
    // head it no longer holds.
    const MemoryFile again_model = memory_file("again.gguf"), again_head = memory_file("again.safetensors");
    auto again = decision::split_decision_file(model.path, again_model.path, again_head.path);
    ::close(again_model.fd);
    ::close(again_head.fd);
    fuzz::require(!again && again.error() == "Tirn GGUF has no cls.output.weight",
                  "the model file reads as the source did, without its head");
    return 0;
}
