# The updater's version is the date and time of its build. To make builds
# reproducible they come from SOURCE_DATE_EPOCH, taken from the last commit
# when it is not given.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _git_result ERROR_QUIET)
  if(_git_result EQUAL 0 AND _commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${_commit_time})
  else()
    set(ENV{SOURCE_DATE_EPOCH} 0)
  endif()
endif()
# string(TIMESTAMP) honours SOURCE_DATE_EPOCH. The date takes the compiler's
# __DATE__ form: "Feb 10 2012", a single-digit day padded with a blank.
string(TIMESTAMP _month "%b" UTC)
string(TIMESTAMP _day "%d" UTC)
string(TIMESTAMP _year "%Y" UTC)
string(TIMESTAMP UPDATER_BUILD_TIME "%H:%M:%S" UTC)
string(REGEX REPLACE "^0" " " _day "${_day}")
set(UPDATER_BUILD_DATE "${_month} ${_day} ${_year}")
# The commit a checkout was configured at (empty outside one), for the desk
# tools' --version. It changes with the commit, as the date does.
execute_process(COMMAND git describe --tags --always
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE UPDATER_GIT_DESCRIBE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _git_result ERROR_QUIET)
if(NOT _git_result EQUAL 0)
  set(UPDATER_GIT_DESCRIBE "")
endif()
# The desk package's version in Debian's ordering: the project's version, then
# the commits since the last release tag (or since the first commit, before
# any tag) and the commit itself, so that dpkg orders two builds as git does.
set(UPDATER_DEB_VERSION ${PROJECT_VERSION})
execute_process(COMMAND git describe --tags --long --match "v[0-9]*" --abbrev=12
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE _described OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _git_result ERROR_QUIET)
if(_git_result EQUAL 0 AND _described MATCHES "-([0-9]+)-g([0-9a-f]+)$")
  set(UPDATER_DEB_VERSION "${PROJECT_VERSION}+${CMAKE_MATCH_1}.g${CMAKE_MATCH_2}")
else()
  execute_process(COMMAND git rev-list --count HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _distance OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _count_result ERROR_QUIET)
  execute_process(COMMAND git rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _commit_result ERROR_QUIET)
  if(_count_result EQUAL 0 AND _commit_result EQUAL 0 AND _distance MATCHES "^[0-9]+$")
    set(UPDATER_DEB_VERSION "${PROJECT_VERSION}+${_distance}.g${_commit}")
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_version.h.in
               ${PROJECT_BINARY_DIR}/generated/build_version.h @ONLY)
# For the banner (updater_core) and whatever else prints the build's date.
add_library(build_version INTERFACE)
target_include_directories(build_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
# A new commit changes the date: configure again. A tree without git (an
# exported source tree) takes SOURCE_DATE_EPOCH or 0 and has nothing to watch.
execute_process(COMMAND git rev-parse --path-format=absolute --git-path HEAD --git-path index
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE _git_files OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _git_result ERROR_QUIET)
if(_git_result EQUAL 0)
  string(REPLACE "\n" ";" _git_files "${_git_files}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_git_files})
endif()
