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
  set(LUMARET_WINE_ENV
      WINEPREFIX=${LUMARET_WINEPREFIX} WINEDEBUG=-all
      "WINEDLLOVERRIDES=winemenubuilder.exe=d\\;mscoree=d\\;mshtml=d")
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
