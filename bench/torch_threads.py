"""Thread counts for the PyTorch baselines of the benchmarks, and the line
that says how the baseline ran (bench/torch_env.sh sets it up)."""
import ctypes
import os
import subprocess

import torch


def _openblas():
    try:
        return ctypes.CDLL("libblas.so.3")
    except OSError:
        return None


def set_threads(n):
    """torch's own threads and OpenBLAS's. Debian's torch does its matrix
    products in OpenBLAS and does not pass its thread count on, so OpenBLAS
    would use every core at any torch count (more cores than the engine
    beside it, and, with torch's own, more threads than cores)."""
    torch.set_num_threads(n)
    blas = _openblas()
    try:
        blas.openblas_set_num_threads(n)
    except AttributeError:
        pass  # another BLAS: it follows torch's count or its own settings


def describe():
    """A "baseline version:" line: torch, the BLAS it runs on (its build
    and the kernels it picked), the thread pool's wait policy and the
    allocator."""
    blas, kind = _openblas(), "unknown BLAS"
    try:
        blas.openblas_get_config.restype = ctypes.c_char_p
        blas.openblas_get_corename.restype = ctypes.c_char_p
        config = blas.openblas_get_config().decode()
        parallel = {0: "single-threaded", 1: "pthreads", 2: "OpenMP"}.get(blas.openblas_get_parallel(), "?")
        kind = f"{config.split(' ')[0]} {config.split(' ')[1]} on {parallel}, {blas.openblas_get_corename().decode()} kernels"
    except AttributeError:
        pass
    try:
        package = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "python3-torch"], capture_output=True,
                                 text=True).stdout.strip()
    except OSError:
        package = ""
    preload = os.environ.get("LD_PRELOAD", "")
    allocator = "jemalloc" if "jemalloc" in preload else "glibc malloc"
    return (f"baseline version: torch {torch.__version__}{f' (python3-torch {package})' if package else ''}, {kind}, OMP_WAIT_POLICY="
            f"{os.environ.get('OMP_WAIT_POLICY', 'unset')}, {allocator}")
