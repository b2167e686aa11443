"""Whole requests against the loopback HTTPS release host: status, check and update with the
exact frames the extension receives, and what the extension folder looks like afterwards."""
import io
import json
import os
import re
import shutil
import subprocess
import time
import unittest
import zipfile

import harness as h

BACKUP = b'{"words": [ {"w": "\xe8\xaf\x8d", "n": 1.5e1} ],\n  "nested": {"a": [[], {}]} }'
NO_REVISION = '请先手动安装支持一键更新的新包，再连接更新助手'
MOVED = '原安装目录已移动或变为链接，请恢复原位置'
DOWNGRADE = '服务器提供了旧版本，已拒绝降级'
BUSY = '另一个更新正在进行，请稍后重试'
NO_BACKUP = '未收到有效的本地数据备份，更新已停止'


def body(obj):
    return json.dumps(obj, separators=(',', ':'), ensure_ascii=False).encode()


def error_body(text):
    return body({'state': 'error', 'error': text})


def update_request(backup=BACKUP):
    return h.frame(b'{"action":"update","backup":' + backup + b'}')


class UpdateFlow(h.ReleaseHostCase):
    def setUp(self):
        super().setUp()
        shutil.rmtree(os.path.join(self.host.root, 'extensions'))
        os.makedirs(os.path.join(self.host.root, 'extensions'))
        self.folder = self.ws.extension()
        self.original = h.snapshot(self.folder, managed_only=True)
        self.host.taken()
        self.published = 0

    # ---- helpers ---------------------------------------------------------------------------

    def publish(self, revision, version, package_revision=None, package_version=None,
                extra_entries=()):
        """Builds a package from a fresh folder (plus `extra_entries`, (name, bytes) pairs that
        need not exist on disk), serves it and a feed that names it."""
        self.published += 1
        source = self.ws.join(f'source-{self.published}')
        h.write_extension(source, package_version or version,
                          revision if package_revision is None else package_revision, 'new')
        self.new_tree = h.snapshot(source, managed_only=True)
        package = h.zip_folder(source)
        if extra_entries:
            out = io.BytesIO(package)
            with zipfile.ZipFile(out, 'a', zipfile.ZIP_DEFLATED) as z:
                for name, data in extra_entries:
                    z.writestr(name, data)
            package = out.getvalue()
        path = f'/extensions/lumaret-{revision}-{self.published}.zip'
        release = h.serve_release(self.host, path, package, version, revision,
                                  ['修复若干问题', ''])
        self.package_path = path
        return release

    def serve_feed(self, release):
        self.host.put(h.FEED_PATH, h.feed(release))

    def assertFolderUnchanged(self):
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.original)

    def assertNothingLeftBehind(self):
        """No staging folder remains and the folder lock is free (a new request gets it)."""
        stages = [n for n in os.listdir(self.folder) if n.startswith('.lm-stage-')]
        self.assertEqual(stages, [])
        self.assertEqual(self.ws.host(h.request('status')).states, ['ready'])

    def host_run(self, stdin, env=None):
        r = self.ws.host(stdin, env)
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        return r

    # ---- status and check ------------------------------------------------------------------

    def test_status_answers_from_the_folder_alone(self):
        r = self.host_run(h.request('status'))
        self.assertEqual(r.bodies, [body({'state': 'ready', 'root': h.native(self.folder),
                                          'revision': 7})])
        h.write_file(os.path.join(self.folder, 'src', 'update', 'revision.json'), '{"revision": 0}')
        r = self.host_run(h.request('status'))
        self.assertEqual(r.bodies, [body({'state': 'ready', 'root': h.native(self.folder)})])
        os.remove(os.path.join(self.folder, 'src', 'update', 'revision.json'))
        for action in ('status', 'check', 'update'):
            r = self.host_run(h.request(action, {}))
            self.assertEqual(r.bodies, [error_body(NO_REVISION)], action)
        self.assertEqual(self.host.taken(), [])

    @unittest.skipIf(h.CONFIG['windows'], 'the POSIX loader\'s trace (Windows: test_planted_dlls)')
    def test_status_opens_neither_the_https_nor_the_cryptography_library(self):
        # The loader names every shared object it opens. Both libraries are the system's,
        # opened at the first download and the first signature check: a check shows that the
        # trace sees them, a status must not open them (their loading costs more than the
        # whole request).
        def opened(action):
            trace = self.ws.join(f'loader-{action}')
            self.host_run(h.request(action), env={'LD_DEBUG': 'files', 'LD_DEBUG_OUTPUT': trace})
            names = set()
            for name in os.listdir(self.ws.path):
                if name.startswith(os.path.basename(trace) + '.'):
                    with open(self.ws.join(name), encoding='utf-8', errors='replace') as f:
                        names.update(re.findall(r'\bfile=(\S+)', f.read()))
            return names

        self.publish(8, '1.1.0')
        check = opened('check')
        self.assertTrue({'libcurl.so.4', 'libgcrypt.so.20'} <= check, sorted(check))
        status = opened('status')
        self.assertIn('libc.so.6', status)
        self.assertEqual(sorted(n for n in status if 'curl' in n or 'gcrypt' in n), [])

    @unittest.skipIf(h.CONFIG['windows'], 'the system library on POSIX (Windows links it)')
    def test_a_cryptography_library_that_cannot_be_used_is_named_not_the_feed(self):
        # A shared object of that file name found first by the loader, without any of the
        # library's functions (zlib's, taken from this very process).
        import zlib  # noqa: F401  (maps the system's zlib into this process)
        with open('/proc/self/maps') as maps:
            zlib_file = next((line.split()[-1] for line in maps if '/libz.so' in line), None)
        self.assertIsNotNone(zlib_file, 'this Python does not map the system zlib')
        stand_in = self.ws.join('lib')
        os.makedirs(stand_in)
        shutil.copyfile(zlib_file, os.path.join(stand_in, 'libgcrypt.so.20'))
        self.publish(8, '1.1.0')
        r = self.host_run(h.request('check'), env={'LD_LIBRARY_PATH': stand_in})
        self.assertEqual(r.frames, [{'state': 'checking'}, {
            'state': 'error',
            'error': 'the cryptography library lacks a function the program needs'}])
        self.assertEqual(self.host.taken(), [h.FEED_PATH])
        self.assertFolderUnchanged()

    def test_check_reports_available_then_current(self):
        release = self.publish(8, '1.1.0')
        r = self.host_run(h.request('check'))
        self.assertEqual(r.stdout, h.frame(b'{"state":"checking"}') + h.frame(
            b'{"state":"available","release":' + h.release_json(release).encode() + b'}'))
        self.assertEqual(self.host.taken(), [h.FEED_PATH])

        # An equal revision is current for check and update alike, and nothing is downloaded.
        for version in ('1.0.0', '1.2'):
            self.publish(7, version)
            for action in ('check', 'update'):
                r = self.host_run(h.request(action, {}))
                self.assertEqual(r.bodies, [b'{"state":"checking"}',
                                            b'{"state":"current","revision":7}'], action)
                self.assertEqual(self.host.taken(), [h.FEED_PATH])
        self.assertFolderUnchanged()

    def test_downgrades_are_refused_before_any_download(self):
        for revision, version in ((6, '2.0.0'), (8, '0.9.9'), (7, '0.9')):
            self.publish(revision, version)
            for action in ('check', 'update'):
                r = self.host_run(h.request(action, {}))
                self.assertEqual(r.bodies, [b'{"state":"checking"}', error_body(DOWNGRADE)])
                self.assertEqual(self.host.taken(), [h.FEED_PATH])
        self.assertFolderUnchanged()

    # ---- update ----------------------------------------------------------------------------

    def test_full_update_frames_and_folder(self):
        release = self.publish(8, '1.1.0')
        r = self.host_run(update_request())
        self.assertEqual(r.states, ['checking', 'downloading', 'backing-up', 'installing',
                                    'restart-required'])
        backup_path = r.frames[-1]['backupPath']
        rel = h.release_json(release).encode()
        self.assertEqual(r.bodies, [
            b'{"state":"checking"}',
            b'{"state":"downloading","release":' + rel + b'}',
            b'{"state":"backing-up"}',
            b'{"state":"installing"}',
            b'{"state":"restart-required","release":' + rel + b',"backupPath":' +
            body(backup_path) + b',"revision":8}',
        ])
        self.assertEqual(self.host.taken(), [h.FEED_PATH, self.package_path])

        # The new files are in place, the old ones and the user data are in the backup folder.
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.new_tree)
        prefix = h.native(os.path.join(self.folder, '.lm-updater', 'backup-'))
        self.assertTrue(backup_path.startswith(prefix) and backup_path[len(prefix):].isdigit(),
                        backup_path)
        backup_dir = os.path.join(self.folder, '.lm-updater', os.path.basename(
            backup_path.replace('\\', '/')))
        with open(os.path.join(backup_dir, 'learning-data.json'), 'rb') as f:
            self.assertEqual(f.read(), BACKUP)
        self.assertEqual(h.snapshot(backup_dir, managed_only=True), self.original)
        self.assertNothingLeftBehind()
        r = self.host_run(h.request('status'))
        self.assertEqual(r.frames[0]['revision'], 8)

    def test_the_largest_backup_is_stored_byte_for_byte(self):
        # A request of the largest size that is nearly all backup: the backup is kept inside the
        # request as read and goes to the disk in parts, so every byte must land in its place.
        # Counters never repeat, so a part written twice or out of place shows.
        self.publish(8, '1.1.0')
        head, shell = b'{"action":"update","backup":', b'{"blob":""}'
        size = h.MAX_FRAME - len(head) - len(shell) - 1
        blob = ''.join(f'{i:08x}' for i in range(size // 8 + 1))[:size].encode()
        backup = shell[:-2] + blob + shell[-2:]
        request = h.frame(head + backup + b'}')
        self.assertEqual(len(request), 4 + h.MAX_FRAME)
        r = self.host_run(request)
        self.assertEqual(r.states[-1], 'restart-required', r.frames[-1])
        name = os.path.basename(r.frames[-1]['backupPath'].replace('\\', '/'))
        with open(os.path.join(self.folder, '.lm-updater', name, 'learning-data.json'), 'rb') as f:
            self.assertTrue(f.read() == backup)

    def test_a_complete_journal_whose_flush_failed_is_reported_as_installed(self):
        # The test hooks fail the flush after the move that stores the "complete" journal: the
        # new release is in place, and that is what the extension must hear.
        self.publish(8, '1.1.0')
        r = self.host_run(update_request(), env={'LUMARET_FAIL_SYNC_DIR_MATCHING': 'journal.json',
                                                 'LUMARET_FAIL_SYNC_DIR_NTH': '2'})
        self.assertEqual(r.states[-1], 'restart-required', r.frames[-1])
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.new_tree)
        r = self.host_run(h.request('status'))
        self.assertEqual(r.frames[0]['revision'], 8)

    def test_update_goes_on_when_nobody_reads_the_progress(self):
        self.publish(8, '1.1.0')
        p = h.start([h.ORIGIN], cwd=self.ws.path)
        p.stdout.close()
        try:
            _, err = p.communicate(update_request(), timeout=h.timeout())
        finally:
            p.kill()
        self.assertEqual((p.returncode, err), (0, b''))
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.new_tree)

    def test_closed_standard_streams_never_reach_our_files(self):
        # A stream that the browser left closed must not become the next file the program opens
        # (the lock file): frames would go into it.
        def closed(fd):
            return lambda: os.close(fd)

        def lock_files():
            return {n: os.path.getsize(os.path.join(self.ws.state, n))
                    for n in os.listdir(self.ws.state) if n.endswith('.lock')}

        self.publish(8, '1.1.0')
        p = subprocess.run(h.command([h.ORIGIN]), input=update_request(), stdout=None,
                           stderr=subprocess.PIPE, cwd=self.ws.path, env=h.host_env(),
                           timeout=h.timeout(), preexec_fn=closed(1))
        self.assertEqual((p.returncode, p.stderr), (0, b''))
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.new_tree)
        self.assertEqual(set(lock_files().values()), {0})

        self.publish(9, '1.2.0')
        p = subprocess.run(h.command([h.ORIGIN]), input=update_request(), stdout=subprocess.PIPE, cwd=self.ws.path, env=h.host_env(),
                           timeout=h.timeout(), preexec_fn=closed(2))
        self.assertEqual(p.returncode, 0)
        self.assertEqual(h.Run(0, p.stdout, b'').states[-1], 'restart-required')
        self.assertEqual(set(lock_files().values()), {0})

        # No input at all reads as its end (Wine hands the program a console-like input that
        # fails to read instead).
        if h.CONFIG['windows']:
            return
        p = subprocess.run(h.command([h.ORIGIN]), stdin=None, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, cwd=self.ws.path, env=h.host_env(),
                           timeout=h.timeout(), preexec_fn=closed(0))
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (0, h.frame(b'{"state":"error","error":"EOF"}'), b''))
        self.assertEqual(set(lock_files().values()), {0})

    def test_a_missing_backup_stops_after_the_package_was_checked(self):
        self.publish(8, '1.1.0')
        r = self.host_run(h.request('update'))
        self.assertEqual(r.states, ['checking', 'downloading', 'backing-up', 'error'])
        self.assertEqual(r.frames[-1]['error'], NO_BACKUP)
        self.assertEqual(self.host.taken(), [h.FEED_PATH, self.package_path])
        self.assertFolderUnchanged()
        self.assertNothingLeftBehind()

    def test_download_and_package_failures_reach_the_extension(self):
        release = self.publish(8, '1.1.0')
        cases = []
        # The package is not there.
        cases.append(('package 404', dict(release, url=self.host.url('/extensions/missing.zip')),
                      ['checking', 'downloading'], '下载失败（HTTP 404），请稍后重试'))
        # The package is not the released one.
        cases.append(('digest', dict(release, sha256='0' * 64), ['checking', 'downloading'],
                      '更新包校验失败，未修改插件'))
        # A package on another host is never fetched.
        cases.append(('host', dict(release, url=f'https://127.0.0.1:{h.CONFIG["port"]}'
                                               f'{self.package_path}'),
                      ['checking', 'downloading'], '更新地址不属于官方网站'))
        for what, served, states, text in cases:
            self.serve_feed(served)
            r = self.host_run(update_request())
            self.assertEqual(r.states, states + ['error'], what)
            self.assertEqual(r.frames[-1]['error'], text, what)
            self.assertFolderUnchanged()
            stages = [n for n in os.listdir(self.folder) if n.startswith('.lm-stage-')]
            self.assertEqual(stages, [], what)

        # The package's own revision file disagrees with the feed: refused after extraction.
        self.publish(9, '1.1.0', package_revision=10)
        r = self.host_run(update_request())
        self.assertEqual(r.states, ['checking', 'downloading', 'error'])
        self.assertEqual(r.frames[-1]['error'], '更新包发布编号不匹配')

        # Feed problems follow "checking".
        self.host.put(h.FEED_PATH, json.dumps({'payload': '', 'signature': ''}))
        r = self.host_run(update_request())
        self.assertEqual(r.bodies, [b'{"state":"checking"}',
                                    error_body('官方更新签名校验失败，未修改插件')])
        self.host.remove(h.FEED_PATH)
        r = self.host_run(h.request('check'))
        self.assertEqual(r.bodies, [b'{"state":"checking"}',
                                    error_body('下载失败（HTTP 404），请稍后重试')])
        self.assertFolderUnchanged()
        self.assertNothingLeftBehind()

    def test_a_very_deep_entry_is_refused_and_leaves_nothing_behind(self):
        # Tens of thousands of levels within the 65,535-byte limit of an entry name: the file
        # system refuses long before the end, and that refusal is the answer; no stack runs out.
        deep = 'src/' + 'd/' * 32_000 + 'x.js'
        self.assertLess(len(deep), 65_536)
        self.publish(8, '1.1.0', extra_entries=[(deep, b'//')])
        r = self.host_run(update_request())
        self.assertEqual(r.states, ['checking', 'downloading', 'error'])
        self.assertTrue(r.frames[-1]['error'].startswith('mkdir '), r.frames[-1]['error'][:200])
        self.assertFolderUnchanged()
        self.assertNothingLeftBehind()

    def test_a_second_request_finds_the_folder_busy_at_once(self):
        # The first request holds the lock while its package trickles in.
        release = self.publish(8, '1.1.0')
        self.serve_feed(dict(release, url=self.host.url('/extensions/trickle/200'), size=1000))
        first = h.start([h.ORIGIN], cwd=self.ws.path)
        try:
            first.stdin.write(update_request())
            first.stdin.close()
            for state in ('checking', 'downloading'):
                self.assertEqual(json.loads(h.read_frame(first.stdout))['state'], state)
            for action in ('status', 'check', 'update'):
                r = self.host_run(h.request(action, {}))
                self.assertEqual(r.bodies, [error_body(BUSY)], action)
        finally:
            h.stop(first)
        self.assertFolderUnchanged()
        self.assertNothingLeftBehind()

    def test_a_recorded_folder_that_moved_is_refused(self):
        sep = '\\' if h.CONFIG['windows'] else '/'
        link = self.ws.join('link')
        os.symlink(self.folder, link)
        for what, recorded in (('trailing separator', h.native(self.folder) + sep),
                               ('through a link', h.native(link)),
                               ('gone', h.native(self.ws.join('gone')))):
            self.ws.write_config({h.ID: recorded})
            r = self.host_run(h.request('update', {}))
            self.assertEqual(r.bodies, [error_body(MOVED)], what)
        self.assertEqual(self.host.taken(), [])

    def test_an_interrupted_update_is_rolled_back_by_status(self):
        if not h.CONFIG['hooks']:
            self.skipTest('the program was built without test hooks (LUMARET_TEST_HOOKS)')
        self.publish(8, '1.1.0')
        # Learn where the swap moves things, on a copy of the folder.
        trace = self.ws.join('trace')
        r = self.host_run(update_request(), env={'LUMARET_MUTATION_TRACE': h.native(trace)})
        self.assertEqual(r.states[-1], 'restart-required')
        self.assertTrue(os.path.exists(trace), 'a program with the test hooks wrote no trace')
        with open(trace, encoding='utf-8') as f:
            renames = [int(line.split(' ', 2)[0]) for line in f if line.split(' ')[1] == 'rename']
        self.assertGreaterEqual(len(renames), 4, 'two moves per swapped entry expected')

        # Start again from the old folder and kill the update between two moves of the swap.
        shutil.rmtree(self.folder)
        self.folder = self.ws.extension()
        r = self.ws.host(update_request(), env={'LUMARET_CRASH_AT': str(renames[2])})
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.states[-1], 'installing')
        self.assertNotEqual(h.snapshot(self.folder, managed_only=True), self.original)

        r = self.host_run(h.request('status'))
        self.assertEqual(r.frames, [{'state': 'ready', 'root': h.native(self.folder),
                                     'revision': 7}])
        self.assertFolderUnchanged()


if __name__ == '__main__':
    unittest.main()
