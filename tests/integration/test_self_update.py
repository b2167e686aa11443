"""The helper replacing itself, through the built programs: test programs of versions 1.0.0 and
1.0.1 (same test settings, same key), the older one installed in the state directory under its
version's name with a host manifest naming it (and on Linux one browser's manifest copy), and a
signed feed whose "helpers" member names the newer one on the loopback release host.
"""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import time
import unittest

import harness as h

HOST_NAME = 'com.kestrova.lumaret_updater'
OLD, NEW = '1.0.0', '1.0.1'
PLATFORM = 'windows-x64' if h.CONFIG['windows'] else 'linux-x64'
REPLACE = '--replace-host'


def copy_name(version):
    return f'lumaret-updater-{version}' + ('.exe' if h.CONFIG['windows'] else '')


def read(path):
    with open(path, 'rb') as f:
        return f.read()


MAX_HELPER_BYTES = 8 * 1024 * 1024  # kMaxHelperBytes


def wait_for(condition, what):
    """Polls `condition` (bounded by the runs' time limit); fails naming `what`."""
    deadline = time.monotonic() + h.timeout()
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError(f'timed out waiting for {what}')


class SelfUpdate(h.ReleaseHostCase):
    def setUp(self):
        super().setUp()
        if not h.CONFIG.get('exe_versions'):
            self.skipTest('no programs of other versions given to the test runner')
        self.programs = h.CONFIG['exe_versions']
        # Sanitizer builds make programs of some 30 MB, above what a feed may name (8 MiB); the
        # replacement itself runs under the sanitizers in the unit tests, on a small stand-in.
        if max(os.path.getsize(p) for p in self.programs.values()) > MAX_HELPER_BYTES:
            self.skipTest('the programs of this build are above the size a feed may name')
        self.env = {'HOME': self.ws.join('home'), 'XDG_CONFIG_HOME': self.ws.join('config')}
        self.folder = self.ws.extension(version='1.0.0', revision=7)
        self.state = self.ws.state
        self.manifests = [os.path.join(self.state, HOST_NAME + '.json')]
        if not h.CONFIG['windows']:
            self.manifests.insert(0, self.ws.join('config', 'chromium', 'NativeMessagingHosts',
                                                  HOST_NAME + '.json'))
        self.old = os.path.join(self.state, copy_name(OLD))
        self.new = os.path.join(self.state, copy_name(NEW))
        self.install_old()

    def install_old(self):
        """The old copy and the manifests naming it, as an earlier installer left them."""
        shutil.copyfile(self.programs[OLD], self.old)
        os.chmod(self.old, 0o700)
        manifest = json.dumps({'allowed_origins': [h.ORIGIN],
                               'description': 'Lumaret official website updater',
                               'name': HOST_NAME, 'path': h.native(self.old), 'type': 'stdio'},
                              indent=2)
        for path in self.manifests:
            h.write_file(path, manifest)

    def publish(self, version=NEW, sha256=None, slow_ms=0):
        """The folder's own release (so `check` answers "current") and a helper record; the
        helper comes over `slow_ms` milliseconds when given."""
        program = read(self.programs[version])
        path = f'/extensions/lumaret-updater-{version}-{PLATFORM}'
        self.host.put(path, program)
        if slow_ms:
            path = f'/extensions/slow-file/{slow_ms}' + path[len('/extensions'):]
        source = self.ws.join('source')
        h.write_extension(source, '1.0.0', 7, 'old')
        package = h.zip_folder(source)
        self.host.put('/extensions/lumaret-1.0.0.zip', package)
        release = {'schema': 1, 'channel': 'offline', 'version': '1.0.0', 'revision': 7,
                   'url': self.host.url('/extensions/lumaret-1.0.0.zip'),
                   'sha256': hashlib.sha256(package).hexdigest(), 'size': len(package),
                   'notes': ['首个离线版'],
                   'helpers': [{'platform': PLATFORM, 'version': version,
                                'url': self.host.url(path),
                                'sha256': sha256 or hashlib.sha256(program).hexdigest(),
                                'size': len(program)}]}
        self.host.put(h.FEED_PATH, h.feed(release))
        self.host.taken()
        return path

    def registered(self, manifests=None):
        return [json.loads(read(m))['path'] for m in manifests or self.manifests]

    def installer(self, exe, env=None):
        """The real installer at `exe` on the recorded folder, its question answered on standard
        input; no browser or desktop to open the guide page with."""
        env = dict(env or self.env, DISPLAY='', WAYLAND_DISPLAY='',
                   PATH=self.ws.join('bin') + os.pathsep + os.environ.get('PATH', ''))
        h.write_file(self.ws.join('bin', 'xdg-open'), '#!/bin/sh\nexit 0\n')
        os.chmod(self.ws.join('bin', 'xdg-open'), 0o755)
        return self.ws.run(['--install'], (h.native(self.folder) + '\n').encode(), env=env,
                           exe=exe)

    def copies(self):
        return sorted(n for n in os.listdir(self.state) if n.startswith('lumaret-updater'))

    def helper(self, args, stdin=b'', exe=None):
        return self.ws.run(args, stdin, env=self.env, exe=exe)

    def assertVersion(self, exe, version):
        r = self.helper(['--version'], exe=exe)
        self.assertEqual((r.returncode, r.stdout.replace(b'\r\n', b'\n')),
                         (0, f'lumaret-updater {version}\n'.encode()))

    def assertReady(self, exe):
        r = self.helper([h.ORIGIN], h.request('status'), exe=exe)
        self.assertEqual(r.frames, [{'state': 'ready', 'root': h.native(self.folder),
                                     'revision': 7}])

    def test_one_check_registers_the_newer_program(self):
        self.publish()
        r = self.helper([h.ORIGIN], h.request('check'), exe=self.old)
        # The answer is the request's own, exactly as without a helper record.
        self.assertEqual(r.frames, [{'state': 'checking'}, {'state': 'current', 'revision': 7}])
        wait_for(lambda: self.registered() == [h.native(self.new)] * len(self.manifests),
                 'every manifest to name ' + self.new)
        self.assertEqual(read(self.new), read(self.programs[NEW]))
        if not h.CONFIG['windows']:
            self.assertEqual(stat.S_IMODE(os.stat(self.new).st_mode), 0o700)
        self.assertVersion(self.new, NEW)
        self.assertReady(self.new)
        # The old copy goes once nothing runs it: on Linux at once, under Wine at the latest
        # after the next check (its host has ended by then).
        if h.CONFIG['windows']:
            self.helper([h.ORIGIN], h.request('check'), exe=self.new)
        wait_for(lambda: self.copies() == [copy_name(NEW)], 'the old copy to go')
        self.assertEqual(self.host.taken().count(
            f'/extensions/lumaret-updater-{NEW}-{PLATFORM}'), 1)

    def test_no_newer_program_or_a_wrong_digest_changes_nothing(self):
        before = self.registered()
        for version, sha256, status in ((OLD, None, 0), (NEW, 'ab' * 32, 1)):
            with self.subTest(version=version, sha256=sha256):
                self.publish(version, sha256)
                r = self.helper([REPLACE], exe=self.old)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, b'', b''))
                self.assertEqual(self.registered(), before)
                self.assertEqual(self.copies(), [copy_name(OLD)])
                self.assertVersion(self.old, OLD)

    def test_two_replacements_at_once_download_once(self):
        path = self.publish()
        runs = [subprocess.Popen(h.command([REPLACE], self.old), cwd=self.ws.path,
                                 env=h.host_env(self.env), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(2)]
        for p in runs:
            out, err = p.communicate(timeout=h.timeout())
            self.assertEqual((p.returncode, out, err), (0, b'', b''))
        self.assertEqual(self.registered(), [h.native(self.new)] * len(self.manifests))
        self.assertEqual(self.host.taken().count(path), 1)

    def test_command_line_update_brings_the_helper_up_to_date(self):
        self.publish()
        r = self.helper(['--update'], exe=self.programs[OLD])
        self.assertEqual((r.returncode, r.stderr), (0, b''), r.stderr.decode('utf-8', 'replace'))
        out = r.stdout.decode('utf-8')
        self.assertTrue(out.endswith(f'更新助手已更新到 {NEW} 版\n'), out)
        # The helper's download shows its bytes as a folder's does, under its own line (not a
        # terminal: once at the start and once per tenth).
        helper_part = out[out.index('正在下载新版更新助手…\n'):]
        tenths = [int(p) for p in h.BYTES_LINE.findall(helper_part)]
        self.assertEqual((tenths[:1], tenths[-1:], sorted(tenths)), ([0], [100], tenths), out)
        self.assertEqual(h.BYTES_LINE.sub('', helper_part),
                         f'正在下载新版更新助手…\n更新助手已更新到 {NEW} 版\n')
        self.assertEqual(self.registered(), [h.native(self.new)] * len(self.manifests))
        self.assertEqual(self.copies(), [copy_name(NEW)])
        # Nothing newer: no line about the helper, and still success.
        r = self.helper(['--update'], exe=self.programs[NEW])
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        self.assertNotIn('更新助手', r.stdout.decode('utf-8'))

    def test_a_running_old_host_keeps_working_and_its_copy_goes_after_it(self):
        self.publish()
        running = subprocess.Popen(h.command([h.ORIGIN], self.old), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=self.ws.path, env=h.host_env(self.env))
        try:
            # The running host's program is not touched: the new one comes under its own name.
            self.assertEqual(self.helper([REPLACE], exe=self.old).returncode, 0)
            self.assertEqual(self.registered(), [h.native(self.new)] * len(self.manifests))
            # Windows cannot delete a running program: it stays while its host runs. POSIX
            # removes the name, and the running host is not disturbed.
            self.assertEqual(self.copies(), [copy_name(OLD), copy_name(NEW)]
                             if h.CONFIG['windows'] else [copy_name(NEW)])
            running.stdin.write(h.request('status'))
            running.stdin.close()
            body = h.read_frame(running.stdout)
            self.assertEqual(json.loads(body)['state'], 'ready')
            running.wait(timeout=h.timeout())
        finally:
            h.stop(running)
        self.assertEqual(self.helper([REPLACE], exe=self.new).returncode, 0)
        self.assertEqual(self.copies(), [copy_name(NEW)])
        self.assertReady(self.new)

    def test_a_cut_at_any_write_is_finished_by_one_check_and_kept_by_an_older_installer(self):
        if not h.CONFIG['hooks']:
            self.skipTest('the programs have no test hooks')
        windows = h.CONFIG['windows']
        self.publish()
        count = self.ws.join('count')
        r = self.ws.run([REPLACE], env=dict(self.env, LUMARET_CRASH_COUNT_FILE=count),
                        exe=self.old)
        self.assertEqual(r.returncode, 0, r.stderr)
        points = int(read(count))
        self.assertGreater(points, 10)
        self.assertLess(points, 100)
        # Under Wine every program start costs about a second: every third cut, the last one
        # included, and no installer (its folder question cannot be answered there).
        cuts = list(range(points, 0, -3))[::-1] if windows else range(1, points + 1)
        split = 0  # cuts after which the manifests disagreed
        browsers = [] if windows else [
            os.path.join(self.ws.join('config'), b, 'NativeMessagingHosts', HOST_NAME + '.json')
            for b in ('google-chrome', 'chromium', 'microsoft-edge')]
        for k in cuts:
            with self.subTest(cut=k):
                for name in os.listdir(self.state):
                    if name != 'config.json':
                        os.remove(os.path.join(self.state, name))
                for path in browsers:
                    if os.path.exists(path):
                        os.remove(path)
                self.install_old()
                r = self.ws.run([REPLACE], env=dict(self.env, LUMARET_CRASH_AT=str(k)),
                                exe=self.old)
                self.assertEqual(r.returncode, 9 if windows else -9, f'cut {k}: {r.stderr!r}')
                named = self.registered()
                split += len(set(named)) > 1
                # One check from the program that a manifest names: the browser's on odd
                # cuts, the state folder's on even ones.
                program = named[k % 2 if len(named) > 1 else 0]
                if windows:
                    program = program[2:].replace('\\', '/')
                self.assertTrue(os.access(program, os.X_OK), f'cut {k}: {program}')
                r = self.helper([h.ORIGIN], h.request('check'), exe=program)
                self.assertEqual(r.frames, [{'state': 'checking'},
                                            {'state': 'current', 'revision': 7}], f'cut {k}')
                wait_for(lambda: self.registered() == [h.native(self.new)] * len(self.manifests),
                         f'cut {k}: every manifest to name {self.new}')
                if windows and self.copies() != [copy_name(NEW)]:
                    # The copy that host ran from stays while it ends; the next check removes it.
                    wait_for(lambda: self.helper([h.ORIGIN], h.request('check'),
                                                 exe=self.new).returncode == 0 and
                             self.copies() == [copy_name(NEW)], f'cut {k}: the old copy to go')
                wait_for(lambda: self.copies() == [copy_name(NEW)], f'cut {k}: the old copy to go')
                if windows:
                    continue
                # Then the previous installer: it keeps the newer copy everywhere.
                r = self.installer(self.programs[OLD])
                out = r.stdout.decode('utf-8')
                self.assertEqual(r.returncode, 0, out + r.stderr.decode('utf-8', 'replace'))
                self.assertIn(f'已安装的更新助手（{NEW} 版）比本程序（{OLD} 版）新，已保留较新的版本',
                              out)
                self.assertEqual(self.registered(browsers + self.manifests[1:]),
                                 [self.new] * (len(browsers) + 1))
                self.assertEqual(self.copies(), [copy_name(NEW)])
                self.assertVersion(self.new, NEW)
        # The table reached the cuts that leave the browsers' manifests and the state folder's
        # disagreeing (Linux: Windows has one manifest).
        if not windows:
            self.assertGreater(split, 0)

    def test_update_under_another_config_home_keeps_what_every_manifest_names(self):
        if h.CONFIG['windows']:
            self.skipTest('the browsers\' manifests are found through XDG_CONFIG_HOME on Linux only')
        # A real installation of the old program, its manifests under ./config.
        for path in self.manifests:
            os.remove(path)
        os.remove(self.old)
        r = self.installer(self.programs[OLD])
        self.assertEqual(r.returncode, 0, r.stderr.decode('utf-8', 'replace'))
        manifests = sorted(
            os.path.join(base, HOST_NAME + '.json')
            for base, _, files in os.walk(self.ws.join('config')) if HOST_NAME + '.json' in files)
        self.assertEqual(len(manifests), 3)
        manifests.append(os.path.join(self.state, HOST_NAME + '.json'))
        self.assertEqual(self.registered(manifests), [self.old] * 4)
        self.publish()
        # --update from the installed copy, in an environment that points elsewhere.
        elsewhere = dict(self.env, XDG_CONFIG_HOME=self.ws.join('elsewhere'))
        r = self.ws.run(['--update'], env=elsewhere, exe=self.old)
        out = r.stdout.decode('utf-8')
        self.assertEqual(r.returncode, 0, out + r.stderr.decode('utf-8', 'replace'))
        self.assertTrue(out.endswith(f'更新助手已更新到 {NEW} 版\n'), out)
        # Every manifest, wherever it is, names the new copy, and the copy is there.
        self.assertEqual(self.registered(manifests), [self.new] * 4)
        self.assertEqual(self.copies(), [copy_name(NEW)])
        self.assertReady(self.new)
        self.assertFalse(os.path.exists(self.ws.join('elsewhere')))

    def test_uninstall_during_a_slow_helper_download_leaves_nothing_behind(self):
        if not h.CONFIG['windows']:
            # The real installation (record, every browser's manifest); under Wine its folder
            # question cannot be answered, and the one of setUp stands for it.
            for path in self.manifests:
                os.remove(path)
            os.remove(self.old)
            r = self.installer(self.programs[OLD])
            self.assertEqual(r.returncode, 0, r.stderr.decode('utf-8', 'replace'))
        # Longer than an uninstaller would wait for a replacement that does not stop, shorter
        # than the download's own limit.
        path = self.publish(slow_ms=75_000)
        replacing = subprocess.Popen(h.command([REPLACE], self.old), cwd=self.ws.path,
                                     env=h.host_env(self.env), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: path in self.host.requests, 'the helper download to begin')
            # Bounded above the uninstaller's longest wait, so that a late write is seen.
            r = subprocess.run(h.command(['--uninstall'], self.programs[NEW]), cwd=self.ws.path,
                               env=h.host_env(self.env), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=150)
            self.assertEqual((r.returncode, r.stderr.decode('utf-8', 'replace')), (0, ''))
            self.assertIn('安装与更新助手已卸载。', r.stdout.decode('utf-8'))
            out, err = replacing.communicate(timeout=120)
        finally:
            h.stop(replacing)
        self.assertEqual((replacing.returncode, out, err), (0, b'', b''))
        # Nothing came back once the uninstaller had reported success.
        self.assertFalse(os.path.exists(self.state),
                         os.path.exists(self.state) and os.listdir(self.state))
        found = [os.path.join(base, n) for base, _, files in os.walk(self.ws.join('config'))
                 for n in files]
        self.assertEqual(found, [])


if __name__ == '__main__':
    unittest.main()
