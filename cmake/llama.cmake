# llama.cpp + ggml from the pinned release tree (see scripts/fetch-llama.sh).
# The tree lives in a cache folder outside the checkout; it is built here as a
# static, CPU-only sub-project whose targets are only built when we link them.

set(QUILLMARK_LLAMA_DIR "" CACHE PATH "llama.cpp source tree (empty: fetch the pinned release)")
if(NOT QUILLMARK_LLAMA_DIR)
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-llama.sh"
    OUTPUT_VARIABLE _llama_tree
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _llama_rc)
  if(NOT _llama_rc EQUAL 0)
    message(FATAL_ERROR "fetching the pinned llama.cpp tree failed")
  endif()
  set(QUILLMARK_LLAMA_DIR "${_llama_tree}" CACHE PATH "llama.cpp source tree" FORCE)
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(GGML_RPC ON CACHE BOOL "" FORCE)
set(GGML_CCACHE ON CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP_FETCH OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_COMMON ON CACHE BOOL "" FORCE)
set(LLAMA_BUILD_MTMD ON CACHE BOOL "" FORCE)
set(LLAMA_BUILD_IS_DEV OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_APP OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_UI OFF CACHE BOOL "" FORCE)
set(LLAMA_USE_PREBUILT_UI OFF CACHE BOOL "" FORCE)
set(LLAMA_CONNECT OFF CACHE BOOL "" FORCE)
set(LLAMA_LLGUIDANCE OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_BORINGSSL OFF CACHE BOOL "" FORCE)
set(LLAMA_SUBPROCESS OFF CACHE BOOL "" FORCE)
set(LLAMA_ALL_WARNINGS OFF CACHE BOOL "" FORCE)

add_subdirectory("${QUILLMARK_LLAMA_DIR}" llama.cpp EXCLUDE_FROM_ALL)

# Everything below the tree compiles with its own flags, not ours.
set(QUILLMARK_LLAMA_TARGETS llama llama-common mtmd ggml ggml-base ggml-cpu ggml-rpc)
