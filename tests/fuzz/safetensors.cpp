// The safetensors reader (ml/safetensors.hpp) on any file, and what the
// engines do with a file it accepts: every tensor widened to 32-bit floats
// (tensor_to_f32, as the speech and OCR loaders do) and copied into ggml
// tensors of its shape (copy_to_ggml, as the network loaders do) in host
// memory of the CPU backend: as F32, as F16, in its own type, and quantized
// to Q8_0 where its rows fill whole blocks. The engines make those tensors
// from the shapes they expect and the copy checks the stored shape against
// them; here the stored shape is the expected one.
//
// The reader is handed the bytes as from_bytes takes a file that arrived
// in memory; open() maps a file and runs the same checks over the mapping.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "ml/safetensors.hpp"

namespace {

namespace ml = quill::ml;

// ggml's ne (innermost first) of a stored shape, when ggml can hold it.
std::optional<std::vector<std::int64_t>> ggml_shape(const std::vector<std::uint64_t>& shape) {
    std::vector<std::int64_t> ne(GGML_MAX_DIMS, 1);
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::uint64_t d = shape[shape.size() - 1 - i];
        if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        if (i < GGML_MAX_DIMS) ne[i] = static_cast<std::int64_t>(d);
        else if (d != 1) return std::nullopt;
    }
    return ne;
}

std::optional<ggml_type> own_type(ml::Dtype dtype) {
    switch (dtype) {
        case ml::Dtype::F32: return GGML_TYPE_F32;
        case ml::Dtype::F16: return GGML_TYPE_F16;
        case ml::Dtype::BF16: return GGML_TYPE_BF16;
        case ml::Dtype::I8: return GGML_TYPE_I8;
        case ml::Dtype::I16: return GGML_TYPE_I16;
        case ml::Dtype::I32: return GGML_TYPE_I32;
        case ml::Dtype::I64: return GGML_TYPE_I64;
        case ml::Dtype::F64: return GGML_TYPE_F64;
        default: return std::nullopt;
    }
}

// Copies the tensor into a fresh ggml tensor of `type` and its shape; the
// copy may refuse, never break.
void copy_as(const ml::SafetensorsFile& file, const ml::TensorInfo& t, const std::vector<std::int64_t>& ne,
             ggml_type type, const std::vector<float>& floats) {
    ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    fuzz::require(ctx != nullptr, "a ggml context");
    ggml_tensor* dst = ggml_new_tensor(ctx, type, GGML_MAX_DIMS, ne.data());
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
    if (buffer) {
        auto copied = ml::copy_to_ggml(file, t, dst);
        if (copied && type == GGML_TYPE_F32) {
            std::vector<float> back(floats.size());
            if (!back.empty()) ggml_backend_tensor_get(dst, back.data(), 0, back.size() * sizeof(float));
            fuzz::require(std::memcmp(back.data(), floats.data(), back.size() * sizeof(float)) == 0,
                          "the F32 copy holds the widened values");
        }
        if (!copied) fuzz::require(!copied.error().empty(), "a refused copy says why");
        ggml_backend_buffer_free(buffer);
    } else {
        fuzz::require(ggml_nbytes(dst) == 0, "a tensor of a small file fits in memory");
    }
    ggml_free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = ml::SafetensorsFile::from_bytes(std::span<const std::uint8_t>(data, size));
    if (!file) {
        fuzz::require(!file.error().empty(), "a refusal says why");
        return 0;
    }
    for (const ml::TensorInfo& t : file->tensors()) {
        fuzz::require(t.offset + t.size <= size && file->bytes(t).size() == t.size, "a tensor's bytes lie in the file");
        fuzz::require(file->find(t.name) != nullptr, "a listed tensor is found by its name");
        auto floats = ml::tensor_to_f32(*file, t);
        fuzz::require(floats.has_value(), "an accepted tensor widens to F32");
        fuzz::require(floats->size() == t.elements, "into one float per element");

        const auto ne = ggml_shape(t.shape);
        if (!ne) continue;
        copy_as(*file, t, *ne, GGML_TYPE_F32, *floats);
        copy_as(*file, t, *ne, GGML_TYPE_F16, *floats);
        if (const auto own = own_type(t.dtype); own && *own != GGML_TYPE_F32 && *own != GGML_TYPE_F16)
            copy_as(*file, t, *ne, *own, *floats);
        if ((*ne)[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0) copy_as(*file, t, *ne, GGML_TYPE_Q8_0, *floats);
    }
    return 0;
}
