#!/usr/bin/env python3
"""Reads back from the built Linux program that the functions of a status request lie in the
section the link puts first (cmake/status-order.ld).

A lost linker script, or a list gone stale for the request's main functions, would leave them
scattered over the program's code, each stretch faulted in on its own at every start: the status
benchmark would show it, this test says which function moved. A stale list is rewritten by
bench/status_order.py.

Usage: status_placement_test.py <program>
"""
import subprocess
import sys

SECTION = '.text.status'
# Mangled-name prefixes of functions every status request runs, one per part of its path.
FUNCTIONS = {
    '_ZN7lumaret9readFrameE': 'reading the request',
    '_ZN7lumaret6handleE': 'the request handler',
    '_ZN7lumaret13recoverUpdateE': 'the journal check',
    '_ZN7lumaret21validateCanonicalRootE': 'the folder check',
    '_ZN7lumaret8safeTreeE': 'the folder walk',
    '_ZN7lumaret8platform7listDirE': 'listing a folder',
    '_ZN7lumaret4json5parse': 'the JSON reader',
}


def section_range(program):
    out = subprocess.run(['readelf', '-S', '-W', program], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        fields = line.replace('[', ' ').replace(']', ' ').split()
        if SECTION in fields:
            at = fields.index(SECTION)
            address, size = int(fields[at + 2], 16), int(fields[at + 4], 16)
            return address, address + size
    return None


def main(argv):
    program = argv[1]
    span = section_range(program)
    if span is None:
        print(f'{program}: no {SECTION} section: the status order was not linked')
        return 1
    symbols = subprocess.run(['nm', '--defined-only', program], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    problems = []
    for prefix, what in FUNCTIONS.items():
        found = [int(f[0], 16) for f in (s.split() for s in symbols)
                 if len(f) == 3 and f[1] in 'Tt' and f[2].startswith(prefix)]
        if not found:
            problems.append(f'{prefix} ({what}): not in the program')
        elif not any(span[0] <= address < span[1] for address in found):
            problems.append(f'{prefix} ({what}): outside {SECTION}')
    for problem in problems:
        print(f'{program}: {problem}')
    if not problems:
        print(f'{program}: {len(FUNCTIONS)} functions of a status request in {SECTION} '
              f'({span[1] - span[0]} bytes)')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
