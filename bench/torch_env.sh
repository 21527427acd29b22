# Sourced by the benchmarks with a PyTorch baseline: torch_env, the command
# prefix that runs the PyTorch side in its best set-up on this machine.
#
# Threads. Debian's torch runs its own operations on an OpenMP pool and its
# matrix products in OpenBLAS. With OpenBLAS's pthreads build the two pools
# take turns, and each spins while the other works: on a machine with other
# load the reference CLIP ran at 4-9 GFLOP/s and got slower from 2 to 4
# threads, as did the mesh field. OpenBLAS's OpenMP build (Debian's
# libopenblas0-openmp, chosen here through its library folder) works on
# torch's own pool, and OMP_WAIT_POLICY=PASSIVE lets that pool sleep between
# operations instead of spinning: the same CLIP ran at 25-80 GFLOP/s
# side by side. QUILLMARK_TORCH_BLAS=pthread and QUILLMARK_TORCH_WAIT=ACTIVE
# (or "default") bring the other set-ups back for a comparison.
#
# Memory. It runs with jemalloc when it is installed (Debian's
# libjemalloc2): PyTorch allocates every intermediate tensor afresh, and
# with glibc's malloc each large one is a new mapping whose pages fault in
# again; on a virtual machine that hands freed pages back to its host a
# fault costs tens of microseconds, which made the reference several times
# slower than its arithmetic. jemalloc, told never to give pages back,
# reuses them, as a long-running process would (its peak RSS counts what it
# keeps).
torch_env=(env)
jemalloc=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
if [ -e "$jemalloc" ]; then
  torch_env+=(LD_PRELOAD="$jemalloc" MALLOC_CONF=dirty_decay_ms:-1,muzzy_decay_ms:-1)
fi
openmp_blas=/usr/lib/x86_64-linux-gnu/openblas-openmp
if [ "${QUILLMARK_TORCH_BLAS:-openmp}" = openmp ] && [ -e "$openmp_blas/libblas.so.3" ]; then
  torch_env+=(LD_LIBRARY_PATH="$openmp_blas${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
fi
case "${QUILLMARK_TORCH_WAIT:-PASSIVE}" in
  default) ;;
  *) torch_env+=(OMP_WAIT_POLICY="${QUILLMARK_TORCH_WAIT:-PASSIVE}") ;;
esac
