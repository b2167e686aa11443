"""Updates over a slow or broken link: the package is kept on disk as it arrives, the next
request continues it, and an extension that asks for byte progress sees the bytes.

The test program takes a short time limit from LUMARET_DOWNLOAD_LIMIT_MS (test hooks build)."""
import hashlib
import json
import os
import pty
import random
import re
import select
import subprocess
import time
import unittest

import harness as h

BACKUP = b'{"words":["\xe8\xaf\x8d"]}'
KEPT = re.compile(r'下载超时：已下载 (\d+\.\d) MB / (\d+\.\d) MB，再次更新将继续下载')
PACKAGE_PATH = 'extensions/lumaret-resume.zip'


def update(progress=True):
    body = {'action': 'update', 'backup': json.loads(BACKUP)}
    if progress:
        body['progress'] = 'bytes'
    return h.frame(body)


def megabytes(n):
    return f'{n / 1048576:.1f}'


@unittest.skipUnless(h.CONFIG['hooks'], 'needs the test hooks (a short download limit)')
class ResumeFlow(h.ReleaseHostCase):
    def setUp(self):
        super().setUp()
        self.folder = self.ws.extension()
        source = self.ws.join('source')
        h.write_extension(source, '1.1.0', 8, 'new')
        # Incompressible bytes, so that the package is as large on the wire as on disk.
        h.write_file(os.path.join(source, 'src', 'data.bin'),
                     random.Random(35).randbytes(600_000))
        self.new_tree = h.snapshot(source, managed_only=True)
        self.package = h.zip_folder(source)
        self.host.put('/' + PACKAGE_PATH, self.package)

    def offer(self, route):
        """Signs a feed whose release is always the same package, fetched through `route`."""
        release = {'schema': 1, 'channel': 'offline', 'version': '1.1.0', 'revision': 8,
                   'url': self.host.url(f'/extensions/ranged/{route}/{PACKAGE_PATH}'),
                   'sha256': hashlib.sha256(self.package).hexdigest(),
                   'size': len(self.package), 'notes': ['慢速网络']}
        self.host.put(h.FEED_PATH, h.feed(release))

    def sent(self):
        with h.release_server.SENT_LOCK:
            return h.release_server.SENT.get(PACKAGE_PATH, 0)

    def partials(self):
        return [n for n in os.listdir(os.path.join(self.folder, '.lm-updater'))
                if n.endswith('.part')]

    def run_update(self, limit_ms, progress=True):
        return self.ws.host(update(progress), env={'LUMARET_DOWNLOAD_LIMIT_MS': str(limit_ms)})

    def assertInstalled(self, r):
        self.assertEqual(r.states[-4:], ['downloading', 'backing-up', 'installing',
                                         'restart-required'])
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.new_tree)
        self.assertEqual(self.partials(), [], 'the package goes once it is installed')

    def test_a_package_three_limits_long_is_installed_in_three_or_four_requests(self):
        size = len(self.package)
        limit_ms = 3000
        self.offer(f'ok/{size // 9}/0')  # nine seconds on the wire: three limits' worth
        before = self.sent()
        received = []
        for attempt in range(1, 6):
            r = self.run_update(limit_ms)
            counts = [f['received'] for f in r.frames
                      if f['state'] == 'downloading' and 'received' in f]
            self.assertTrue(counts, r.bodies)
            self.assertEqual({f['total'] for f in r.frames if 'total' in f}, {size})
            self.assertEqual(counts, sorted(counts), 'received only grows')
            if received:
                self.assertGreater(counts[0], 0, 'a resumed download says so in its first frame')
                self.assertGreaterEqual(counts[0], received[-1])
            received.extend(counts)
            if r.states[-1] == 'restart-required':
                break
            self.assertEqual(r.states[-1], 'error')
            match = KEPT.fullmatch(r.frames[-1]['error'])
            self.assertTrue(match, r.frames[-1]['error'])
            (kept,) = self.partials()
            on_disk = os.path.getsize(os.path.join(self.folder, '.lm-updater', kept))
            self.assertEqual(match.groups(), (megabytes(on_disk), megabytes(size)))
            self.assertEqual(counts[-1] <= on_disk, True)
        self.assertIn(attempt, (3, 4), f'{attempt} requests')
        self.assertEqual(received[-1], size)
        self.assertInstalled(r)
        self.assertLessEqual(self.sent() - before, 1.1 * size)

    def test_a_link_cut_at_95_percent_leaves_only_the_rest_to_fetch(self):
        size = len(self.package)
        cut = size * 95 // 100
        self.offer(f'stuck/0/{cut}')  # every connection drops at byte `cut`
        before = self.sent()
        r = self.run_update(20_000)
        self.assertEqual(r.states[-1], 'error')
        self.assertFalse(KEPT.fullmatch(r.frames[-1]['error']), 'no time-out here')
        self.assertEqual(self.sent() - before, cut)
        self.assertEqual(len(self.partials()), 1)

        self.offer('ok/0/0')  # the same signed record over a link that holds
        r = self.run_update(20_000)
        self.assertInstalled(r)
        self.assertEqual(self.sent() - before, size, 'the second request fetched only the rest')

    def test_without_the_member_the_frames_are_those_of_today(self):
        self.offer('ok/0/0')
        r = self.run_update(20_000, progress=False)
        self.assertEqual(r.states, ['checking', 'downloading', 'backing-up', 'installing',
                                    'restart-required'])
        self.assertFalse(any('received' in f or 'total' in f for f in r.frames))
        self.assertInstalled(r)

    @unittest.skipIf(h.CONFIG['windows'], 'a pseudo-terminal is a POSIX terminal; under Wine the '
                     'program sees no console in it')
    def test_on_a_terminal_the_progress_line_is_redrawn_in_place(self):
        size = len(self.package)
        self.offer(f'ok/{size // 2}/0')  # two seconds on the wire: several redraws
        out = b''
        try:
            controller, terminal = pty.openpty()
        except OSError as e:  # a container without /dev/pts
            self.skipTest(f'no pseudo-terminal here: {e}')
        try:
            p = subprocess.Popen(h.command(['--update']), stdin=subprocess.DEVNULL,
                                 stdout=terminal, stderr=subprocess.PIPE, cwd=self.ws.path,
                                 env=h.host_env())
            os.close(terminal)
            terminal = -1
            deadline = time.monotonic() + h.timeout()
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([controller], [], [], left)[0]:
                    p.kill()
                    p.wait()
                    self.fail(f'--update did not end within {h.timeout()} s: {out!r}')
                try:
                    piece = os.read(controller, 65536)
                except OSError:  # EIO: every writer of the terminal has gone
                    break
                if not piece:
                    break
                out += piece
            err = p.communicate(timeout=h.timeout())[1]
        finally:
            os.close(controller)
            if terminal >= 0:
                os.close(terminal)
        self.assertEqual((p.returncode, err), (0, b''), out.decode('utf-8', 'replace'))
        text = out.decode('utf-8').replace('\r\n', '\n')  # the terminal's own line ends
        start = text.index('2/3 正在下载并校验插件…\n') + len('2/3 正在下载并校验插件…\n')
        end = text.index('3/3 ', start)
        drawn = text[start:end]
        # One line, drawn over and over: each drawing starts with a carriage return, and only
        # the last one ends the line.
        self.assertTrue(drawn.startswith('\r') and drawn.endswith('\n'), repr(drawn))
        draws = drawn[1:-1].split('\r')
        self.assertNotIn('\n', drawn[:-1])
        line = re.compile(r'    已下载 \d+\.\d MB / (\d+\.\d) MB（(\d+)%），\d+\.\d MB/s *')
        percents = []
        for draw in draws:
            match = line.fullmatch(draw)
            self.assertTrue(match, repr(draw))
            self.assertEqual(match.group(1), megabytes(size))
            percents.append(int(match.group(2)))
        self.assertGreaterEqual(len(draws), 4, draws)
        self.assertEqual((percents[-1], sorted(percents)), (100, percents))
        self.assertEqual(h.snapshot(self.folder, managed_only=True), self.new_tree)


if __name__ == '__main__':
    unittest.main()
