// The two child modes the application starts from its own executable: the
// pool coordinator (JSON lines on stdin/stdout) and the RPC worker that lends
// this computer's devices. Each returns the process exit code.
#pragma once

#include <string>

namespace quill::local_ai::pool {

int run_pool_coordinator();
int run_rpc_worker(const std::string& endpoint, const std::string& cache_dir);

}  // namespace quill::local_ai::pool
