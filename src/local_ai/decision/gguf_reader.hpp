// Private to the decision model: the bounded GGUF v3 reader of the split.
// Every read is checked against the file size taken once at open, before
// any bytes are set aside for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quill::local_ai::decision {

// What the split keeps of a value: a string, a u32 (type 4), an f32
// (type 6), or nothing for every other type (arrays included).
struct GgufValue {
    enum class Kind { other, string, u32, f32 };
    Kind kind = Kind::other;
    std::string text;
    std::uint32_t u32 = 0;
    float f32 = 0;
};

struct GgufEntry {
    std::string key;
    std::string raw;  // the entry exactly as the file holds it: key, type, value
    GgufValue value;
};

struct GgufTensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t ggml_type = 0;
    std::uint64_t offset = 0;  // from the start of the data
    std::uint64_t size = 0;    // up to the next tensor (or the end of the data)
};

// The source file behind a read buffer. Not thread-safe.
class GgufReader {
public:
    // Fails with "Tirn: <system error>" or the system's error of its size.
    static Result<GgufReader> open(const std::filesystem::path& path);

    std::uint64_t size() const { return size_; }
    std::uint64_t position() const { return pos_; }
    int fd() const { return fd_.get(); }

    // Appends n bytes at the position to `out` and advances; "GGUF: the file
    // is shorter than its header says" when fewer remain.
    Status read_bytes(std::uint64_t n, std::string& out);
    Result<std::uint32_t> read_u32(std::string* raw = nullptr);
    Result<std::uint64_t> read_u64(std::string* raw = nullptr);
    // A length (at most 1 GiB: "GGUF: string too long") and UTF-8 bytes
    // ("GGUF: string is not UTF-8"); both appended to `raw` when given.
    Result<std::string> read_string(std::string* raw = nullptr);
    // A value of `type`, its bytes appended to `raw`; arrays nest at most
    // four deep ("GGUF: arrays nested too deep").
    Result<GgufValue> read_value(std::uint32_t type, std::string& raw, int depth);

    // Reads exactly `n` bytes at `offset` (no buffer); the system's error
    // text, or "failed to fill whole buffer" when the file has shrunk.
    Status read_at(std::uint64_t offset, char* out, std::size_t n) const;

private:
    GgufReader(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    Status fill(char* out, std::uint64_t n);

    UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
    std::string buffer_;          // the file's bytes from buffer_start_ on
    std::uint64_t buffer_start_ = 0;
};

}  // namespace quill::local_ai::decision
