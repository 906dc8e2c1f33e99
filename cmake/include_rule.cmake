# Run before the tree is compiled: every include of a project header names it by its path from its
# root, in angle brackets: `#include <config.hpp>`, `#include <routes/config.hpp>`,
# `#include <support/loop.hpp>`. The roots are src/, and tests/ and bench/ for their own headers.
#
# The quoted form looks in the including file's own directory first: in src/routes/,
# "config.hpp" is routes/config.hpp, not the store's header, and the same holds for every name
# that a subdirectory shares with src/ (routes/effect_state.hpp, http/server.hpp). The angle form
# looks in the include directories alone, so the path from the root always means the same file.
# This refuses a quoted include and a path through "." or "..", and a header path that two roots
# both hold (which file the angle form finds would then hang on the order of the include
# directories).
#
# Inputs: ROOT (the source directory), STAMP (touched when the tree keeps the rule).
cmake_minimum_required(VERSION 3.25) # IN_LIST
set(roots src tests bench)
set(broken "")
foreach(root IN LISTS roots)
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${root}/*.cpp" "${ROOT}/${root}/*.hpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"" OR line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*/)?[.][.]?/")
        string(APPEND broken "  ${source}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

file(GLOB_RECURSE src_headers RELATIVE "${ROOT}/src" "${ROOT}/src/*.hpp")
foreach(root tests bench)
  file(GLOB_RECURSE headers RELATIVE "${ROOT}/${root}" "${ROOT}/${root}/*.hpp")
  foreach(header IN LISTS headers)
    if(header IN_LIST src_headers)
      string(APPEND broken "  ${root}/${header}: src/${header} has the same path from its root\n")
    endif()
  endforeach()
endforeach()

if(broken)
  message(FATAL_ERROR "Project headers are included by their path from src/ (tests/, bench/ for "
    "their own) in angle brackets, never quoted and never through \".\" or \"..\" "
    "(cmake/include_rule.cmake says why):\n${broken}")
endif()
file(TOUCH "${STAMP}")
