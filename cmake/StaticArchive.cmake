# The updater's libraries beyond the C and C++ libraries (libsodium, libzstd)
# are always linked from their static archives, so that the device's program
# stays one self-contained file.
#
# Debian puts the archive of each architecture under /usr/lib/<triplet>
# (multiarch), and the headers, the same for every architecture, under
# /usr/include. A cross build must not see the host's /usr/include (it would
# shadow the target's C library headers), so the headers are copied into the
# build tree and only that copy is on the include path.
#
#   updater_static_archive(TARGET ARCHIVE HEADER PACKAGE COPY ITEM...)
#
# defines the imported TARGET from the archive ARCHIVE (libsodium.a), found
# with the folder that holds HEADER; COPY names what of that folder the copy
# holds; PACKAGE names the Debian package for the error.
include_guard(GLOBAL)

function(updater_static_archive target archive header package)
  cmake_parse_arguments(A "" "" "COPY" ${ARGN})
  set(triplets ${CMAKE_LIBRARY_ARCHITECTURE})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  list(APPEND triplets ${machine})
  # clang names the host x86_64-pc-linux-gnu; Debian's folder drops the vendor.
  string(REPLACE "-pc-" "-" machine "${machine}")
  list(APPEND triplets ${machine})
  set(dirs)
  foreach(t ${triplets})
    list(APPEND dirs /usr/lib/${t})
  endforeach()

  # libsodium.a: sodium, with the cache's SODIUM_STATIC_LIBRARY and SODIUM_HEADER_DIR.
  string(REGEX REPLACE "^lib(.*)\\.a$" "\\1" name "${archive}")
  string(TOUPPER "${name}" id)
  find_library(${id}_STATIC_LIBRARY NAMES ${archive} PATHS ${dirs}
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(${id}_HEADER_DIR ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${id}_STATIC_LIBRARY OR NOT ${id}_HEADER_DIR)
    message(FATAL_ERROR
      "${archive} for ${machine} was not found in ${dirs} "
      "(Debian: ${package}, and ${package}:armhf for the device build)")
  endif()

  set(copy ${CMAKE_BINARY_DIR}/${name}-include)
  set(items)
  foreach(item ${A_COPY})
    list(APPEND items ${${id}_HEADER_DIR}/${item})
  endforeach()
  file(COPY ${items} DESTINATION ${copy})

  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${${id}_STATIC_LIBRARY}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${copy}
    INTERFACE_INCLUDE_DIRECTORIES ${copy})
endfunction()
