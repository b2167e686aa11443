#!/usr/bin/env python3
"""The real browser, end to end.

1. Builds two releases of a small real Manifest V3 test extension (make_extension.py) with the
   publisher tool and serves them from a loopback HTTPS release host.
2. Runs the real interactive installer with a temporary HOME, answering the folder question on
   standard input: it builds the folder from release 1, computes the ID, copies itself, writes
   the Config and the host manifest, and registers into $HOME/.config/chromium/.
3. Starts Chromium with that profile and --load-extension=<installed folder>. The browser itself
   starts the installed host copy. The extension's service worker asks this test what to send
   (GET /next), sends it with connectNative, and reports every frame it got (POST /report).
4. status -> ready with release 1's revision; check -> available with release 2; update with a
   backup -> checking, downloading, backing-up, installing, restart-required; the folder now
   holds release 2 and the backup folder the backup text byte for byte. A browser restart then
   reports status ready with release 2's revision, and the browser reads release 2's manifest.
5. Stops the browser and every helper process by process id.

Every check says what was expected and what came, so a wrong host path, ID, registration folder
or frame format shows up as a readable failure.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'integration'))
import harness  # noqa: E402  (loopback HTTPS release host with a fresh test CA)

HOST_NAME = 'com.kestrova.lumaret_updater'
MANAGED = ['src', 'icons', '安装说明.html', '使用说明.html', 'manifest.json']
BACKUP = {'words': [{'text': '卢玛瑞', 'seen': 3}], 'settings': {'theme': 'dark'}, 'n': 1.5}
REPORT_WAIT = 90


class Failure(Exception):
    pass


def check(condition, what, expected=None, got=None):
    if not condition:
        detail = f'\n  expected: {expected!r}\n  got:      {got!r}' if expected is not None else ''
        raise Failure(what + detail)


# ---- The listener the extension talks to -------------------------------------------------------

class Listener(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        self.steps = queue.Queue()
        self.reports = queue.Queue()
        super().__init__(('127.0.0.1', 0), ListenerHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def expect(self, request):
        """Queues one request for the extension and waits for its report."""
        self.steps.put({'request': request})
        try:
            report = self.reports.get(timeout=REPORT_WAIT)
        except queue.Empty:
            raise Failure(f'no report from the extension within {REPORT_WAIT}s for {request} '
                          '(did the browser load the extension and reach the listener?)')
        check('fatal' not in report, 'the extension failed', None, report.get('fatal'))
        check(report.get('request') == request, 'the report answers another request', request,
              report.get('request'))
        return report


    def finish(self):
        """Tells the extension's loop to end, so that no request of this browser session is
        left waiting here to take a step meant for the next one."""
        self.steps.put({'stop': True})
        deadline = time.monotonic() + REPORT_WAIT
        while not self.steps.empty() and time.monotonic() < deadline:
            time.sleep(0.05)
        check(self.steps.empty(), 'the extension did not ask for its next step')


class ListenerHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != '/next':
            self.send_error(404)
            return
        try:
            step = self.server.steps.get(timeout=REPORT_WAIT)
        except queue.Empty:
            step = {'stop': True}
        body = json.dumps(step).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        data = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        self.send_response(204)
        self.end_headers()
        self.server.reports.put(json.loads(data))

    def log_message(self, *args):
        pass


# ---- Helpers -----------------------------------------------------------------------------------

def publisher_key(pem, out):
    """The publisher tool's key file (base64 seed) for the test's openssl key."""
    der = subprocess.run(['openssl', 'pkey', '-in', pem, '-outform', 'DER'], check=True,
                         capture_output=True).stdout
    with open(out, 'w') as f:
        f.write(base64.b64encode(der[-32:]).decode() + '\n')
    os.chmod(out, 0o600)


def tree(root):
    """{relative path: sha256} of every file below the managed entries of `root`."""
    out = {}
    for name in MANAGED:
        top = os.path.join(root, name)
        if os.path.isfile(top):
            out[name] = hashlib.sha256(open(top, 'rb').read()).hexdigest()
            continue
        for dirpath, _, files in os.walk(top):
            for f in files:
                p = os.path.join(dirpath, f)
                out[os.path.relpath(p, root)] = hashlib.sha256(open(p, 'rb').read()).hexdigest()
    return out


def expected_id(folder):
    digest = hashlib.sha256(os.path.realpath(folder).encode()).digest()[:16]
    return ''.join(chr(97 + (b >> 4)) + chr(97 + (b & 15)) for b in digest)


class Browser:
    def __init__(self, chromium, profile, extension, log, env):
        self.log = open(log, 'ab')
        self.proc = subprocess.Popen(
            [chromium, '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic',
             '--no-first-run', '--disable-background-networking', '--disable-component-update',
             '--disable-sync', f'--user-data-dir={profile}', f'--load-extension={extension}',
             'about:blank'],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env,
            start_new_session=True)

    def stop(self):
        """Ends the browser's whole process group (the browser, its children and any host it
        started) by process id and waits for the browser."""
        # The browser process first, so that it shuts down in order and saves its profile
        # (as when a user closes it), then whatever of its group is left.
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # stragglers of the group
        except ProcessLookupError:
            pass
        self.log.close()


def processes_running(path):
    """Process ids whose executable is `path` (helper copies that outlived the browser)."""
    found = []
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f'/proc/{pid}/exe') == path:
                found.append(int(pid))
        except OSError:
            pass
    return found


# ---- The test ----------------------------------------------------------------------------------

def run(args, work):
    home = os.path.join(work, 'home')
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith('XDG_') and k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
    env['HOME'] = home
    # The guide page is opened with xdg-open; a recording stand-in keeps a desktop browser from
    # starting and lets the test see which page was opened.
    bindir = os.path.join(work, 'bin')
    os.makedirs(bindir)
    opened = os.path.join(work, 'opened.txt')
    with open(os.path.join(bindir, 'xdg-open'), 'w') as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(os.path.join(bindir, 'xdg-open'), 0o755)
    env['PATH'] = bindir + os.pathsep + env.get('PATH', '')

    harness.CONFIG['port'] = args.port
    release_host = harness.ReleaseHost()
    listener = Listener()
    browser = None
    try:
        shutil.copyfile(release_host.ca_file, args.ca_file)
        key = os.path.join(work, 'feed.key')
        publisher_key(args.key, key)

        lport = listener.server_address[1]
        releases = {}
        for version, revision in (('1.0.0', 1), ('1.1.0', 2)):
            src = os.path.join(work, f'release-{version}')
            subprocess.run([sys.executable, os.path.join(HERE, 'make_extension.py'), src, version,
                            str(revision), str(lport)], check=True)
            out = os.path.join(work, f'published-{version}')
            url = release_host.url(f'/extensions/lumaret-{version}.zip')
            subprocess.run([args.publish, 'release', src, url, key, out,
                            '--note', f'release {version}'], check=True)
            releases[version] = (src, out)

        def publish(version):
            out = releases[version][1]
            for name in os.listdir(out):
                if name != 'release.json':
                    release_host.put('/extensions/' + name, open(os.path.join(out, name), 'rb').read())
            return json.load(open(os.path.join(out, 'release.json')))

        publish('1.0.0')

        # -- The installer, answered on standard input.
        chosen = os.path.join(work, 'chosen place')
        os.makedirs(chosen)
        inst = subprocess.run([args.exe, '--install'], input=(chosen + '\n').encode(), env=env,
                              cwd=work, capture_output=True, timeout=120)
        check(inst.returncode == 0, 'the installer failed: ' + inst.stderr.decode(errors='replace'))
        folder = os.path.join(os.path.realpath(chosen), 'Lumaret')
        out_text = inst.stdout.decode()
        check(f'安装与更新助手已配置。插件目录： {folder}\n' in out_text,
              'the installer did not report the folder it built', folder, out_text)
        check(tree(folder) == tree(releases['1.0.0'][0]), 'the installed folder is not release 1')

        state = os.path.join(home, '.local', 'share', 'Lumaret Updater')
        config = json.load(open(os.path.join(state, 'config.json')))
        roots = config.get('roots') or {}
        check(len(roots) == 1, 'the Config should record one folder', 1, roots)
        recorded_id, recorded_folder = next(iter(roots.items()))
        check(recorded_folder == folder, 'the Config records another folder', folder, recorded_folder)
        registration = os.path.join(home, '.config', 'chromium', 'NativeMessagingHosts',
                                    HOST_NAME + '.json')
        check(os.path.isfile(registration), 'no host manifest where Chromium looks', registration)
        manifest = json.load(open(registration))
        host_copy = os.path.join(state, 'lumaret-updater')
        check(manifest.get('path') == host_copy, 'the host manifest names another program',
              host_copy, manifest.get('path'))
        check(f'chrome-extension://{recorded_id}/' in manifest.get('allowed_origins', []),
              'the host manifest does not allow the recorded ID')
        check(os.path.isfile(opened) and open(opened).read().startswith(state),
              'the guide page was not opened from the state directory')

        # -- First browser start: status and check from release 1, then the update.
        publish('1.1.0')
        profile = os.path.join(home, '.config', 'chromium')
        browser = Browser(args.chromium, profile, folder, os.path.join(work, 'chromium-1.log'), env)
        report = listener.expect({'action': 'status'})
        check(report['id'] == recorded_id, 'the browser gave the extension another ID than the '
              'installer computed', recorded_id, report['id'])
        check(recorded_id == expected_id(folder), 'the recorded ID is not the path-derived ID',
              expected_id(folder), recorded_id)
        check(report['frames'] == [{'state': 'ready', 'root': folder, 'revision': 1}],
              'status frames', [{'state': 'ready', 'root': folder, 'revision': 1}],
              report['frames'])
        check(report['disconnect'] == 'Native host has exited.', 'the host did not exit cleanly',
              'Native host has exited.', report['disconnect'])

        release2 = json.load(open(os.path.join(releases['1.1.0'][1], 'release.json')))
        report = listener.expect({'action': 'check'})
        check(report['frames'] == [{'state': 'checking'},
                                   {'state': 'available', 'release': release2}],
              'check frames', [{'state': 'checking'}, {'state': 'available', 'release': release2}],
              report['frames'])

        report = listener.expect({'action': 'update', 'backup': BACKUP})
        states = [f.get('state') for f in report['frames']]
        want = ['checking', 'downloading', 'backing-up', 'installing', 'restart-required']
        check(states == want, 'update frame sequence', want, report['frames'])
        last = report['frames'][-1]
        check(last.get('revision') == 2 and last.get('release') == release2,
              'restart-required must carry release 2 and its revision', 2, last)
        backup_path = last.get('backupPath', '')
        check(backup_path.startswith(os.path.join(folder, '.lm-updater', 'backup-')),
              'the backup path is not in the working folder', folder, backup_path)
        sent = json.dumps(BACKUP, separators=(',', ':'), ensure_ascii=False).encode()
        stored = open(os.path.join(backup_path, 'learning-data.json'), 'rb').read()
        check(stored == sent, 'the backup text was not stored byte for byte', sent, stored)
        check(tree(folder) == tree(releases['1.1.0'][0]), 'the folder does not hold release 2')
        journal = json.load(open(os.path.join(folder, '.lm-updater', 'journal.json')))
        check(journal.get('phase') == 'complete', 'journal phase', 'complete', journal)
        listener.finish()
        browser.stop()
        browser = None

        # -- Restart: the browser loads the updated folder and asks for the status.
        browser = Browser(args.chromium, profile, folder, os.path.join(work, 'chromium-2.log'), env)
        report = listener.expect({'action': 'status'})
        check(report['frames'] == [{'state': 'ready', 'root': folder, 'revision': 2}],
              'status after the restart', [{'state': 'ready', 'root': folder, 'revision': 2}],
              report['frames'])
        # The browser reads release 2's manifest. (Chromium keeps an unpacked extension's
        # service-worker script cached across a restart, so the worker code itself may still
        # be release 1's until the extension is reloaded; the manifest is what a restart
        # refreshes.)
        check(report.get('manifestVersion') == '1.1.0',
              'after the restart the browser loads release 2', '1.1.0',
              report.get('manifestVersion'))
        listener.finish()
        browser.stop()
        browser = None
        left = processes_running(host_copy)
        check(not left, 'helper processes still running after the browser stopped', [], left)
        check(not [n for n in os.listdir(folder) if n.startswith('.lm-stage-')],
              'a staging folder was left behind')
    finally:
        if browser:
            browser.stop()
        listener.shutdown()
        listener.server_close()
        release_host.close()


def main():
    parser = argparse.ArgumentParser()
    for name in ('exe', 'publish', 'chromium', 'key', 'ca-file'):
        parser.add_argument('--' + name, required=True)
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--keep', action='store_true', help='keep the work folder')
    args = parser.parse_args()
    work = os.path.realpath(tempfile.mkdtemp(prefix='lumaret-browser-'))
    started = time.monotonic()
    try:
        run(args, work)
    except Failure as e:
        print(f'FAILED: {e}\n(work folder: {work}; browser logs there)', file=sys.stderr)
        sys.exit(1)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print(f'browser end-to-end test passed in {time.monotonic() - started:.1f}s')


if __name__ == '__main__':
    main()
