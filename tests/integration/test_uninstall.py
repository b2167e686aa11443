"""The uninstaller (`--uninstall`) through the program itself, after a real installation.

On Linux the installation is the real `--install`, its folder question answered on standard
input. Under Wine the folder dialog of powershell.exe cannot be answered, so the installation
is put together from the program's headless mode (config.json, wizard.html), a copy of the
program, its host manifest and guide page, and the two registry values written with reg.exe,
exactly where the installer puts them (installer_test.cpp checks the installer writes these
under Wine); the registry is read back with `reg query`.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import time
import unittest

import harness as h

HOST_NAME = 'com.kestrova.lumaret_updater'
ALWAYS = ('google-chrome', 'chromium', 'microsoft-edge')
OPTIONAL = ('google-chrome-beta', 'google-chrome-unstable', 'microsoft-edge-beta',
            'microsoft-edge-dev', 'BraveSoftware/Brave-Browser', 'vivaldi')
REGISTRY_KEYS = tuple(f'HKCU\\Software\\{b}\\NativeMessagingHosts\\{HOST_NAME}'
                      for b in ('Google\\Chrome', 'Microsoft\\Edge'))

FAILED = '卸载未完成： '
BUSY = '另一个安装正在运行'
UNREGISTERED = '已移除浏览器注册：'
REMOVED = '已删除：'
LOCK_KEPT = '有更新正在进行，已保留其锁文件：'
STATE_KEPT = '状态文件夹中还有其他文件，已保留：'
NOTHING = '未发现已安装的更新助手，无需卸载。\n'
UNINSTALLED = '安装与更新助手已卸载。'
FOLDER_KEPT = '插件目录未改动：'
CONFIG_UNREADABLE = '无法读取已记录的插件目录（'
DATA_STAYS = '插件目录中的文件、学习数据和备份都原样保留。'
REMOVE_FROM_BROWSER = ('如需从浏览器移除插件：打开 chrome://extensions 或 edge://extensions，'
                       '在「卢玛瑞」卡片上点击「移除」。')
HOST_IN_USE = '更新助手程序仍在运行，无法删除（'
HOST_IN_USE_END = '）；其余内容已移除。请关闭浏览器后再次运行卸载\n'
WINDOWS = h.CONFIG['windows']


def sep():
    return '\\' if h.CONFIG['windows'] else '/'


class Uninstall(h.ReleaseHostCase):
    def setUp(self):
        super().setUp()
        self.config_home = self.ws.join('config')
        self.env = {'HOME': self.ws.join('home'), 'XDG_CONFIG_HOME': self.config_home,
                    'DISPLAY': '', 'WAYLAND_DISPLAY': '',
                    'PATH': self.ws.join('bin') + os.pathsep + os.environ.get('PATH', '')}
        h.write_file(self.ws.join('bin', 'xdg-open'), '#!/bin/sh\nexit 0\n')
        os.chmod(self.ws.join('bin', 'xdg-open'), 0o755)
        self.state = self.ws.state
        self.exe = os.path.join(self.state, h.host_copy_name())
        self.folder = self.ws.join('我的 插件', 'Lumaret')
        h.write_extension(self.folder, '1.0.0', 7, 'old')
        # The user's data: the working folder with a journal and a backup.
        h.write_file(os.path.join(self.folder, '.lm-updater', 'journal.json'),
                     '{"phase": "complete"}')
        h.write_file(os.path.join(self.folder, '.lm-updater', 'backup-1', 'learning-data.json'),
                     '{"words": ["卢玛瑞"]}')
        if WINDOWS:
            self.addCleanup(self.delete_registry_keys)

    # ---- installing ------------------------------------------------------------------------

    def install(self):
        """Installs self.folder; returns its extension ID. Also creates its folder lock, as
        the first request from the browser does."""
        if WINDOWS:
            ident = self.assemble_windows_installation()
        else:
            r = self.ws.run(['--install'], (self.folder + '\n').encode(), env=self.env)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            ident = json.loads(self.read(os.path.join(self.state, 'config.json')))['roots']
            ident = next(iter(ident))
        status = self.ws.run([f'chrome-extension://{ident}/'], h.request('status'),
                             env=self.env, exe=self.exe)
        self.assertEqual(status.states, ['ready'], status.stdout)
        # The folder's lock, which the request left: the one of its kind in the state folder.
        locks = h.state_files(self.state, h.FOLDER_LOCK)
        self.assertEqual(len(locks), 1, locks)
        self.lock = os.path.join(self.state, locks[0])
        pages = h.state_files(self.state, h.GUIDE_PAGE)
        self.assertEqual(len(pages), 1, pages)
        self.page = os.path.join(self.state, pages[0])
        return ident

    def assemble_windows_installation(self):
        os.makedirs(self.state)  # the headless mode does not create it for a folder it adopts
        r = self.ws.run(['--prepare-integration', h.native(self.folder)])
        self.assertEqual(r.returncode, 0, r.stderr.decode('utf-8', 'replace'))
        ident = r.stdout.decode().split()[-1]
        shutil.copyfile(h.CONFIG['exe'], self.exe)
        manifest = os.path.join(self.state, HOST_NAME + '.json')
        h.write_file(manifest, json.dumps({
            'allowed_origins': [f'chrome-extension://{ident}/'],
            'description': 'Lumaret official website updater', 'name': HOST_NAME,
            'path': h.native(self.exe), 'type': 'stdio'}, indent=2))
        # Any name of the guide pages' form: the uninstaller goes by the form.
        h.write_file(os.path.join(self.state, '完成安装-0123456789ab.html'), '<!doctype html>')
        for key in REGISTRY_KEYS:
            self.reg('ADD', key, '/ve', '/t', 'REG_SZ', '/d', h.native(manifest), '/f')
        return ident

    def guide_page(self):
        return self.page

    def reg(self, *args, check=True):
        p = subprocess.run(h.command(list(args), exe='reg'), stdin=subprocess.DEVNULL,
                           capture_output=True, env=h.host_env(), timeout=h.timeout())
        if check:
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p

    def delete_registry_keys(self):
        for key in REGISTRY_KEYS:
            self.reg('DELETE', key, '/f', check=False)

    def registrations(self):
        """Where the host is registered now."""
        if WINDOWS:
            return [k for k in REGISTRY_KEYS if self.reg('QUERY', k, check=False).returncode == 0]
        found = []
        for base, dirs, files in os.walk(self.config_home):
            dirs.sort()
            if HOST_NAME + '.json' in files:
                found.append(os.path.join(base, HOST_NAME + '.json'))
        return sorted(found)

    # ---- uninstalling ----------------------------------------------------------------------

    def uninstall(self):
        return self.ws.run(['--uninstall'], env=self.env)

    @staticmethod
    def read(path):
        with open(path, 'rb') as f:
            return f.read()

    def closing_lines(self):
        return [UNINSTALLED, f'{FOLDER_KEPT} {h.native(self.folder)}', DATA_STAYS,
                REMOVE_FROM_BROWSER]

    # ---- tests -----------------------------------------------------------------------------

    def test_install_then_uninstall_leaves_only_the_users_data(self):
        # Some optional browsers are there (their own folders exist), the others are not.
        present = ('microsoft-edge-dev', 'BraveSoftware/Brave-Browser', 'vivaldi')
        for browser in present:
            h.write_file(os.path.join(self.config_home, browser, 'Local State'), '{}')
        self.install()
        before = h.snapshot(self.folder)
        registered = self.registrations()
        if WINDOWS:
            self.assertEqual(registered, list(REGISTRY_KEYS))
        else:
            self.assertEqual(registered, sorted(
                os.path.join(self.config_home, b, 'NativeMessagingHosts', HOST_NAME + '.json')
                for b in ALWAYS + present))
            for browser in OPTIONAL:
                if browser not in present:
                    self.assertFalse(os.path.exists(os.path.join(self.config_home, browser)))

        r = self.uninstall()
        self.assertEqual((r.returncode, r.stderr.decode()), (0, ''))
        state = h.native(self.state)
        # The installer's record of its manifests (the Windows installation here is assembled
        # without one).
        files = [HOST_NAME + '.json'] + ([] if WINDOWS else ['host-registration.json']) + [
            'config.json']
        if WINDOWS:
            files.append('wizard.html')
            where = list(REGISTRY_KEYS)
        else:
            where = [os.path.join(self.config_home, b, 'NativeMessagingHosts', HOST_NAME + '.json')
                     for b in ALWAYS + OPTIONAL if b in ALWAYS or b in present]
        files += [os.path.basename(self.exe), os.path.basename(self.lock),
                  os.path.basename(self.guide_page())]
        expected = ([f'{UNREGISTERED} {w}' for w in where] +
                    [f'{REMOVED} {state}{sep()}{name}' for name in files] +
                    [f'{REMOVED} {state}'] + self.closing_lines())
        self.assertEqual(r.stdout.decode().splitlines(), expected)

        self.assertFalse(os.path.exists(self.state))
        self.assertEqual(self.registrations(), [])
        self.assertEqual(h.snapshot(self.folder), before)  # byte for byte, working folder too
        if not WINDOWS:
            for browser in ALWAYS:  # made by the installer, empty again
                self.assertFalse(os.path.exists(os.path.join(self.config_home, browser)))
            for browser in present:  # the browsers' own folders stay as they were
                self.assertEqual(os.listdir(os.path.join(self.config_home, browser)),
                                 ['Local State'])

        again = self.uninstall()
        self.assertEqual((again.returncode, again.stdout.decode(), again.stderr), (0, NOTHING, b''))
        self.assertFalse(os.path.exists(self.state))

    def test_a_running_installer_makes_it_refuse(self):
        self.install()
        with h.held_lock(os.path.join(self.state, 'install.lock')):
            r = self.uninstall()
        self.assertEqual(r.returncode, 1)
        self.assertEqual((r.stdout, r.stderr.decode()), (b'', FAILED + BUSY + '\n'))
        self.assertTrue(os.path.exists(os.path.join(self.state, 'config.json')))
        self.assertEqual(len(self.registrations()), len(REGISTRY_KEYS) if WINDOWS else 3)

    def test_a_running_update_keeps_its_lock_file(self):
        ident = self.install()
        # An update through the installed host copy, held while its package trickles in.
        self.host.put(h.FEED_PATH, h.feed({
            'schema': 1, 'channel': 'offline', 'version': '1.1.0', 'revision': 8,
            'url': self.host.url('/extensions/trickle/200'),
            'sha256': hashlib.sha256(b'never complete').hexdigest(), 'size': 1000,
            'notes': ['新版']}))
        update = subprocess.Popen(
            h.command([f'chrome-extension://{ident}/'], exe=self.exe), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.ws.path,
            env=h.host_env(self.env))
        try:
            update.stdin.write(h.frame({'action': 'update', 'backup': {'n': 1}}))
            update.stdin.close()
            for state in ('checking', 'downloading'):
                got = json.loads(h.read_frame(update.stdout))
                self.assertEqual(got["state"], state, got)
            # Byte for byte, working folder too, while the update still holds it; only the
            # package that the update itself writes as it arrives may grow meanwhile.
            def untouched():
                return {k: v for k, v in h.snapshot(self.folder).items()
                        if not re.search(r'(^|/)\.lm-updater/package-[^/]*\.part$', k)}
            before = untouched()
            r = self.uninstall()
            self.assertEqual(untouched(), before)
        finally:
            h.stop(update)

        lines = r.stdout.decode().splitlines()
        self.assertIn(f'{LOCK_KEPT} {h.native(self.lock)}', lines)
        self.assertIn(f'{STATE_KEPT} {h.native(self.state)}', lines)
        self.assertEqual(self.registrations(), [])
        left = sorted(os.listdir(self.state))
        if WINDOWS:
            # A running program file cannot be deleted: everything else is gone, and the run
            # fails with what to do.
            self.assertEqual(r.returncode, 1)
            err = r.stderr.decode('utf-8')
            self.assertTrue(err.startswith(FAILED + HOST_IN_USE), err)
            self.assertTrue(err.endswith(HOST_IN_USE_END), err)
            self.assertEqual(left, sorted([os.path.basename(self.lock),
                                           os.path.basename(self.exe)]))
            self.assertEqual(lines[-3:], self.closing_lines()[1:])
        else:
            self.assertEqual((r.returncode, r.stderr), (0, b''))
            self.assertEqual(left, [os.path.basename(self.lock)])
            self.assertEqual(lines[-4:], self.closing_lines())

        # With the update gone, a second run removes the rest.
        r = self.uninstall()
        self.assertEqual((r.returncode, r.stderr), (0, b''), r.stderr.decode('utf-8', 'replace'))
        self.assertFalse(os.path.exists(self.state))

    def windows_folder(self, variable):
        """A folder variable of the Windows environment, as a Unix path."""
        quiet = dict(stdin=subprocess.DEVNULL, capture_output=True, env=h.host_env(),
                     timeout=h.timeout())
        echo = subprocess.run(h.command(['/d', '/c', f'echo %{variable}%'], exe='cmd'), **quiet)
        folder = echo.stdout.decode().strip()
        unix = subprocess.run([*h.CONFIG['emulator'][:-1], 'winepath', '-u', folder], **quiet)
        self.assertEqual(unix.returncode, 0, (folder, unix.stderr))
        return unix.stdout.decode().strip()

    @staticmethod
    def moved_copies(*folders):
        return {os.path.join(f, n) for f in folders for n in os.listdir(f)
                if n.startswith('lumaret-updater-removed-')}

    def test_run_from_the_installed_copy_finishes(self):
        # The copy a user finds beside the rest: it cannot delete its own file on Windows while
        # it runs, and every rerun used to fail the same way.
        self.install()
        before = h.snapshot(self.folder)
        aside = [self.windows_folder('TEMP'), self.ws.path] if WINDOWS else []
        earlier = self.moved_copies(*aside)
        r = self.ws.run(['--uninstall'], env=self.env, exe=self.exe)
        self.assertEqual((r.returncode, r.stderr.decode('utf-8', 'replace')), (0, ''))
        lines = r.stdout.decode().splitlines()
        self.assertIn(f'{REMOVED} {h.native(self.exe)}', lines)
        self.assertEqual(lines[-5:], [f'{REMOVED} {h.native(self.state)}'] + self.closing_lines())
        self.assertFalse(os.path.exists(self.state))
        self.assertEqual(self.registrations(), [])
        self.assertEqual(h.snapshot(self.folder), before)
        if WINDOWS:
            # Moved out of the state folder, and deleted where it went once the run had ended
            # (the remover retries for half a minute; this waits a little longer).
            deadline = time.monotonic() + 45
            while self.moved_copies(*aside) - earlier and time.monotonic() < deadline:
                time.sleep(0.5)
            self.assertEqual(self.moved_copies(*aside) - earlier, set())

    def test_an_unreadable_config_and_foreign_files(self):
        self.install()
        h.write_file(os.path.join(self.state, 'config.json'), '{"roots": ')
        foreign = ['notes.txt', '完成安装-0123456789AB.html', 'a' * 63 + '.lock', '.write-x']
        for name in foreign:
            h.write_file(os.path.join(self.state, name), 'mine')
        r = self.uninstall()
        self.assertEqual((r.returncode, r.stderr), (0, b''), r.stderr.decode('utf-8', 'replace'))
        lines = r.stdout.decode().splitlines()
        self.assertIn(f'{REMOVED} {h.native(self.state)}{sep()}config.json', lines)
        self.assertIn(f'{STATE_KEPT} {h.native(self.state)}', lines)
        self.assertEqual(lines[-4], UNINSTALLED)
        self.assertTrue(lines[-3].startswith(CONFIG_UNREADABLE), lines[-3])
        self.assertEqual(lines[-2:], [DATA_STAYS, REMOVE_FROM_BROWSER])
        self.assertEqual(sorted(os.listdir(self.state)), sorted(foreign))
        self.assertEqual(self.registrations(), [])


if __name__ == '__main__':
    unittest.main()
