// libgcrypt opened from the system on first use (see core/gcrypt_functions.h for why).
//
// The file name carries the library's ABI version: every function in the table has kept its
// signature across it. The library is looked up only in the loader's own places (the system's
// library folders and the cache), never beside the program or in the working folder, and stays
// loaded for the rest of the process.
#include <dlfcn.h>

#include "core/gcrypt_functions.h"

namespace lumaret {
namespace {

constexpr const char* kLibraryFile = "libgcrypt.so.20";

template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

GcryptFunctions load() {
  GcryptFunctions g;
  void* library = dlopen(kLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    g.failure = std::string("the cryptography library could not be loaded: ") +
                (why != nullptr ? why : kLibraryFile);
    return g;
  }
  const bool bound = bind(library, "gcry_check_version", g.checkVersion) &&
                     bind(library, "gcry_control", g.control) &&
                     bind(library, "gcry_strerror", g.strerror) &&
                     bind(library, "gcry_md_hash_buffer", g.mdHashBuffer) &&
                     bind(library, "gcry_sexp_build", g.sexpBuild) &&
                     bind(library, "gcry_sexp_release", g.sexpRelease) &&
                     bind(library, "gcry_sexp_find_token", g.sexpFindToken) &&
                     bind(library, "gcry_sexp_nth_data", g.sexpNthData) &&
                     bind(library, "gcry_pk_verify", g.pkVerify) &&
                     bind(library, "gcry_pk_sign", g.pkSign) &&
                     bind(library, "gcry_pk_genkey", g.pkGenkey) &&
                     bind(library, "gcry_mpi_ec_new", g.mpiEcNew) &&
                     bind(library, "gcry_mpi_ec_get_mpi", g.mpiEcGetMpi) &&
                     bind(library, "gcry_mpi_get_opaque", g.mpiGetOpaque) &&
                     bind(library, "gcry_mpi_release", g.mpiRelease) &&
                     bind(library, "gcry_ctx_release", g.ctxRelease);
  // The version is checked by the first user, with the library's initialisation (which any call
  // of gcry_check_version starts).
  if (!bound) g.failure = "the cryptography library lacks a function the program needs";
  return g;
}

}  // namespace

const GcryptFunctions& gcrypt() {
  static const GcryptFunctions loaded = load();
  return loaded;
}

}  // namespace lumaret
