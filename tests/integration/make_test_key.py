#!/usr/bin/env python3
"""Makes the TEST-ONLY feed key of an integration build and prints its public key.

  make_test_key.py <key.pem>

Creates an Ed25519 private key with the openssl command-line tool at <key.pem> unless one is
already there (so reconfiguring keeps the key that the built program trusts), then prints the
public key in the form the build takes: 44 characters of standard base64 of the raw 32 bytes.
The key lives in the build folder only; nothing of it is kept in the source tree.
"""
import base64
import os
import subprocess
import sys

# DER prefix of an Ed25519 SubjectPublicKeyInfo; the raw key is the 32 bytes after it.
SPKI_PREFIX = bytes.fromhex('302a300506032b6570032100')


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    key = sys.argv[1]
    if not os.path.exists(key):
        os.makedirs(os.path.dirname(os.path.abspath(key)), exist_ok=True)
        subprocess.run(['openssl', 'genpkey', '-algorithm', 'ed25519', '-out', key], check=True,
                       stdout=subprocess.DEVNULL)
    der = subprocess.run(['openssl', 'pkey', '-in', key, '-pubout', '-outform', 'DER'],
                         check=True, capture_output=True).stdout
    if len(der) != 44 or not der.startswith(SPKI_PREFIX):
        sys.exit(f'{key}: not an Ed25519 key')
    sys.stdout.write(base64.b64encode(der[len(SPKI_PREFIX):]).decode('ascii'))


if __name__ == '__main__':
    main()
