# Checks the build-time settings before anything is compiled.
function(lumaret_check_public_key key)
  string(LENGTH "${key}" len)
  if(NOT len EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR
      "LUMARET_FEED_PUBLIC_KEY must be 44 characters of standard base64 decoding to 32 bytes")
  endif()
endfunction()

# The trusted feed keys: a CMake list of 1 to 4 keys, no key twice. More than one is trusted
# while a key is being rotated (docs/publishing.md); the cap bounds the verifications a feed
# can cost (each signature of the feed against each key).
set(LUMARET_MAX_FEED_KEYS 4)
function(lumaret_check_public_keys keys)
  list(LENGTH keys count)
  if(count LESS 1 OR count GREATER LUMARET_MAX_FEED_KEYS)
    message(FATAL_ERROR
      "LUMARET_FEED_PUBLIC_KEY must hold 1 to ${LUMARET_MAX_FEED_KEYS} keys separated by ';'")
  endif()
  foreach(key IN LISTS keys)
    lumaret_check_public_key("${key}")
  endforeach()
  set(unique ${keys})
  list(REMOVE_DUPLICATES unique)
  list(LENGTH unique unique_count)
  if(NOT unique_count EQUAL count)
    message(FATAL_ERROR "LUMARET_FEED_PUBLIC_KEY names a key twice")
  endif()
endfunction()

# lumaret_feed_keys_initializer(<variable> <keys>)
# The keys as the elements of a C++ array initializer: "k1", "k2".
function(lumaret_feed_keys_initializer variable keys)
  lumaret_check_public_keys("${keys}")
  list(TRANSFORM keys PREPEND "\"")
  list(TRANSFORM keys APPEND "\"")
  list(JOIN keys ", " initializer)
  set(${variable} "${initializer}" PARENT_SCOPE)
endfunction()

# The program's version is three decimal numbers, each within the 16 bits that the Windows
# version information holds, and must read the same everywhere it is compared (the feed's helper
# record, --version, the publisher's checks).
function(lumaret_check_program_version version)
  if(NOT version MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
    message(FATAL_ERROR
      "LUMARET_PROGRAM_VERSION must be three dot-separated decimal numbers, such as 1.0.0")
  endif()
  foreach(part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER 65535)
      message(FATAL_ERROR "LUMARET_PROGRAM_VERSION: each number must be at most 65535")
    endif()
  endforeach()
endfunction()

# lumaret_build_kind(<variable>)
# "release" for a program built for users, else "test:" and every setting of the caller's scope
# that makes it a test build, separated by commas: a fixed state folder, one more trusted CA, the
# fault-injection hooks, a build without optimisation (Debug, or no build type) and sanitizers.
# The publisher's tool refuses to publish a test build as a helper and names these settings.
function(lumaret_build_kind variable)
  set(settings "")
  if(NOT "${LUMARET_STATE_DIR_OVERRIDE}" STREQUAL "")
    list(APPEND settings LUMARET_STATE_DIR_OVERRIDE)
  endif()
  if(NOT "${LUMARET_EXTRA_CA_FILE}" STREQUAL "")
    list(APPEND settings LUMARET_EXTRA_CA_FILE)
  endif()
  if(LUMARET_TEST_HOOKS)
    list(APPEND settings LUMARET_TEST_HOOKS)
  endif()
  if("${CMAKE_BUILD_TYPE}" STREQUAL "" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(APPEND settings "CMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}")
  endif()
  if("${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize")
    list(APPEND settings "-fsanitize")
  endif()
  if(settings)
    list(JOIN settings "," joined)
    set(${variable} "test:${joined}" PARENT_SCOPE)
  else()
    set(${variable} "release" PARENT_SCOPE)
  endif()
endfunction()

# lumaret_program_version_sources(<variable> <version> <folder>)
# Generates the one translation unit that holds the version of a program (the version record,
# release/program_file.h) into <folder>, and sets <variable> to its path. A program of another
# version is this file compiled once more and a link.
#
# The record also names the release host and the build kind (lumaret_build_kind), from the
# settings in the caller's scope, so that the publisher's tool can tell a build for users from
# a test build.
function(lumaret_program_version_sources variable version folder)
  lumaret_check_program_version("${version}")
  set(LUMARET_PROGRAM_VERSION "${version}")
  lumaret_build_kind(LUMARET_BUILD_KIND)
  configure_file(${PROJECT_SOURCE_DIR}/updater/program_version.cpp.in
                 ${folder}/program_version.cpp @ONLY)
  set(${variable} ${folder}/program_version.cpp PARENT_SCOPE)
endfunction()

# lumaret_rc_string(<variable> <text>)
# <text> as the inside of a string literal of a resource script: '"' doubled, '\' doubled.
# Line breaks and tabs are refused: a version string shows on one line.
function(lumaret_rc_string variable text)
  if(text MATCHES "[\t\r\n]")
    message(FATAL_ERROR "${variable}: line breaks and tabs are not allowed in \"${text}\"")
  endif()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()
