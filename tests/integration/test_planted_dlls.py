"""Under Wine: DLLs planted beside the program never load.

Stand-ins for every DLL the program loads at first use (they leave a mark in a folder of the
test's when anything loads them) lie beside the executable in a Downloads-like folder and
beside the host copy the installer makes, and Wine is told to prefer a DLL found beside the
program over its own, as Windows does for DLLs outside its known DLLs. A program without the
defence, started from the same folder, loads every one of them: the marks can appear.
"""
import hashlib
import os
import re
import shutil
import subprocess
import unittest

import harness as h

LATE_DLLS = ('bcrypt.dll', 'user32.dll', 'winhttp.dll', 'ws2_32.dll')
CANCELLED = '已取消选择安装位置'
NO_WINHTTP = '无法从系统目录加载 winhttp.dll：'


@unittest.skipUnless(h.CONFIG['windows'] and h.CONFIG['planted_dll'] and h.CONFIG['plant_probe'],
                     'Windows builds under Wine only, with the planted DLL and the probe')
class PlantedDlls(h.ReleaseHostCase):
    def setUp(self):
        super().setUp()
        self.marks = self.ws.join('marks')
        os.makedirs(self.marks)
        self.downloads = self.ws.join('Downloads')
        os.makedirs(self.downloads)
        self.exe = os.path.join(self.downloads, 'lumaret-updater.exe')
        shutil.copyfile(h.CONFIG['exe'], self.exe)
        self.plant(self.downloads)

    def plant(self, folder):
        for name in LATE_DLLS:
            shutil.copyfile(h.CONFIG['planted_dll'], os.path.join(folder, name))

    def run_exe(self, exe, args, stdin=b'', overrides=None, debug=None):
        overrides = overrides or ','.join(n[:-len('.dll')] for n in LATE_DLLS) + '=n,b'
        emulator = [a + ';' + overrides if a.startswith('WINEDLLOVERRIDES=') else a
                    for a in h.CONFIG['emulator']]
        if debug:
            emulator = [f'WINEDEBUG={debug}' if a.startswith('WINEDEBUG=') else a
                        for a in emulator]
        p = subprocess.run([*emulator, exe, *args], input=stdin, capture_output=True,
                           cwd=self.ws.path, timeout=h.timeout(),
                           env=h.host_env({'PLANTED_DLL_MARKS': h.native(self.marks)}))
        return h.Run(p.returncode, p.stdout, p.stderr)

    def marks_left(self):
        return sorted(n.lower() for n in os.listdir(self.marks))

    def publish(self, revision, version):
        source = self.ws.join(f'source-{revision}')
        h.write_extension(source, version, revision, 'new')
        package = h.zip_folder(source)
        path = f'/extensions/lumaret-{revision}.zip'
        self.host.put(path, package)
        self.host.put(h.FEED_PATH, h.feed({
            'schema': 1, 'channel': 'offline', 'version': version, 'revision': revision,
            'url': self.host.url(path), 'sha256': hashlib.sha256(package).hexdigest(),
            'size': len(package), 'notes': ['修复若干问题']}))

    def test_a_program_without_the_defence_loads_every_planted_dll(self):
        probe = os.path.join(self.downloads, 'plant_probe.exe')
        shutil.copyfile(h.CONFIG['plant_probe'], probe)
        r = self.run_exe(probe, [])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.marks_left(), ['winhttp.dll'])  # through the import table
        for name in LATE_DLLS:
            r = self.run_exe(probe, [name])
            self.assertEqual(r.returncode, 0, (name, r.stderr))
        self.assertEqual(self.marks_left(), list(LATE_DLLS))

    def test_status_update_and_installer_never_load_them(self):
        self.ws.extension()
        r = self.run_exe(self.exe, [h.ORIGIN], h.request('status'))
        self.assertEqual((r.returncode, r.stderr, r.states), (0, b'', ['ready']))

        # An update downloads (WinHTTP), names temporary files (bcrypt) and verifies.
        self.publish(8, '1.1.0')
        r = self.run_exe(self.exe, [h.ORIGIN], h.request('update', {'k': 1}))
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        self.assertEqual(r.states, ['checking', 'downloading', 'backing-up', 'installing',
                                    'restart-required'], r.frames)

        # The installer: the interactive run up to the folder question (which Wine's
        # powershell.exe cannot show), then the whole installation in the headless mode.
        r = self.run_exe(self.exe, ['--install'])
        self.assertIn(CANCELLED, r.stderr.decode('utf-8', 'replace'))
        chosen = self.ws.join('chosen')
        os.makedirs(chosen)
        r = self.run_exe(self.exe, ['--prepare-integration', h.native(chosen)])
        self.assertEqual(r.returncode, 0, r.stderr.decode('utf-8', 'replace'))
        folder = h.native(os.path.join(chosen, 'Lumaret'))
        self.assertIn(f'INSTALL_RESULT {folder} ', r.stdout.decode('utf-8'))

        # The host copy in the state folder (where the interactive installer puts it), with the
        # planted DLLs beside it too, answers for the folder just installed.
        host_copy = os.path.join(self.ws.state, h.host_copy_name())
        shutil.copyfile(self.exe, host_copy)
        self.plant(self.ws.state)
        ext_id = h.extension_id(folder.encode('utf-16-le'))  # Windows hashes the UTF-16 path
        origin = f'chrome-extension://{ext_id}/'
        r = self.run_exe(host_copy, [origin], h.request('status'))
        self.assertEqual((r.returncode, r.stderr, r.states), (0, b'', ['ready']))

        self.assertEqual(self.marks_left(), [])

    def test_a_status_maps_only_the_base_libraries(self):
        # Wine names every DLL it maps. Nothing of the user interface, the shell, the network,
        # the registry or the crypto providers belongs to a status: not through the late loading,
        # and not through a static constructor either (the stack protector's value once came
        # from the legacy crypto provider, which maps user32, gdi32, imm32 and crypt32).
        self.ws.extension()
        # Wine's own services may start during the run and trace their loads too: only the
        # process that loaded the program counts.
        r = self.run_exe(self.exe, [h.ORIGIN], h.request('status'), debug='+pid,+loaddll')
        self.assertEqual((r.returncode, r.states), (0, ['ready']))
        text = r.stderr.decode('utf-8', 'replace')
        loads = re.findall(r'^([0-9a-f]+):[0-9a-f]+:trace:loaddll:.*Loaded L"(?:[^"]*\\)?'
                           r'([^"\\]+)"', text, re.MULTILINE)
        ours = {pid for pid, name in loads if name.lower() == 'lumaret-updater.exe'}
        self.assertEqual(len(ours), 1, text[-2000:])  # the trace is there at all
        loaded = [name for pid, name in loads if pid in ours]
        mapped = {n.lower() for n in loaded} - {'lumaret-updater.exe'}
        self.assertIn('kernel32.dll', mapped, text[-2000:])
        self.assertEqual(sorted(mapped - {'kernel32.dll', 'kernelbase.dll', 'msvcrt.dll',
                                          'ucrtbase.dll'}), [])

    def test_a_missing_system_library_is_named_to_the_extension(self):
        self.ws.extension()
        self.publish(8, '1.1.0')
        r = self.run_exe(self.exe, [h.ORIGIN], h.request('check'), overrides='winhttp=d')
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        self.assertEqual(r.states, ['checking', 'error'])
        self.assertIn(NO_WINHTTP, r.frames[-1]['error'])
        self.assertEqual(self.host.taken(), [])


if __name__ == '__main__':
    unittest.main()
