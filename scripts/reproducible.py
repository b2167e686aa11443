#!/usr/bin/env python3
"""Byte comparison of two builds of an executable, for scripts/check-reproducible.

  reproducible.py compare <first> <second>   prints both SHA-256 hashes; exits 0 when the files
                                             are identical, else 1 after naming the first differing
                                             region (a PE or ELF section, or a header field)
  reproducible.py signed <file.exe>          exits 0 when the PE file carries an Authenticode
                                             signature (a non-empty certificate table), else 1

Reads the section tables itself (standard library only), so it works on PE files on Linux.
"""
import hashlib
import struct
import sys


def pe_regions(data):
    """Named byte ranges of a PE file: header fields that builds tend to vary, the headers,
    each section's raw data, the certificate table and whatever follows the last section."""
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    if data[e_lfanew:e_lfanew + 4] != b"PE\0\0":
        return None
    coff = e_lfanew + 4
    sections, optional_size = struct.unpack_from("<2xH12xH", data, coff)
    optional = coff + 20
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    regions = [
        ("PE header: TimeDateStamp", coff + 4, 4),
        ("PE header: CheckSum", optional + 64, 4),
        ("PE header: certificate table entry", directories + 4 * 8, 8),
    ]
    table = optional + optional_size
    first_raw = len(data)
    end_raw = 0
    for i in range(sections):
        entry = table + 40 * i
        name = data[entry:entry + 8].rstrip(b"\0").decode("latin-1")
        raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
        if raw_size:
            regions.append((f"section {name}", raw_offset, raw_size))
            first_raw = min(first_raw, raw_offset)
            end_raw = max(end_raw, raw_offset + raw_size)
    cert_offset, cert_size = struct.unpack_from("<II", data, directories + 4 * 8)
    if cert_size:
        regions.append(("certificate table (signature)", cert_offset, cert_size))
    regions.append(("PE headers", 0, first_raw))
    regions.append(("data after the last section", end_raw, max(0, len(data) - end_raw)))
    return regions


def elf_regions(data):
    """Named byte ranges of a 64-bit little-endian ELF file: headers and each section."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return None
    (phoff, shoff) = struct.unpack_from("<QQ", data, 0x20)
    (phentsize, phnum, shentsize, shnum, shstrndx) = struct.unpack_from("<5H", data, 0x36)
    headers = []
    for i in range(shnum):
        headers.append(struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize))
    names = headers[shstrndx][4] if shstrndx < len(headers) else 0

    def name_of(offset):
        end = data.index(b"\0", names + offset)
        return data[names + offset:end].decode("latin-1")

    regions = [("ELF header", 0, 64), ("program headers", phoff, phentsize * phnum)]
    for name_offset, kind, _flags, _addr, offset, size in headers:
        if kind != 8 and size:  # SHT_NOBITS occupies no file bytes
            regions.append((f"section {name_of(name_offset)}", offset, size))
    regions.append(("section header table", shoff, shentsize * shnum))
    return regions


def regions_of(data):
    try:
        if data[:2] == b"MZ":
            return pe_regions(data) or []
        return elf_regions(data) or []
    except (struct.error, ValueError, IndexError):
        return []


def region_at(regions, offset):
    # The first listed range that holds the offset: header fields before sections, sections
    # before the catch-all ranges.
    for name, start, size in regions:
        if start <= offset < start + size:
            return name
    return "outside every known section"


def compare(first_path, second_path):
    first = open(first_path, "rb").read()
    second = open(second_path, "rb").read()
    for path, data in ((first_path, first), (second_path, second)):
        print(f"{hashlib.sha256(data).hexdigest()}  {len(data):>9} bytes  {path}")
    if first == second:
        print("identical")
        return 0
    common = min(len(first), len(second))
    differing = [i for i in range(common) if first[i] != second[i]]
    regions = regions_of(first)
    if differing:
        offset = differing[0]
        print(f"DIFFERENT: first difference at offset {offset:#x}, in {region_at(regions, offset)}")
        names = []
        for i in differing:
            name = region_at(regions, i)
            if name not in names:
                names.append(name)
        print(f"{len(differing)} differing bytes, in: {', '.join(names)}")
    if len(first) != len(second):
        print(f"DIFFERENT: sizes {len(first)} and {len(second)} bytes")
    return 1


def signed(path):
    data = open(path, "rb").read()
    regions = pe_regions(data) if data[:2] == b"MZ" else None
    if regions is None:
        return 1
    return 0 if any(name.startswith("certificate table (") for name, _, _ in regions) else 1


def main(argv):
    if len(argv) == 4 and argv[1] == "compare":
        return compare(argv[2], argv[3])
    if len(argv) == 3 and argv[1] == "signed":
        return signed(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
