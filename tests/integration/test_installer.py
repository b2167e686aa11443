"""The interactive installer (`--install`) through the program itself.

On Linux the folder question is the terminal prompt (no display in these runs), answered on
standard input; registration writes the host manifest into $XDG_CONFIG_HOME; the guide page is
opened by a recording stand-in for xdg-open found first in PATH. Under Wine the folder dialog
of powershell.exe cannot be answered (Wine's powershell.exe shows nothing), so only that
refusal runs there; registration and the guide's opener under Wine are covered by install_tests.
"""
import html
import json
import os
import stat
import unittest

import harness as h

DESCRIPTION = ('Choose installation location. A Lumaret folder will be created. Existing users: '
               'choose the original extension folder.')
PROMPT = DESCRIPTION + '\n> '
PREPARING = '正在准备安装，请保持窗口打开…\n'
PROGRESS = '1/3 正在获取官网发布信息…\n2/3 正在下载并校验插件…\n3/3 正在安装到选定目录…\n'
CONFIGURED = '安装与更新助手已配置。插件目录：'
GUIDE = '请完成浏览器加载；操作指引：'
FAILED = '安装未完成： '
CANCELLED = '已取消选择安装位置'
BUSY = '另一个安装正在运行'
CONFLICT = '该扩展 ID 已连接另一个目录；为避免更新错误的文件夹，未修改设置'
HOST_NAME = 'com.kestrova.lumaret_updater'
BROWSERS = ('google-chrome', 'chromium', 'microsoft-edge')
KEY = 'MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAinstallerTestKey'


def read(path):
    with open(path, 'rb') as f:
        return f.read()


# The content of the two stored files, compared as parsed JSON; their exact layout is pinned
# once, by the unit tests of the code that writes them.
def host_manifest(ids, exe):
    """The host manifest's content (origins in sorted order)."""
    return {'allowed_origins': [f'chrome-extension://{i}/' for i in sorted(ids)],
            'description': 'Lumaret official website updater', 'name': HOST_NAME,
            'path': exe, 'type': 'stdio'}


def config_json(roots):
    return {'roots': dict(roots)}


def read_json(path):
    with open(path, encoding='utf-8') as f:
        return json.load(f)


def add_key(folder, key):
    path = os.path.join(folder, 'manifest.json')
    manifest = json.loads(read(path))
    manifest['key'] = key
    h.write_file(path, json.dumps(manifest, ensure_ascii=False, indent=2))


@unittest.skipIf(h.CONFIG['windows'], 'the folder question cannot be answered under Wine')
class Installer(h.ReleaseHostCase):
    def setUp(self):
        super().setUp()
        self.opened = self.ws.join('opened.txt')
        self.opener_status = 0
        self.write_opener()
        self.env = {'HOME': self.ws.join('home'), 'XDG_CONFIG_HOME': self.ws.join('config'),
                    'DISPLAY': '', 'WAYLAND_DISPLAY': '',
                    'PATH': self.ws.join('bin') + os.pathsep + os.environ.get('PATH', '')}
        self.state = self.ws.state
        self.exe = os.path.join(self.state, h.host_copy_name())
        self.manifest = os.path.join(self.state, HOST_NAME + '.json')
        self.config = os.path.join(self.state, 'config.json')

    def write_opener(self):
        h.write_file(self.ws.join('bin', 'xdg-open'),
                     f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n'
                     f'exit {self.opener_status}\n')
        os.chmod(self.ws.join('bin', 'xdg-open'), 0o755)

    def install(self, answer):
        stdin = answer if isinstance(answer, bytes) else answer.encode()
        return self.ws.run(['--install'], stdin, env=self.env)

    def publish(self):
        source = self.ws.join('source')
        h.write_extension(source, '2.0.0', 9, 'release')
        h.serve_release(self.host, '/extensions/lumaret-2.0.0.zip', h.zip_folder(source),
                        '2.0.0', 9)

    def page(self, folder):
        """The guide page of `folder`: the one page in the state folder, named by the
        program's rule, whose text names that folder."""
        pages = [os.path.join(self.state, n) for n in h.state_files(self.state, h.GUIDE_PAGE)]
        mine = [p for p in pages if f'>{html.escape(folder, quote=False)}<' in read(p).decode()]
        self.assertEqual(len(mine), 1, (folder, pages))
        return mine[0]

    def assertFailed(self, run, message):
        self.assertEqual(run.returncode, 1, run.stderr.decode())
        self.assertEqual(run.stderr.decode(), FAILED + message + '\n')

    def test_fresh_install_end_to_end(self):
        self.publish()
        chosen = os.path.join(self.ws.path, '我的 插件')
        os.makedirs(chosen)
        r = self.install(f'  {chosen}  \n')
        folder = os.path.join(chosen, 'Lumaret')
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stderr, b'')
        # Not a terminal: the download's progress line once at the start and once per tenth.
        self.assertEqual(h.BYTES_LINE.findall(r.stdout.decode()), ['0', '100'])
        self.assertEqual(h.BYTES_LINE.sub('', r.stdout.decode()),
                         PROMPT + PREPARING + PROGRESS + f'{CONFIGURED} {folder}\n'
                         f'{GUIDE} {self.page(folder)}\n')

        ident = h.extension_id(folder.encode())
        self.assertEqual(read(self.exe), read(h.CONFIG['exe']))
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o700)
        manifest = read(self.manifest)
        self.assertEqual(json.loads(manifest), host_manifest([ident], self.exe))
        self.assertEqual(stat.S_IMODE(os.stat(self.manifest).st_mode), 0o600)
        self.assertEqual(read_json(self.config), config_json({ident: folder}))
        for browser in BROWSERS:
            copy = self.ws.join('config', browser, 'NativeMessagingHosts', HOST_NAME + '.json')
            self.assertEqual(read(copy), manifest, browser)
            self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.page(folder)).st_mode), 0o600)
        self.assertIn('文件已准备好', read(self.page(folder)).decode())
        self.assertEqual(read(self.opened).decode(), self.page(folder) + '\n')
        self.assertEqual(sorted(os.listdir(chosen)), ['Lumaret'])

        # The browser starts the copy with the extension's origin; it finds the new folder.
        status = self.ws.run([f'chrome-extension://{ident}/'], h.request('status'),
                             exe=self.exe)
        self.assertEqual(status.returncode, 0)
        self.assertEqual(status.frames,
                         [{'state': 'ready', 'root': folder, 'revision': 9}])

    def test_adopting_a_second_folder_allows_both_origins(self):
        first = self.ws.join('first', 'Lumaret')
        second = self.ws.join('second')
        h.write_extension(first, '1.0.0', 3, 'a')
        h.write_extension(second, '1.0.0', 0, 'b')
        self.assertEqual(self.install(self.ws.join('first') + '\n').returncode, 0)
        r = self.install(second + '\n')
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.decode(),
                         PROMPT + PREPARING + f'{CONFIGURED} {second}\n'
                         f'{GUIDE} {self.page(second)}\n')
        ids = {h.extension_id(first.encode()): first, h.extension_id(second.encode()): second}
        self.assertEqual(read_json(self.config), config_json(ids))
        self.assertEqual(read_json(self.manifest), host_manifest(ids, self.exe))
        self.assertIn('已连接到你现有的插件', read(self.page(second)).decode())
        self.assertEqual(self.host.taken(), [])  # adopting never downloads

        # Installing the first folder again changes nothing in the mapping.
        self.assertEqual(self.install(first + '\n').returncode, 0)
        self.assertEqual(read_json(self.config), config_json(ids))

    def test_id_already_mapped_to_another_folder(self):
        first, second = self.ws.join('one'), self.ws.join('two')
        for folder in (first, second):
            h.write_extension(folder, '1.0.0', 1, folder)
            add_key(folder, KEY)
        self.assertEqual(self.install(first + '\n').returncode, 0)
        before = {p: read(p) for p in (self.config, self.manifest)}
        r = self.install(second + '\n')
        self.assertFailed(r, CONFLICT)
        self.assertEqual({p: read(p) for p in before}, before)

    def test_empty_folder_entry_is_replaced(self):
        folder = self.ws.join('ext')
        h.write_extension(folder, '1.0.0', 1, 'x')
        ident = h.extension_id(folder.encode())
        self.ws.write_config({ident: ''})
        self.assertEqual(self.install(folder + '\n').returncode, 0)
        self.assertEqual(read_json(self.config), config_json({ident: folder}))

    def test_invalid_config_stops_before_the_copy(self):
        self.publish()
        self.ws.write_config(raw='{"roots": ')
        chosen = self.ws.join('chosen')
        os.makedirs(chosen)
        r = self.install(chosen + '\n')
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith(FAILED))
        self.assertTrue(os.path.isdir(os.path.join(chosen, 'Lumaret')))  # the new folder stays
        self.assertFalse(os.path.exists(self.exe))
        self.assertFalse(os.path.exists(self.manifest))

    def test_cancelled_question_writes_nothing(self):
        # End of input, a blank answer and white space alone: never the current directory.
        for answer in (b'', b'\n', b'   \r\n'):
            r = self.install(answer)
            self.assertFailed(r, CANCELLED)
            self.assertEqual(sorted(os.listdir(self.state)), ['install.lock'], answer)
            self.assertFalse(os.path.exists(self.ws.join('Lumaret')), answer)

    def test_second_installer_is_refused(self):
        import fcntl
        os.makedirs(self.state)
        with open(os.path.join(self.state, 'install.lock'), 'w') as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            r = self.install(self.ws.path + '\n')
        self.assertFailed(r, BUSY)
        self.assertEqual(r.stdout, b'')  # refused before the question

    def test_registration_failure_names_the_cause_and_stops(self):
        folder = self.ws.join('ext')
        h.write_extension(folder, '1.0.0', 1, 'x')
        h.write_file(self.ws.join('config', 'google-chrome'), 'a file, not a folder')
        r = self.install(folder + '\n')
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith(FAILED + '注册更新助手失败：'), r.stderr)
        self.assertFalse(os.path.exists(self.ws.join('config', 'chromium')))
        for written in (self.exe, self.manifest, self.config):
            self.assertTrue(os.path.exists(written))
        self.assertFalse(os.path.exists(self.opened))

    def test_opener_failure_fails_the_run_after_everything_else(self):
        self.opener_status = 4
        self.write_opener()
        folder = self.ws.join('ext')
        h.write_extension(folder, '1.0.0', 1, 'x')
        r = self.install(folder + '\n')
        self.assertFailed(r, 'exit status 4')
        self.assertTrue(r.stdout.decode().endswith(f'{GUIDE} {self.page(folder)}\n'))
        self.assertTrue(os.path.exists(self.page(folder)))

    def test_desktop_dialog_asks_when_a_display_is_there(self):
        # There is no display server here: a stand-in zenity on PATH records how it is asked
        # and answers like the real one (the folder and a line feed, or status 1 on Cancel).
        asked = self.ws.join('zenity-args.txt')
        folder = self.ws.join('ext')
        h.write_extension(folder, '1.0.0', 1, 'x')

        def zenity(status, answer):
            h.write_file(self.ws.join('bin', 'zenity'),
                         f'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done > "{asked}"\n'
                         f'printf "%s\\n" "{answer}"\nexit {status}\n')
            os.chmod(self.ws.join('bin', 'zenity'), 0o755)

        zenity(0, folder)
        self.env['DISPLAY'] = ':7'
        r = self.install(b'')  # nothing on the terminal: the answer comes from the dialog
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.decode(), PREPARING + f'{CONFIGURED} {folder}\n'
                         f'{GUIDE} {self.page(folder)}\n')
        self.assertEqual(read(asked).decode().splitlines(),
                         ['--file-selection', '--directory', '--title=' + DESCRIPTION,
                          '--filename=' + self.env['HOME'] + '/'])

        zenity(1, '')  # Cancel: no terminal question follows
        self.env['DISPLAY'], self.env['WAYLAND_DISPLAY'] = '', 'wayland-0'
        r = self.install(folder + '\n')
        self.assertFailed(r, CANCELLED)
        self.assertEqual(r.stdout, b'')


@unittest.skipUnless(h.CONFIG['windows'], 'the Windows folder dialog')
class WindowsDialog(unittest.TestCase):
    def test_dialog_without_an_answer_is_cancelled(self):
        # Wine's powershell.exe ends with status 0 and prints nothing: that is no folder.
        ws = h.Workspace()
        try:
            r = ws.run(['--install'])
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode('utf-8'), FAILED + CANCELLED + '\n')
            self.assertEqual(sorted(os.listdir(ws.state)), ['install.lock'])
        finally:
            ws.close()


if __name__ == '__main__':
    unittest.main()
