# One target per directory under src/. A module names its sources and the modules or libraries it
# links; a module that is not linked cannot be included, so the dependency graph stays explicit.
#
#   vessa_module(NAME SOURCES a.cpp b.cpp LINKS base fmt::fmt PUBLIC_LINKS url)
#
# creates the library `vessa_NAME` with the alias `vessa::NAME`. Names without "::" are taken as
# other modules. LINKS (or PRIVATE_LINKS) are for the module's own sources; PUBLIC_LINKS are the
# ones its headers include, which its users then see too. Includes are written from src/
# (#include "base/env.hpp"), but no target has src/ itself on its include path: each module
# exposes only its own directory, through <build>/include/NAME/, so a module sees the headers of
# what it links and nothing else. scripts/check-layering holds the includes against the links.
function(vessa_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
  set(target vessa_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    set(public_scope PUBLIC)
    set(private_scope PRIVATE)
  else()
    # A header-only module passes everything on to its users.
    add_library(${target} INTERFACE)
    set(public_scope INTERFACE)
    set(private_scope INTERFACE)
  endif()
  add_library(vessa::${name} ALIAS ${target})

  file(RELATIVE_PATH directory ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  _vessa_expose(${CMAKE_CURRENT_SOURCE_DIR} ${root}/${directory})
  target_include_directories(${target} ${public_scope} ${root})

  set(private_links ${ARG_LINKS} ${ARG_PRIVATE_LINKS})
  _vessa_target_links(${target} ${public_scope} ${ARG_PUBLIC_LINKS})
  _vessa_target_links(${target} ${private_scope} ${private_links})
  if(ARG_SOURCES)
    vessa_warnings(${target})
  endif()

  # What scripts/check-layering reads (written by vessa_write_module_manifest).
  set_property(GLOBAL APPEND PROPERTY VESSA_MODULES ${name})
  set_property(GLOBAL PROPERTY VESSA_MODULE_DIR_${name} ${directory})
  set_property(GLOBAL PROPERTY VESSA_MODULE_PUBLIC_${name} ${ARG_PUBLIC_LINKS})
  set_property(GLOBAL PROPERTY VESSA_MODULE_PRIVATE_${name} ${private_links})
endfunction()

function(_vessa_target_links target scope)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "::" OR TARGET ${dep})
      target_link_libraries(${target} ${scope} ${dep})
    else()
      target_link_libraries(${target} ${scope} vessa::${dep})
    endif()
  endforeach()
endfunction()

# Mirrors the entries of a module's directory into its include root as symbolic links, leaving out
# sub-directories that are modules of their own (framework/sim is not part of framework). The
# glob is re-checked at build time, so a new header is exposed without a manual re-configure.
function(_vessa_expose source destination)
  file(MAKE_DIRECTORY ${destination})
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true ${source}/*)
  foreach(entry IN LISTS entries)
    get_filename_component(leaf ${entry} NAME)
    if(IS_DIRECTORY ${entry})
      if(EXISTS ${entry}/CMakeLists.txt)
        continue()
      endif()
    elseif(NOT leaf MATCHES "\\.(hpp|h|inc|ipp)$")
      continue()
    endif()
    if(NOT EXISTS ${destination}/${leaf})
      file(CREATE_LINK ${entry} ${destination}/${leaf} SYMBOLIC)
    endif()
  endforeach()
endfunction()

# Writes <build>/vessa_modules.json: every module with its directory under src/ and its links.
function(vessa_write_module_manifest)
  get_property(modules GLOBAL PROPERTY VESSA_MODULES)
  set(rows "")
  foreach(name IN LISTS modules)
    get_property(directory GLOBAL PROPERTY VESSA_MODULE_DIR_${name})
    set(lists "")
    foreach(kind PUBLIC PRIVATE)
      get_property(links GLOBAL PROPERTY VESSA_MODULE_${kind}_${name})
      set(quoted "")
      foreach(link IN LISTS links)
        if(NOT link MATCHES "::")
          list(APPEND quoted "\"${link}\"")
        endif()
      endforeach()
      list(JOIN quoted ", " joined)
      string(TOLOWER ${kind} key)
      string(APPEND lists ", \"${key}_links\": [${joined}]")
    endforeach()
    list(APPEND rows "    {\"name\": \"${name}\", \"dir\": \"${directory}\"${lists}}")
  endforeach()
  list(JOIN rows ",\n" body)
  file(WRITE ${PROJECT_BINARY_DIR}/vessa_modules.json "{\"modules\": [\n${body}\n]}\n")
endfunction()

function(vessa_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                            -Wnon-virtual-dtor -Wold-style-cast)
  # clang's -Wconversion also covers sign changes, which g++'s does not; both compilers hold the
  # same rule so code clean under the tests' compiler stays clean under the fuzzers'.
  # clang also checks the thread-safety annotations of base/thread_annotations.hpp.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion -Wthread-safety)
  endif()
  if(VESSA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(_vessa_link target)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "::" OR TARGET ${dep})
      target_link_libraries(${target} PRIVATE ${dep})
    else()
      target_link_libraries(${target} PRIVATE vessa::${dep})
    endif()
  endforeach()
endfunction()

# A GoogleTest program under tests/; each TEST becomes a ctest case.
#   vessa_test(NAME SOURCES x_test.cpp LINKS base [LABELS slow] [PROPERTIES ...])
function(vessa_test name)
  if(NOT VESSA_BUILD_TESTS)
    return()
  endif()
  # A build for some of the suites (the tsan preset) leaves the other programs of its folders out.
  if(VESSA_TEST_PROGRAMS AND NOT name IN_LIST VESSA_TEST_PROGRAMS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _vessa_link(${name} ${ARG_LINKS} vessa::test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE VESSA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VESSA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  vessa_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Labels pick suites: unit (in-process, quick), gtk (needs a display), node (needs Node or
  # Chromium), fuzz (the fuzz build's short runs). `make check` runs the unit ones.
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# A helper program that tests start as a child process (fake services, crash victims).
function(vessa_test_program name)
  if(NOT VESSA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _vessa_link(${name} ${ARG_LINKS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  vessa_warnings(${name})
endfunction()

# A Google Benchmark program under bench/.
function(vessa_bench name)
  if(NOT VESSA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _vessa_link(${name} ${ARG_LINKS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE VESSA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  vessa_warnings(${name})
endfunction()

# A libFuzzer target under fuzz/ (fuzz preset only).
function(vessa_fuzz name)
  if(NOT VESSA_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _vessa_link(${name} ${ARG_LINKS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  # `make test` builds only the fuzz targets and what they link in the fuzz preset.
  if(NOT TARGET vessa_fuzzers)
    add_custom_target(vessa_fuzzers)
  endif()
  add_dependencies(vessa_fuzzers ${name})
  add_test(NAME fuzz_${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzzers $<TARGET_FILE:${name}> 20)
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# Adds every immediate subdirectory of `dir` that has a CMakeLists.txt, in name order, so a new
# module needs no edit of a shared list.
function(vessa_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
