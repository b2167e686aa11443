// The libgcrypt functions the programs call, reached through one table.
//
// On Windows the table holds the addresses of the statically linked library. On POSIX the
// library is the system's, opened on first use (platform/gcrypt/loaded.cpp): linked in, its
// algorithm tables alone are some forty pages of pointers that the loader must relocate, and its
// companion library's constructor runs, at every start of the program, while most requests
// (status above all, which the browser starts the program for again and again) never hash or
// verify anything.
#pragma once
#include <gcrypt.h>

#include <string>

namespace lumaret {

struct GcryptFunctions {
  decltype(&::gcry_check_version) checkVersion = nullptr;
  decltype(&::gcry_control) control = nullptr;
  decltype(&::gcry_strerror) strerror = nullptr;
  decltype(&::gcry_md_hash_buffer) mdHashBuffer = nullptr;
  decltype(&::gcry_md_open) mdOpen = nullptr;
  decltype(&::gcry_md_write) mdWrite = nullptr;
  decltype(&::gcry_md_read) mdRead = nullptr;
  decltype(&::gcry_md_close) mdClose = nullptr;
  decltype(&::gcry_sexp_build) sexpBuild = nullptr;
  decltype(&::gcry_sexp_release) sexpRelease = nullptr;
  decltype(&::gcry_sexp_find_token) sexpFindToken = nullptr;
  decltype(&::gcry_sexp_nth_data) sexpNthData = nullptr;
  decltype(&::gcry_pk_verify) pkVerify = nullptr;
  decltype(&::gcry_pk_sign) pkSign = nullptr;
  decltype(&::gcry_pk_genkey) pkGenkey = nullptr;
  decltype(&::gcry_mpi_ec_new) mpiEcNew = nullptr;
  decltype(&::gcry_mpi_ec_get_mpi) mpiEcGetMpi = nullptr;
  decltype(&::gcry_mpi_get_opaque) mpiGetOpaque = nullptr;
  decltype(&::gcry_mpi_release) mpiRelease = nullptr;
  decltype(&::gcry_ctx_release) ctxRelease = nullptr;
  /// Why the library cannot be used (not installed, too old); empty when every entry is set.
  std::string failure;

  bool usable() const { return failure.empty(); }
};

/// The oldest release with every function of the table, Ed25519 signatures included: the
/// argument of the first gcry_check_version, which also starts the library's initialisation.
inline constexpr const char* kGcryptOldestVersion = "1.8.0";

/// The table, filled on the first call (once per process; safe from several threads).
const GcryptFunctions& gcrypt();

}  // namespace lumaret
