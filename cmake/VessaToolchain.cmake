# How every preset compiles and links, in one place: the linker, the size of the debug
# information, and the compiler cache. Included before any target exists, so each setting reaches
# every module, test, benchmark and fuzz target alike.

# The linker. The default GNU ld spends most of a test program's link resolving debug sections;
# mold (then lld) links the same program in a fraction of the time. `auto` takes the fastest one
# installed; `default` keeps the compiler's own.
set(VESSA_LINKER "auto" CACHE STRING "Linker: auto, mold, lld or default")
set_property(CACHE VESSA_LINKER PROPERTY STRINGS auto mold lld default)
set(_vessa_linker "${VESSA_LINKER}")
if(_vessa_linker STREQUAL "auto")
  set(_vessa_linker default)
  foreach(candidate mold lld)
    find_program(VESSA_LINKER_${candidate} NAMES ld.${candidate})
    if(VESSA_LINKER_${candidate})
      set(_vessa_linker ${candidate})
      break()
    endif()
  endforeach()
endif()
if(NOT _vessa_linker STREQUAL "default")
  add_link_options(-fuse-ld=${_vessa_linker})
endif()
message(STATUS "Linker: ${_vessa_linker}")

# Debug information. Sanitizer reports and gdb's backtraces need file and line only (`line`,
# -g1); variables and types (`full`, -g) are for a person stepping through code, in the debug
# preset. Full information made the dev build's test programs over 600 MB each and their links
# the slowest steps of the build.
set(VESSA_DEBUG_INFO "full" CACHE STRING "Debug information: full (-g), line (-g1) or none (-g0)")
set_property(CACHE VESSA_DEBUG_INFO PROPERTY STRINGS full line none)
if(VESSA_DEBUG_INFO STREQUAL "line")
  add_compile_options(-g1)
elseif(VESSA_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT VESSA_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VESSA_DEBUG_INFO is full, line or none, not '${VESSA_DEBUG_INFO}'")
endif()

# ccache, where it is installed (scripts/install-deps installs it); a speed-up only, so a build
# without it is the same build. The base directory makes the paths of the tree relative in what
# ccache hashes, so a clone in another folder hits the cache of a build of the same commit here.
# Setting CCACHE_DISABLE=1 in the environment turns it off for one build (scripts/ci-time's cold
# figure).
option(VESSA_CCACHE "Compile through ccache when it is installed" ON)
if(VESSA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VESSA_CCACHE_PROGRAM ccache)
  if(VESSA_CCACHE_PROGRAM)
    # sloppiness: the precompiled headers are made in the build folder at build time, and their
    # own timestamps say nothing about their content, which ccache hashes anyway.
    # CCACHE_PCH_EXTSUM: a precompiled header is hashed by the digest written beside it
    # (scripts/pch-launcher), which is the same in every clone, instead of by its content, which
    # names the folder it was made in.
    set(_vessa_launcher
        ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        CCACHE_PCH_EXTSUM=1 ${VESSA_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_vessa_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_vessa_launcher})
    message(STATUS "Compiler cache: ${VESSA_CCACHE_PROGRAM}")
  endif()
endif()

# clang holds every unit, tests and tools included, to the lock annotations of
# base/thread_annotations.hpp, as an error even where other warnings are not: the analysis runs
# inside the one compile, so an unguarded access fails the build wherever it is. g++ ignores the
# annotations.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
