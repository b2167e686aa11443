#!/usr/bin/env python3
"""Writes cmake/status-order.ld: the functions a status request runs, placed together at the
start of the Linux program's code.

The browser starts the program for every request, and on the machines measured a first touch
of a page costs as much as a dozen system calls. Left where the linker puts them, the functions
of a status request lie across some twenty 64 KiB stretches of code, each faulted in on its own;
listed here (by their section names: the program is compiled with one section a function) they
fill three. A name that no longer exists is ignored by the linker, so a stale list only costs
speed; run this again after a change to the request's path and compare the figure of the status
benchmark.

Usage (after bench/run has built build/bench): python3 bench/status_order.py
It runs build/bench/bin/lumaret-updater once under valgrind's callgrind on the status folder of
the benchmark and lists every function of the program itself (its libraries' too, the C library
aside) that the run entered.
"""
import os
import re
import subprocess
import sys
import tempfile

import bench

HEADER = '''\
/* The functions of a status request, placed before the rest of the program's code: written by
   bench/status_order.py (see there); a name that no longer exists is ignored. */
'''


def functions(exe, tools):
    folder, _ = bench.status_folder(tools)
    bench.set_config(tools, folder)
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, 'callgrind.out')
        subprocess.run(['valgrind', '--tool=callgrind', '--demangle=no',
                        f'--callgrind-out-file={out}', exe, bench.ORIGIN],
                       input=bench.frame({'action': 'status'}), capture_output=True, check=True)
        program, unknown = os.path.realpath(exe), os.path.realpath('???')
        objects, names, current, found = {}, {}, None, set()
        with open(out, encoding='utf-8', errors='replace') as f:
            for line in f:
                m = re.match(r'^(c?ob)=\((\d+)\)(?: (.*))?$', line.rstrip('\n'))
                if m:
                    kind, i, name = m.groups()
                    if name:
                        objects[i] = name
                    if kind == 'ob':
                        current = os.path.realpath(objects[i])
                    continue
                m = re.match(r'^(c?fn)=\((\d+)\)(?: (.*))?$', line.rstrip('\n'))
                if m:
                    kind, i, name = m.groups()
                    if name:
                        names[i] = name
                    # Code already placed in the order's own section is reported under an
                    # unknown object ("???"): its names are checked against the program's below.
                    if kind == 'fn' and current in (program, unknown):
                        found.add(names[i].split("'")[0])  # callgrind marks recursion as 'N
    # Only the program's own functions: its symbol table names them.
    table = subprocess.run(['nm', '--defined-only', exe], capture_output=True, text=True,
                           check=True).stdout.split('\n')
    code = {f[2] for f in (line.split() for line in table) if len(f) == 3 and f[1] in 'TtWw'}
    return sorted(found & code)


def main():
    exe = os.path.join(bench.ROOT, 'build', 'bench', 'bin', 'lumaret-updater')
    tools = bench.Tools()
    tools.work = os.path.join(bench.ROOT, 'build', 'bench-run')
    tools.state = os.path.join(tools.work, 'state')
    listed = functions(exe, tools)
    if len(listed) < 50:
        sys.exit(f'only {len(listed)} functions seen: is {exe} the benchmark build?')
    body = ''.join(f'    *(.text.{name})\n' for name in listed)
    target = os.path.join(bench.ROOT, 'cmake', 'status-order.ld')
    with open(target, 'w') as f:
        f.write(HEADER + 'SECTIONS\n{\n  .text.status :\n  {\n' + body + '  }\n}\nINSERT BEFORE .text;\n')
    print(f'{target}: {len(listed)} functions')


if __name__ == '__main__':
    main()
