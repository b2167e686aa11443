"""Flush before vouch, as the system sees it: an update, an install and the helper's own
replacement run under strace, and the order of their fsync, syncfs, open and rename calls is
checked on those calls alone (syscall_trace.py): every temporary file flushed before its rename
and its folder after it, the staged tree flushed before the first move of the swap, the
extension folder flushed before the "complete" journal is stored, each new host copy on disk
before a manifest names it. In builds with the test hooks, the program's own trace of its
flushes, which the power-cut model believes, must name exactly the flushes the system saw."""
import hashlib
import json
import os
import shutil
import subprocess
import unittest

import harness as h
import syscall_trace as st

HOST_NAME = 'com.kestrova.lumaret_updater'
BROWSERS = ('google-chrome', 'chromium', 'microsoft-edge')


@unittest.skipIf(h.CONFIG['windows'], 'the system calls of Linux (Windows: test_write_through '
                 'and the power-cut suites)')
class FlushOrder(h.ReleaseHostCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        if not h.CONFIG['strace']:
            self.skipTest('strace is not installed (scripts/setup installs it)')
        refused = st.strace_works(h.CONFIG['strace'])
        if refused:
            self.skipTest(f'strace cannot trace a process here: {refused}')
        self.runs = 0

    def traced(self, args, stdin=b'', env=None, exe=None):
        """Runs the program under strace; returns the run, the events that the system saw and
        the program's own trace of its steps."""
        self.runs += 1
        output = self.ws.join(f'run-{self.runs}.strace')
        hooks = self.ws.join(f'run-{self.runs}.hooks')
        command = st.strace_command(h.CONFIG['strace'], output) + [exe or h.CONFIG['exe'], *args]
        # LeakSanitizer cannot work under a tracer (sanitizer builds); every other run of the
        # suites looks for leaks.
        asan = ':'.join(filter(None, [os.environ.get('ASAN_OPTIONS', ''), 'detect_leaks=0']))
        p = subprocess.run(command, input=stdin, capture_output=True, cwd=self.ws.path,
                           env=h.host_env(dict(env or {}, LUMARET_MUTATION_TRACE=hooks,
                                               ASAN_OPTIONS=asan)),
                           timeout=h.timeout())
        run = h.Run(p.returncode, p.stdout, p.stderr)
        events = st.read_events(output, self.ws.path)
        self.assertTrue(events, 'strace saw no file created, flushed or renamed')
        return run, events, hooks

    def assertFlushOrder(self, events, hooks, **least):
        """No rule broken, at least the given number of each step seen (the rules must have had
        something to check), and the program's own trace naming exactly the flushes made."""
        problems, seen = st.check(events, self.ws.path)
        self.assertEqual(problems, [])
        for what, n in least.items():
            self.assertGreaterEqual(seen[what], n, f'{what}: {seen}')
        self.assertEqual(os.path.exists(hooks), h.CONFIG['hooks'],
                         'a trace of the steps exactly when the program has the test hooks')
        if h.CONFIG['hooks']:
            self.assertEqual(st.hook_flushes(hooks, self.ws.path), st.flushes(events),
                             'the flushes that the program traces are not the ones it made')

    def publish(self, revision):
        source = self.ws.join(f'source-{revision}')
        h.write_extension(source, f'1.{revision}.0', revision, f'r{revision}')
        h.serve_release(self.host, f'/extensions/lumaret-{revision}.zip', h.zip_folder(source),
                        f'1.{revision}.0', revision)

    def test_update(self):
        self.ws.extension()
        # Kernels before 5.8 get an fsync per staged file and folder instead of one syncfs; the
        # hooks let a test build take either way.
        kernels = ['', '5.4.0'] if h.CONFIG['hooks'] else ['']
        for revision, kernel in enumerate(kernels, start=8):
            with self.subTest(kernel=kernel or 'this one'):
                self.publish(revision)
                env = {'LUMARET_KERNEL_RELEASE': kernel} if kernel else {}
                request = h.frame(b'{"action":"update","backup":{"words":[]}}')
                run, events, hooks = self.traced([h.ORIGIN], request, env)
                self.assertEqual(run.states[-1], 'restart-required', run.frames[-1])
                # learning-data.json and the journal twice; the tree; two moves per entry.
                self.assertFlushOrder(events, hooks, temporary=3, tree=1, move=2 * len(h.MANAGED),
                                      record=2)
                # The staged tree was flushed file by file on the "old kernel".
                files = [e for e in events
                         if e.kind == 'flush' and '.lm-stage-' in os.path.dirname(e.path)]
                self.assertEqual(bool(files), bool(kernel), files)

    def test_install(self):
        source = self.ws.join('source')
        h.write_extension(source, '2.0.0', 9, 'release')
        h.serve_release(self.host, '/extensions/lumaret-2.0.0.zip', h.zip_folder(source),
                        '2.0.0', 9)
        chosen = self.ws.join('chosen')
        os.makedirs(chosen)
        opener = self.ws.join('bin', 'xdg-open')
        h.write_file(opener, '#!/bin/sh\nexit 0\n')
        os.chmod(opener, 0o755)
        env = {'HOME': self.ws.join('home'), 'XDG_CONFIG_HOME': self.ws.join('config'),
               'DISPLAY': '', 'WAYLAND_DISPLAY': '',
               'PATH': os.path.dirname(opener) + os.pathsep + os.environ.get('PATH', '')}
        run, events, hooks = self.traced(['--install'], (chosen + '\n').encode(), env)
        self.assertEqual((run.returncode, run.stderr), (0, b''), run.stdout.decode())
        self.assertTrue(os.path.isfile(os.path.join(chosen, 'Lumaret', 'manifest.json')))
        # The tree moved into place, the Config; the copy and the manifest in the state folder
        # and in every browser's folder.
        self.assertFlushOrder(events, hooks, tree=1, record=1, copy=1, manifest=1 + len(BROWSERS))

    def test_self_replacement(self):
        programs = h.CONFIG['exe_versions']
        if not programs:
            self.skipTest('no programs of other versions given to the test runner')
        old, new = programs['1.0.0'], programs['1.0.1']
        if os.path.getsize(new) > 8 * 1024 * 1024:  # what a feed may name
            self.skipTest('the programs of this build are above the size a feed may name')
        state = self.ws.state
        os.makedirs(state)
        installed = os.path.join(state, 'lumaret-updater-1.0.0')
        shutil.copyfile(old, installed)
        os.chmod(installed, 0o700)
        manifests = [os.path.join(state, HOST_NAME + '.json'),
                     self.ws.join('config', 'chromium', 'NativeMessagingHosts',
                                  HOST_NAME + '.json')]
        for path in manifests:
            h.write_file(path, json.dumps({'allowed_origins': [h.ORIGIN], 'description': 'x',
                                           'name': HOST_NAME, 'path': installed,
                                           'type': 'stdio'}))
        with open(new, 'rb') as f:
            program = f.read()
        self.host.put('/extensions/helper-1.0.1', program)
        source = self.ws.join('source')
        h.write_extension(source, '1.0.0', 7, 'old')
        package = h.zip_folder(source)
        self.host.put('/extensions/lumaret-7.zip', package)
        self.host.put(h.FEED_PATH, h.feed({
            'schema': 1, 'channel': 'offline', 'version': '1.0.0', 'revision': 7,
            'url': self.host.url('/extensions/lumaret-7.zip'),
            'sha256': hashlib.sha256(package).hexdigest(), 'size': len(package),
            'notes': ['首个离线版'],
            'helpers': [{'platform': 'linux-x64', 'version': '1.0.1',
                         'url': self.host.url('/extensions/helper-1.0.1'),
                         'sha256': hashlib.sha256(program).hexdigest(),
                         'size': len(program)}]}))
        env = {'HOME': self.ws.join('home'), 'XDG_CONFIG_HOME': self.ws.join('config')}
        run, events, hooks = self.traced(['--replace-host'], env=env, exe=installed)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b'', b''))
        copy = os.path.join(state, 'lumaret-updater-1.0.1')
        for path in manifests:
            with open(path, encoding='utf-8') as f:
                self.assertEqual(json.load(f)['path'], copy, path)
        self.assertFlushOrder(events, hooks, copy=1, manifest=len(manifests))


if __name__ == '__main__':
    unittest.main()
