# Fuzz targets: one harness (LLVMFuzzerTestOneInput in tests/fuzz/) for each
# reader of outside input, built in one of two ways.
#   QUILLMARK_FUZZ=ON (scripts/fuzz.sh, clang 16): a libFuzzer program
#       <build>/fuzzers/fuzz_<name>, our code instrumented for coverage under
#       AddressSanitizer and UBSan. Nothing else of the tree is built.
#   otherwise (the test build): the same harness with our replay driver
#       (tests/fuzz/replay_main.cpp), a ctest `fuzz_<name>` (label unit)
#       that runs every file of tests/fuzz/corpus/<name>/ and
#       tests/fuzz/regressions/<name>/ through it once, so what the fuzzer
#       once found stays mended without fuzzing.

if(QUILLMARK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "QUILLMARK_FUZZ needs clang 16 or later (libFuzzer): CMAKE_CXX_COMPILER=clang++-16")
  endif()
  # libstdc++ 12 offers <expected> only when __cpp_concepts is at least
  # 202002L. Clang 16 implements what that value stands for (conditionally
  # trivial special members) but still reports 201907L, so the fuzz build
  # states the value itself; the test build (g++) is untouched.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined;-U__cpp_concepts;-D__cpp_concepts=202002L>")
  # Boost.Asio 1.74 looks for clang's coroutines only in their experimental
  # form, which clang 16 gives up for the standard <coroutine> that
  # libstdc++ 12 offers: the servers' coroutines need Asio told.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
  # Assertions stay on, and -O1 keeps the instrumented code quick enough.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g")
  # What quill_target_options adds to each of our targets.
  set(QUILLMARK_FUZZ_INSTRUMENT -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                                -fno-omit-frame-pointer)
endif()

# quill_add_fuzz_target(<name> SOURCES <harness.cpp>... LINK <libs>...)
# The harness defines LLVMFuzzerTestOneInput (and may define
# LLVMFuzzerInitialize); its seeds are tests/fuzz/corpus/<name>/, its
# dictionary tests/fuzz/dict/<name>.dict when present, the inputs it once
# failed on tests/fuzz/regressions/<name>/.
function(quill_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LINK" ${ARGN})
  set(target fuzz_${name})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(NOT F_SOURCES)
    message(FATAL_ERROR "quill_add_fuzz_target(${name}): no SOURCES")
  endif()
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "quill_add_fuzz_target(${name}): no seed corpus ${corpus}")
  endif()
  if(QUILLMARK_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  else()
    add_executable(${target} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    quill_add_test(${target} COMMAND $<TARGET_FILE:${target}> ${corpus}
                   ${PROJECT_SOURCE_DIR}/tests/fuzz/regressions/${name})
  endif()
  quill_target_options(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
  target_link_libraries(${target} PRIVATE ${F_LINK})
endfunction()
