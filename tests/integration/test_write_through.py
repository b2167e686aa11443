"""Every move of an update, of its swap and of its rollback alike, asks Windows to write through
(MOVEFILE_WRITE_THROUGH): a later record (the journal) vouches for it, and on FAT32 or exFAT
nothing else makes a rename durable before that record. Seen in Wine's own trace of the file
calls; Wine itself cannot show whether a move reached the disk."""
import hashlib
import json
import re
import subprocess
import unittest

import harness as h

BACKUP = b'{"words": []}'
WRITE_THROUGH = 0x8
MOVE = re.compile(r'trace:file:MoveFileWithProgressW \((.*),([0-9a-fA-F]{4})\)\s*$')


class WriteThrough(h.ReleaseHostCase):
    def setUp(self):
        if not h.CONFIG['windows']:
            self.skipTest('Windows moves')
        super().setUp()
        self.folder = self.ws.extension()
        source = self.ws.join('source')
        h.write_extension(source, '1.1.0', 8, 'new')
        package = h.zip_folder(source)
        self.host.put('/extensions/lumaret-8.zip', package)
        self.host.put(h.FEED_PATH, h.feed({
            'schema': 1, 'channel': 'offline', 'version': '1.1.0', 'revision': 8,
            'url': self.host.url('/extensions/lumaret-8.zip'),
            'sha256': hashlib.sha256(package).hexdigest(), 'size': len(package),
            'notes': ['修复若干问题']}))

    def traced_update(self, env=None):
        """Runs an update with Wine's file trace on; returns its states and the flags of every
        move it made, with the moved source."""
        emulator = ['WINEDEBUG=trace+file' if a.startswith('WINEDEBUG=') else a
                    for a in h.CONFIG['emulator']]
        request = h.frame(b'{"action":"update","backup":' + BACKUP + b'}')
        p = subprocess.run([*emulator, h.CONFIG['exe'], h.ORIGIN], input=request,
                           capture_output=True, cwd=self.ws.path, env=h.host_env(env),
                           timeout=h.timeout())
        self.assertEqual(p.returncode, 0)
        frames = [json.loads(b) for b in h.split_frames(p.stdout)]
        states = [f['state'] for f in frames]
        self.last = frames[-1] if frames else None
        moves = [(m.group(1), int(m.group(2), 16))
                 for m in map(MOVE.search, p.stderr.decode('utf-8', 'replace').splitlines()) if m]
        return states, moves

    def test_every_move_of_a_swap_and_of_its_rollback_writes_through(self):
        # The last entry's move fails: everything moved before goes back.
        states, moves = self.traced_update({'LUMARET_FAIL_RENAME_MATCHING': 'manifest.json'})
        self.assertEqual(states[-1], 'error')
        rollback = len(moves)
        states, more = self.traced_update()
        self.assertEqual(states[-1], 'restart-required', self.last)
        moves += more
        # Two moves per swapped entry and the journal's replacements, then as many back.
        self.assertGreaterEqual(rollback, 8 + 4, moves)
        self.assertGreaterEqual(len(more), 10 + 2, more)
        for source, flags in moves:
            self.assertTrue(flags & WRITE_THROUGH, f'{source}: flags {flags:#x}')


if __name__ == '__main__':
    unittest.main()
