"""An update while another program holds one of the folder's files open without delete sharing,
as virus scanners, the search indexer and sync tools do for a moment after a file was written.
Windows only: POSIX files know no such holds. The hold comes from a second process
(tools/hold_file.cpp); the test program's mutation trace tells when the swap reaches the file."""
import contextlib
import hashlib
import json
import os
import subprocess
import time
import unittest

import harness as h

BACKUP = b'{"words": []}'
SHORT_HOLD = 0.5  # seconds: well within the retries of one step
IN_USE = '另一个程序正在使用 {}，请稍后重试：'


def update_request():
    return h.frame(b'{"action":"update","backup":' + BACKUP + b'}')


@contextlib.contextmanager
def held(path):
    """Holds `path` (a Unix path) open from another process until the block ends."""
    holder = subprocess.Popen(h.command([h.native(path)], exe=h.CONFIG['hold_tool']),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=h.host_env())
    try:
        line = holder.stdout.readline()
        if line.strip() != b'held':
            raise AssertionError(f'the hold tool did not open {path}: '
                                 f'{line + holder.stderr.read()!r}')
        yield
    finally:
        holder.stdin.close()
        holder.wait(timeout=h.timeout())
        holder.stdout.close()
        holder.stderr.close()


class HeldFiles(h.ReleaseHostCase):
    def setUp(self):
        if not h.CONFIG['windows'] or not h.CONFIG['hold_tool']:
            self.skipTest('holds without delete sharing exist on Windows only')
        super().setUp()
        self.folder = self.ws.extension()
        self.original = h.snapshot(self.folder, managed_only=True)
        source = self.ws.join('source')
        h.write_extension(source, '1.1.0', 8, 'new')
        self.new_tree = h.snapshot(source, managed_only=True)
        package = h.zip_folder(source)
        path = '/extensions/lumaret-8.zip'
        self.host.put(path, package)
        self.host.put(h.FEED_PATH, h.feed({
            'schema': 1, 'channel': 'offline', 'version': '1.1.0', 'revision': 8,
            'url': self.host.url(path), 'sha256': hashlib.sha256(package).hexdigest(),
            'size': len(package), 'notes': ['修复若干问题']}))

    def assertOldReleaseAnswers(self):
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.original)
        r = self.ws.host(h.request('status'))
        self.assertEqual(r.frames, [{'state': 'ready', 'root': h.native(self.folder),
                                     'revision': 7}])

    def update_releasing_when_moved(self, held_path, moved):
        """Runs an update while `held_path` is held; the hold ends SHORT_HOLD seconds after
        the swap first tries to move `moved` (a managed entry) out of the folder, so that the
        first attempt surely met it. Returns the frames."""
        trace = self.ws.join('trace')
        live = h.native(os.path.join(self.folder, moved))
        with held(held_path):
            host = h.start([h.ORIGIN], cwd=self.ws.path,
                           env={'LUMARET_MUTATION_TRACE': h.native(trace)})
            try:
                host.stdin.write(update_request())
                host.stdin.close()
                deadline = time.monotonic() + h.timeout()
                while not self.moving(trace, live):
                    if host.poll() is not None or time.monotonic() > deadline:
                        self.fail(f'the update never moved {moved}')
                    time.sleep(0.02)
                time.sleep(SHORT_HOLD)
            except BaseException:
                h.stop(host)
                raise
        out = host.stdout.read()  # the host ends by itself; its error output stays empty
        err = host.stderr.read()
        host.wait(timeout=h.timeout())
        host.stdout.close()
        host.stderr.close()
        self.assertEqual((host.returncode, err), (0, b''))
        return [json.loads(b) for b in h.split_frames(out)]

    @staticmethod
    def moving(trace, live):
        if not os.path.exists(trace):
            return False
        with open(trace, encoding='utf-8') as f:
            for line in f:
                parts = line.rstrip('\n').split(' ', 2)
                if len(parts) == 3 and parts[1] == 'rename' and parts[2].split('\t')[0] == live:
                    return True
        return False

    def test_a_short_hold_of_the_manifest_is_waited_out(self):
        frames = self.update_releasing_when_moved(os.path.join(self.folder, 'manifest.json'),
                                                  'manifest.json')
        self.assertEqual(frames[-1]['state'], 'restart-required', frames)
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.new_tree)

    def test_a_long_hold_of_the_manifest_fails_the_update_and_keeps_the_old_release(self):
        manifest = os.path.join(self.folder, 'manifest.json')
        with held(manifest):
            r = self.ws.host(update_request())
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        self.assertEqual(r.states, ['checking', 'downloading', 'backing-up', 'installing',
                                    'error'], r.frames)
        error = r.frames[-1]['error']
        prefix = IN_USE.format(h.native(manifest))
        self.assertTrue(error.startswith(prefix + 'rename '), error)
        self.assertIn(h.native(manifest), error[len(prefix):])  # the system's message
        self.assertOldReleaseAnswers()

    def test_a_file_held_inside_a_managed_folder(self):
        inside = os.path.join(self.folder, 'src', 'main.js')
        # Held for a moment while the swap moves its folder: the update goes through.
        frames = self.update_releasing_when_moved(inside, 'src')
        self.assertEqual(frames[-1]['state'], 'restart-required', frames)
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.new_tree)

    def test_a_file_held_inside_a_managed_folder_for_long(self):
        # Windows refuses to rename a folder while a file inside it is open: the update fails
        # with the folder named and the old release stays. Wine renames the folder all the
        # same: the update succeeds and the held file has moved, unchanged, into the backup.
        inside = os.path.join(self.folder, 'src', 'main.js')
        with held(inside):
            r = self.ws.host(update_request())
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        last = r.frames[-1]
        if last['state'] == 'error':
            src = h.native(os.path.join(self.folder, 'src'))
            self.assertTrue(last['error'].startswith(IN_USE.format(src) + 'rename '), last)
            self.assertOldReleaseAnswers()
            return
        self.assertEqual(last['state'], 'restart-required', last)
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.new_tree)
        name = last['backupPath'].replace('\\', '/').rsplit('/', 1)[-1]
        backup = os.path.join(self.folder, '.lm-updater', name)
        with open(os.path.join(backup, 'src', 'main.js'), 'rb') as f:
            self.assertEqual(f.read(), self.original['src/main.js'])


if __name__ == '__main__':
    unittest.main()
