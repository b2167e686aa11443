"""Years of updates: old code copies are pruned to the newest two while every backup keeps the
user's data, crash-safely; and the command-line update (--update) of every recorded folder."""
import hashlib
import json
import os
import shutil

import harness as h

BUSY = '另一个更新正在进行，请稍后重试'
NO_DATA = ('此备份由命令行更新（--update）创建，未收到插件的学习数据；此文件夹中没有用户数据。\n'
           .encode())
OTHER_ID = 'pppppppppppppppppppppppppppppppp'   # sorts after h.ID in config.json


def update_request(n):
    return h.frame(b'{"action":"update","backup":{"update":' + str(n).encode() + b'}}')


class History(h.ReleaseHostCase):
    def setUp(self):
        super().setUp()
        self.folder = self.ws.extension(revision=7)

    def publish(self, revision, version=None):
        """Serves a package of `revision` and a feed naming it."""
        source = self.ws.join(f'source-{revision}')
        h.write_extension(source, version or f'1.{revision}.0', revision, f'r{revision}')
        package = h.zip_folder(source)
        path = f'/extensions/history-{revision}.zip'
        self.host.put(path, package)
        release = {'schema': 1, 'channel': 'offline', 'version': version or f'1.{revision}.0',
                   'revision': revision, 'url': self.host.url(path),
                   'sha256': hashlib.sha256(package).hexdigest(), 'size': len(package),
                   'notes': ['修复若干问题']}
        self.host.put(h.FEED_PATH, h.feed(release))
        return h.snapshot(source, managed_only=True)

    def update(self, n, env=None):
        return self.ws.host(update_request(n), env=env)

    def backups(self, folder=None):
        """Backup folder names, oldest first (their numbers are nanoseconds)."""
        updater = os.path.join(folder or self.folder, '.lm-updater')
        names = [n for n in os.listdir(updater) if n.startswith('backup-')]
        return sorted(names, key=lambda n: int(n[len('backup-'):]))

    def contents(self, name):
        return h.snapshot(os.path.join(self.folder, '.lm-updater', name))

    def assertHistory(self, data, releases):
        """Every backup holds exactly its user data; the newest two also hold the code of the
        release each replaced (`releases`, oldest first), all others none; nothing half-removed
        is left anywhere."""
        names = self.backups()
        self.assertEqual(len(names), len(data))
        for i, name in enumerate(names):
            path = os.path.join(self.folder, '.lm-updater', name)
            with open(os.path.join(path, 'learning-data.json'), 'rb') as f:
                self.assertEqual(f.read(), data[i], name)
            code = h.snapshot(path, managed_only=True)
            rest = set(os.listdir(path)) - set(h.MANAGED)
            self.assertEqual(rest, {'learning-data.json'}, name)
            if i >= len(names) - 2:
                self.assertEqual(code, releases[i], name)
            else:
                self.assertEqual(code, {}, name)

    def test_thirty_updates_keep_two_code_copies_and_every_backup(self):
        releases = [h.snapshot(self.folder, managed_only=True)]
        data = []
        for n in range(30):
            releases.append(self.publish(8 + n))
            r = self.update(n)
            self.assertEqual(r.states[-1], 'restart-required', r.frames[-1])
            data.append(b'{"update":' + str(n).encode() + b'}')
        self.assertHistory(data, releases)
        self.assertEqual(h.snapshot(self.folder, managed_only=True), releases[-1])
        self.assertEqual(self.ws.host(h.request('status')).frames[0]['revision'], 37)

    def test_killed_at_every_step_of_the_removal(self):
        if not h.CONFIG['hooks']:
            self.skipTest('the program was built without test hooks (LUMARET_TEST_HOOKS)')
        releases = [h.snapshot(self.folder, managed_only=True)]
        data = []
        for n in range(3):
            releases.append(self.publish(8 + n))
            self.assertEqual(self.update(n).states[-1], 'restart-required')
            data.append(b'{"update":' + str(n).encode() + b'}')
        pristine = self.ws.join('pristine')
        shutil.copytree(self.folder, pristine, symlinks=True)

        # One run traced: its removal steps are those that touch a ".pruning-" name.
        trace = self.ws.join('trace')
        eleven = self.publish(11)
        r = self.update(3, env={'LUMARET_MUTATION_TRACE': h.native(trace)})
        self.assertTrue(os.path.exists(trace), 'a program with the test hooks wrote no trace')
        self.assertEqual(r.states[-1], 'restart-required')
        with open(trace, encoding='utf-8') as f:
            steps = [int(line.split(' ', 1)[0]) for line in f if '.pruning-' in line]
        self.assertGreater(len(steps), 5)  # five entries renamed, then removed

        for k in range(steps[0], steps[-1] + 1):
            with self.subTest(step=k):
                shutil.rmtree(self.folder)
                shutil.copytree(pristine, self.folder, symlinks=True)
                self.publish(11)
                r = self.update(3, env={'LUMARET_CRASH_AT': str(k)})
                self.assertNotEqual(r.returncode, 0)
                # The update itself was complete before the removal began.
                self.assertEqual(r.states[-1], 'restart-required')
                status = self.ws.host(h.request('status'))
                self.assertEqual(status.frames, [{'state': 'ready', 'root': h.native(self.folder),
                                                  'revision': 11}])
                self.publish(12)
                r = self.update(4)
                self.assertEqual(r.states[-1], 'restart-required', r.frames[-1])
                self.assertHistory(data + [b'{"update":3}', b'{"update":4}'],
                                   releases + [eleven])

    def test_pruning_waits_for_a_flushed_journal_and_never_fails_the_update(self):
        if not h.CONFIG['hooks']:
            self.skipTest('the program was built without test hooks (LUMARET_TEST_HOOKS)')
        releases = [h.snapshot(self.folder, managed_only=True)]
        data = []

        def update(n, env=None):
            releases.append(self.publish(8 + n))
            data.append(b'{"update":' + str(n).encode() + b'}')
            r = self.update(n, env)
            self.assertEqual((r.returncode, r.stderr), (0, b''), r.frames)
            self.assertEqual(r.states, ['checking', 'downloading', 'backing-up', 'installing',
                                        'restart-required'])

        def code_copies():
            return [h.snapshot(os.path.join(self.folder, '.lm-updater', name), managed_only=True)
                    for name in self.backups()]

        update(0)
        update(1)
        # The flush after the "complete" journal's move fails: the update stands, but a power
        # cut could still bring back the journal that rolls it back, so no code copy may go.
        update(2, {'LUMARET_FAIL_SYNC_DIR_MATCHING': 'journal.json',
                   'LUMARET_FAIL_SYNC_DIR_NTH': '2'})
        self.assertEqual(code_copies(), releases[:3])
        # A removal that fails is the next request's to finish, never this one's failure.
        update(3, {'LUMARET_FAIL_RENAME_MATCHING': '.pruning-'})
        update(4)
        self.assertHistory(data, releases)

    # ---- --update --------------------------------------------------------------------------

    def two_folders(self):
        """The recorded folder at revision 7 and another one already at 8."""
        other = self.ws.join('Other')
        h.write_extension(other, '1.8.0', 8, 'current')
        self.ws.write_config({h.ID: h.native(self.folder), OTHER_ID: h.native(other)})
        return other

    def test_update_mode_brings_every_recorded_folder_up_to_date(self):
        other = self.two_folders()
        other_before = h.snapshot(other, managed_only=True)
        new_tree = self.publish(8)
        r = self.ws.run(['--update'])
        folder, other_native = h.native(self.folder), h.native(other)
        self.assertEqual((r.returncode, r.stderr), (0, b''), r.stdout.decode())
        # Not a terminal: the download's progress line once at the start and once per tenth.
        lines = h.BYTES_LINE.findall(r.stdout.decode())
        self.assertEqual(lines, ["0", "100"])
        self.assertEqual(h.BYTES_LINE.sub('', r.stdout.decode()), (
            f'正在检查插件目录： {folder}\n'
            '1/3 正在获取官网发布信息…\n'
            '2/3 正在下载并校验插件…\n'
            '3/3 正在备份并替换插件文件…\n'
            f'已更新到 1.8.0 版（发布编号 8），请在浏览器扩展页面重新加载插件：{folder}\n'
            f'正在检查插件目录： {other_native}\n'
            '1/3 正在获取官网发布信息…\n'
            f'已是最新版（发布编号 8）：{other_native}\n'))
        self.assertEqual(h.snapshot(self.folder, managed_only=True), new_tree)
        self.assertEqual(h.snapshot(other, managed_only=True), other_before)

        # The backup says that no user data came, and holds nothing that looks like it.
        (name,) = self.backups()
        backup = os.path.join(self.folder, '.lm-updater', name)
        self.assertEqual(sorted(set(os.listdir(backup)) - set(h.MANAGED)),
                         ['no-learning-data.txt'])
        with open(os.path.join(backup, 'no-learning-data.txt'), 'rb') as f:
            self.assertEqual(f.read(), NO_DATA)

        # Both folders pass every request's checks.
        status = self.ws.host(h.request('status'))
        self.assertEqual(status.frames, [{'state': 'ready', 'root': folder, 'revision': 8}])
        again = self.ws.run(['--update'])
        self.assertEqual(again.returncode, 0)
        self.assertEqual(again.stdout.decode().count('已是最新版（发布编号 8）'), 2)

    def test_update_mode_reports_a_busy_folder_and_goes_on(self):
        other = self.two_folders()
        shutil.rmtree(other)
        h.write_extension(other, '1.0.0', 7, 'behind')
        self.publish(8)
        lock = os.path.join(self.ws.state, hashlib.sha256(
            h.native(self.folder).encode()).hexdigest() + '.lock')
        before = h.snapshot(self.folder)
        with h.held_lock(lock):
            r = self.ws.run(['--update'])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), f'更新未完成： {h.native(self.folder)}：{BUSY}\n')
        out = r.stdout.decode().splitlines()
        self.assertEqual(out[0], f'正在检查插件目录： {h.native(self.folder)}')
        self.assertEqual(out[1], f'正在检查插件目录： {h.native(other)}')
        self.assertEqual(out[-1], '已更新到 1.8.0 版（发布编号 8），请在浏览器扩展页面重新加载插件：'
                         + h.native(other))
        self.assertEqual(h.snapshot(self.folder), before)

    def test_update_mode_without_recorded_folders_fails(self):
        for config in (None, json.dumps({'roots': {}}), '{"roots": '):
            with self.subTest(config=config):
                if config is None:
                    shutil.rmtree(self.ws.state)
                else:
                    self.ws.write_config(raw=config)
                r = self.ws.run(['--update'])
                self.assertEqual((r.returncode, r.stdout), (1, b''))
                self.assertTrue(r.stderr.decode().startswith('更新未完成： '), r.stderr)
                self.assertTrue(r.stderr.endswith(b'\n'))

    def test_update_with_further_arguments_is_host_mode(self):
        # Chosen like --install: only as the one argument; otherwise it is an origin, refused
        # silently, and nothing is updated.
        self.publish(8)
        before = h.snapshot(self.folder)
        r = self.ws.run(['--update', 'x'])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b'', b''))
        self.assertEqual(h.snapshot(self.folder), before)
