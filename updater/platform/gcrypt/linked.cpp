// libgcrypt linked into the program (Windows: one self-contained executable).
#include "core/gcrypt_functions.h"

namespace lumaret {

// Fills the table of libgcrypt entry points with addresses the linker resolved, once on the first
// call, and hands every caller the same table.
const GcryptFunctions& gcrypt() {
  static const GcryptFunctions linked = [] {
    GcryptFunctions g;
    // Taking addresses runs nothing in the library, so its initialisation is still left to the
    // first user. A function added to the table needs its own line here, since the compiler does
    // not report a forgotten one.
    g.checkVersion = &::gcry_check_version;
    g.control = &::gcry_control;
    g.strerror = &::gcry_strerror;
    g.mdHashBuffer = &::gcry_md_hash_buffer;
    g.mdOpen = &::gcry_md_open;
    g.mdWrite = &::gcry_md_write;
    g.mdRead = &::gcry_md_read;
    g.mdClose = &::gcry_md_close;
    g.sexpBuild = &::gcry_sexp_build;
    g.sexpRelease = &::gcry_sexp_release;
    g.sexpFindToken = &::gcry_sexp_find_token;
    g.sexpNthData = &::gcry_sexp_nth_data;
    g.pkVerify = &::gcry_pk_verify;
    g.pkSign = &::gcry_pk_sign;
    g.pkGenkey = &::gcry_pk_genkey;
    g.mpiEcNew = &::gcry_mpi_ec_new;
    g.mpiEcGetMpi = &::gcry_mpi_ec_get_mpi;
    g.mpiGetOpaque = &::gcry_mpi_get_opaque;
    g.mpiRelease = &::gcry_mpi_release;
    g.ctxRelease = &::gcry_ctx_release;
    return g;
  }();
  return linked;
}

}  // namespace lumaret
