#!/usr/bin/env bash
# scripts/sign-windows with its key on a PKCS#11 token: a SoftHSM software token made for the
# test holds a throwaway code-signing key. The signature verifies against its certificate and
# removing it gives back the unsigned bytes; a wrong PIN or a key that is not on the token fails
# and leaves the program as it was; the script warns when no timestamp server is given. The
# hardware of a real token is the one part not exercised: the script only names its module.
#   sign_windows_pkcs11_test.sh <source folder> <program.exe>
# Exit status 77 (skipped) without SoftHSM or the PKCS#11 engine (scripts/setup installs both).
set -euo pipefail
source_dir=$1
program=$2
module=/usr/lib/softhsm/libsofthsm2.so
engine=$(ls /usr/lib/*/engines-3/pkcs11.so 2>/dev/null | head -n 1 || true)
if ! command -v softhsm2-util >/dev/null || [ ! -f "$module" ] || [ -z "$engine" ]; then
  echo "SKIP: needs softhsm2 and libengine-pkcs11-openssl"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd "$work"
mkdir tmp tokens
export TMPDIR=$work/tmp
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$work" >softhsm2.conf
export SOFTHSM2_CONF=$work/softhsm2.conf

fail() { echo "FAIL: $*" >&2; exit 1; }

pin=2468
softhsm2-util --init-token --free --label lumaret-test --pin "$pin" --so-pin 1357 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj '/CN=Lumaret Token Test' -addext extendedKeyUsage=codeSigning \
  -addext keyUsage=critical,digitalSignature 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in key.pem -out key8.pem
softhsm2-util --import key8.pem --token lumaret-test --label codesign --id 01 --pin "$pin" \
  >/dev/null
rm key.pem key8.pem  # from here on the key exists only on the token
uri='pkcs11:token=lumaret-test;object=codesign;type=private'
cp "$program" unsigned.exe

# Signed on the token, without a timestamp server: a warning, and a good signature.
LUMARET_SIGN_PASSWORD=$pin "$source_dir/scripts/sign-windows" --pkcs11 "$module" "$uri" \
  cert.pem unsigned.exe signed.exe 2>stderr.txt
grep -q 'warning: no timestamp server' stderr.txt || fail "no timestamp warning: $(cat stderr.txt)"
osslsigncode verify -in signed.exe -CAfile cert.pem >verify.log 2>&1 ||
  { cat verify.log; fail "signature does not verify"; }
grep -q 'Message digest algorithm *: SHA256' verify.log || { cat verify.log; fail "not SHA-256"; }
osslsigncode remove-signature -in signed.exe -out removed.exe >/dev/null
cmp unsigned.exe removed.exe || fail "signing changed more than the signature"
[ -z "$(ls -A tmp)" ] || fail "left behind in TMPDIR: $(ls -A tmp)"

# A wrong PIN, a key the token does not hold, or a key given as a file: refused, nothing
# written, the PIN nowhere in the output.
for case in "wrong-pin|$uri" "no-such-key|pkcs11:token=lumaret-test;object=nothing;type=private" \
  "file-key|key.pem"; do
  name=${case%%|*}
  key=${case#*|}
  given=$pin
  [ "$name" = wrong-pin ] && given=9999
  cp unsigned.exe "$name.exe"
  if LUMARET_SIGN_PASSWORD=$given "$source_dir/scripts/sign-windows" --pkcs11 "$module" "$key" \
      cert.pem "$name.exe" 2>"$name.log"; then
    fail "$name: signed"
  fi
  cmp unsigned.exe "$name.exe" || fail "$name: a failed signing changed the program"
  ! grep -q "$pin" "$name.log" || fail "$name: the PIN reached the output"
done
[ -z "$(ls -A . | grep '^\.sign-windows' || true)" ] || fail "partial output left behind"
[ -z "$(ls -A tmp)" ] || fail "left behind in TMPDIR after a failure: $(ls -A tmp)"

# With a timestamp server given there is no warning (the server itself is not reached here:
# signing against an unreachable one fails, which is the point of giving it).
if LUMARET_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/ LUMARET_SIGN_PASSWORD=$pin \
    "$source_dir/scripts/sign-windows" --pkcs11 "$module" "$uri" cert.pem unsigned.exe \
    ts.exe 2>ts.log; then
  fail "signed although the timestamp server cannot be reached"
fi
! grep -q 'warning: no timestamp server' ts.log || fail "warned although a server was given"
echo "signed on a PKCS#11 token, verified, unsigned bytes restored, failures left no trace"
