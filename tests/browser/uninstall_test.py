#!/usr/bin/env python3
"""The real browser after an uninstall: the extension can no longer reach its host, and a new
installation connects it again.

1. Writes the small real test extension (make_extension.py) and connects it with the real
   interactive installer, which adopts the folder (no release host needed), with a temporary
   HOME, the folder question answered on standard input.
2. Starts Chromium with that profile and --load-extension=<folder>; the extension's
   connectNative reaches the installed host: status -> ready.
3. Runs --uninstall while the browser keeps running: the registration in the profile is gone,
   and the extension's next connectNative fails with the browser's own "host not found" error.
4. Runs --install again for the same folder: connectNative works again.
5. Changes the registration behind the browser's back, once for each way the browser can fail
   to reach a host (ID not allowed, program missing, program that answers garbage), and
   checks the message the extension gets on disconnect; the guide for extension makers must
   list every one of them. The installed registration is put back afterwards.
6. Stops the browser and every helper process by process id.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import browser_test as bt  # noqa: E402  (listener, browser process, checks)

NOT_FOUND = 'Specified native messaging host not found.'
GUIDE = os.path.join(HERE, '..', '..', 'docs', 'extension-makers.md')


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

    listener = bt.Listener()
    browser = None
    try:
        folder = os.path.join(work, 'my extensions', 'Lumaret')
        subprocess.run([sys.executable, os.path.join(HERE, 'make_extension.py'), folder, '1.0.0',
                        '1', str(listener.server_address[1])], check=True)

        def helper(*argv, answer=b''):
            return subprocess.run([args.exe, *argv], input=answer, env=env, cwd=work,
                                  capture_output=True, timeout=120)

        def install():
            r = helper('--install', answer=(folder + '\n').encode())
            bt.check(r.returncode == 0, 'the installer failed: ' + r.stderr.decode(errors='replace'))

        profile = os.path.join(home, '.config', 'chromium')
        registration = os.path.join(profile, 'NativeMessagingHosts', bt.HOST_NAME + '.json')
        state = os.path.join(home, '.local', 'share', 'Lumaret Updater')
        host_copy = os.path.join(state, bt.host_copy_name(args.exe))
        ready = [{'state': 'ready', 'root': folder, 'revision': 1}]

        install()
        ext_id = bt.expected_id(folder)
        browser = bt.Browser(args.chromium, profile, [folder], os.path.join(work, 'chromium.log'),
                             env)
        report = listener.expect(ext_id, {'action': 'status'})
        bt.check(report['frames'] == ready, 'status before the uninstall', ready, report['frames'])

        r = helper('--uninstall')
        bt.check(r.returncode == 0, 'the uninstall failed: ' + r.stderr.decode(errors='replace'))
        bt.check(not os.path.exists(registration), 'the registration is still there',
                 None, registration)
        bt.check(not os.path.exists(state), 'the state folder is still there', None, state)
        bt.check(os.path.isfile(os.path.join(folder, 'manifest.json')),
                 'the uninstall touched the extension folder')

        report = listener.expect(ext_id, {'action': 'status'})
        bt.check(report['frames'] == [] and report['disconnect'] == NOT_FOUND,
                 'after the uninstall the browser must not find the host',
                 {'frames': [], 'disconnect': NOT_FOUND},
                 {'frames': report['frames'], 'disconnect': report['disconnect']})

        install()
        report = listener.expect(ext_id, {'action': 'status'})
        bt.check(report['frames'] == ready, 'status after installing again', ready,
                 report['frames'])

        # The browser reads the registration at every connectNative.
        installed = open(registration, 'rb').read()
        garbage = os.path.join(work, 'garbage-host')
        with open(garbage, 'w') as f:
            f.write("#!/bin/sh\nprintf '\\377\\377\\377\\377'\n")  # a frame length over 1 MB
        os.chmod(garbage, 0o755)
        not_runnable = os.path.join(work, 'not-runnable-host')
        with open(not_runnable, 'w') as f:
            f.write('#!/bin/sh\n')  # no execute permission
        other_origin = 'chrome-extension://' + 'a' * 32 + '/'
        changes = [({'allowed_origins': [other_origin]},
                    'Access to the specified native messaging host is forbidden.'),
                   ({'path': os.path.join(work, 'no such program')}, NOT_FOUND),
                   # The browser starts it, and the start fails in the child: no frame. Which
                   # of two messages comes depends on whether the browser first sees the pipe
                   # close or its write of the request fail (both seen here, under load).
                   ({'path': not_runnable}, ('Native host has exited.',
                                             'Error when communicating with the native '
                                             'messaging host.')),
                   ({'path': garbage},
                    'Error when communicating with the native messaging host.')]
        # The browser has one more, not seen here on Linux: it is listed all the same.
        measured = ['Failed to start native messaging host.']
        for change, message in changes:
            manifest = json.loads(installed)
            manifest.update(change)
            with open(registration, 'w') as f:
                json.dump(manifest, f)
            accepted = message if isinstance(message, tuple) else (message,)
            report = listener.expect(ext_id, {'action': 'status'})
            bt.check(report['frames'] == [] and report['disconnect'] in accepted,
                     f'the browser\'s message for {change}', message,
                     {'frames': report['frames'], 'disconnect': report['disconnect']})
            measured.append(report['disconnect'])
        with open(registration, 'wb') as f:
            f.write(installed)
        report = listener.expect(ext_id, {'action': 'status'})
        bt.check(report['frames'] == ready, 'status with the registration put back', ready,
                 report['frames'])
        guide = ' '.join(open(GUIDE, encoding='utf-8').read().split())  # lines wrap anywhere
        missing = [m for m in measured if f'"{m}"' not in guide]
        bt.check(not missing, 'docs/extension-makers.md must list every disconnect message of '
                 'the browser', [], missing)
        listener.finish()
        browser.stop()
        browser = None
        left = bt.processes_running(host_copy)
        bt.check(not left, 'helper processes still running after the browser stopped', [], left)
    finally:
        if browser:
            browser.stop()
        listener.shutdown()
        listener.server_close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--exe', required=True)
    parser.add_argument('--chromium', required=True)
    parser.add_argument('--keep', action='store_true', help='keep the work folder')
    bt.run_in_work_folder(run, parser.parse_args(), 'uninstall')


if __name__ == '__main__':
    main()
