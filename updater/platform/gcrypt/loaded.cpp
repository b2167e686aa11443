// libgcrypt opened from the system on first use (see core/gcrypt_functions.h for why).
//
// The file name carries the library's ABI version: every function in the table has kept its
// signature across it.
#include "core/gcrypt_functions.h"
#include "platform/posix/system_library.h"

namespace lumaret {
namespace {

constexpr const char* kLibraryFile = "libgcrypt.so.20";

GcryptFunctions load() {
  GcryptFunctions g;
  std::string why;
  void* library = platform::posix::openSystemLibrary({kLibraryFile}, why);
  if (library == nullptr) {
    g.failure = "the cryptography library could not be loaded: " + why;
    return g;
  }
  auto bind = [library](const char* name, auto& slot) {
    return platform::posix::bindFunction(library, name, slot);
  };
  const bool bound =
      bind("gcry_check_version", g.checkVersion) && bind("gcry_control", g.control) &&
      bind("gcry_strerror", g.strerror) && bind("gcry_md_hash_buffer", g.mdHashBuffer) &&
      bind("gcry_md_open", g.mdOpen) && bind("gcry_md_write", g.mdWrite) &&
      bind("gcry_md_read", g.mdRead) && bind("gcry_md_close", g.mdClose) &&
      bind("gcry_sexp_build", g.sexpBuild) && bind("gcry_sexp_release", g.sexpRelease) &&
      bind("gcry_sexp_find_token", g.sexpFindToken) && bind("gcry_sexp_nth_data", g.sexpNthData) &&
      bind("gcry_pk_verify", g.pkVerify) && bind("gcry_pk_sign", g.pkSign) &&
      bind("gcry_pk_genkey", g.pkGenkey) && bind("gcry_mpi_ec_new", g.mpiEcNew) &&
      bind("gcry_mpi_ec_get_mpi", g.mpiEcGetMpi) && bind("gcry_mpi_get_opaque", g.mpiGetOpaque) &&
      bind("gcry_mpi_release", g.mpiRelease) && bind("gcry_ctx_release", g.ctxRelease);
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
