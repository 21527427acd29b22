// The pool of this application: the start in progress, the running
// coordinator child, and this computer's own lending. Registered once at start; each part behind its own lock.
//
// Lock order: `pool`, then a pool's routes, then its child input (routes
// released first); `pool` may be held while `start_attempt` is taken. A
// coordinator child is stopped only after `pool` is released.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "core/poison_mutex.hpp"
#include "local_ai/pool/coordinator.hpp"
#include "local_ai/pool/lending.hpp"
#include "local_ai/pool/pool_proxy.hpp"

namespace quill::local_ai::pool {

struct PoolState {
    PoisonMutex<std::shared_ptr<std::atomic<bool>>> start_attempt;
    PoisonMutex<std::unique_ptr<PoolHandle>> pool;
    PoisonMutex<std::optional<Lending>> lending;
};

}  // namespace quill::local_ai::pool
