# libsodium: its SHA-256 and Ed25519 check the package (cmake/StaticArchive.cmake).
#
# Defines the target sodium::sodium.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/StaticArchive.cmake)

updater_static_archive(sodium::sodium libsodium.a sodium.h libsodium-dev COPY sodium.h sodium)
# The archive's objects call pthread functions.
find_package(Threads REQUIRED)
set_property(TARGET sodium::sodium PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
