# libsodium, the updater's one library beyond the C and C++ libraries: its
# SHA-256 and Ed25519 check the package. Always the static archive, so that
# the device's program stays one self-contained file.
#
# Debian puts the archive of each architecture under /usr/lib/<triplet>
# (multiarch), and the headers, the same for every architecture, under
# /usr/include. A cross build must not see the host's /usr/include (it would
# shadow the target's C library headers), so the headers are copied into the
# build tree and only that copy is on the include path.
#
# Defines the target sodium::sodium.
include_guard(GLOBAL)

set(_sodium_triplets ${CMAKE_LIBRARY_ARCHITECTURE})
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE _sodium_machine OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
list(APPEND _sodium_triplets ${_sodium_machine})
# clang names the host x86_64-pc-linux-gnu; Debian's folder drops the vendor.
string(REPLACE "-pc-" "-" _sodium_machine "${_sodium_machine}")
list(APPEND _sodium_triplets ${_sodium_machine})
set(_sodium_dirs)
foreach(t ${_sodium_triplets})
  list(APPEND _sodium_dirs /usr/lib/${t})
endforeach()

find_library(SODIUM_STATIC_LIBRARY NAMES libsodium.a PATHS ${_sodium_dirs}
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(SODIUM_HEADER_DIR sodium.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT SODIUM_STATIC_LIBRARY OR NOT SODIUM_HEADER_DIR)
  message(FATAL_ERROR
    "libsodium's static archive for ${_sodium_machine} was not found in ${_sodium_dirs} "
    "(Debian: libsodium-dev, and libsodium-dev:armhf for the device build)")
endif()

set(_sodium_copy ${CMAKE_BINARY_DIR}/sodium-include)
file(COPY ${SODIUM_HEADER_DIR}/sodium.h ${SODIUM_HEADER_DIR}/sodium DESTINATION ${_sodium_copy})

add_library(sodium::sodium STATIC IMPORTED GLOBAL)
set_target_properties(sodium::sodium PROPERTIES
  IMPORTED_LOCATION ${SODIUM_STATIC_LIBRARY}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_sodium_copy}
  INTERFACE_INCLUDE_DIRECTORIES ${_sodium_copy})
# The archive's objects call pthread functions.
find_package(Threads REQUIRED)
set_property(TARGET sodium::sodium PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
