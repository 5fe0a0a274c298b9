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
    # The headers are precompiled with fmt's shared-library macro, which every module reaching
    # base (or fmt) has; one linking nothing of that kind parses its few headers itself.
    # GTK's flags (-pthread) differ too: the backend has headers of its own kind with GTK and
    # WebKit, other GTK users parse theirs.
    set(all_links ${ARG_PUBLIC_LINKS} ${private_links})
    set(ours ${all_links})
    list(FILTER ours EXCLUDE REGEX "::")
    set(gtk ${all_links})
    list(FILTER gtk INCLUDE REGEX "^PkgConfig::.*GTK")
    if("PkgConfig::VESSA_GTK" IN_LIST gtk)
      vessa_use_pch(${target} gtk_module)
    elseif(NOT gtk AND (ours OR "fmt::fmt" IN_LIST all_links))
      vessa_use_pch(${target} module)
    endif()
  endif()

  # What scripts/check-layering reads (written by vessa_write_module_manifest).
  set_property(GLOBAL APPEND PROPERTY VESSA_MODULES ${name})
  set_property(GLOBAL PROPERTY VESSA_MODULE_DIR_${name} ${directory})
  set_property(GLOBAL PROPERTY VESSA_MODULE_PUBLIC_${name} ${ARG_PUBLIC_LINKS})
  set_property(GLOBAL PROPERTY VESSA_MODULE_PRIVATE_${name} ${private_links})
endfunction()

# Precompiled headers. The third-party headers nearly every translation unit parses
# are compiled once per kind of target, on a small host target of that kind, and reused by every
# target of the kind: modules (static libraries), tests (executables, with GoogleTest), and the
# tests on the GTK backend (with GTK and WebKit). Only third-party headers belong here: a project
# header would reach modules that do not link its module. Reuse needs the same code-generation
# flags, which targets of one kind share, and a macro the host defines must be defined by every
# user: the hosts define only what all their users get from the libraries they link.
option(VESSA_PCH "Precompile the heavy third-party headers" ON)
set(VESSA_PCH_HEADERS
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
    <variant> <vector> <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)
set(VESSA_PCH_TEST_HEADERS ${VESSA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
set(VESSA_PCH_GTK_HEADERS <gtk/gtk.h> <webkit2/webkit2.h>)

# Under clang, a unit takes its precompiled header by the driver's -include-pch, whose path ccache
# rewrites relative to its base directory and whose digest it reads from beside the header
# (scripts/pch-launcher), instead of CMake's -Xclang form, which ccache neither rewrites nor
# recognises; so a clone in another folder hits the cache of a build of the same commit here. The
# pch holds the header itself, so no -include of it goes with it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include-pch <PCH_FILE>)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()

function(_vessa_pch_enabled out)
  if(VESSA_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The host of one kind: `module`, `gtk_module`, `test` or `gtk_test`. Made on first use, when the libraries it
# names have been found.
function(_vessa_pch_host kind out)
  set(host vessa_pch_${kind})
  set(${out} ${host} PARENT_SCOPE)
  if(TARGET ${host})
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/pch/${kind}.cpp)
  if(kind MATCHES "module")
    file(CONFIGURE OUTPUT ${source} CONTENT "// Host of the modules' precompiled headers.\n")
    add_library(${host} STATIC EXCLUDE_FROM_ALL ${source})
    target_link_libraries(${host} PRIVATE fmt::fmt nlohmann_json::nlohmann_json tl::expected)
    set(headers ${VESSA_PCH_HEADERS})
    if(kind MATCHES "^gtk_module")
      target_link_libraries(${host} PRIVATE PkgConfig::VESSA_GTK)
      list(APPEND headers ${VESSA_PCH_GTK_HEADERS})
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
    # The same code generation as the modules that reuse it (see vessa_fuzz_coverage).
    if(kind MATCHES "_fuzz$")
      target_compile_options(${host} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  else()
    file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
    add_executable(${host} EXCLUDE_FROM_ALL ${source})
    target_link_libraries(${host} PRIVATE fmt::fmt nlohmann_json::nlohmann_json tl::expected
                                          GTest::gtest GTest::gmock)
    set(headers ${VESSA_PCH_TEST_HEADERS})
    if(kind STREQUAL "gtk_test")
      target_link_libraries(${host} PRIVATE PkgConfig::VESSA_GTK)
      list(APPEND headers ${VESSA_PCH_GTK_HEADERS})
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  vessa_warnings(${host})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set_target_properties(${host} PROPERTIES CXX_COMPILER_LAUNCHER
      "${Python3_EXECUTABLE};${PROJECT_SOURCE_DIR}/scripts/pch-launcher;${PROJECT_SOURCE_DIR};${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# Lets `target` reuse the precompiled headers of its kind.
function(vessa_use_pch target kind)
  _vessa_pch_enabled(enabled)
  if(NOT enabled)
    return()
  endif()
  _vessa_pch_host(${kind} host)
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${host}
                                             VESSA_PCH_KIND ${kind})
  # ccache caches a g++ unit that uses a precompiled header only with it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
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

# The layer table (cmake/VessaLayers.cmake): each call names one layer, lowest first, and its
# modules; vessa_subsystem names a subsystem by number and the modules that serve it.
function(vessa_layer layer)
  set_property(GLOBAL APPEND PROPERTY VESSA_LAYERS "${layer}")
  set_property(GLOBAL APPEND PROPERTY VESSA_LAYERED_MODULES ${ARGN})
  foreach(name IN LISTS ARGN)
    get_property(placed GLOBAL PROPERTY VESSA_LAYER_OF_${name})
    if(placed)
      message(FATAL_ERROR "cmake/VessaLayers.cmake puts ${name} in two layers: ${placed}, ${layer}")
    endif()
    set_property(GLOBAL PROPERTY VESSA_LAYER_OF_${name} "${layer}")
  endforeach()
endfunction()

function(vessa_subsystem number title)
  set_property(GLOBAL APPEND PROPERTY VESSA_SUBSYSTEMS ${number})
  set_property(GLOBAL PROPERTY VESSA_SUBSYSTEM_TITLE_${number} "${title}")
  set_property(GLOBAL PROPERTY VESSA_SUBSYSTEM_MODULES_${number} ${ARGN})
  foreach(name IN LISTS ARGN)
    get_property(placed GLOBAL PROPERTY VESSA_SUBSYSTEM_OF_${name})
    if(placed)
      message(FATAL_ERROR "cmake/VessaLayers.cmake puts ${name} in subsystems ${placed} and ${number}")
    endif()
    set_property(GLOBAL PROPERTY VESSA_SUBSYSTEM_OF_${name} ${number})
  endforeach()
endfunction()

function(_vessa_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(_vessa_json_strings out)
  set(quoted "")
  foreach(item IN LISTS ARGN)
    _vessa_json_string(item "${item}")
    list(APPEND quoted "${item}")
  endforeach()
  list(JOIN quoted ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

# Writes <build>/vessa_modules.json: the layer order, the subsystems, and every module with its
# directory under src/, its layer, its subsystem and its links. A module the layer table does not
# name has the layer null (the layering test reports it); the table's names of modules that were
# not configured are listed under "unknown_in_layer_table".
function(vessa_write_module_manifest)
  get_property(modules GLOBAL PROPERTY VESSA_MODULES)
  get_property(layers GLOBAL PROPERTY VESSA_LAYERS)
  _vessa_json_strings(layer_list ${layers})
  set(rows "")
  foreach(name IN LISTS modules)
    get_property(directory GLOBAL PROPERTY VESSA_MODULE_DIR_${name})
    get_property(layer GLOBAL PROPERTY VESSA_LAYER_OF_${name})
    get_property(subsystem GLOBAL PROPERTY VESSA_SUBSYSTEM_OF_${name})
    if(layer)
      _vessa_json_string(layer_json "${layer}")
    else()
      set(layer_json null)
    endif()
    if(NOT subsystem)
      set(subsystem null)
    endif()
    set(lists "")
    foreach(kind PUBLIC PRIVATE)
      get_property(links GLOBAL PROPERTY VESSA_MODULE_${kind}_${name})
      list(FILTER links EXCLUDE REGEX "::")
      _vessa_json_strings(joined ${links})
      string(TOLOWER ${kind} key)
      string(APPEND lists ", \"${key}_links\": ${joined}")
    endforeach()
    list(APPEND rows "    {\"name\": \"${name}\", \"dir\": \"${directory}\", \"layer\": ${layer_json}, \"subsystem\": ${subsystem}${lists}}")
  endforeach()
  list(JOIN rows ",\n" body)

  get_property(numbers GLOBAL PROPERTY VESSA_SUBSYSTEMS)
  set(subsystem_rows "")
  foreach(number IN LISTS numbers)
    get_property(title GLOBAL PROPERTY VESSA_SUBSYSTEM_TITLE_${number})
    get_property(members GLOBAL PROPERTY VESSA_SUBSYSTEM_MODULES_${number})
    _vessa_json_string(title_json "${title}")
    _vessa_json_strings(members_json ${members})
    list(APPEND subsystem_rows "    {\"number\": ${number}, \"name\": ${title_json}, \"modules\": ${members_json}}")
  endforeach()
  list(JOIN subsystem_rows ",\n" subsystem_body)

  # Names in the table that no vessa_module call made: a typo or a module that went away.
  set(unknown "")
  foreach(number IN LISTS numbers)
    get_property(members GLOBAL PROPERTY VESSA_SUBSYSTEM_MODULES_${number})
    list(APPEND unknown ${members})
  endforeach()
  get_property(layered GLOBAL PROPERTY VESSA_LAYERED_MODULES)
  list(APPEND unknown ${layered})
  list(REMOVE_DUPLICATES unknown)
  list(REMOVE_ITEM unknown ${modules})
  _vessa_json_strings(unknown_json ${unknown})

  file(WRITE ${PROJECT_BINARY_DIR}/vessa_modules.json
       "{\"layers\": ${layer_list},\n\"subsystems\": [\n${subsystem_body}\n],\n"
       "\"unknown_in_layer_table\": ${unknown_json},\n\"modules\": [\n${body}\n]}\n")
endfunction()

function(vessa_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                            -Wnon-virtual-dtor -Wold-style-cast)
  # clang's -Wconversion also covers sign changes, which g++'s does not; both compilers hold the
  # same rule so code clean under the tests' compiler stays clean under the fuzzers'.
  # clang also checks the lock annotations (cmake/VessaToolchain.cmake).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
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

# How a test program or a helper program of the tests links. Under AddressSanitizer with the
# fuzzers' coverage, every pointer of the coverage and sanitizer tables is a relocation the loader
# applies at each start in a position-independent program (80 MB of them in the largest): linked
# at a fixed address, a test program links in about half the time and each of its cases starts
# a third faster. The shipped programs stay position independent.
function(vessa_test_executable name)
  if(VESSA_SANITIZE)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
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
  # A program's cases run one suite to a process.
  # DISPLAY: a program of the GTK backend, each suite on its own virtual display and session bus
  # (vessa_display_suites), labelled gtk; nothing when that backend is not built.
  # SERIAL: its cases run with no other test beside them (desktop dialogs the busy machine starves).
  # SCREEN <suite> <WIDTHxHEIGHTxDEPTH>: with DISPLAY, that suite runs on a virtual display of
  # that size.
  # EACH_CASE: each case still gets a process of its own (cases that leave process-wide state
  # behind); EACH_CASE_SUITES <suite>...: with DISPLAY, only the cases of those suites.
  cmake_parse_arguments(ARG "DISPLAY;SERIAL;EACH_CASE" "TIMEOUT"
                        "SOURCES;LINKS;LABELS;DEPENDS;SCREEN;EACH_CASE_SUITES" ${ARGN})
  if(ARG_DISPLAY AND NOT TARGET vessa_framework_gtk)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  vessa_test_executable(${name})
  _vessa_link(${name} ${ARG_LINKS} vessa::test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  vessa_warnings(${name})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(ARG_DISPLAY)
    _vessa_link(${name} framework_gtk PkgConfig::VESSA_GTK)
    vessa_use_pch(${name} gtk_test)
  else()
    vessa_use_pch(${name} test)
  endif()
  set(serial)
  if(ARG_SERIAL)
    set(serial SERIAL)
  endif()
  if(ARG_DISPLAY)
    set(screen)
    if(ARG_SCREEN)
      set(screen SCREEN ${ARG_SCREEN})
    endif()
    set(each_case)
    if(ARG_EACH_CASE_SUITES)
      set(each_case EACH_CASE_SUITES ${ARG_EACH_CASE_SUITES})
    endif()
    if(ARG_EACH_CASE)
      message(FATAL_ERROR "vessa_test(${name}): a DISPLAY program names its EACH_CASE_SUITES")
    endif()
    set(timeout)
    if(ARG_TIMEOUT)
      set(timeout TIMEOUT ${ARG_TIMEOUT})
    endif()
    vessa_display_suites(${name} ${timeout} LABELS ${ARG_LABELS} ${serial} ${screen} ${each_case})
    return()
  endif()
  # Above the tests' hang guard (kHangGuard, 120 s, tests/support/eventually.hpp), so a case that
  # hangs fails with its own message rather than ctest's.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  # Labels pick suites: unit (in-process, quick), gtk (needs a display), node (needs Node or
  # Chromium), fuzz (the fuzz build's short runs). `make check` runs the unit ones.
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # A program run under a folder's emulator (native_x11's virtual display) keeps a case to a
  # process, as its cases each need a display of their own.
  if(ARG_EACH_CASE OR CMAKE_CROSSCOMPILING_EMULATOR)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                         LABELS "${ARG_LABELS}")
    return()
  endif()
  _vessa_discover_suites(${name} TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABELS} ${serial})
endfunction()

set(VESSA_DISPLAY_PROCESSORS 3 CACHE STRING
    "The processors of ctest's -j one display suite counts for (its X server and web processes)")

# A test program of the GTK backend: each ctest entry, one suite of its cases, runs on a virtual
# display and session bus of its own (scripts/with-display), labelled gtk.
#   vessa_display_suites(NAME [TIMEOUT <s of one case, 300>] [LABELS ...] [SERIAL]
#                        [SCREEN <suite> <WIDTHxHEIGHTxDEPTH>] [EACH_CASE_SUITES <suite>...])
# SCREEN: that suite runs on a display of that size. EACH_CASE_SUITES: the cases of those suites
# still get a process each, for fixtures that leave process-wide state the next case would meet.
function(vessa_display_suites name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "LABELS;SCREEN;EACH_CASE_SUITES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  list(APPEND ARG_LABELS gtk)
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-display)
  set(serial)
  if(ARG_SERIAL)
    set(serial SERIAL)
  endif()
  set(screen)
  if(ARG_SCREEN)
    list(JOIN ARG_SCREEN "|" joined)
    set(screen SCREEN ${joined})
  endif()
  list(JOIN ARG_EACH_CASE_SUITES "|" each_case)
  # A case on a display of its own takes seconds, far more than a plain case: on a fresh clone,
  # with no timings for ctest to order by, these start first. A suite of many such cases is given
  # up to 25 minutes, as a busy machine stretches a WebKit page's load many times over.
  # An entry counts for VESSA_DISPLAY_PROCESSORS of ctest's -j: besides the test's own process it
  # runs a virtual X server and WebKit's web and network processes, which at a page load keep
  # about three cores busy. So `ctest -j N` runs at most N / 3 of them at once (one alone where N
  # is below that) and fills the rest with unit suites, instead of starting N display suites
  # whose web processes starve each other's page loads.
  _vessa_discover_suites(${name} TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABELS} ${serial} ${screen}
    EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-display
    ENV "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/framework_gtk/lsan.supp:print_suppressions=0"
    CASE_COST 10 LIMIT 1500 EACH_CASE "${each_case}" PROCESSORS ${VESSA_DISPLAY_PROCESSORS})
endfunction()

# One ctest entry per GoogleTest suite of a test program, written when the program links
# (cmake/VessaSuites.cmake has the reason and the rules); `ctest -R Suite` still picks a suite,
# and the program's --gtest_filter one case.
function(_vessa_discover_suites name)
  cmake_parse_arguments(ARG "SERIAL"
                        "TIMEOUT;EMULATOR;ENV;CASE_COST;LIMIT;SCREEN;EACH_CASE;PROCESSORS"
                        "LABELS" ${ARGN})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  list(JOIN ARG_LABELS "|" joined_labels)
  set(options)
  foreach(option EMULATOR ENV CASE_COST LIMIT SCREEN EACH_CASE PROCESSORS)
    if(ARG_${option})
      list(APPEND options -D "${option}=${ARG_${option}}")
    endif()
  endforeach()
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${name}> -D OUT=${ctest_file}
            -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D TIMEOUT=${ARG_TIMEOUT}
            -D LABELS=${joined_labels} -D SERIAL=${serial} ${options}
            -P ${PROJECT_SOURCE_DIR}/cmake/VessaSuites.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  file(WRITE ${include_file}
       "if(EXISTS \"${ctest_file}\")\n"
       "  include(\"${ctest_file}\")\n"
       "else()\n"
       "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# A helper program that tests start as a child process (fake services, crash victims).
function(vessa_test_program name)
  if(NOT VESSA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vessa_test_executable(${name})
  _vessa_link(${name} ${ARG_LINKS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  vessa_warnings(${name})
endfunction()

# `vessa_benchmarks` builds every benchmark of the list and what each needs to run (its helper
# programs through its own dependencies), and nothing else: `make bench` builds that target, so a
# build with the tests' support configured compiles no test program the benchmarks do not start.
function(_vessa_bench_needs)
  if(NOT TARGET vessa_benchmarks)
    add_custom_target(vessa_benchmarks)
  endif()
  if(ARGN)
    add_dependencies(vessa_benchmarks ${ARGN})
  endif()
endfunction()

# A Google Benchmark program under bench/, entered in the list of benchmarks `make bench` runs
# (vessa_write_bench_list); a program that only serves a benchmark is a plain executable.
function(vessa_bench name)
  if(NOT VESSA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _vessa_bench_needs(${name})
  _vessa_link(${name} ${ARG_LINKS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # What several benchmarks share (bench/common).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_compile_definitions(${name} PRIVATE VESSA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  vessa_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY VESSA_BENCH_LIST "run\t${name}\t$<TARGET_FILE:${name}>")
endfunction()

# A benchmark that is a script rather than a vessa_bench program (`path`: the script as the build
# writes it), run by scripts/run-benchmarks like the others; DEPENDS names the programs it starts.
function(vessa_bench_script name path)
  if(NOT VESSA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  _vessa_bench_needs(${ARG_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY VESSA_BENCH_LIST "run\t${name}\t${path}")
endfunction()

# A benchmark this configuration cannot build, with the reason the run's table gives for it.
function(vessa_bench_not_built name reason)
  if(NOT VESSA_BUILD_BENCH)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY VESSA_BENCH_LIST "absent\t${name}\t${reason}")
endfunction()

# The list of benchmarks scripts/run-benchmarks runs, one a line ("run", name, program or
# "absent", name, reason; tab-separated), as <build>/bench/benchmarks.txt. Helper programs are
# not in it, wherever they are built.
function(vessa_write_bench_list)
  if(NOT VESSA_BUILD_BENCH)
    return()
  endif()
  _vessa_bench_needs()
  get_property(entries GLOBAL PROPERTY VESSA_BENCH_LIST)
  list(JOIN entries "\n" content)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/bench/benchmarks.txt CONTENT "${content}\n")
endfunction()

# A libFuzzer target under fuzz/ (VESSA_BUILD_FUZZ only).
function(vessa_fuzz name)
  if(NOT VESSA_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VESSA_FUZZ_LINKS ${ARG_LINKS})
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
  # Each runs for its fixed time: the cost that lets ctest start them before shorter tests.
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600 COST 20)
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


# Gives the fuzzers' coverage (-fsanitize=fuzzer-no-link) to the modules the fuzz targets link,
# directly or through other modules, and to no other: the fuzzers steer by it, while in the
# modules no fuzz target reaches it only cost compile time, link time and every test's start-up
# (its tables make a test program half as large again). The tests link the same objects; there
# the coverage hooks are the sanitizer runtime's empty defaults, so one build serves both. Called
# once every module and fuzz target exists; a module's precompiled headers move to the host of
# the same code generation.
function(vessa_fuzz_coverage)
  get_property(pending GLOBAL PROPERTY VESSA_FUZZ_LINKS)
  set(reached "")
  while(pending)
    list(POP_FRONT pending name)
    string(REGEX REPLACE "^vessa::" "" name "${name}")
    if(name MATCHES "::" OR name IN_LIST reached OR NOT TARGET vessa_${name})
      continue()
    endif()
    list(APPEND reached ${name})
    get_property(public GLOBAL PROPERTY VESSA_MODULE_PUBLIC_${name})
    get_property(private GLOBAL PROPERTY VESSA_MODULE_PRIVATE_${name})
    list(APPEND pending ${public} ${private})
  endwhile()
  foreach(name IN LISTS reached)
    get_target_property(type vessa_${name} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    target_compile_options(vessa_${name} PRIVATE -fsanitize=fuzzer-no-link)
    get_target_property(kind vessa_${name} VESSA_PCH_KIND)
    if(kind)
      _vessa_pch_host(${kind}_fuzz host)
      set_target_properties(vessa_${name} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${host})
    endif()
  endforeach()
  list(SORT reached)
  message(STATUS "Fuzz coverage: ${reached}")
endfunction()

# Unity batches (VESSA_UNITY), written here rather than by CMake's UNITY_BUILD, whose batches
# include their sources by absolute path: a batch built in one folder was then never the batch of a
# clone in another, and the compiler cache of one never served the other. These include each source
# by its path relative to the batch, the same in every clone of the tree. The rest is CMake's rule:
# the target's sources in order, UNITY_BUILD_BATCH_SIZE of them to a batch, and a source left to
# compile alone when it asks to (SKIP_UNITY_BUILD_INCLUSION) or has flags of its own. A generated
# source goes in its batch too, which then waits for it. Called once every target exists; it
# takes every target of the tree that CMAKE_UNITY_BUILD marked.
function(_vessa_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _vessa_targets_under(${child} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_vessa_write_batch target path generated)
  set(content "/* Unity batch of ${target} (cmake/VessaModule.cmake) */\n")
  foreach(source IN LISTS ARGN)
    string(APPEND content "\n#include \"${source}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${path} CONTENT "${content}" @ONLY)
  if(generated)
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS
                                "${generated}")
  endif()
endfunction()

function(vessa_unity_batches)
  if(NOT VESSA_UNITY)
    return()
  endif()
  _vessa_targets_under(${PROJECT_SOURCE_DIR} targets)
  set(count 0)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
    if(NOT size)
      set(size 8)
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    get_target_property(sources ${target} SOURCES)
    set(folder ${binary_dir}/unity)
    set(result "")
    set(members "")
    set(generated "")
    set(index 0)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<")
        list(APPEND result "${source}")
        continue()
      endif()
      if(IS_ABSOLUTE "${source}")
        set(path "${source}")
      else()
        set(path "${source_dir}/${source}")
      endif()
      set(alone FALSE)
      if(NOT path MATCHES "\\.(cpp|cc|cxx)$")
        set(alone TRUE)
      endif()
      foreach(property SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS
                       COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(set_here "${path}" TARGET_DIRECTORY ${target} ${property})
        if(set_here)
          set(alone TRUE)
        endif()
      endforeach()
      get_source_file_property(language "${path}" TARGET_DIRECTORY ${target} LANGUAGE)
      if(language AND NOT language STREQUAL "CXX")
        set(alone TRUE)
      endif()
      if(alone)
        list(APPEND result "${path}")
        continue()
      endif()
      if(NOT members)
        set(batch ${folder}/${target}_${index}.cxx)
        math(EXPR index "${index} + 1")
        list(APPEND result "${batch}")
      endif()
      file(RELATIVE_PATH relative ${folder} "${path}")
      list(APPEND members "${relative}")
      get_source_file_property(made "${path}" TARGET_DIRECTORY ${target} GENERATED)
      if(made)
        list(APPEND generated "${path}")
      endif()
      list(LENGTH members length)
      if(length EQUAL size)
        _vessa_write_batch(${target} ${batch} "${generated}" ${members})
        set(members "")
        set(generated "")
      endif()
    endforeach()
    if(members)
      _vessa_write_batch(${target} ${batch} "${generated}" ${members})
    endif()
    set_target_properties(${target} PROPERTIES SOURCES "${result}" UNITY_BUILD OFF)
    math(EXPR count "${count} + ${index}")
  endforeach()
  message(STATUS "Unity batches: ${count}")
endfunction()
