# GoogleTest is built from Debian's source package so that the native, sanitizer and MinGW
# builds all link a copy compiled with their own flags.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
if(WIN32)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
endif()
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # The DLL overrides of every Wine command of the tests (prefix creation, test programs, the
  # integration runner), defined here only: Wine's menu builder is off, so that no prefix writes
  # menus or file associations into the desktop of the user who runs the tests. mscoree and
  # mshtml stay on: a prefix made without them lacks the class of .html files that any real
  # Windows has, and disabling them made the first certificate import into a fresh prefix hang.
  # In Wine's syntax, but never with ";": CMake would split the value into separate arguments
  # there. Entries of one mode share it instead ("a.exe,b=d").
  set(LUMARET_WINE_DLL_OVERRIDES "winemenubuilder.exe=d")
  if(LUMARET_WINE_DLL_OVERRIDES MATCHES ";")
    message(FATAL_ERROR "LUMARET_WINE_DLL_OVERRIDES must not hold \";\": write \"a,b=d\"")
  endif()
  # lumaret_wine_env(<variable> <prefix>): the environment of a Wine command in <prefix>, as
  # arguments of `env`.
  function(lumaret_wine_env variable prefix)
    set(${variable} WINEPREFIX=${prefix} WINEDEBUG=-all
        "WINEDLLOVERRIDES=${LUMARET_WINE_DLL_OVERRIDES}" PARENT_SCOPE)
  endfunction()
  # Each test executable runs under Wine in a prefix that lives inside the build folder.
  set(LUMARET_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  lumaret_wine_env(LUMARET_WINE_ENV ${LUMARET_WINEPREFIX})
  set(CMAKE_CROSSCOMPILING_EMULATOR env ${LUMARET_WINE_ENV} wine)
  add_test(NAME wine_prefix
           COMMAND env ${LUMARET_WINE_ENV} wineboot -i)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300 LABELS wine)
endif()

# lumaret_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One CTest entry per test executable; under Wine each entry runs in the shared prefix.
function(lumaret_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set(labels unit ${T_LABELS})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()

# lumaret_test_port(<variable> <salt> <doc>)
# A loopback port for a release host compiled into a test program, fixed per build folder:
# derived from the folder's path (and a salt per program), below the usual ephemeral range, so
# that two builds on one machine and servers on ephemeral ports do not collide. A cache entry,
# so that it can be set by hand.
function(lumaret_test_port variable salt doc)
  string(MD5 folder_hash "${CMAKE_BINARY_DIR}${salt}")
  string(SUBSTRING "${folder_hash}" 0 4 folder_hash)
  math(EXPR default_port "0x${folder_hash} % 12000 + 20000")
  set(${variable} ${default_port} CACHE STRING "${doc}")
endfunction()

# lumaret_test_key(<key-file> <public-key-variable>)
# A TEST-ONLY Ed25519 feed key, made once per build folder by openssl (make_test_key.py);
# sets <public-key-variable> to its public half in the form the program compiles in.
function(lumaret_test_key key_file public_variable)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/integration/make_test_key.py
            ${key_file}
    OUTPUT_VARIABLE public_key RESULT_VARIABLE key_result)
  if(NOT key_result EQUAL 0)
    message(FATAL_ERROR "Could not make the test feed key ${key_file}")
  endif()
  lumaret_check_public_key("${public_key}")
  set(${public_variable} "${public_key}" PARENT_SCOPE)
endfunction()

# lumaret_add_test_program(<target> HOST <host> KEY <public key>... STATE_DIR <dir> CA_FILE <file>
#                          [VERSION <version>] [BIN_DIR <folder>] [STRIP_DEBUG])
# The program built once more with test settings in place of the cache values, as
# <BIN_DIR>/lumaret-updater (BIN_DIR defaults to <current binary folder>/bin). KEY takes one or
# more trusted feed keys. VERSION (default: the build's) makes a program of another version at
# the cost of compiling main.cpp and the version record once more and one link; programs of
# several versions in one folder need a BIN_DIR each. STRIP_DEBUG drops the debug information
# after the link, for a program that a test serves as a helper release: with it, a debug build
# of the program is some 25 MB, above what a feed may name (kMaxHelperBytes).
function(lumaret_add_test_program target)
  cmake_parse_arguments(P "STRIP_DEBUG" "HOST;STATE_DIR;CA_FILE;VERSION;BIN_DIR" "KEY" ${ARGN})
  if(NOT DEFINED P_VERSION)
    set(P_VERSION "${LUMARET_PROGRAM_VERSION}")
  endif()
  if(NOT DEFINED P_BIN_DIR)
    set(P_BIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/bin)
  endif()
  set(LUMARET_RELEASE_HOST "${P_HOST}")
  lumaret_feed_keys_initializer(LUMARET_FEED_KEYS_INITIALIZER "${P_KEY}")
  set(LUMARET_STATE_DIR_OVERRIDE "${P_STATE_DIR}")
  set(LUMARET_EXTRA_CA_FILE "${P_CA_FILE}")
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated/${target})
  configure_file(${PROJECT_SOURCE_DIR}/updater/build_config.h.in ${generated}/build_config.h @ONLY)
  lumaret_program_version_sources(version_source "${P_VERSION}" ${generated})
  add_executable(${target} ${PROJECT_SOURCE_DIR}/updater/main.cpp ${version_source})
  target_include_directories(${target} PRIVATE ${generated})
  target_link_libraries(${target} PRIVATE lumaret_host)
  if(TARGET lumaret_install)
    target_link_libraries(${target} PRIVATE lumaret_install)
  endif()
  lumaret_program_link_options(${target})
  if(TARGET lumaret_windows_resources)
    target_link_libraries(${target} PRIVATE lumaret_windows_resources)
  endif()
  set_target_properties(${target} PROPERTIES
                        OUTPUT_NAME lumaret-updater
                        RUNTIME_OUTPUT_DIRECTORY ${P_BIN_DIR})
  if(P_STRIP_DEBUG)
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:${target}>
                       VERBATIM)
  endif()
endfunction()
