#!/usr/bin/env python3
"""The real browser and the helper replacing itself.

1. Writes the small real test extension (make_extension.py) and connects it with the real
   interactive installer of helper 1.0.0 (the folder is adopted), with a temporary HOME, the
   folder question answered on standard input.
2. Serves, from a loopback HTTPS release host, a signed feed whose release is the folder's own
   (so `check` answers "current") and whose "helpers" member names helper 1.0.1 for Linux.
3. Starts Chromium with that profile; the extension's connectNative reaches helper 1.0.0:
   status -> ready, then check -> checking, current (the request's own answer, unchanged).
4. Once that host has answered, the replacement runs on its own: the registration in the
   profile comes to name the copy of 1.0.1, and the copy of 1.0.0 goes.
5. The extension's next connectNative is answered (status -> ready) while the only helper
   program left in the state folder is 1.0.1: the browser started the new program.
6. Stops the browser and every helper process by process id.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import browser_test as bt  # noqa: E402  (listener, browser process, checks)
harness = bt.harness

OLD, NEW = '1.0.0', '1.0.1'
REPLACEMENT_WAIT = 60


def run(args, work):
    home = os.path.join(work, 'home')
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith('XDG_') and k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
    env['HOME'] = home
    bindir = os.path.join(work, 'bin')
    os.makedirs(bindir)
    with open(os.path.join(bindir, 'xdg-open'), 'w') as f:
        f.write('#!/bin/sh\nexit 0\n')  # the guide page is not opened
    os.chmod(os.path.join(bindir, 'xdg-open'), 0o755)
    env['PATH'] = bindir + os.pathsep + env.get('PATH', '')

    harness.CONFIG['port'] = args.port
    harness.CONFIG['key'] = args.key
    release_host = harness.ReleaseHost()
    listener = bt.Listener()
    browser = None
    try:
        shutil.copyfile(release_host.ca_file, args.ca_file)
        folder = os.path.join(work, 'my extensions', 'Lumaret')
        subprocess.run([sys.executable, os.path.join(HERE, 'make_extension.py'), folder, '1.0.0',
                        '1', str(listener.server_address[1])], check=True)
        r = subprocess.run([args.exe_old, '--install'], input=(folder + '\n').encode(), env=env,
                           cwd=work, capture_output=True, timeout=120)
        bt.check(r.returncode == 0, 'the installer failed: ' + r.stderr.decode(errors='replace'))

        profile = os.path.join(home, '.config', 'chromium')
        registration = os.path.join(profile, 'NativeMessagingHosts', bt.HOST_NAME + '.json')
        state = os.path.join(home, '.local', 'share', 'Lumaret Updater')
        old_copy = os.path.join(state, 'lumaret-updater-' + OLD)
        new_copy = os.path.join(state, 'lumaret-updater-' + NEW)

        def registered():
            return json.load(open(registration)).get('path')

        bt.check(registered() == old_copy, 'the installer registered another program', old_copy,
                 registered())

        # The feed: the folder's own release, and helper 1.0.1 for this platform.
        program = open(args.exe_new, 'rb').read()
        release_host.put('/extensions/lumaret-updater-1.0.1-linux-x64', program)
        package = harness.zip_folder(folder)
        release_host.put('/extensions/lumaret-1.0.0.zip', package)
        release = {'schema': 1, 'channel': 'offline', 'version': '1.0.0', 'revision': 1,
                   'url': release_host.url('/extensions/lumaret-1.0.0.zip'),
                   'sha256': hashlib.sha256(package).hexdigest(), 'size': len(package),
                   'notes': ['首个离线版'],
                   'helpers': [{'platform': 'linux-x64', 'version': NEW,
                                'url': release_host.url(
                                    '/extensions/lumaret-updater-1.0.1-linux-x64'),
                                'sha256': hashlib.sha256(program).hexdigest(),
                                'size': len(program)}]}
        release_host.put(harness.FEED_PATH, harness.feed(release))

        ext_id = bt.expected_id(folder)
        browser = bt.Browser(args.chromium, profile, [folder], os.path.join(work, 'chromium.log'),
                             env)
        ready = [{'state': 'ready', 'root': folder, 'revision': 1}]
        report = listener.expect(ext_id, {'action': 'status'})
        bt.check(report['frames'] == ready, 'status from helper 1.0.0', ready, report['frames'])
        report = listener.expect(ext_id, {'action': 'check'})
        current = [{'state': 'checking'}, {'state': 'current', 'revision': 1}]
        bt.check(report['frames'] == current, 'check with a newer helper in the feed', current,
                 report['frames'])

        checked = time.monotonic()
        deadline = checked + REPLACEMENT_WAIT
        while time.monotonic() < deadline and (registered() != new_copy or
                                               os.path.exists(old_copy)):
            time.sleep(0.05)
        print(f'replacement done {time.monotonic() - checked:.2f}s after the check\'s report',
              flush=True)
        bt.check(registered() == new_copy, 'the registration after the check', new_copy,
                 registered())
        bt.check(not os.path.exists(old_copy), 'the copy of 1.0.0 is still there', None,
                 sorted(os.listdir(state)))
        bt.check(open(new_copy, 'rb').read() == program,
                 'the registered copy is not the program the feed names')

        # Only helper 1.0.1 is left to start: an answer now comes from it.
        report = listener.expect(ext_id, {'action': 'status'})
        bt.check(report['frames'] == ready, 'status after the replacement', ready,
                 report['frames'])
        version = subprocess.run([new_copy, '--version'], capture_output=True, timeout=60)
        bt.check(version.stdout == f'lumaret-updater {NEW}\n'.encode(),
                 'the registered program\'s version', NEW, version.stdout)

        listener.finish()
        browser.stop()
        browser = None
        left = bt.processes_running(old_copy) + bt.processes_running(new_copy)
        bt.check(not left, 'helper processes still running after the browser stopped', [], left)
    finally:
        if browser:
            browser.stop()
        listener.shutdown()
        listener.server_close()
        release_host.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--exe-old', required=True)
    parser.add_argument('--exe-new', required=True)
    parser.add_argument('--chromium', required=True)
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--key', required=True)
    parser.add_argument('--ca-file', required=True)
    parser.add_argument('--keep', action='store_true', help='keep the work folder')
    bt.run_in_work_folder(run, parser.parse_args(), 'self-update')


if __name__ == '__main__':
    main()
