# GoogleTest is built from Debian's source package so that the native, sanitizer and MinGW
# builds all link a copy compiled with their own flags.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
if(WIN32)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
endif()
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # Each test executable runs under Wine in a prefix that lives inside the build folder.
  set(LUMARET_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  # One override list without ";", which CMake would split into separate arguments.
  set(LUMARET_WINE_ENV
      WINEPREFIX=${LUMARET_WINEPREFIX} WINEDEBUG=-all
      "WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml=d")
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

# lumaret_add_test_program(<target> HOST <host> KEY <public key> STATE_DIR <dir> CA_FILE <file>)
# The program built once more with test settings in place of the cache values, as
# <current binary folder>/bin/lumaret-updater.
function(lumaret_add_test_program target)
  cmake_parse_arguments(P "" "HOST;KEY;STATE_DIR;CA_FILE" "" ${ARGN})
  set(LUMARET_RELEASE_HOST "${P_HOST}")
  set(LUMARET_FEED_PUBLIC_KEY "${P_KEY}")
  set(LUMARET_STATE_DIR_OVERRIDE "${P_STATE_DIR}")
  set(LUMARET_EXTRA_CA_FILE "${P_CA_FILE}")
  configure_file(${PROJECT_SOURCE_DIR}/updater/build_config.h.in
                 ${CMAKE_CURRENT_BINARY_DIR}/generated/build_config.h @ONLY)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/updater/main.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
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
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bin)
endfunction()
