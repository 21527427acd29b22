// GELU on the erf as ggml operations, their rows shared among the graph's
// threads and computed by the vector kernels where the processor has AVX2
// or AVX-512 (else by erff, as ggml's own GELU does).
#pragma once

struct ggml_context;
struct ggml_tensor;

namespace quill::local_mesh {

// gelu(x) of a 32-bit float tensor (other types take ggml's own GELU); a
// view that is not contiguous is copied first.
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x);

// a gelu(b) of a [2F, ...] tensor whose rows hold a then b (the gated
// feed-forward's projection): [F, ...]. A view that is not contiguous is
// copied first.
ggml_tensor* gated_gelu(ggml_context* ctx, ggml_tensor* gate);

}  // namespace quill::local_mesh
