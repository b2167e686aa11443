"""The headless preparation mode (`--prepare-integration <folder>`) of the test program: the
result line, the guide written as wizard.html, and a Config holding exactly one entry. Runs on
Linux and under Wine."""
import json
import os
import unittest

import harness as h

PROGRESS = '1/3 正在获取官网发布信息…\n2/3 正在下载并校验插件…\n3/3 正在安装到选定目录…\n'
CHOOSE_VALID = '请选择有效的安装文件夹'


def extension_id(folder):
    """The ID the program computes for a folder without a key: UTF-16 of the Windows path,
    UTF-8 of the POSIX path."""
    return h.extension_id(folder.encode('utf-16-le' if h.CONFIG['windows'] else 'utf-8'))


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def out(run):
    return run.stdout.decode('utf-8')


class Headless(h.ReleaseHostCase):
    def setUp(self):
        super().setUp()
        self.wizard = os.path.join(self.ws.state, 'wizard.html')
        self.config = os.path.join(self.ws.state, 'config.json')
        source = self.ws.join('source')
        h.write_extension(source, '2.0.0', 9, 'release')
        h.serve_release(self.host, '/extensions/lumaret-2.0.0.zip', h.zip_folder(source),
                        '2.0.0', 9)

    def prepare(self, folder):
        return self.ws.run(['--prepare-integration', folder])

    def assertResult(self, run, folder, progress):
        ident = extension_id(folder)
        self.assertEqual(run.returncode, 0, run.stderr.decode('utf-8', 'replace'))
        self.assertEqual(run.stderr, b'')
        self.assertEqual(out(run), (PROGRESS if progress else '') +
                         f'INSTALL_RESULT {folder} {ident}\n')
        self.assertEqual(read(self.config).decode(),
                         '{\n  "roots": {\n    "' + ident + '": ' +
                         json.dumps(folder, ensure_ascii=False) + '\n  }\n}')
        return ident

    @unittest.skipIf(h.CONFIG['windows'],
                     'under Wine the first download after the test CA enters the prefix store '
                     'fails now and then (WinHTTP error 12157); downloads are covered by the '
                     'update tests there')
    def test_builds_then_adopts_with_spaces_in_the_path(self):
        chosen = self.ws.join('带 空格 的目录')
        os.makedirs(chosen)
        folder = h.native(os.path.join(chosen, 'Lumaret'))
        first = self.prepare(h.native(chosen))
        self.assertResult(first, folder, progress=True)
        # The ID is the last field, the folder everything between the first and last space.
        line = out(first).splitlines()[-1]
        self.assertEqual(line[len('INSTALL_RESULT '):line.rindex(' ')], folder)
        page = read(self.wizard).decode()
        self.assertIn('文件已准备好', page)
        self.assertIn(folder, page)
        self.assertEqual(sorted(os.listdir(chosen)), ['Lumaret'])

        # The same argument again: the folder built above is adopted, nothing is fetched.
        self.host.taken()
        self.ws.write_config({'a' * 32: 'x', 'b' * 32: 'y'})
        second = self.prepare(h.native(chosen))
        self.assertResult(second, folder, progress=False)
        self.assertIn('已连接到你现有的插件', read(self.wizard).decode())
        self.assertEqual(self.host.taken(), [])

    def test_adopts_a_folder_whose_path_holds_spaces(self):
        folder = self.ws.join('带 空格', 'Lumaret')
        h.write_extension(folder, '1.0.0', 1, 'x')
        os.makedirs(self.ws.state)
        self.ws.write_config({'a' * 32: 'x', 'b' * 32: 'y'})
        r = self.prepare(h.native(os.path.dirname(folder)))
        self.assertResult(r, h.native(folder), progress=False)
        line = out(r).splitlines()[-1]
        self.assertEqual(line[len('INSTALL_RESULT '):line.rindex(' ')], h.native(folder))
        self.assertIn('已连接到你现有的插件', read(self.wizard).decode())

    def test_not_a_folder(self):
        h.write_file(self.ws.join('file'), 'x')
        r = self.prepare(h.native(self.ws.join('file')))
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode('utf-8')),
                         (1, b'', CHOOSE_VALID + '\n'))

    def test_adopting_does_not_create_the_state_directory(self):
        folder = self.ws.join('ext')
        h.write_extension(folder, '1.0.0', 1, 'x')
        r = self.prepare(h.native(folder))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b'')
        self.assertNotEqual(r.stderr, b'')
        self.assertFalse(os.path.exists(self.ws.state))

    def test_existing_state_directory_is_enough_to_adopt(self):
        folder = self.ws.join('ext')
        h.write_extension(folder, '1.0.0', 1, 'x')
        os.makedirs(self.ws.state)
        self.assertResult(self.prepare(h.native(folder)), h.native(folder), progress=False)
        self.assertTrue(os.path.exists(self.wizard))


if __name__ == '__main__':
    unittest.main()
