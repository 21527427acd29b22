# Sourced by the benchmarks with a PyTorch baseline: torch_env, the command
# prefix that runs the PyTorch side.
# It runs with jemalloc when it is installed (Debian's libjemalloc2): PyTorch
# allocates every intermediate tensor afresh, and with glibc's malloc each
# large one is a new mapping whose pages fault in again; on a virtual machine
# that hands freed pages back to its host a fault costs tens of microseconds,
# which made the reference several times slower than its arithmetic.
# jemalloc, told never to give pages back, reuses them, as a long-running
# process would (its peak RSS counts what it keeps).
jemalloc=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
torch_env=()
if [ -e "$jemalloc" ]; then
  torch_env=(env LD_PRELOAD="$jemalloc" MALLOC_CONF=dirty_decay_ms:-1,muzzy_decay_ms:-1)
fi
