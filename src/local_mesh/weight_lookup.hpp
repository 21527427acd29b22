// Finding the network's weights by name with their expected shapes, so a
// missing tensor fails with its name and a wrong shape with both shapes
// before any graph is built (ggml itself would stop the process).
#pragma once

#include <ggml.h>

#include <string>
#include <vector>

#include "local_mesh/mesh_engine.hpp"

namespace quill::local_mesh {

// The tensor `name` with the shape `torch_shape` (outermost first, as the
// checkpoint stores it; -1 accepts any size there).
inline Result<ggml_tensor*> named_weight(const MeshEngine& e, const std::string& name,
                                         const std::vector<std::int64_t>& torch_shape) {
    auto it = e.tensors.find(name);
    if (it == e.tensors.end()) return fail("missing weight " + name);
    ggml_tensor* t = it->second;
    const int dims = ggml_n_dims(t);
    bool ok = static_cast<std::size_t>(dims) <= torch_shape.size();
    for (std::size_t d = 0; ok && d < 4; ++d) {
        const std::int64_t want = d < torch_shape.size() ? torch_shape[torch_shape.size() - 1 - d] : 1;
        ok = want < 0 || t->ne[d] == want;
    }
    if (ok) return t;
    auto text = [](const std::vector<std::int64_t>& s) {
        std::string out = "[";
        for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + (s[i] < 0 ? std::string("any") : std::to_string(s[i]));
        return out + "]";
    };
    std::vector<std::int64_t> have;
    for (int d = std::max(dims, static_cast<int>(torch_shape.size())) - 1; d >= 0; --d) have.push_back(t->ne[d]);
    return fail("weight " + name + " has shape " + text(have) + ", expected " + text(torch_shape));
}

}  // namespace quill::local_mesh
