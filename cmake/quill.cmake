# One set of warning and sanitizer flags for our own targets.

function(quill_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(QUILLMARK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(QUILLMARK_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(QUILLMARK_AUTOMATION)
    target_compile_definitions(${target} PRIVATE QUILLMARK_AUTOMATION=1)
  endif()
endfunction()

# quill_add_test(name LABEL label SOURCES ... LIBS ...)
function(quill_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  quill_target_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# quill_add_library(<target> <sources>...): one library of our own. Its
# public headers live in include/<area>/ beside this CMakeLists.txt and are
# seen only by the targets that link it, so an include of a layer above
# fails to build; its sources and private headers stay beside this file.
function(quill_add_library target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  quill_target_options(${target})
endfunction()

# quill_embed_text(<target> <file> <namespace> <symbol>): the file's bytes
# built into <target> as `const std::string_view <namespace>::<symbol>`
# (declare it `extern` where it is used). Rebuilt when the file changes.
function(quill_embed_text target file namespace symbol)
  get_filename_component(input "${file}" ABSOLUTE)
  get_filename_component(stem "${file}" NAME_WE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp")
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS "${input}" ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
