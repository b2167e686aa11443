#!/usr/bin/env python3
"""Reads the hardening of a built program back from the file itself.

ELF (Linux): a position-independent executable (type ET_DYN with a program interpreter,
DF_1_PIE), bound at start (DF_BIND_NOW or DF_1_NOW) with a read-only relocation segment
(PT_GNU_RELRO), relative relocations packed (DT_RELR) when the linker offered it, and the C
library's stack-protector and checked-function entry points imported.

PE (Windows): DllCharacteristics with DYNAMIC_BASE, HIGH_ENTROPY_VA and NX_COMPAT, a base
relocation table (without one the loader cannot move the image), the resources, the stack
protector's message linked in, and the file within its size budget.

On Linux the stack-protector and checked-function imports are also brought by the static
libraries (zlib's objects import __stack_chk_fail), so they show that the program links them,
not that its own code was compiled so. With --own-units READELF (builds with debug information)
every compile unit of the project's own (those whose compilation folder the build maps to a
relative one, cmake/reproducible.cmake) must name the stack protector as the last word on it in
the switches that GCC records in the debug information; a program without any such unit fails.
The compile options themselves are in cmake/hardening.cmake.

Usage: hardened_binary_test.py <program> [--expect-relr] [--max-bytes N] [--own-units READELF]
"""
import re
import struct
import subprocess
import sys

PT_INTERP, PT_DYNAMIC, PT_GNU_RELRO = 3, 2, 0x6474E552
DT_NULL, DT_STRTAB, DT_SYMTAB, DT_FLAGS, DT_RELR, DT_FLAGS_1 = 0, 5, 6, 30, 36, 0x6FFFFFFB
DF_BIND_NOW, DF_1_NOW, DF_1_PIE = 0x8, 0x1, 0x08000000
PE_DYNAMIC_BASE, PE_HIGH_ENTROPY_VA, PE_NX_COMPAT = 0x40, 0x20, 0x100


def check_elf(data, expect_relr):
    problems = []
    assert data[4] == 2 and data[5] == 1, 'only 64-bit little-endian ELF is read'
    e_type = struct.unpack_from('<H', data, 16)[0]
    phoff = struct.unpack_from('<Q', data, 32)[0]
    phentsize, phnum = struct.unpack_from('<HH', data, 54)
    segments = [struct.unpack_from('<IIQQQQQQ', data, phoff + i * phentsize) for i in range(phnum)]
    types = {s[0] for s in segments}
    if e_type != 3:
        problems.append(f'ELF type {e_type}, not ET_DYN (3): not position-independent')
    if PT_INTERP not in types:
        problems.append('no program interpreter: not an executable')
    if PT_GNU_RELRO not in types:
        problems.append('no PT_GNU_RELRO segment')
    dynamic = [s for s in segments if s[0] == PT_DYNAMIC]
    if not dynamic:
        return problems + ['no dynamic segment']
    tags = {}
    offset, size = dynamic[0][2], dynamic[0][5]
    for at in range(offset, offset + size, 16):
        tag, value = struct.unpack_from('<qQ', data, at)
        if tag == DT_NULL:
            break
        tags[tag] = value
    flags, flags1 = tags.get(DT_FLAGS, 0), tags.get(DT_FLAGS_1, 0)
    if not (flags & DF_BIND_NOW or flags1 & DF_1_NOW):
        problems.append('not bound at start (no BIND_NOW): RELRO is only partial')
    if not flags1 & DF_1_PIE:
        problems.append('DF_1_PIE not set')
    if expect_relr and DT_RELR not in tags:
        problems.append('no DT_RELR: relative relocations are not packed')
    names = dynamic_symbol_names(data, segments, tags)
    if '__stack_chk_fail' not in names:
        problems.append('__stack_chk_fail not imported: no stack protector')
    if not any(n.startswith('__') and n.endswith('_chk') and n != '__stack_chk_fail'
               for n in names):
        problems.append('no checked C library function imported: _FORTIFY_SOURCE not in effect')
    return problems


def dynamic_symbol_names(data, segments, tags):
    def file_offset(address):
        for s in segments:
            if s[0] == 1 and s[3] <= address < s[3] + s[5]:  # PT_LOAD
                return address - s[3] + s[2]
        raise ValueError(hex(address))
    strtab, symtab = file_offset(tags[DT_STRTAB]), file_offset(tags[DT_SYMTAB])
    names = set()
    # The symbol table ends where the string table starts in every layout GNU ld writes.
    for at in range(symtab, strtab, 24):
        name = struct.unpack_from('<I', data, at)[0]
        end = data.index(b'\0', strtab + name)
        names.add(data[strtab + name:end].decode('ascii', 'replace'))
    return names


PROTECTOR_SWITCH = re.compile(r'^-f(no-)?stack-protector(-strong|-all|-explicit)?$')


def compile_units(readelf, path):
    """(name, compilation folder, producer) of every compile unit in the debug information."""
    out = subprocess.run([readelf, '--debug-dump=info', '--dwarf-depth=1', path],
                         capture_output=True, text=True, errors='replace', check=True).stdout
    units, unit = [], None
    for line in out.splitlines():
        if 'DW_TAG_compile_unit' in line:
            unit = {}
            units.append(unit)
            continue
        m = re.match(r'\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(?:\(indirect[^)]*\):\s*)?(.*)$', line)
        if unit is not None and m:
            unit.setdefault(m.group(1), m.group(2).strip())
    return [(u.get('DW_AT_name', '?'), u.get('DW_AT_comp_dir', ''), u.get('DW_AT_producer', ''))
            for u in units]


def check_own_units(readelf, path):
    """Every compile unit of the project's own was compiled with the stack protector."""
    problems, own = [], 0
    for name, folder, producer in compile_units(readelf, path):
        if not folder or folder.startswith('/'):
            continue  # compiled elsewhere (a system library with debug information)
        own += 1
        said = [w for w in producer.split() if PROTECTOR_SWITCH.match(w)]
        if not said or said[-1] not in ('-fstack-protector-strong', '-fstack-protector-all'):
            problems.append(f'{name}: compiled without the stack protector ({producer})')
    if own == 0:
        problems.append('no compile unit of the project in the debug information')
    return problems


def check_pe(data, max_bytes):
    problems = []
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    assert data[pe:pe + 4] == b'PE\0\0', 'not a PE file'
    optional = pe + 24
    magic = struct.unpack_from('<H', data, optional)[0]
    assert magic == 0x20B, 'only PE32+ is read'
    characteristics = struct.unpack_from('<H', data, optional + 70)[0]
    for bit, name in ((PE_DYNAMIC_BASE, 'DYNAMIC_BASE'), (PE_HIGH_ENTROPY_VA, 'HIGH_ENTROPY_VA'),
                      (PE_NX_COMPAT, 'NX_COMPAT')):
        if not characteristics & bit:
            problems.append(f'DllCharacteristics 0x{characteristics:04x} lacks {name}')
    # Data directory 5: the base relocation table.
    reloc_rva, reloc_size = struct.unpack_from('<II', data, optional + 112 + 5 * 8)
    if reloc_rva == 0 or reloc_size == 0:
        problems.append('no base relocation table: the image cannot be moved')
    # Data directory 2: the resources (manifest, version information) must survive the
    # dropping of unreferenced sections.
    if struct.unpack_from('<II', data, optional + 112 + 2 * 8)[1] == 0:
        problems.append('no resources')
    if b'stack smashing detected' not in data:
        problems.append('no stack protector linked in')
    if max_bytes and len(data) > max_bytes:
        problems.append(f'{len(data)} bytes, above the budget of {max_bytes}')
    return problems


def main(argv):
    path = argv[1]
    expect_relr = '--expect-relr' in argv
    max_bytes = int(argv[argv.index('--max-bytes') + 1]) if '--max-bytes' in argv else 0
    readelf = argv[argv.index('--own-units') + 1] if '--own-units' in argv else ''
    with open(path, 'rb') as f:
        data = f.read()
    if data[:4] == b'\x7fELF':
        problems = check_elf(data, expect_relr)
        if readelf:
            problems += check_own_units(readelf, path)
    elif data[:2] == b'MZ':
        problems = check_pe(data, max_bytes)
    else:
        problems = ['neither ELF nor PE']
    for p in problems:
        print(f'{path}: {p}')
    if not problems:
        print(f'{path}: hardened')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
