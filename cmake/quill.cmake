# One set of warning and sanitizer flags for our own targets.

function(quill_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wcast-qual -Wmissing-declarations)
  # The fuzz build's clang warns of other things than g++; the test build
  # holds the line.
  if(QUILLMARK_WERROR AND NOT QUILLMARK_FUZZ)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(QUILLMARK_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(QUILLMARK_FUZZ)
    target_compile_options(${target} PRIVATE ${QUILLMARK_FUZZ_INSTRUMENT})
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(QUILLMARK_AUTOMATION)
    target_compile_definitions(${target} PRIVATE QUILLMARK_AUTOMATION=1)
  endif()
endfunction()

# quill_add_test(<name> [LABEL <label>] [TIMEOUT <s>] [ENV <var>=<value>...]
#                SOURCES <files>... [LIBS <libs>...] | COMMAND <command>... [WORKING_DIRECTORY <dir>]
#                [WRAPPER display | WRAPPER secret-service RUNS <run>...])
# SOURCES build the gtest executable <name>; COMMAND runs a program of its
# own instead (a page script under node, a Python suite) as one test <name>.
# Without a WRAPPER every gtest case is a test of its own. With one, the
# executable or command runs whole inside the wrapper:
#   display         Xvfb, a private session bus and a temporary HOME
#                   (tests/e2e/with-display.sh), one test <name>, label e2e,
#                   holding the display lock;
#   secret-service  gnome-keyring's Secret Service on a private bus
#                   (tests/vault_password/with_secret_service.sh), one test
#                   <name>_<mode> per run "<mode>|<gtest filter>[|<filter>...]",
#                   one process per filter in turn on that run's bus, label
#                   peer.
function(quill_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;WRAPPER;WORKING_DIRECTORY" "SOURCES;LIBS;COMMAND;RUNS;ENV" ${ARGN})
  if(T_SOURCES AND T_COMMAND)
    message(FATAL_ERROR "quill_add_test(${name}): SOURCES or COMMAND, not both")
  endif()
  if(T_SOURCES)
    add_executable(${name} ${T_SOURCES})
    quill_target_options(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
    set(command $<TARGET_FILE:${name}>)
  elseif(T_COMMAND)
    set(command ${T_COMMAND})
  else()
    message(FATAL_ERROR "quill_add_test(${name}): no SOURCES and no COMMAND")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(workdir)
  if(T_WORKING_DIRECTORY)
    set(workdir WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  endif()

  if(NOT T_WRAPPER AND T_COMMAND)
    if(NOT T_LABEL)
      set(T_LABEL unit)
    endif()
    add_test(NAME ${name} COMMAND ${command} ${workdir})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
    if(T_ENV)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
  elseif(NOT T_WRAPPER)
    if(NOT T_LABEL)
      set(T_LABEL unit)
    endif()
    set(env_property)
    if(T_ENV)
      set(env_property ENVIRONMENT "${T_ENV}")
    endif()
    gtest_discover_tests(${name}
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${env_property}
      DISCOVERY_TIMEOUT 60)
  elseif(T_WRAPPER STREQUAL "display")
    if(NOT T_LABEL)
      set(T_LABEL e2e)
    endif()
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/with-display.sh ${command} ${workdir})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK display)
    if(T_ENV)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
  elseif(T_WRAPPER STREQUAL "secret-service")
    if(NOT T_SOURCES OR NOT T_RUNS)
      message(FATAL_ERROR "quill_add_test(${name}): the Secret Service runs a gtest executable, once per RUNS entry")
    endif()
    if(NOT T_LABEL)
      set(T_LABEL peer)
    endif()
    foreach(run IN LISTS T_RUNS)
      string(REPLACE "|" ";" parts "${run}")
      list(POP_FRONT parts mode)
      set(steps)
      foreach(filter IN LISTS parts)
        list(APPEND steps "\"$0\" --gtest_filter=${filter}")
      endforeach()
      list(JOIN steps " && " script)
      add_test(NAME ${name}_${mode}
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/vault_password/with_secret_service.sh ${mode}
                bash -c "${script}" ${command} ${workdir})
      set_tests_properties(${name}_${mode} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
      if(T_ENV)
        set_tests_properties(${name}_${mode} PROPERTIES ENVIRONMENT "${T_ENV}")
      endif()
    endforeach()
  else()
    message(FATAL_ERROR "quill_add_test(${name}): unknown WRAPPER ${T_WRAPPER}")
  endif()
endfunction()

# quill_add_library(<target> [INTERFACE] [INCLUDE <dir>] [PRIVATE_INCLUDE <dir>]
#                   <sources>...): one library of our own. Its public headers
# live in include/<area>/ beside this CMakeLists.txt (INCLUDE names another
# folder, relative to it: "." where the headers sit beside the sources) and
# are seen only by the targets that link it, so an include of a layer above
# fails to build; its sources and private headers stay beside this file
# (PRIVATE_INCLUDE: a folder of private headers its sources include by a
# path of their own). INTERFACE: a library of headers only; its sources, if
# any, are built into every target that links it.
function(quill_add_library target)
  cmake_parse_arguments(L "INTERFACE" "INCLUDE;PRIVATE_INCLUDE" "" ${ARGN})
  if(NOT DEFINED L_INCLUDE)
    set(L_INCLUDE include)
  endif()
  get_filename_component(public_dir "${L_INCLUDE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(L_INTERFACE)
    if(L_PRIVATE_INCLUDE)
      message(FATAL_ERROR "quill_add_library(${target}): an INTERFACE library has no private headers")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${public_dir})
    foreach(source IN LISTS L_UNPARSED_ARGUMENTS)
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      target_sources(${target} INTERFACE ${source})
    endforeach()
    return()
  endif()
  add_library(${target} STATIC ${L_UNPARSED_ARGUMENTS})
  target_include_directories(${target} PUBLIC ${public_dir})
  if(L_PRIVATE_INCLUDE)
    get_filename_component(private_dir "${L_PRIVATE_INCLUDE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    target_include_directories(${target} PRIVATE ${private_dir})
  endif()
  quill_target_options(${target})
endfunction()

# quill_embed_text(<target> <file> <namespace> <symbol> [PRELUDE <file>]):
# the file's bytes (after the prelude's, when one is named) built into
# <target> as `const std::string_view <namespace>::<symbol>` (declare it
# `extern` where it is used). Rebuilt when either file changes.
function(quill_embed_text target file namespace symbol)
  cmake_parse_arguments(PARSE_ARGV 4 embed "" "PRELUDE" "")
  get_filename_component(input "${file}" ABSOLUTE)
  get_filename_component(stem "${file}" NAME_WE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp")
  set(prelude "")
  if(embed_PRELUDE)
    get_filename_component(prelude "${embed_PRELUDE}" ABSOLUTE)
  endif()
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DPRELUDE=${prelude} -DOUTPUT=${output} -DNAMESPACE=${namespace}
            -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS "${input}" ${prelude} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
