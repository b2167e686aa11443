"""Extension folders whose paths pass 260 characters once the staging, backup and install
folder names are added: an update, its recovery and a fresh install go through, and nothing
the program reports or records carries the "\\\\?\\" prefix of the long form. (Wine has no
260-character limit of its own; there these runs show the long form works end to end, and the
platform unit tests show that every file call receives it.)"""
import json
import os
import shutil
import unittest

import harness as h

LIMIT = 260
DEEPEST = 250   # the longest path inside an extension folder, as the program sees it
PREFIX = '\\\\?\\'


def write_deep(folder, marker):
    """A file below `src` whose full path is DEEPEST characters long; returns its relative
    path."""
    room = DEEPEST - len(h.native(os.path.join(folder, 'src')))
    parts = []
    while room > 70:
        name = f'层级-{len(parts)}-'
        parts.append(name + 'a' * (48 - len(name)))
        room -= 49
    parts.append('m' * (room - 4) + '.js')
    h.write_file(os.path.join(folder, 'src', *parts), f'// deep {marker}\n')
    rel = os.path.join('src', *parts)
    assert len(h.native(os.path.join(folder, rel))) == DEEPEST
    return rel


def traced_paths(trace, marker):
    """Paths of the traced file-system steps that contain `marker`."""
    with open(trace, encoding='utf-8') as f:
        return [line.rstrip('\n').split(' ', 2)[2] for line in f if marker in line]


class LongPaths(h.ReleaseHostCase):
    def publish(self, folder_name):
        source = self.ws.join('source')
        shutil.rmtree(source, ignore_errors=True)
        h.write_extension(source, '1.1.0', 8, 'new')
        write_deep(os.path.join(self.ws.path, folder_name), 'new')   # sized for that folder
        shutil.copytree(os.path.join(self.ws.path, folder_name, 'src'),
                        os.path.join(source, 'src'), dirs_exist_ok=True)
        shutil.rmtree(os.path.join(self.ws.path, folder_name))
        h.serve_release(self.host, '/extensions/deep.zip', h.zip_folder(source), '1.1.0', 8,
                        ['长路径'])
        return h.snapshot(source, managed_only=True)

    def old_folder(self):
        folder = self.ws.extension()
        write_deep(folder, 'old')
        return folder, h.snapshot(folder, managed_only=True)

    def test_update_recovery_and_fresh_install(self):
        new_tree = self.publish('Lumaret')
        folder, original = self.old_folder()
        update = h.request('update', {'words': ['深']})

        # The update: its staging and backup paths pass the limit.
        trace = self.ws.join('trace')
        r = self.ws.host(update, env={'LUMARET_MUTATION_TRACE': h.native(trace)})
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        self.assertEqual(r.states, ['checking', 'downloading', 'backing-up', 'installing',
                                    'restart-required'], r.frames[-1])
        backup_path = r.frames[-1]['backupPath']
        self.assertTrue(backup_path.startswith(
            h.native(os.path.join(folder, '.lm-updater', 'backup-'))), backup_path)
        backup = os.path.join(folder, '.lm-updater', os.path.basename(
            backup_path.replace('\\', '/')))
        self.assertEqual(h.snapshot(folder, managed_only=True), new_tree)
        self.assertEqual(h.snapshot(backup, managed_only=True), original)
        longest = max(len(h.native(os.path.join(backup, rel))) for rel in original)
        self.assertGreater(longest, LIMIT)
        hooks = h.CONFIG['hooks']
        self.assertEqual(os.path.exists(trace), hooks, 'a trace exactly when the hooks are in')
        if hooks:
            staged = traced_paths(trace, '.lm-stage-')
            self.assertGreater(max(map(len, staged)), LIMIT)
        status = self.ws.host(h.request('status'))
        self.assertEqual(status.frames, [{'state': 'ready', 'root': h.native(folder),
                                          'revision': 8}])

        # Recovery: killed between two moves of the swap, rolled back by the next request.
        if hooks:
            with open(trace, encoding='utf-8') as f:
                renames = [int(line.split(' ', 2)[0]) for line in f
                           if line.split(' ')[1] == 'rename']
            shutil.rmtree(folder)
            folder, original = self.old_folder()
            r = self.ws.host(update, env={'LUMARET_CRASH_AT': str(renames[2])})
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.states[-1], 'installing')
            self.assertNotEqual(h.snapshot(folder, managed_only=True), original)
            status = self.ws.host(h.request('status'))
            self.assertEqual(status.frames, [{'state': 'ready', 'root': h.native(folder),
                                              'revision': 7}])
            self.assertEqual(h.snapshot(folder, managed_only=True), original)

        # A fresh install through the headless mode: built in a ".lm-install-" folder beside
        # the new folder, then moved into place.
        chosen = self.ws.join('安装位置')
        os.makedirs(chosen)
        new_tree = self.publish(os.path.join('安装位置', 'Lumaret'))
        if hooks:
            os.remove(trace)
        r = self.ws.run(['--prepare-integration', h.native(chosen)],
                        env={'LUMARET_MUTATION_TRACE': h.native(trace)})
        installed = os.path.join(chosen, 'Lumaret')
        self.assertEqual(r.returncode, 0, r.stderr.decode('utf-8', 'replace'))
        line = r.stdout.decode('utf-8').splitlines()[-1]
        self.assertEqual(line[len('INSTALL_RESULT '):line.rindex(' ')], h.native(installed))
        self.assertEqual(h.snapshot(installed, managed_only=True), new_tree)
        with open(os.path.join(self.ws.state, 'config.json'), encoding='utf-8') as f:
            self.assertEqual(list(json.load(f)['roots'].values()), [h.native(installed)])
        self.assertEqual(os.path.exists(trace), hooks)
        if hooks:
            building = traced_paths(trace, '.lm-install-')
            self.assertGreater(max(map(len, building)), LIMIT)
        for text in (r.stdout.decode('utf-8'), status.stdout.decode('utf-8'), backup_path):
            self.assertNotIn(PREFIX, text)


if __name__ == '__main__':
    unittest.main()
