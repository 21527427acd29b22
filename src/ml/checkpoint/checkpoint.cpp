#include "ml/checkpoint.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/io_result.hpp"
#include "core/unique_fd.hpp"
#include "unpickler.hpp"
#include "zip_reader.hpp"

namespace quill::ml {

struct CheckpointFile::Mapping {
    UniqueFd fd;  // kept open for the tensors' reads
    void* address = MAP_FAILED;
    std::size_t length = 0;
    ~Mapping() {
        if (address != MAP_FAILED) munmap(address, length);
    }
};

CheckpointFile::CheckpointFile(CheckpointFile&&) noexcept = default;
CheckpointFile& CheckpointFile::operator=(CheckpointFile&&) noexcept = default;
CheckpointFile::~CheckpointFile() = default;

namespace {

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The archive's folder: the prefix of its one "<folder>/data.pkl".
Result<std::string> archive_folder(const std::vector<ZipEntry>& entries) {
    for (const auto& e : entries) {
        const std::string_view n = e.name;
        constexpr std::string_view tail = "/data.pkl";
        if (n.size() > tail.size() && n.ends_with(tail) && n.substr(0, n.size() - tail.size()).find('/') == n.npos)
            return std::string(n.substr(0, n.size() - tail.size()));
    }
    return fail("the checkpoint holds no data.pkl");
}

const ZipEntry* entry_named(const std::vector<ZipEntry>& entries, std::string_view name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

// The highest element index the tensor reaches, plus one; false on overflow.
bool extent(const PickledTensor& t, std::uint64_t& end, std::uint64_t& elements) {
    elements = 1;
    for (std::uint64_t d : t.shape)
        if (__builtin_mul_overflow(elements, d, &elements)) return false;
    if (elements == 0) {
        end = t.offset;
        return true;
    }
    std::uint64_t last = t.offset;
    for (std::size_t i = 0; i < t.shape.size(); ++i) {
        std::uint64_t reach = 0;
        if (__builtin_mul_overflow(t.shape[i] - 1, t.stride[i], &reach)) return false;
        if (__builtin_add_overflow(last, reach, &last)) return false;
    }
    return !__builtin_add_overflow(last, std::uint64_t{1}, &end);
}

}  // namespace

Result<CheckpointFile> CheckpointFile::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("open checkpoint: " + errno_message());
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return fail("open checkpoint: " + errno_message());
    if (!S_ISREG(st.st_mode)) return fail("open checkpoint: not a regular file");
    CheckpointFile file;
    file.mapping_ = std::make_unique<Mapping>();
    if (st.st_size > 0) {
        file.mapping_->length = static_cast<std::size_t>(st.st_size);
        file.mapping_->address = mmap(nullptr, file.mapping_->length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (file.mapping_->address == MAP_FAILED) return fail("map checkpoint: " + errno_message());
        file.bytes_ = {static_cast<const std::uint8_t*>(file.mapping_->address), file.mapping_->length};
    }
    file.mapping_->fd = std::move(fd);
    return parse(std::move(file));
}

Result<CheckpointFile> CheckpointFile::from_bytes(std::span<const std::uint8_t> bytes) {
    CheckpointFile file;
    file.bytes_ = bytes;
    return parse(std::move(file));
}

Result<CheckpointFile> CheckpointFile::parse(CheckpointFile file) {
    auto entries = read_zip_entries(file.bytes_);
    if (!entries) return fail(std::move(entries.error()));
    auto folder = archive_folder(*entries);
    if (!folder) return fail(std::move(folder.error()));
    const ZipEntry* pickle = entry_named(*entries, *folder + "/data.pkl");
    if (!pickle->stored) return fail("the checkpoint's data.pkl is compressed");
    auto state = unpickle_state(pickle->data);
    if (!state) return fail(std::move(state.error()));

    std::vector<std::span<const std::uint8_t>> storage_bytes;
    for (const auto& s : state->storages) {
        const ZipEntry* e = entry_named(*entries, *folder + "/data/" + s.key);
        if (!e) return fail("the checkpoint has no data for storage " + in_quotes(s.key));
        if (!e->stored) return fail("the checkpoint's storage " + in_quotes(s.key) + " is compressed");
        std::uint64_t need = 0;
        if (__builtin_mul_overflow(s.elements, dtype_size(s.dtype), &need) || need > e->data.size())
            return fail("storage " + in_quotes(s.key) + " declares " + std::to_string(s.elements) +
                        " elements but holds " + std::to_string(e->data.size()) + " bytes");
        storage_bytes.push_back(e->data.first(static_cast<std::size_t>(need)));
    }

    // Elements of all the tensors viewing each storage so far.
    std::vector<std::uint64_t> viewed(state->storages.size(), 0);
    for (auto& [name, t] : state->tensors) {
        const PickledStorage& s = state->storages[t.storage];
        std::uint64_t end = 0, elements = 0;
        if (!extent(t, end, elements)) return fail("tensor " + in_quotes(name) + ": its size or stride overflows");
        if (end > s.elements)
            return fail("tensor " + in_quotes(name) + ": reaches element " + std::to_string(end) +
                        " of a storage of " + std::to_string(s.elements));
        // Repeated elements (a zero stride) could make a tiny file expand
        // into any amount of memory; a saved state never needs them beyond
        // its storage's size.
        if (elements > s.elements)
            return fail("tensor " + in_quotes(name) + ": has " + std::to_string(elements) +
                        " elements, more than its storage of " + std::to_string(s.elements));
        // Names sharing a storage: each is read out on its own, so a small
        // file naming one storage many times would ask for many times its
        // size. Views of a saved module (a tied weight, a transposed or
        // sliced view beside the whole) stay within twice the storage.
        std::uint64_t limit = 0;
        if (__builtin_add_overflow(viewed[t.storage], elements, &viewed[t.storage]) ||
            __builtin_mul_overflow(s.elements, std::uint64_t{k_max_views_per_storage}, &limit) ||
            viewed[t.storage] > limit)
            return fail("tensor " + in_quotes(name) + ": the tensors sharing storage " + in_quotes(s.key) +
                        " hold more than " + std::to_string(k_max_views_per_storage) + " times its " +
                        std::to_string(s.elements) + " elements");
        CheckpointTensor out;
        out.name = name;
        out.dtype = s.dtype;
        out.shape = std::move(t.shape);
        out.stride = std::move(t.stride);
        out.storage_offset = t.offset;
        out.elements = elements;
        out.storage = storage_bytes[t.storage];
        if (file.mapping_) {
            out.file = file.mapping_->fd.get();
            out.storage_at = static_cast<std::uint64_t>(out.storage.data() - file.bytes_.data());
        }
        file.tensors_.push_back(std::move(out));
    }
    return file;
}

const CheckpointTensor* CheckpointFile::find(std::string_view name) const {
    for (const auto& t : tensors_)
        if (t.name == name) return &t;
    return nullptr;
}

Result<std::vector<float>> checkpoint_tensor_to_f32(const CheckpointTensor& t) {
    std::vector<float> out(static_cast<std::size_t>(t.elements));
    if (auto s = checkpoint_tensor_into_f32(t, out); !s) return fail(std::move(s.error()));
    return out;
}

namespace {

// `size` bytes of the tensor's storage from its byte `at` (a range checked
// against the storage at open): with pread from an opened file, so that a
// file cut short since it was opened fails the read instead of faulting on
// the mapping; copied from memory otherwise.
Status read_storage(const CheckpointTensor& t, std::uint64_t at, std::uint8_t* to, std::size_t size) {
    if (size == 0) return {};
    if (t.file < 0) {
        std::memcpy(to, t.storage.data() + at, size);
        return {};
    }
    if (auto read = pread_whole(t.file, to, size, t.storage_at + at); !read)
        return fail("tensor " + in_quotes(t.name) + ": " + read.error());
    return {};
}

}  // namespace

Status checkpoint_tensor_into_f32(const CheckpointTensor& t, std::span<float> out) {
    if (out.size() != t.elements)
        return fail("tensor \"" + t.name + "\" has " + std::to_string(t.elements) + " elements, not " +
                    std::to_string(out.size()));
    const std::uint64_t size = dtype_size(t.dtype);
    if (t.elements == 0) return {};
    const std::uint64_t first = t.storage_offset * size;
    // Contiguous: the run read in pieces that stay in the core's cache
    // between the read and the widening; floats straight where they belong.
    bool contiguous = true;
    std::uint64_t expect = 1;
    for (std::size_t i = t.shape.size(); i-- > 0;) {
        if (t.shape[i] != 1 && t.stride[i] != expect) contiguous = false;
        expect *= t.shape[i];
    }
    if (contiguous && t.file < 0) return convert_to_f32(t.dtype, t.storage.subspan(first, t.elements * size), out);
    if (contiguous && t.dtype == Dtype::F32)
        return read_storage(t, first, reinterpret_cast<std::uint8_t*>(out.data()), out.size_bytes());
    if (contiguous) {
        std::vector<std::uint8_t> piece(std::min<std::size_t>(k_f32_step, out.size()) * size);
        for (std::size_t done = 0; done < out.size();) {
            const std::size_t n = std::min(piece.size() / size, out.size() - done);
            if (auto read = read_storage(t, first + done * size, piece.data(), n * size); !read) return read;
            if (auto s = convert_to_f32(t.dtype, std::span(piece.data(), n * size), out.subspan(done, n)); !s)
                return fail(std::move(s.error()));
            done += n;
        }
        return {};
    }
    // Strided: the run of the storage it reaches (within the storage, as
    // checked at open), then a walk of the index, innermost dimension fastest.
    std::uint64_t reach = 1;
    for (std::size_t d = 0; d < t.shape.size(); ++d) reach += (t.shape[d] - 1) * t.stride[d];
    std::span<const std::uint8_t> run = t.storage.subspan(first, reach * size);
    std::vector<std::uint8_t> copy;
    if (t.file >= 0) {
        copy.resize(run.size());
        if (auto read = read_storage(t, first, copy.data(), copy.size()); !read) return read;
        run = copy;
    }
    std::vector<std::uint64_t> index(t.shape.size(), 0);
    std::uint64_t at = 0;
    for (std::size_t n = 0; n < out.size(); ++n) {
        auto s = convert_to_f32(t.dtype, run.subspan(at * size, size), std::span<float>(&out[n], 1));
        if (!s) return fail(std::move(s.error()));
        for (std::size_t d = t.shape.size(); d-- > 0;) {
            if (++index[d] < t.shape[d]) {
                at += t.stride[d];
                break;
            }
            at -= (t.shape[d] - 1) * t.stride[d];
            index[d] = 0;
        }
    }
    return {};
}

}  // namespace quill::ml
