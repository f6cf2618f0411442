# libzstd: the compressed payloads' frames (cmake/StaticArchive.cmake). The
# updater links only its decompression; the desk tools also compress.
#
# Defines the target zstd::zstd.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/StaticArchive.cmake)

updater_static_archive(zstd::zstd libzstd.a zstd.h libzstd-dev COPY zstd.h zstd_errors.h)
