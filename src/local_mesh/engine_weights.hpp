// What a loaded engine holds besides its tensor map: the ggml context and
// CPU buffer of the weights, and the working memory of its computations.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include "ggml_graph.hpp"
#include "local_mesh/mesh_engine.hpp"

namespace quill::local_mesh {

struct MeshEngine::Weights {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    // Reused by every graph of a run (encode layers, field chunks); a run
    // holds the engine lock, so one computation uses it at a time.
    ComputeWorkspace workspace;
    ~Weights() {
        if (buffer) ggml_backend_buffer_free(buffer);
        if (ctx) ggml_free(ctx);
    }
};

}  // namespace quill::local_mesh
