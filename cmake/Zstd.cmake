# libzstd: the compressed payloads' frames. The updater links only its
# decompression (the desk tools also compress); always the static archive, so
# that the device's program stays one self-contained file. Found like
# libsodium (cmake/Sodium.cmake): the archive under /usr/lib/<triplet>, the
# headers copied into the build tree so that a cross build sees only them.
#
# Defines the target zstd::zstd.
include_guard(GLOBAL)

set(_zstd_triplets ${CMAKE_LIBRARY_ARCHITECTURE})
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE _zstd_machine OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
list(APPEND _zstd_triplets ${_zstd_machine})
string(REPLACE "-pc-" "-" _zstd_machine "${_zstd_machine}")
list(APPEND _zstd_triplets ${_zstd_machine})
set(_zstd_dirs)
foreach(t ${_zstd_triplets})
  list(APPEND _zstd_dirs /usr/lib/${t})
endforeach()

find_library(ZSTD_STATIC_LIBRARY NAMES libzstd.a PATHS ${_zstd_dirs}
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(ZSTD_HEADER_DIR zstd.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZSTD_STATIC_LIBRARY OR NOT ZSTD_HEADER_DIR)
  message(FATAL_ERROR
    "libzstd's static archive for ${_zstd_machine} was not found in ${_zstd_dirs} "
    "(Debian: libzstd-dev, and libzstd-dev:armhf for the device build)")
endif()

set(_zstd_copy ${CMAKE_BINARY_DIR}/zstd-include)
file(COPY ${ZSTD_HEADER_DIR}/zstd.h ${ZSTD_HEADER_DIR}/zstd_errors.h DESTINATION ${_zstd_copy})

add_library(zstd::zstd STATIC IMPORTED GLOBAL)
set_target_properties(zstd::zstd PROPERTIES
  IMPORTED_LOCATION ${ZSTD_STATIC_LIBRARY}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_zstd_copy}
  INTERFACE_INCLUDE_DIRECTORIES ${_zstd_copy})
