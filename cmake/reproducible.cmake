# Reproducible builds: the same sources and build settings give the same bytes, whatever the
# folders of the checkout and the build, the clock, the user or the umask. Anyone can then rebuild
# a release and compare it with what they downloaded; scripts/check-reproducible checks it in CI.
#
# What would otherwise differ, and why it does not:
# - Absolute folders: __FILE__ (assertions in headers), debug information and the file symbols of
#   an unstripped ELF symbol table name the source and build folders. They are mapped to "." and
#   "build" below (the build folder may lie inside the sources, so its map is given last: GCC and
#   clang try the maps given later first).
# - Resource scripts: windres runs the C preprocessor; it gets the same maps, in case a script or
#   a header it includes ever expands __FILE__. The compiled resources carry no folder, and 0 as
#   their directory's time stamp.
# - The PE header's time stamp: binutils' ld writes the clock unless SOURCE_DATE_EPOCH is set,
#   and the PE checksum covers it. The time comes from the commit instead (below).
# - Static archives: Debian's binutils (native and MinGW) write them deterministically by default
#   (ar's D modifier: no times, owners or modes), with members in the sorted order of the
#   sources, and the linker takes them in the order the build lists them.
# - Files generated at build time (build_config.h, the embedded guide assets) hold the settings
#   and the assets' bytes and base names only.
# - Linux's build ID is a hash of the linked contents, so it varies only when they do.

# Maps the folders of this checkout and build out of everything compiled.
function(lumaret_reproducible_paths)
  set(source_map "${PROJECT_SOURCE_DIR}=.")
  set(binary_map "${PROJECT_BINARY_DIR}=build")
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${source_map}>"
                        "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${binary_map}>")
  endif()
  # CMake hands windres only the -D and -I compile options (CMAKE_RC_FLAG_REGEX), so the maps go
  # into the resource compiler's flags: into their initial value when RC is enabled later, as
  # flags are (a folder with white space would need quoting through windres's own command line,
  # so such folders go without).
  if(WIN32 AND CMAKE_RC_COMPILER MATCHES "windres"
     AND NOT "${PROJECT_SOURCE_DIR}${PROJECT_BINARY_DIR}" MATCHES "[ \t]")
    set(rc_maps "--preprocessor-arg=-ffile-prefix-map=${source_map}"
                "--preprocessor-arg=-ffile-prefix-map=${binary_map}")
    list(JOIN rc_maps " " rc_maps)
    if(CMAKE_RC_COMPILER_LOADED)
      string(APPEND CMAKE_RC_FLAGS " ${rc_maps}")
      set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS}" PARENT_SCOPE)
    else()
      string(APPEND CMAKE_RC_FLAGS_INIT " ${rc_maps}")
      set(CMAKE_RC_FLAGS_INIT "${CMAKE_RC_FLAGS_INIT}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# lumaret_source_date_epoch(<variable>)
# The release's date in seconds since 1970: SOURCE_DATE_EPOCH when it is set, else the time of
# the commit checked out in the source folder, else 0 (sources without their history, such as an
# exported tree: set SOURCE_DATE_EPOCH for a meaningful date). Never the clock. A new commit
# configures the build again, so that an incremental build gets the new date as a fresh one does.
function(lumaret_source_date_epoch variable)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds")
    endif()
    set(${variable} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  set(epoch 0)
  find_package(Git QUIET)
  if(Git_FOUND)
    # Only this folder's own history counts: a copy of the sources that lies inside some other
    # checkout must not take that checkout's date.
    execute_process(
      COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --show-toplevel
              --git-path HEAD --git-path packed-refs
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE git_paths RESULT_VARIABLE git_result ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REPLACE "\n" ";" git_paths "${git_paths}")
    list(LENGTH git_paths git_path_count)
    set(top "")
    if(git_result EQUAL 0 AND git_path_count EQUAL 3)
      list(GET git_paths 0 top)
    endif()
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_real)
    if(NOT top STREQUAL "" AND EXISTS "${top}")
      file(REAL_PATH "${top}" top)
    endif()
    if(top STREQUAL source_real)
      execute_process(
        COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE commit_time RESULT_VARIABLE log_result ERROR_QUIET
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(log_result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
        set(epoch ${commit_time})
      endif()
      # HEAD moves on a checkout, the branch's ref (loose or packed) on a commit.
      list(GET git_paths 1 head_file)
      list(GET git_paths 2 packed_refs)
      set(watched ${head_file} ${packed_refs})
      execute_process(
        COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE branch_ref RESULT_VARIABLE ref_result ERROR_QUIET
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(ref_result EQUAL 0)
        execute_process(
          COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${branch_ref}
          WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
          OUTPUT_VARIABLE ref_file ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        list(APPEND watched ${ref_file})
      endif()
      foreach(file IN LISTS watched)
        if(EXISTS "${file}")
          set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                       "${file}")
        endif()
      endforeach()
    endif()
  endif()
  set(${variable} ${epoch} PARENT_SCOPE)
endfunction()

# lumaret_reproducible_executable(<target>...)
# For the released executables. On Windows, ld stamps the PE header with SOURCE_DATE_EPOCH when
# it is set (binutils 2.40, Debian 12's MinGW-w64 toolchain included) and with the clock
# otherwise; the link runs with the release's date set. Test programs keep the clock: their
# links do not depend on the commit, so a commit does not relink them.
function(lumaret_reproducible_executable)
  if(NOT WIN32)
    return()
  endif()
  lumaret_source_date_epoch(epoch)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES
        C_LINKER_LAUNCHER "${CMAKE_COMMAND};-E;env;SOURCE_DATE_EPOCH=${epoch}"
        CXX_LINKER_LAUNCHER "${CMAKE_COMMAND};-E;env;SOURCE_DATE_EPOCH=${epoch}")
    endif()
  endforeach()
endfunction()
