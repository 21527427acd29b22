// Copy of a stored tensor into a ggml tensor of the caller's type.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "f32_convert.hpp"
#include "ml/safetensors.hpp"

namespace quill::ml {
namespace {

// Lists the dtypes whose elements ggml stores under the same type, so that a match lets the bytes
// be copied unconverted. An empty result does not refuse the tensor: U8 or BOOL only misses the
// raw copy and can still be widened for a float target.
std::optional<ggml_type> ggml_type_of(Dtype dtype) {
    switch (dtype) {
        case Dtype::F32: return GGML_TYPE_F32;
        case Dtype::F16: return GGML_TYPE_F16;
        case Dtype::BF16: return GGML_TYPE_BF16;
        case Dtype::I8: return GGML_TYPE_I8;
        case Dtype::I16: return GGML_TYPE_I16;
        case Dtype::I32: return GGML_TYPE_I32;
        case Dtype::I64: return GGML_TYPE_I64;
        case Dtype::F64: return GGML_TYPE_F64;
        default: return std::nullopt;
    }
}

// The targets that can be filled from 32-bit floats. An integer target such as I32 is therefore
// reached only by the raw copy, from a tensor stored with that same dtype.
bool is_float_target(ggml_type t) {
    return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16 || ggml_is_quantized(t);
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

std::string ne_text(const ggml_tensor* t) {
    std::string s = "[";
    // Counts down so that the outermost dimension comes first, as in shape_text: ne of {4, 3, 1,
    // 1} prints as "[1, 1, 3, 4]".
    for (int i = GGML_MAX_DIMS - 1; i >= 0; --i) s += std::to_string(t->ne[i]) + (i ? ", " : "");
    return s + "]";
}

// The stored shape, outermost first, against ggml's ne (innermost first);
// stored dimensions beyond ggml's four must be 1.
bool same_shape(const std::vector<std::uint64_t>& shape, const ggml_tensor* t) {
    const std::size_t k = shape.size();
    for (std::size_t i = 0; i < k; ++i) {
        // Takes the stored dimensions from the last one back: a shape of [3, 4] needs ne[0] = 4
        // and ne[1] = 3.
        const std::uint64_t stored = shape[k - 1 - i];
        if (i < GGML_MAX_DIMS) {
            // The sign is tested before the cast, which would turn a negative ne into a huge
            // unsigned number.
            if (t->ne[i] < 0 || static_cast<std::uint64_t>(t->ne[i]) != stored) return false;
        } else if (stored != 1) {
            return false;
        }
    }
    // Dimensions the stored shape lacks must be 1, so a scalar, whose shape is empty, matches only
    // a ne of all ones.
    for (std::size_t i = k; i < GGML_MAX_DIMS; ++i)
        if (t->ne[i] != 1) return false;
    return true;
}

// Where the bytes go: straight into host memory, or staged and set through
// the backend.
struct Sink {
    ggml_tensor* dst;
    bool host;
    void put(const void* bytes, std::size_t offset, std::size_t size) const {
        if (size == 0) return;
        if (host)
            std::memcpy(static_cast<char*>(dst->data) + offset, bytes, size);
        else
            ggml_backend_tensor_set(dst, bytes, offset, size);
    }
};

}  // namespace

Status copy_to_ggml(const SafetensorsFile& file, const TensorInfo& tensor, ggml_tensor* dst) {
    const std::string who = "copy tensor \"" + tensor.name + "\": ";
    if (!dst) return fail(who + "no destination tensor");
    if (!same_shape(tensor.shape, dst))
        return fail(who + "stored shape " + shape_text(tensor.shape) + " does not match the destination's " +
                    ne_text(dst));
    if (!ggml_is_contiguous(dst)) return fail(who + "the destination is not contiguous");
    if (!dst->data) return fail(who + "the destination has no memory");
    // A tensor without a backend buffer has its data in plain memory and counts as host memory.
    const Sink sink{dst, dst->buffer == nullptr || ggml_backend_buffer_is_host(dst->buffer)};

    // The bytes as they are: read where they belong in host memory, or
    // through a buffer of a few reads.
    const auto stored_type = ggml_type_of(tensor.dtype);
    // This comes before the float checks because a raw copy needs none of them: integer types and
    // types that would want an importance matrix pass here when both sides agree.
    if (stored_type && *stored_type == dst->type) {
        if (sink.host) {
            const std::span out(static_cast<std::uint8_t*>(dst->data), static_cast<std::size_t>(tensor.size));
            if (auto read = file.read_bytes(tensor, 0, out); !read) return fail(who + read.error());
            return {};
        }
        constexpr std::size_t k_piece = 1 << 20;
        std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(k_piece, tensor.size)));
        // The last piece may be short: 2.5 MiB goes as 1, 1 and 0.5 MiB. An empty tensor makes an
        // empty piece, but then the loop body never runs, so the zero step does no harm.
        for (std::uint64_t at = 0; at < tensor.size; at += piece.size()) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), tensor.size - at));
            if (auto read = file.read_bytes(tensor, at, std::span(piece.data(), n)); !read)
                return fail(who + read.error());
            sink.put(piece.data(), static_cast<std::size_t>(at), n);
        }
        return {};
    }
    if (!is_float_target(dst->type))
        return fail(who + std::string(dtype_name(tensor.dtype)) + " cannot be stored as " + ggml_type_name(dst->type));
    if (ggml_quantize_requires_imatrix(dst->type))
        return fail(who + std::string(ggml_type_name(dst->type)) + " needs an importance matrix");

    const std::int64_t per_row = dst->ne[0];
    // All outer dimensions are folded into one row count: ne of {4, 3, 2, 1} gives 24 / 4 = 6
    // rows. The test for zero keeps an empty row from dividing by zero.
    const std::int64_t rows = per_row == 0 ? 0 : ggml_nelements(dst) / per_row;
    if (rows == 0) return {};
    // A quantized row is stored as whole blocks, so with blocks of 32 a row of 100 values is
    // refused, as 4 would be left over.
    if (per_row % ggml_blck_size(dst->type) != 0)
        return fail(who + "rows of " + std::to_string(per_row) + " do not fill whole " + ggml_type_name(dst->type) +
                    " blocks");
    const std::size_t row_bytes = ggml_row_size(dst->type, per_row);

    // Floats in host memory are widened where they belong, in one read.
    if (dst->type == GGML_TYPE_F32 && sink.host) {
        const std::span out(static_cast<float*>(dst->data), static_cast<std::size_t>(rows * per_row));
        if (auto read = file.read_f32(tensor, 0, out); !read) return fail(who + read.error());
        return {};
    }
    // Whole rows of about k_f32_step floats per step: the staging stays in
    // the core's cache between the widening and its conversion or copy.
    const std::int64_t step = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(k_f32_step) / std::max<std::int64_t>(per_row, 1));
    // Sized for one step, or for the whole tensor when that is smaller. With 4096 values per row a
    // step is 65536 / 4096 = 16 rows; a row longer than k_f32_step gives 0, raised to 1, so the
    // buffer then grows to hold that single row.
    std::vector<float> f32(static_cast<std::size_t>(std::min(step, rows) * per_row));
    std::vector<std::uint8_t> staged(dst->type == GGML_TYPE_F32 ? 0 : std::min(step, rows) * row_bytes);
    for (std::int64_t r = 0; r < rows; r += step) {
        const std::int64_t n = std::min(step, rows - r);
        const std::size_t values = static_cast<std::size_t>(n * per_row);
        if (auto read = file.read_f32(tensor, static_cast<std::uint64_t>(r * per_row), std::span(f32.data(), values));
            !read)
            return fail(who + read.error());
        // The source is addressed in elements (r * per_row) but the destination in bytes of its
        // own type, so the two positions are worked out separately.
        const std::size_t offset = static_cast<std::size_t>(r) * row_bytes;
        if (dst->type == GGML_TYPE_F32) {
            sink.put(f32.data(), offset, values * sizeof(float));
        } else {
            // The start index is 0 in every step because both buffers hold only the current rows;
            // r enters through offset alone. The null importance matrix is allowed since types
            // that require one were refused above.
            ggml_quantize_chunk(dst->type, f32.data(), staged.data(), 0, n, per_row, nullptr);
            sink.put(staged.data(), offset, static_cast<std::size_t>(n) * row_bytes);
        }
    }
    return {};
}

}  // namespace quill::ml
