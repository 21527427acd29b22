#include "local_ai/decision/gguf_split.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>

#include "core/durable_file.hpp"
#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/unique_fd.hpp"
#include "core/writeback.hpp"
#include "gguf_reader.hpp"
#include "models/download_registry.hpp"
#include "local_ai/decision/pointer_head.hpp"

namespace quill::local_ai::decision {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_piece = 1'048'576;  // the model's write buffer and copy piece
constexpr std::uint32_t k_f32 = 0, k_f16 = 1, k_q8_0 = 8, k_bf16 = 30;
constexpr const char* k_head_weight = "cls.output.weight";
constexpr const char* k_head_bias = "cls.output.bias";

std::atomic<SplitFault> g_fault{SplitFault::none};

// Opens an output of the split; the system's error text on failure.
using OpenOutput = std::function<Result<UniqueFd>()>;

// True once for the injected fault, which is then spent.
bool take_fault(SplitFault fault) {
    SplitFault expected = fault;
    return g_fault.compare_exchange_strong(expected, SplitFault::none);
}

// An output file behind a write buffer. Errors are the system's text.
class OutFile {
public:
    explicit OutFile(UniqueFd fd) : fd_(std::move(fd)), writeback_(fd_.get()) { buffer_.reserve(k_piece); }

    // `fail_writes`: the test seam's failure while writing.
    void fail_writes() { fail_writes_ = true; }

    Status write(const char* data, std::size_t n) {
        if (buffer_.size() + n > k_piece) {
            if (auto r = flush(); !r) return r;
            if (n >= k_piece) return write_through(data, n);
        }
        buffer_.append(data, n);
        return {};
    }
    Status write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
    Status zeros(std::uint64_t n) {
        static const char k_zero[64] = {};
        while (n > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof k_zero));
            if (auto r = write(k_zero, take); !r) return r;
            n -= take;
        }
        return {};
    }
    Status flush() {
        Status written = write_through(buffer_.data(), buffer_.size());
        buffer_.clear();
        return written;
    }
    // Appends `n` bytes of `from` at `offset`: inside the kernel where both
    // file systems can (copy_file_range, no pass through this process),
    // otherwise through `piece`.
    Status copy(const GgufReader& from, std::uint64_t offset, std::uint64_t n, std::string& piece) {
        if (auto r = flush(); !r) return r;
        while (n > 0 && in_kernel_ && !fail_writes_) {
            loff_t at = static_cast<loff_t>(offset);
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, k_copy_step));
            const ssize_t got = ::copy_file_range(from.fd(), &at, fd_.get(), nullptr, take, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                in_kernel_ = false;  // nothing was copied: the rest goes through `piece`
                break;
            }
            if (got < 0) return fail(errno_text());
            if (got == 0) return fail("failed to fill whole buffer");
            offset += static_cast<std::uint64_t>(got);
            n -= static_cast<std::uint64_t>(got);
            writeback_.wrote(static_cast<std::uint64_t>(got));
        }
        while (n > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece.size()));
            if (auto r = from.read_at(offset, piece.data(), take); !r) return r;
            if (auto r = write(piece.data(), take); !r) return r;
            offset += take;
            n -= take;
        }
        return {};
    }
    // Flushes and puts the file's bytes on the disk.
    Status sync() {
        if (auto r = flush(); !r) return r;
        if (::fsync(fd_.get()) != 0) return fail(errno_text());
        return {};
    }

private:
    Status write_through(const char* data, std::size_t n) {
        if (n == 0) return {};
        if (fail_writes_) {
            // Half of it reaches the file, as with a disk that fills up.
            (void)write_all(fd_.get(), data, n / 2);
            return fail(errno_text(EIO));
        }
        if (auto r = write_all(fd_.get(), data, n); !r) return fail(io_error_text(r.error()));
        writeback_.wrote(n);
        return {};
    }

    static constexpr std::size_t k_copy_step = 64u << 20;
    UniqueFd fd_;
    // Hands what was written to the disk as it goes.
    WritebackStarter writeback_;
    std::string buffer_;
    bool fail_writes_ = false;
    bool in_kernel_ = true;
};

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    const std::uint64_t rest = value % alignment;
    return rest == 0 ? value : value + (alignment - rest);
}

void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// Bytes that hold `count` values of a head type; none when that does not fit
// 64 bits or the type is not one of the four.
std::optional<std::uint64_t> bytes_for(std::uint32_t type, std::uint64_t count) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    switch (type) {
        case k_f32: return count <= max / 4 ? std::optional(count * 4) : std::nullopt;
        case k_f16:
        case k_bf16: return count <= max / 2 ? std::optional(count * 2) : std::nullopt;
        case k_q8_0: {
            const std::uint64_t blocks = count / 32 + (count % 32 != 0);
            return blocks <= max / 34 ? std::optional(blocks * 34) : std::nullopt;
        }
        default: return std::nullopt;
    }
}

// A head tensor's values: at most its `size` bytes, and never more than its
// `count` values need, are read from the source.
Result<std::vector<float>> read_head_values(const GgufReader& reader, std::uint64_t data_start, const GgufTensor& tensor,
                                            std::uint64_t count) {
    if (tensor.ggml_type != k_f32 && tensor.ggml_type != k_f16 && tensor.ggml_type != k_bf16 &&
        tensor.ggml_type != k_q8_0)
        return decode_head_tensor(tensor.ggml_type, {}, count);
    const auto needed = bytes_for(tensor.ggml_type, count);
    const std::uint64_t take = needed ? std::min(*needed, tensor.size) : tensor.size;
    std::string bytes(static_cast<std::size_t>(take), '\0');
    if (auto r = reader.read_at(data_start + tensor.offset, bytes.data(), bytes.size()); !r)
        return fail(std::move(r.error()));
    return decode_head_tensor(tensor.ggml_type, bytes, count);
}

const GgufTensor* find_gguf_tensor(const std::vector<GgufTensor>& tensors, std::string_view name) {
    for (const auto& t : tensors)
        if (t.name == name) return &t;
    return nullptr;
}

struct Source {
    std::vector<GgufEntry> entries;
    std::map<std::string, GgufValue> values;
    std::vector<GgufTensor> tensors;  // in file order
    std::string arch;
    float temperature = 0;
    std::uint64_t alignment = 32;
    std::uint64_t data_start = 0;
};

Status read_metadata(GgufReader& reader, Source& src) {
    std::string magic;
    if (auto r = reader.read_bytes(4, magic); !r) return r;
    if (magic != "GGUF") return fail("not a GGUF file");
    auto version = reader.read_u32();
    if (!version) return fail(std::move(version.error()));
    if (*version != 3) return fail("GGUF version " + std::to_string(*version) + " isn't handled");
    auto n_tensors = reader.read_u64();
    if (!n_tensors) return fail(std::move(n_tensors.error()));
    auto n_entries = reader.read_u64();
    if (!n_entries) return fail(std::move(n_entries.error()));
    if (*n_tensors > reader.size() / 24 || *n_entries > reader.size() / 13)
        return fail("GGUF: more entries than the file can hold");

    // The lists grow with what is read, not with the counts the file claims.
    for (std::uint64_t i = 0; i < *n_entries; ++i) {
        GgufEntry entry;
        auto key = reader.read_string(&entry.raw);
        if (!key) return fail(std::move(key.error()));
        auto type = reader.read_u32(&entry.raw);
        if (!type) return fail(std::move(type.error()));
        auto value = reader.read_value(*type, entry.raw, 0);
        if (!value) return fail(std::move(value.error()));
        entry.key = std::move(*key);
        entry.value = std::move(*value);
        src.values[entry.key] = entry.value;
        src.entries.push_back(std::move(entry));
    }

    const auto string_of = [&](const std::string& key) -> const std::string* {
        auto it = src.values.find(key);
        return it == src.values.end() || it->second.kind != GgufValue::Kind::string ? nullptr : &it->second.text;
    };
    const std::string* arch = string_of("general.architecture");
    if (!arch) return fail("GGUF has no architecture");
    src.arch = *arch;
    const std::string* kind = string_of(src.arch + ".decision.type");
    if (!kind || *kind != "tirn") return fail("this GGUF is not a Tirn decision model");

    std::vector<float> temperatures;
    for (const char* question_type : {"choice", "noul", "score"}) {
        auto it = src.values.find(src.arch + ".decision.temperature." + question_type);
        if (it == src.values.end()) continue;
        if (it->second.kind == GgufValue::Kind::f32) temperatures.push_back(it->second.f32);
    }
    if (temperatures.empty()) return fail("Tirn GGUF has no temperature");
    for (float t : temperatures)
        if (std::fabs(static_cast<double>(t) - static_cast<double>(temperatures[0])) > 0.000001)
            return fail("Tirn GGUF has different temperatures per question type, which isn't handled");
    src.temperature = temperatures[0];

    if (auto it = src.values.find("general.alignment"); it != src.values.end()) {
        if (it->second.kind == GgufValue::Kind::u32) {
            if (it->second.u32 == 0) return fail("GGUF: alignment 0");
            src.alignment = it->second.u32;
        }
    }

    for (std::uint64_t i = 0; i < *n_tensors; ++i) {
        GgufTensor t;
        auto name = reader.read_string();
        if (!name) return fail(std::move(name.error()));
        t.name = std::move(*name);
        auto n_dims = reader.read_u32();
        if (!n_dims) return fail(std::move(n_dims.error()));
        for (std::uint32_t d = 0; d < *n_dims; ++d) {
            auto dim = reader.read_u64();
            if (!dim) return fail(std::move(dim.error()));
            t.dims.push_back(*dim);
        }
        auto type = reader.read_u32();
        if (!type) return fail(std::move(type.error()));
        auto offset = reader.read_u64();
        if (!offset) return fail(std::move(offset.error()));
        // As the format (and llama.cpp's loader) requires. The model file
        // pads every tensor to the alignment, so tensors placed off it could
        // make a small download write gigabytes of padding.
        if (*offset % src.alignment != 0)
            return fail("GGUF: tensor " + t.name + " is not aligned to " + std::to_string(src.alignment) + " bytes");
        t.ggml_type = *type;
        t.offset = *offset;
        src.tensors.push_back(std::move(t));
    }

    src.data_start = align_up(reader.position(), src.alignment);
    if (reader.size() < src.data_start) return fail("GGUF: no tensor data");
    const std::uint64_t data_length = reader.size() - src.data_start;
    std::vector<std::size_t> order(src.tensors.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return src.tensors[a].offset < src.tensors[b].offset; });
    for (std::size_t i = 0; i < order.size(); ++i) {
        GgufTensor& t = src.tensors[order[i]];
        const std::uint64_t end = i + 1 < order.size() ? src.tensors[order[i + 1]].offset : data_length;
        if (end < t.offset) return fail("GGUF: a tensor starts past the end of the file");
        t.size = end - t.offset;
    }
    return {};
}

Result<PointerHead> read_head(const GgufReader& reader, const Source& src) {
    const GgufTensor* weight = find_gguf_tensor(src.tensors, k_head_weight);
    if (!weight) return fail(std::string("Tirn GGUF has no ") + k_head_weight);
    const GgufTensor* bias = find_gguf_tensor(src.tensors, k_head_bias);
    if (!bias) return fail(std::string("Tirn GGUF has no ") + k_head_bias);
    const auto& d = weight->dims;
    if (d.size() < 2 || d[1] % 2 != 0 || bias->dims != std::vector<std::uint64_t>{d[1]} ||
        (d[0] != 0 && d[1] > std::numeric_limits<std::uint64_t>::max() / d[0]))
        return fail("Tirn head has the wrong shape");
    // The head file must stay readable (its header takes well under 4 KiB).
    constexpr std::uint64_t k_max_values = (k_max_head_file_bytes - 4096) / 4;
    if (d[0] * d[1] > k_max_values || d[0] * d[1] + d[1] > k_max_values)
        return fail("Tirn head is too large: " + std::to_string(d[0]) + " x " + std::to_string(d[1]) +
                    " values (a head file is at most " + std::to_string(k_max_head_file_bytes) + " bytes)");
    auto w = read_head_values(reader, src.data_start, *weight, d[0] * d[1]);
    if (!w) return fail(std::move(w.error()));
    auto b = read_head_values(reader, src.data_start, *bias, d[1]);
    if (!b) return fail(std::move(b.error()));

    PointerHead head;
    head.hidden_size = d[0];
    head.head_dim = d[1] / 2;
    head.temperature = src.temperature;
    const auto half_w = static_cast<std::ptrdiff_t>(head.head_dim * d[0]);
    const auto half_b = static_cast<std::ptrdiff_t>(head.head_dim);
    head.q_weight.assign(w->begin(), w->begin() + half_w);
    head.k_weight.assign(w->begin() + half_w, w->end());
    head.q_bias.assign(b->begin(), b->begin() + half_b);
    head.k_bias.assign(b->begin() + half_b, b->end());
    return head;
}

Status write_head_file(const OpenOutput& open_head, const PointerHead& head) {
    auto fd = open_head();
    if (!fd) return fail("Tirn head: " + fd.error());
    OutFile out(std::move(*fd));
    if (take_fault(SplitFault::head_write)) out.fail_writes();
    if (auto r = out.write(pointer_head_bytes(head)); !r) return fail("Tirn head: " + r.error());
    if (auto r = out.sync(); !r) return fail("Tirn head: " + r.error());
    return {};
}

Status write_model_file(const OpenOutput& open_model, const GgufReader& reader, const Source& src,
                        const std::vector<const GgufTensor*>& kept) {
    auto fd = open_model();
    if (!fd) return fail("Tirn: " + fd.error());
    OutFile out(std::move(*fd));
    if (take_fault(SplitFault::model_write)) out.fail_writes();

    const std::string left_out = src.arch + ".embedding_length_out";
    std::string header = "GGUF";
    put_u32(header, 3);
    put_u64(header, kept.size());
    std::uint64_t kept_entries = 0;
    for (const auto& e : src.entries) kept_entries += e.key != left_out;
    put_u64(header, kept_entries);
    for (const auto& e : src.entries)
        if (e.key != left_out) header += e.raw;
    std::uint64_t offset = 0;
    for (const GgufTensor* t : kept) {
        put_u64(header, t->name.size());
        header += t->name;
        put_u32(header, static_cast<std::uint32_t>(t->dims.size()));
        for (std::uint64_t d : t->dims) put_u64(header, d);
        put_u32(header, t->ggml_type);
        put_u64(header, offset);
        offset += align_up(t->size, src.alignment);
    }
    header.append(align_up(header.size(), src.alignment) - header.size(), '\0');
    if (auto r = out.write(header); !r) return r;

    std::string piece(std::min<std::uint64_t>(k_piece, reader.size()), '\0');
    for (const GgufTensor* t : kept) {
        if (auto r = out.copy(reader, src.data_start + t->offset, t->size, piece); !r) return r;
        if (auto r = out.zeros(align_up(t->size, src.alignment) - t->size); !r) return r;
    }
    return out.sync();
}

// Both outputs of a split, each opened when its turn comes.
Status split_into(const fs::path& source, const OpenOutput& open_model, const OpenOutput& open_head) {
    auto reader = GgufReader::open(source);
    if (!reader) return fail(std::move(reader.error()));
    Source src;
    if (auto r = read_metadata(*reader, src); !r) return r;
    auto head = read_head(*reader, src);
    if (!head) return fail(std::move(head.error()));

    const GgufTensor* weight = find_gguf_tensor(src.tensors, k_head_weight);
    const GgufTensor* bias = find_gguf_tensor(src.tensors, k_head_bias);
    std::vector<const GgufTensor*> kept;
    for (const auto& t : src.tensors)
        if (&t != weight && &t != bias) kept.push_back(&t);
    std::stable_sort(kept.begin(), kept.end(), [](const GgufTensor* a, const GgufTensor* b) { return a->offset < b->offset; });

    if (auto r = write_head_file(open_head, *head); !r) return r;
    return write_model_file(open_model, *reader, src, kept);
}

// ---- the split inside the models folder ------------------------------------
//
// A download keeps "<name>.part" beside its target to resume, so the split
// never writes under a name of that kind: its outputs are durable files
// without a name until they are complete, or, where the file system has no
// such files, under fresh hidden names of the writer's own (created
// exclusively, so a link there is never followed). Only those are removed,
// and a target that appeared or was replaced while it ran stays as it is.

std::atomic<bool> g_named_temporaries{false};
std::mutex g_written_hook_mutex;
std::function<void()> g_written_hook;  // guarded by g_written_hook_mutex

void run_written_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_written_hook_mutex);
        hook = g_written_hook;
    }
    if (hook) hook();
}

// One output of the split while it is written. `before` is what was at its
// target when the split began: that file (and only that one) is replaced.
class Output {
public:
    Output(int dir, std::string target, std::optional<FileIdentity> before)
        : dir_(dir), target_(std::move(target)), before_(before) {}

    // The file to write (once).
    Result<UniqueFd> open() {
        DurableOptions options{.mode = 0644, .exact_mode = false, .no_replace = !before_, .replaces_only = before_,
                               .temp_suffix = ".split", .unnamed = !g_named_temporaries.load()};
        auto file = DurableFile::create_at(dir_, target_, options);
        if (!file) return fail(io_error_text(file.error().code));
        const int copy = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return fail(errno_text());
        file_.emplace(std::move(*file));
        return UniqueFd(copy);
    }

    // Puts the written file at its target; a target that appeared or was
    // replaced since stays, and the split fails.
    Status place() {
        auto placed = file_->commit();
        // A folder that cannot be synced leaves the file in place all the same.
        if (placed || placed.error().step == DurableStep::sync_folder) return {};
        if (placed.error().step == DurableStep::place && placed.error().code == std::errc::file_exists)
            return fail(target_ + (before_ ? " was replaced" : " appeared") +
                        " while the split ran, so it was left as it is; the download stays");
        return fail(io_error_text(placed.error().code));
    }

private:
    int dir_;
    std::string target_;
    std::optional<FileIdentity> before_;
    std::optional<DurableFile> file_;
};

}  // namespace

void test_inject_split_fault(SplitFault fault) { g_fault.store(fault); }

float f16_to_f32(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ff;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        // Infinity, or a NaN: payload kept and made quiet, as the conversion
        // instruction does.
        bits = sign | 0x7f800000u | (mantissa << 13) | (mantissa != 0 ? 0x400000u : 0u);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;  // signed zero
    } else {
        // Subnormal half: normalise into the single-precision range.
        std::uint32_t e = 113;
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3ff) << 13);
    }
    return std::bit_cast<float>(bits);
}

Result<std::vector<float>> decode_head_tensor(std::uint32_t type, std::string_view bytes, std::uint64_t count) {
    std::vector<float> values;
    const auto u16_at = [&](std::size_t i) {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + i, 2);
        return v;
    };
    // Never more than `count` values (or than the bytes hold) are made.
    const auto room = [&](std::size_t unit, std::size_t per_unit) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.size() / unit * per_unit));
    };
    switch (type) {
        case k_f32:
            values.resize(room(4, 1));
            if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
            break;
        case k_f16:
            values.reserve(room(2, 1));
            for (std::size_t i = 0; i + 2 <= bytes.size() && values.size() < count; i += 2)
                values.push_back(f16_to_f32(u16_at(i)));
            break;
        case k_bf16:
            values.reserve(room(2, 1));
            for (std::size_t i = 0; i + 2 <= bytes.size() && values.size() < count; i += 2)
                values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(u16_at(i)) << 16));
            break;
        case k_q8_0:
            values.reserve(room(34, 32));
            for (std::size_t b = 0; b + 34 <= bytes.size() && values.size() < count; b += 34) {
                const float d = f16_to_f32(u16_at(b));
                for (std::size_t j = 0; j < 32 && values.size() < count; ++j)
                    values.push_back(static_cast<float>(static_cast<std::int8_t>(bytes[b + 2 + j])) * d);
            }
            break;
        default:
            return fail("Tirn head stored as GGUF type " + std::to_string(type) + ", which isn't handled");
    }
    if (values.size() < count) return fail("Tirn head tensor is truncated");
    return values;
}

Status split_decision_file(const fs::path& source, const fs::path& model_out, const fs::path& head_out) {
    const auto create = [](const fs::path& path) {
        return [&path]() -> Result<UniqueFd> {
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!fd) return fail(errno_text());
            return fd;
        };
    };
    return split_into(source, create(model_out), create(head_out));
}

Status split_decision_gguf(const fs::path& folder, std::string_view source_file, std::string_view model_file,
                           std::string_view head_file, models::DownloadRegistry& registry) {
    const std::string source(source_file), model(model_file), head(head_file);
    // The download, an import or another split of any of the three names
    // would be writing where this split reads or writes.
    auto claimed = registry.try_begin_all(
        {models::path_key(folder / source), models::path_key(folder / model), models::path_key(folder / head)});
    if (!claimed) return fail(std::move(claimed.error()));
    if (!claimed->lease) {
        const std::string& busy = claimed->busy == 0 ? source : claimed->busy == 1 ? model : head;
        return fail(busy + " is being downloaded, imported or split; try again when that has finished");
    }

    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("Tirn: " + errno_text());
    const std::optional<FileIdentity> source_before = file_identity_at(dir.get(), source);

    // Both outputs are complete and on the disk before either replaces a
    // file, so a failure while writing leaves every existing file as it was.
    Output model_out(dir.get(), model, file_identity_at(dir.get(), model));
    Output head_out(dir.get(), head, file_identity_at(dir.get(), head));
    if (auto r = split_into(folder / source, [&] { return model_out.open(); }, [&] { return head_out.open(); }); !r)
        return r;
    run_written_hook();
    if (auto r = head_out.place(); !r) return r;
    if (take_fault(SplitFault::model_rename)) return fail(errno_text(EIO));
    if (auto r = model_out.place(); !r) return r;
    // The download goes, unless another file took its name meanwhile.
    if (source_before && file_identity_at(dir.get(), source) == source_before)
        ::unlinkat(dir.get(), source.c_str(), 0);
    return {};
}

void test_use_named_temporaries(bool named) { g_named_temporaries.store(named); }

void test_on_split_written(std::function<void()> hook) {
    std::lock_guard lock(g_written_hook_mutex);
    g_written_hook = std::move(hook);
}

}  // namespace quill::local_ai::decision
