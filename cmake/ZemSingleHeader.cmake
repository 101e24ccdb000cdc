# Writes the one header that libzem installs, from the headers the layers
# themselves compile against, so that it cannot drift from them: each header
# named in HEADERS comes in after the headers it includes with quotes (found
# beside it, else in DIRS), each once; the include guards and those quoted
# includes are dropped, and the standard headers they all include are
# gathered once at the top.
#   cmake -DOUT=zem.h "-DHEADERS=a.h;b.h" "-DDIRS=sim;fs" -DVERSION=1.0.0
#         -P ZemSingleHeader.cmake
# A header that includes another only under a condition would change its
# meaning once its includes move to the top: that stops the build instead.

cmake_minimum_required(VERSION 3.25)

set(zem_body "")
set(zem_done "")
set(zem_system "")

# Appends the header at path to zem_body, after the headers it includes.
function(zem_take path)
  if(path IN_LIST zem_done)
    return()
  endif()
  list(APPEND zem_done "${path}")
  set(zem_done "${zem_done}" PARENT_SCOPE)
  file(READ "${path}" text)
  if(text MATCHES "(^|\n)[ \t]*#[ \t]*if")
    message(FATAL_ERROR "${path}: conditional preprocessing, which the single header cannot take apart")
  endif()
  get_filename_component(here "${path}" DIRECTORY)
  string(REGEX MATCHALL "(^|\n)#include \"[^\"\n]+\"" quoted "${text}")
  foreach(line ${quoted})
    string(REGEX REPLACE ".*#include \"([^\"]+)\"" "\\1" name "${line}")
    set(found "")
    foreach(dir "${here}" ${DIRS})
      if(NOT found AND EXISTS "${dir}/${name}")
        get_filename_component(found "${dir}/${name}" REALPATH)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${path}: ${name} is in none of ${DIRS}")
    endif()
    zem_take("${found}")
  endforeach()
  string(REGEX MATCHALL "(^|\n)#include <[^>\n]+>" system "${text}")
  foreach(line ${system})
    string(STRIP "${line}" line)
    list(APPEND zem_system "${line}")
  endforeach()
  string(REGEX REPLACE "(^|\n)#pragma once[^\n]*" "\\1" text "${text}")
  string(REGEX REPLACE "(^|\n)#include [\"<][^\n]*" "\\1" text "${text}")
  string(REGEX REPLACE "\n\n\n+" "\n\n" text "${text}")
  file(RELATIVE_PATH shown "${ROOT}" "${path}")
  string(APPEND zem_body "\n// ---- ${shown} ----\n${text}")
  set(zem_body "${zem_body}" PARENT_SCOPE)
  set(zem_done "${zem_done}" PARENT_SCOPE)
  set(zem_system "${zem_system}" PARENT_SCOPE)
endfunction()

foreach(h ${HEADERS})
  get_filename_component(h "${h}" REALPATH)
  zem_take("${h}")
endforeach()
list(REMOVE_DUPLICATES zem_system)
list(SORT zem_system)
list(JOIN zem_system "\n" includes)

set(banner "// libzem ${VERSION}: the ZEM store, file system, check and inspector in one
// header, for programs that make, read and check ZEM images (firmware host
// tests, test rigs). C++20; link with -lzem (pkg-config zem).
//
// Written when libzem was built, from the headers the library itself is
// compiled against, in the order they include one another: change those,
// not this file.
#pragma once

${includes}

// The version of libzem this header belongs to (pkg-config --modversion zem).
constexpr const char* ZEM_LIBRARY_VERSION = \"${VERSION}\";
")
# Only a changed header is written anew, so that what includes it is not
# rebuilt for nothing.
file(WRITE "${OUT}.new" "${banner}${zem_body}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
