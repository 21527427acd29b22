#include "local_ai/pool/child.hpp"

#include <cstdio>

namespace quill {

// The pool itself is not part of this build yet; both modes say so on
// stderr, in the children's own prefix, and fail their start.
int run_pool_coordinator() {
    std::fputs("rpc coordinator: this build has no pool support\n", stderr);
    return 1;
}

int run_rpc_worker(const std::string& endpoint, const std::string& /*cache_dir*/) {
    std::fprintf(stderr, "rpc worker: this build has no pool support (asked to serve %s)\n", endpoint.c_str());
    return 1;
}

}  // namespace quill
