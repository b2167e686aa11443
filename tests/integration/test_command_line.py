"""Mode selection, the caller check, start-up failures and the framing, through the program
itself over real pipes. None of these runs reaches the network."""
import json
import os
import re
import struct
import subprocess
import unittest

import harness as h

STATUS = h.request('status')


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.ws = h.Workspace()
        self.folder = self.ws.extension()
        self.ready = json.dumps({'state': 'ready', 'root': h.native(self.folder), 'revision': 7},
                                separators=(',', ':'), ensure_ascii=False).encode()

    def tearDown(self):
        self.ws.close()

    def assertSilentFailure(self, run, what=''):
        self.assertEqual((run.returncode, run.stdout, run.stderr), (1, b'', b''), what)

    def test_usage_without_arguments(self):
        r = self.ws.run([])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b'', h.USAGE))

    def test_command_lines_that_end_in_host_mode_and_are_refused(self):
        rows = [['--install', 'x'], ['--install', h.ORIGIN], ['--prepare-integration'],
                ['--prepare-integration', self.folder, 'y'], ['--INSTALL'], [''],
                ['--version', 'x'], ['--help', h.ORIGIN], ['--VERSION'], ['-h']]
        for args in rows:
            self.assertSilentFailure(self.ws.run(args, STATUS), args)

    def test_version_and_help_alone_answer_before_every_other_mode(self):
        # The version printed is the one the program file carries for the publisher's tool.
        with open(h.CONFIG['exe'], 'rb') as f:
            record = re.search(rb'lumaret-updater-version=([0-9.]+)\0', f.read())
        self.assertIsNotNone(record)
        r = self.ws.run(['--version'])
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, b'lumaret-updater ' + record.group(1) + b'\n', b''))
        r = self.ws.run(['--help'])
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        for mode in (b'--install', b'--update', b'--uninstall', b'--version'):
            self.assertIn(b'\n  ' + mode + b' ', r.stdout)

    def test_prepare_integration_needs_a_state_directory_override(self):
        # The test program has one, so the mode exists and reports its own failure on stderr.
        r = self.ws.run(['--prepare-integration', self.ws.join('no such folder')])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b'')
        self.assertTrue(r.stderr.endswith(b'\n') and len(r.stderr) > 1, r.stderr)
        # The product program without one treats the same command line as a refused origin.
        if h.CONFIG['release_has_override'] or not os.path.exists(h.CONFIG['release_exe']):
            self.skipTest('the product program of this build has a state directory override')
        r = self.ws.run(['--prepare-integration', self.folder], STATUS,
                        exe=h.CONFIG['release_exe'])
        self.assertSilentFailure(r)

    def test_only_the_exact_origin_is_accepted(self):
        letters = h.ID
        refused = [
            f'chrome-extension://{letters}',
            f'chrome-extension://{letters}//',
            f'chrome-extension://{letters.upper()}/',
            f'chrome-extension://{letters[:5]}F{letters[6:]}/',
            f'Chrome-extension://{letters}/',
            f'chrome-extension://q{letters[1:]}/',
            f'chrome-extension://{letters[:31]}/',
            f'chrome-extension://{letters}a/',
            f'{letters}/',
        ]
        for origin in refused:
            self.assertSilentFailure(self.ws.run([origin], STATUS), origin)

    def test_a_valid_origin_is_served_and_further_arguments_change_nothing(self):
        for args in ([h.ORIGIN], [h.ORIGIN, 'extra', '--install']):
            r = self.ws.run(args, STATUS)
            self.assertEqual((r.returncode, r.stderr), (0, b''), args)
            self.assertEqual(r.bodies, [self.ready], args)

    def test_caller_or_folder_not_established(self):
        other = 'ponmlkjihgfedcbaponmlkjihgfedcba'
        self.assertSilentFailure(self.ws.run([f'chrome-extension://{other}/'], STATUS),
                                 'ID not in roots')
        cases = {
            'no roots': '{}',
            'roots null': '{"roots": null}',
            'malformed': '{"roots": ',
            'wrong type': '{"roots": []}',
            'empty file': '',
        }
        for what, raw in cases.items():
            self.ws.write_config(raw=raw)
            self.assertSilentFailure(self.ws.host(STATUS), what)
        os.remove(os.path.join(self.ws.state, 'config.json'))
        self.assertSilentFailure(self.ws.host(STATUS), 'no config.json')

    def test_config_member_names_are_read_leniently(self):
        self.ws.write_config(raw=json.dumps({'ROOTS': {h.ID: h.native(self.folder)}}))
        r = self.ws.host(STATUS)
        self.assertEqual(r.bodies, [self.ready])


class Framing(unittest.TestCase):
    """What reaches the extension for each kind of request input, over real pipes."""

    def setUp(self):
        self.ws = h.Workspace()
        self.folder = self.ws.extension()

    def tearDown(self):
        self.ws.close()

    def assertErrorFrame(self, stdin, text):
        r = self.ws.host(stdin)
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        expected = json.dumps({'state': 'error', 'error': text}, separators=(',', ':'),
                              ensure_ascii=False).encode()
        self.assertEqual(r.stdout, struct.pack('<I', len(expected)) + expected)

    def test_end_of_input_and_length_limits(self):
        too_large = '备份超过 32 MB，更新已停止，原数据未变更'
        rows = [
            (b'', 'EOF'),
            (b'\x13\x00', 'unexpected EOF'),
            (b'\x13\x00\x00\x00', 'EOF'),
            (b'\x13\x00\x00\x00{"action"', 'unexpected EOF'),
            (b'\x00\x00\x00\x00', too_large),
            (struct.pack('<I', h.MAX_FRAME + 1) + b'{}', too_large),
        ]
        for stdin, text in rows:
            with self.subTest(stdin=stdin[:8]):
                self.assertErrorFrame(stdin, text)

    def test_closed_input_gives_exactly_the_eof_frame(self):
        r = self.ws.host(b'')
        self.assertEqual(r.stdout, b'\x1f\x00\x00\x00{"state":"error","error":"EOF"}')
        self.assertEqual(r.returncode, 0)

    def test_an_oversize_length_is_answered_without_reading_the_body(self):
        # The input stays open: a program that waited for the body would never answer.
        p = h.start([h.ORIGIN], cwd=self.ws.path)
        try:
            p.stdin.write(struct.pack('<I', h.MAX_FRAME + 1))
            p.stdin.flush()
            body = h.read_frame(p.stdout)
            self.assertEqual(json.loads(body)['error'], '备份超过 32 MB，更新已停止，原数据未变更')
            self.assertEqual(p.wait(timeout=h.timeout()), 0)
        finally:
            h.stop(p)

    def test_largest_request_is_read_and_handled(self):
        head = b'{"action":"status","padding":"'
        body = head + b'x' * (h.MAX_FRAME - len(head) - 2) + b'"}'
        self.assertEqual(len(body), h.MAX_FRAME)
        r = self.ws.host(h.frame(body))
        self.assertEqual(r.states, ['ready'])

    def test_request_decoding(self):
        self.assertEqual(h.request('status')[:4], b'\x13\x00\x00\x00')
        unsupported = '不支持的更新操作'
        for body in (b'null', b'{"action":"Status"}', b'{"action":null,"backup":{}}'):
            with self.subTest(body=body):
                r = self.ws.host(h.frame(body))
                self.assertEqual((r.returncode, r.stderr), (0, b''))
                self.assertEqual(r.frames, [{'state': 'error', 'error': unsupported}])
        for body in (b'{"action":"status"} {}', b'[1]', b'"status"', b'{"action":7}', b'{'):
            with self.subTest(body=body):
                r = self.ws.host(h.frame(body))
                self.assertEqual((r.returncode, r.stderr), (0, b''))
                self.assertEqual(r.states, ['error'])
        # Refused requests touched nothing: no lock file, no working folder.
        self.assertFalse(os.path.exists(os.path.join(self.folder, '.lm-updater')))
        self.assertEqual([n for n in os.listdir(self.ws.state) if n.endswith('.lock')], [])
        # Names are matched without regard to case and a later null changes nothing: this one
        # is a check, which goes on to the feed (nobody listens in these tests).
        r = self.ws.host(h.frame(b'{"ACTION":"check","extra":1,"action":null}'))
        self.assertEqual(r.states, ['checking', 'error'])

    def test_frames_keep_coming_after_the_request_and_errors_end_the_sequence(self):
        # With no release host listening, check ends after "checking" with the client's error.
        r = self.ws.host(h.request('check'))
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        self.assertEqual(r.states, ['checking', 'error'])
        feed_url = f'https://localhost:{h.CONFIG["port"]}{h.FEED_PATH}'
        self.assertTrue(r.frames[1]['error'].startswith(f'Get "{feed_url}": '), r.frames[1])

    def test_a_reader_that_went_away_does_not_end_the_process(self):
        p = subprocess.Popen(h.command([h.ORIGIN]), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.ws.path,
                             env=h.host_env())
        p.stdout.close()
        try:
            _, err = p.communicate(STATUS, timeout=h.timeout())
        finally:
            p.kill()
        self.assertEqual((p.returncode, err), (0, b''))


if __name__ == '__main__':
    unittest.main()
