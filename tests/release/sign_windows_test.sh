#!/usr/bin/env bash
# scripts/sign-windows with a throwaway code-signing certificate: the signature verifies against
# that certificate, removing it gives back the unsigned bytes, the signed program still imports
# only system DLLs and still runs under Wine, and no password file is left behind.
#   sign_windows_test.sh <source folder> <program.exe> <wine command...>
set -euo pipefail
source_dir=$1
program=$2
shift 2
wine=("$@")

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd "$work"
mkdir tmp
export TMPDIR=$work/tmp

password='throwaway pass'
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj '/CN=Lumaret Test Publisher' -addext extendedKeyUsage=codeSigning \
  -addext keyUsage=critical,digitalSignature 2>/dev/null
openssl pkcs12 -export -inkey key.pem -in cert.pem -out publisher.p12 -passout "pass:$password"
cp "$program" unsigned.exe

fail() { echo "FAIL: $*" >&2; exit 1; }

# The password from the environment, signed into a new file.
LUMARET_SIGN_PASSWORD=$password "$source_dir/scripts/sign-windows" publisher.p12 unsigned.exe \
  signed.exe
osslsigncode verify -in signed.exe -CAfile cert.pem >verify.log 2>&1 ||
  { cat verify.log; fail "signature does not verify"; }
grep -q 'Message digest algorithm *: SHA256' verify.log || { cat verify.log; fail "not SHA-256"; }
osslsigncode remove-signature -in signed.exe -out removed.exe >/dev/null
cmp unsigned.exe removed.exe || fail "signing changed more than the signature"
[ -z "$(ls -A tmp)" ] || fail "left behind in TMPDIR: $(ls -A tmp)"

# The password from a file, signing in place; the permission bits stay.
printf '%s\n' "$password" >password.txt
chmod 700 unsigned.exe
cp -p unsigned.exe inplace.exe
LUMARET_SIGN_PASSWORD_FILE=password.txt "$source_dir/scripts/sign-windows" publisher.p12 inplace.exe
osslsigncode verify -in inplace.exe -CAfile cert.pem >/dev/null 2>&1 || fail "in place: no signature"
[ "$(stat -c %a inplace.exe)" = 700 ] || fail "in place: permission bits changed"

# A wrong password fails and leaves the program as it was.
cp unsigned.exe wrong.exe
if LUMARET_SIGN_PASSWORD=wrong "$source_dir/scripts/sign-windows" publisher.p12 wrong.exe \
    2>wrong.log; then
  fail "a wrong password signed"
fi
cmp unsigned.exe wrong.exe || fail "a failed signing changed the program"
! grep -q "$password" wrong.log || fail "the password reached the output"
[ -z "$(ls -A tmp)" ] || fail "left behind in TMPDIR after a failure: $(ls -A tmp)"
[ -z "$(ls -A . | grep '^\.sign-windows' || true)" ] || fail "partial output left behind"

# Still the same program to Windows: system DLLs only, and it starts (usage line, status 1).
"$source_dir/scripts/check-windows-imports" signed.exe
set +e
"${wine[@]}" ./signed.exe >stdout.txt 2>stderr.txt
status=$?
set -e
[ "$status" = 1 ] || fail "signed program ended with status $status: $(cat stderr.txt)"
grep -q '请运行安装更新助手' stderr.txt || fail "no usage line: $(cat stderr.txt)"
echo "signed program verified, unsigned bytes restored, imports clean, runs under Wine"
