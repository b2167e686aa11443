# Compiler and linker hardening of the project's own code and programs.
#
# Linux: position-independent executables (the loader places them at a random address) with
# their relative relocations packed (DT_RELR, where the linker offers it: a few hundred bytes
# instead of some 5,000 entries of 24 bytes, and less work at every start), every relocation
# applied at start and the tables then read-only (full RELRO), stack protectors in functions
# with arrays or address-taken locals, and the C library's checked forms of memcpy, snprintf and
# the like where sizes are known (_FORTIFY_SOURCE needs optimisation, so not in Debug builds).
# Sanitizer builds keep their own settings.
#
# Windows: address-space randomisation with 64-bit entropy and no execution from data pages,
# asked for explicitly rather than left to the toolchain's defaults, and stack protectors. Input
# sections nothing refers to are dropped, which keeps the executable within its size budget.
include(CheckLinkerFlag)

macro(lumaret_hardening)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    add_compile_options(-fstack-protector-strong)
    if(WIN32)
      add_compile_options(-ffunction-sections -fdata-sections)
      # Not -fstack-protector-strong at the link: the support library it brings draws its value
      # through the legacy crypto provider, which maps the user interface libraries at every
      # start. Every program links the project's own value and failure handler instead.
      add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wl,--gc-sections)
      add_library(lumaret_stack_guard STATIC
                  ${CMAKE_SOURCE_DIR}/updater/platform/windows/stack_guard.c)
      target_compile_options(lumaret_stack_guard PRIVATE -fno-stack-protector)
      link_libraries(lumaret_stack_guard)
    else()
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                          $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
      # One section a function and a datum, as on Windows: unused ones are dropped at the link,
      # and the functions of a status request can be placed together (updater/CMakeLists.txt).
      add_compile_options(-ffunction-sections -fdata-sections)
      set(CMAKE_POSITION_INDEPENDENT_CODE ON)
      add_link_options(-pie -Wl,-z,relro -Wl,-z,now)
      check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" LUMARET_LINKER_PACKS_RELOCS)
      if(LUMARET_LINKER_PACKS_RELOCS)
        add_link_options(-Wl,-z,pack-relative-relocs)
      endif()
    endif()
  endif()
endmacro()
