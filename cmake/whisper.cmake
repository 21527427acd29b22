# whisper.cpp from the pinned release tree (see scripts/fetch-source.sh),
# added after llama.cpp so that it links the same ggml target: one ggml in
# the process. Only the library is built, and only when something links it.

set(QUILLMARK_WHISPER_DIR "" CACHE PATH "whisper.cpp source tree (empty: fetch the pinned release)")
if(NOT QUILLMARK_WHISPER_DIR)
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-source.sh" whisper
    OUTPUT_VARIABLE _whisper_tree
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _whisper_rc)
  if(NOT _whisper_rc EQUAL 0)
    message(FATAL_ERROR "fetching the pinned whisper.cpp tree failed")
  endif()
  set(QUILLMARK_WHISPER_DIR "${_whisper_tree}" CACHE PATH "whisper.cpp source tree" FORCE)
endif()

if(NOT TARGET ggml)
  message(FATAL_ERROR "whisper.cpp needs llama.cpp's ggml target: include llama.cmake first")
endif()

set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(WHISPER_USE_SYSTEM_GGML OFF CACHE BOOL "" FORCE)

add_subdirectory("${QUILLMARK_WHISPER_DIR}" whisper.cpp EXCLUDE_FROM_ALL)
