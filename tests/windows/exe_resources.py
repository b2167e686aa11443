"""Reads the application manifest and the version information back from a built Windows
executable (a small PE resource reader, Python standard library only) and checks them against
the build settings.

Usage: exe_resources.py <exe> --version X.Y.Z --publisher TEXT --copyright TEXT
                        [--forbid TEXT ...]   (texts that must not occur in the resources)
"""
import argparse
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10_AND_11 = '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'
ASM_V1 = '{urn:schemas-microsoft-com:asm.v1}'
ASM_V3 = '{urn:schemas-microsoft-com:asm.v3}'
COMPAT = '{urn:schemas-microsoft-com:compatibility.v1}'
SETTINGS_2016 = '{http://schemas.microsoft.com/SMI/2016/WindowsSettings}'
SETTINGS_2019 = '{http://schemas.microsoft.com/SMI/2019/WindowsSettings}'

ARGS = None


class Pe:
    """The sections and the resource tree of a PE32+ file."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b'MZ':
            raise ValueError('no MZ header')
        pe = struct.unpack_from('<I', data, 0x3c)[0]
        if data[pe:pe + 4] != b'PE\0\0':
            raise ValueError('no PE signature')
        sections, optional_size = struct.unpack_from('<H12xH', data, pe + 6)
        optional = pe + 24
        if struct.unpack_from('<H', data, optional)[0] != 0x20b:
            raise ValueError('not PE32+')
        self.resource_rva, self.resource_size = struct.unpack_from('<II', data, optional + 112 + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, va, raw_size, raw = struct.unpack_from('<8sIIII', data, table + 40 * i)
            self.sections.append((name.rstrip(b'\0'), va, max(vsize, raw_size), raw, raw_size))
        self.timestamps = []
        self.resources = {}   # (type, name, language) -> bytes
        if self.resource_rva:
            self._walk(0, ())

    def at(self, rva, size):
        for _, va, vsize, raw, raw_size in self.sections:
            if va <= rva and rva + size <= va + min(vsize, raw_size):
                return self.data[raw + rva - va:raw + rva - va + size]
        raise ValueError(f'RVA {rva:#x} outside the file')

    def _walk(self, offset, path):
        head = self.at(self.resource_rva + offset, 16)
        _, stamp, _, _, named, ids = struct.unpack('<IIHHHH', head)
        self.timestamps.append(stamp)
        for i in range(named + ids):
            key, target = struct.unpack('<II', self.at(self.resource_rva + offset + 16 + 8 * i, 8))
            if key & 0x80000000:   # a name: counted UTF-16
                at = self.resource_rva + (key & 0x7fffffff)
                n = struct.unpack('<H', self.at(at, 2))[0]
                key = self.at(at + 2, 2 * n).decode('utf-16-le')
            if target & 0x80000000:
                self._walk(target & 0x7fffffff, path + (key,))
            else:
                rva, size = struct.unpack('<II', self.at(self.resource_rva + target, 8))
                self.resources[path + (key,)] = self.at(rva, size)

    def section(self, name):
        for n, _, _, raw, raw_size in self.sections:
            if n == name:
                return self.data[raw:raw + raw_size]
        return b''

    def of_type(self, kind):
        return {k: v for k, v in self.resources.items() if k[0] == kind}


def version_node(data, offset=0):
    """One node of a VS_VERSIONINFO tree: (key, value, children)."""
    length, value_length, kind = struct.unpack_from('<HHH', data, offset)
    end = offset + length
    at = offset + 6
    key_end = at
    while data[key_end:key_end + 2] != b'\0\0':
        key_end += 2
    key = data[at:key_end].decode('utf-16-le')
    at = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[at:at + value_bytes]
    if kind == 1:
        value = value.decode('utf-16-le').rstrip('\0')
    at = (at + value_bytes + 3) & ~3
    children = []
    while at < end:
        child = version_node(data, at)
        children.append(child[:3])
        at = (at + child[3] + 3) & ~3
    return key, value, children, length


class ExeResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.exe, 'rb') as f:
            cls.pe = Pe(f.read())

    def test_manifest(self):
        manifests = self.pe.of_type(RT_MANIFEST)
        self.assertEqual([k[1] for k in manifests], [1], 'one manifest, the process manifest')
        root = ET.fromstring(next(iter(manifests.values())))
        level = root.find(f'{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/'
                          f'{ASM_V3}requestedExecutionLevel')
        self.assertEqual(level.get('level'), 'asInvoker')
        self.assertEqual(level.get('uiAccess'), 'false')
        systems = [e.get('Id') for e in root.iter(f'{COMPAT}supportedOS')]
        self.assertEqual(systems, [WINDOWS_10_AND_11])
        settings = root.find(f'{ASM_V3}application/{ASM_V3}windowsSettings')
        self.assertEqual(settings.find(f'{SETTINGS_2016}longPathAware').text, 'true')
        # The program writes Unicode itself; the process code page stays the system's.
        self.assertIsNone(settings.find(f'{SETTINGS_2019}activeCodePage'))
        identity = root.find(f'{ASM_V1}assemblyIdentity')
        self.assertEqual(identity.get('version'), ARGS.version + '.0')

    def test_version_information(self):
        versions = self.pe.of_type(RT_VERSION)
        self.assertEqual(len(versions), 1)
        key, fixed, children = version_node(next(iter(versions.values())))[:3]
        self.assertEqual(key, 'VS_VERSION_INFO')
        fields = struct.unpack('<13I', fixed)
        self.assertEqual(fields[0], 0xFEEF04BD)
        major, minor, patch = (int(p) for p in ARGS.version.split('.'))
        packed = (major << 16 | minor, patch << 16)
        self.assertEqual(fields[2:4], packed, 'file version')
        self.assertEqual(fields[4:6], packed, 'product version')
        self.assertEqual(fields[9], 1, 'an application')
        self.assertEqual(fields[11:13], (0, 0), 'no file date')
        blocks = {c[0]: c for c in children}
        (language, _, strings), = blocks['StringFileInfo'][2]
        self.assertEqual(language, '040904b0')
        self.assertEqual({k: v for k, v, _ in strings}, {
            'CompanyName': ARGS.publisher,
            'FileDescription': 'Lumaret install and update helper',
            'FileVersion': ARGS.version,
            'InternalName': 'lumaret-updater',
            'LegalCopyright': ARGS.copyright,
            'OriginalFilename': 'lumaret-updater.exe',
            'ProductName': 'Lumaret Updater',
            'ProductVersion': ARGS.version,
        })
        (translation, value, _), = blocks['VarFileInfo'][2]
        self.assertEqual((translation, value), ('Translation', struct.pack('<HH', 0x409, 1200)))

    def test_nothing_from_the_build_machine(self):
        # Reproducible: no time stamps in the resource tree, no folder of the build in it.
        self.assertEqual(set(self.pe.timestamps), {0})
        rsrc = self.pe.section(b'.rsrc')
        self.assertTrue(rsrc)
        for text in ARGS.forbid:
            for encoding in ('utf-8', 'utf-16-le'):
                self.assertNotIn(text.encode(encoding), rsrc, text)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument('exe')
    p.add_argument('--version', required=True)
    p.add_argument('--publisher', required=True)
    p.add_argument('--copyright', required=True)
    p.add_argument('--forbid', action='append', default=[])
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == '__main__':
    main()
