// Attention without a mask in 32-bit floats, softmax(q kᵀ · scale) v per
// head, walking the keys in tiles of 64 with a running maximum and sum so
// the scores of a head are never stored whole. Queries are taken in blocks
// of 48 and each key tile is used by the whole block while it sits in the
// first-level cache; the products are register tiles of 6 queries by 64
// keys (q kᵀ, keys read from a transposed copy) and of 6 queries by up to
// 64 head values (p v). Each call does the share `ith` of `nth` of the
// blocks, so ggml's threads can run it as one operation.
//
// Thread-safe: pure functions over the caller's buffers (each thread keeps
// its own scratch).
#pragma once

#include <cstdint>

namespace quill::local_image::kernels {

struct AttentionGeometry {
    std::int64_t head_size = 0;  // values per head
    std::int64_t heads = 1;
    std::int64_t queries = 0, keys = 0;
    std::int64_t batch = 1;
    float scale = 1.0f;  // applied to q kᵀ
};

struct AttentionOperands {
    const float* q = nullptr;     // [head_size, heads, queries, batch]
    const float* k_t = nullptr;   // [keys, head_size, heads, batch]: the keys transposed per head
    const float* v = nullptr;     // [head_size, heads, keys, batch]
    float* out = nullptr;         // [head_size, heads, queries, batch]
};

// True when this processor runs the kernel (AVX-512F).
bool attention_available();

// out = softmax(q kᵀ · scale) v for each head and batch item; `keys` is at
// least 1. `out` may not overlap the inputs.
void attention(const AttentionGeometry& g, const AttentionOperands& io, int ith, int nth);

}  // namespace quill::local_image::kernels
