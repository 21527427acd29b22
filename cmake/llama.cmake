# llama.cpp + ggml from the pinned release tree (see scripts/fetch-source.sh).
# The tree lives in a cache folder outside the checkout; it is built here as a
# static, CPU-only sub-project whose targets are only built when we link them.

set(QUILLMARK_LLAMA_DIR "" CACHE PATH "llama.cpp source tree (empty: fetch the pinned release)")
if(NOT QUILLMARK_LLAMA_DIR)
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-source.sh" llama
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

# The tree is built without debug information: linked statically into every
# test program, its DWARF made up most of each one's size (a test build held
# some 40 GB of it). Its symbols stay, so backtraces still name its functions.
set(_quill_saved_c_flags "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
set(_quill_saved_cxx_flags "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
string(REGEX REPLACE "(^| )-g[0-9]*( |$)" " " CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
string(REGEX REPLACE "(^| )-g[0-9]*( |$)" " " CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
add_subdirectory("${QUILLMARK_LLAMA_DIR}" llama.cpp EXCLUDE_FROM_ALL)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "${_quill_saved_c_flags}")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${_quill_saved_cxx_flags}")

# Everything below the tree compiles with its own flags, not ours.
set(QUILLMARK_LLAMA_TARGETS llama llama-common mtmd ggml ggml-base ggml-cpu ggml-rpc)

# The RPC backend is built from a patched copy of its sources
# (ggml-rpc-peers.patch): its server refuses COMM_INIT, which would make it
# listen on every address or dial a host the client names (the server trusts
# every client it serves); it can serve clients that the embedding program
# accepts and judges itself, or receives from another process, instead of
# only those of its own listener; its client can leave making a link to the
# embedding program, which writes what its network wants first; and its
# client accepts only a server of exactly its own protocol version: the
# operations table changes with the patch number, which upstream's check
# lets through. The copy is made at configure time into the build folder,
# like the chat-template engine's; the pinned tree is left as it is.
set(_rpc_src "${QUILLMARK_LLAMA_DIR}/ggml/src/ggml-rpc")
set(_rpc_out "${CMAKE_BINARY_DIR}/ggml-rpc-patched")
set(_rpc_patch "${CMAKE_CURRENT_LIST_DIR}/ggml-rpc-peers.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_rpc_patch}")
file(SHA256 "${_rpc_patch}" _rpc_patch_hash)
string(SHA256 _rpc_key "${_rpc_patch_hash} ${QUILLMARK_LLAMA_DIR}")
if(NOT EXISTS "${_rpc_out}/.patched-${_rpc_key}")
  find_program(QUILLMARK_PATCH patch REQUIRED)
  file(REMOVE_RECURSE "${_rpc_out}")
  file(COPY "${_rpc_src}/" DESTINATION "${_rpc_out}" PATTERN "CMakeLists.txt" EXCLUDE)
  execute_process(
    COMMAND "${QUILLMARK_PATCH}" -p1 --quiet --forward -i "${_rpc_patch}"
    WORKING_DIRECTORY "${_rpc_out}"
    RESULT_VARIABLE _rpc_rc)
  if(NOT _rpc_rc EQUAL 0)
    message(FATAL_ERROR "the ggml RPC patch does not apply to ${_rpc_src}")
  endif()
  file(TOUCH "${_rpc_out}/.patched-${_rpc_key}")
endif()
get_target_property(_rpc_sources ggml-rpc SOURCES)
list(TRANSFORM _rpc_sources REPLACE "^(.*/)?([^/]+)$" "${_rpc_out}/\\2")
set_property(TARGET ggml-rpc PROPERTY SOURCES ${_rpc_sources})
