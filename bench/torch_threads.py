"""Thread counts for the PyTorch baselines of the benchmarks."""
import ctypes

import torch


def set_threads(n):
    """torch's own threads and OpenBLAS's. Debian's torch does its matrix
    products in OpenBLAS and does not pass its thread count on, so OpenBLAS
    would use every core at any torch count (more cores than the engine
    beside it, and, with torch's own, more threads than cores)."""
    torch.set_num_threads(n)
    try:
        ctypes.CDLL("libblas.so.3").openblas_set_num_threads(n)
    except (OSError, AttributeError):
        pass  # another BLAS: it follows torch's count or its own settings
