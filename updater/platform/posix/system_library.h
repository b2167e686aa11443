// A system shared library opened on first use (libcurl, libgcrypt): the loader's own search
// only (the system's library folders and its cache, never beside the program), kept loaded for
// the rest of the process, and its functions bound by name into a table of the caller's.
#pragma once

#include <dlfcn.h>

#include <initializer_list>
#include <string>

namespace lumaret::platform::posix {

/// The first of `files` that loads; nullptr, with `why` set from the loader, when none does.
inline void* openSystemLibrary(std::initializer_list<const char*> files, std::string& why) {
  for (const char* file : files) {
    if (void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL)) return library;
  }
  const char* reason = dlerror();
  why = reason != nullptr ? reason : *files.begin();
  return nullptr;
}

/// Binds `name` from `library` into `slot`; false when the library lacks it.
template <typename F>
bool bindFunction(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

}  // namespace lumaret::platform::posix
