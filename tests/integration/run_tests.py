#!/usr/bin/env python3
"""Runs the integration tests (test_*.py in this folder) against a built program.

  run_tests.py --exe PROGRAM --release-exe PROGRAM --release-exe-has-override 0|1
               --port N --key KEY.pem [--lock-tool PROGRAM] [--hold-tool PROGRAM] [--hooks 0|1]
               [--wine-prefix DIR --wine-dll-overrides OVERRIDES --trust-tool PROGRAM]
               [--planted-dll DLL --plant-probe PROGRAM]
               [--exe-version VERSION=PROGRAM ...] [--strace PROGRAM] [-k PATTERN]

With --wine-prefix the programs are Windows executables, run by Wine in that prefix with the
DLL overrides that the build chose for every Wine command (WINEDLLOVERRIDES).
--exe-version names the test program built with another version (repeatable).

CTest calls it with the values of the build (tests/integration/CMakeLists.txt).
"""
import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--exe', required=True)
    parser.add_argument('--release-exe', required=True)
    parser.add_argument('--release-exe-has-override', type=int, default=0)
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--key', required=True)
    parser.add_argument('--wine-prefix', default='')
    parser.add_argument('--wine-dll-overrides', default='')
    parser.add_argument('--trust-tool', default='')
    parser.add_argument('--lock-tool', default='')
    parser.add_argument('--hooks', type=int, default=0)
    parser.add_argument('--hold-tool', default='')
    parser.add_argument('--planted-dll', default='')
    parser.add_argument('--plant-probe', default='')
    parser.add_argument('--exe-version', dest='exe_versions', action='append', default=[])
    parser.add_argument('--strace', default='')
    parser.add_argument('-k', dest='patterns', action='append', default=[])
    a = parser.parse_args()
    emulator = []
    if a.wine_prefix:
        if not a.wine_dll_overrides:
            parser.error('--wine-prefix needs --wine-dll-overrides (the build\'s choice)')
        emulator = ['env', f'WINEPREFIX={os.path.abspath(a.wine_prefix)}', 'WINEDEBUG=-all',
                    f'WINEDLLOVERRIDES={a.wine_dll_overrides}', 'wine']
    harness.CONFIG.update(exe=os.path.abspath(a.exe),
                          release_exe=os.path.abspath(a.release_exe),
                          release_has_override=bool(a.release_exe_has_override), port=a.port,
                          key=os.path.abspath(a.key), windows=bool(a.wine_prefix), emulator=emulator,
                          trust_tool=os.path.abspath(a.trust_tool) if a.trust_tool else '',
                          lock_tool=os.path.abspath(a.lock_tool) if a.lock_tool else '',
                          hold_tool=os.path.abspath(a.hold_tool) if a.hold_tool else '',
                          hooks=bool(a.hooks), strace=a.strace,
                          planted_dll=os.path.abspath(a.planted_dll) if a.planted_dll else '',
                          plant_probe=os.path.abspath(a.plant_probe) if a.plant_probe else '',
                          exe_versions={v: os.path.abspath(p) for v, p in
                                        (item.split('=', 1) for item in a.exe_versions)})
    loader = unittest.TestLoader()
    if a.patterns:
        loader.testNamePatterns = [p if '*' in p else f'*{p}*' for p in a.patterns]
    suite = loader.discover(HERE, pattern='test_*.py', top_level_dir=HERE)
    with harness.wine_session():
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == '__main__':
    main()
