// The AVX-512 intrinsics for our kernels. g++ 12 takes the intrinsics' own
// undefined pass-through values for uninitialised reads once they are
// inlined (its bug 105593), so those warnings are off inside the header.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
