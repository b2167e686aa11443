#!/usr/bin/env python3
"""The real browser, end to end.

1. Builds four test extensions (make_extension.py) with the publisher tool and serves their
   releases from a loopback HTTPS release host. They differ in their worker:
   - "reload": the example worker of docs/example-extension, stamped by the kit's build step,
     published with --versioned-worker: what extension makers are told to do. A test-only
     content script on the listener's page plays its popup (chrome.runtime.sendMessage).
   - "self-check": a test worker that only checks at start that its script is the manifest's
     release, and keeps its worker path: the safety net for a worker that never saw
     restart-required.
   - "control": a test worker that does neither, same worker path: shows what the browser does
     on its own.
   - "guarded": the example worker left unstamped, so its script never matches its manifest.
2. Runs the real interactive installer with a temporary HOME once per extension, answering the
   folder question on standard input: it builds the folder from release 1, computes the ID,
   copies itself, writes the Config and the host manifest, and registers into
   $HOME/.config/chromium/.
3. Starts Chromium with that profile, all four folders and the driver page, with its debugging
   pipe open to count the service workers it starts. The browser itself starts the installed
   host copy. Test workers and drivers ask this test what to do (GET /next?id=<ID>) and report
   what came (POST /report).
4. "guarded" answers status after at most one start-up reload. "reload": status -> ready with
   release 1's revision; check -> available with release 2; update with the user data the
   extension keeps -> the worker stores every frame and the outcome, and reloads the extension;
   the driver's page opens again and finds the outcome stored, confirmed by release 2's script,
   which is the one running now. The folder holds release 2's package and the backup folder the
   extension's data. "self-check" and "control" are updated the same way (without a reload);
   "control" asks for byte progress and must get downloading frames whose `received` grows to
   the package's size before the usual final frames; the others must get none.
5. A browser restart: every folder reports ready with release 2's revision and the browser
   reads release 2's manifest. "reload" and "self-check" run release 2's script; "control"
   still runs release 1's script, because Chromium keeps an unpacked extension's cached worker
   script while its path stays the same. If that ever stops, the control fails and says so.
   "guarded" again reloads at most once and keeps answering.
6. Stops the browser and every helper process by process id.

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
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'integration'))
import harness  # noqa: E402  (loopback HTTPS release host with a fresh test CA)
sys.path.insert(0, HERE)
import cdp  # noqa: E402  (the browser's debugging pipe)

HOST_NAME = 'com.kestrova.lumaret_updater'
MANAGED = ['src', 'icons', '安装说明.html', '使用说明.html', 'manifest.json']
BACKUP = {'words': [{'text': '卢玛瑞', 'seen': 3}], 'settings': {'theme': 'dark'}, 'n': 1.5}
REPORT_WAIT = 90
# How long a worker's request for its next step is held before it is told to ask again. An
# extension's service worker is stopped after 30 s without extension events; the worker calls
# an extension API between two asks, so waiting for its turn does not end it.
LONG_POLL = 20


class Failure(Exception):
    pass


def check(condition, what, expected=None, got=None):
    if not condition:
        detail = f'\n  expected: {expected!r}\n  got:      {got!r}' if expected is not None else ''
        raise Failure(what + detail)


# ---- The listener the extension talks to -------------------------------------------------------

class Listener(http.server.ThreadingHTTPServer):
    """One queue of steps and one of reports per extension ID, so that several extensions of
    one browser each take only the steps meant for them."""
    daemon_threads = True

    def __init__(self):
        self.lock = threading.Lock()
        self.steps = {}
        self.reports = {}
        self.seen = set()  # IDs that asked for a step, for the failure message
        super().__init__(('127.0.0.1', 0), ListenerHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def queues(self, ext_id):
        with self.lock:
            if ext_id not in self.steps:
                self.steps[ext_id] = queue.Queue()
                self.reports[ext_id] = queue.Queue()
            return self.steps[ext_id], self.reports[ext_id]

    def expect(self, ext_id, request, lost_ok=False):
        """Queues one request for the extension `ext_id` and waits for its report. A request
        whose answer the extension's reload took away fails unless `lost_ok`."""
        steps, reports = self.queues(ext_id)
        steps.put({'request': request})
        try:
            report = reports.get(timeout=REPORT_WAIT)
        except queue.Empty:
            raise Failure(f'no report from extension {ext_id} within {REPORT_WAIT}s for '
                          f'{request} (extensions that asked for a step: {sorted(self.seen)}; '
                          'did the browser load the extension and reach the listener?)')
        check('fatal' not in report, 'the extension failed', None, report.get('fatal'))
        check('failure' not in report, 'the kit worker failed', None, report.get('failure'))
        check('lost' not in report or lost_ok or request.get('action') == 'update',
              'the extension reloaded while it answered', None, report.get('lost'))
        answer = report.get('answer')
        if isinstance(answer, dict) and 'disconnect' in answer:  # the kit worker's answer
            report['frames'], report['disconnect'] = answer['frames'], answer['disconnect']
        check(report.get('request') == request, 'the report answers another request', request,
              report.get('request'))
        print(f'{request["action"]:7} {[f.get("state") for f in report.get("frames", [])]} '
              f'ms after connectNative: {report.get("ms")}', flush=True)
        return report

    def finish(self):
        """Tells every extension's loop to end, so that no request of this browser session is
        left waiting here to take a step meant for the next one."""
        with self.lock:
            pending = list(self.steps.values())
        for steps in pending:
            steps.put({'stop': True})
        deadline = time.monotonic() + REPORT_WAIT
        while any(not q.empty() for q in pending) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(all(q.empty() for q in pending), 'an extension did not ask for its next step')


# The page on which the kit extensions' test drivers run (make_extension.py), with their IDs in
# the query. A page that loaded while an extension was not loaded (at browser start, or during a
# reload) has no driver of it: the page loads itself again until every driver has marked it.
DRIVER_PAGE = """<!doctype html><meta charset=utf-8><title>driver</title><script>
setTimeout(() => {
  const ids = new URLSearchParams(location.search).get('ids').split(',');
  if (ids.some((id) => !document.documentElement.hasAttribute('data-driven-' + id))) {
    location.reload();
  }
}, 2000);
</script>"""


class ListenerHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith('/driver/'):
            self.send_page(DRIVER_PAGE)
            return
        ext_id = urllib.parse.parse_qs(url.query).get('id', [''])[0]
        if url.path != '/next' or not ext_id:
            self.send_error(404)
            return
        self.server.seen.add(ext_id)
        steps = self.server.queues(ext_id)[0]
        step = {'wait': True}  # the worker asks again, and stays alive meanwhile
        deadline = time.monotonic() + LONG_POLL
        # A page that was loaded again (or a worker that was stopped) leaves its request behind
        # with its connection closed: such a request must not take a step.
        while not self.asker_gone() and time.monotonic() < deadline:
            try:
                step = steps.get(timeout=0.5)
            except queue.Empty:
                continue
            if self.asker_gone():
                steps.put(step)
                return
            break
        body = json.dumps(step).encode()
        try:
            self.send_response(200)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            # The worker that asked is gone (the browser stopped or reloaded it): the step
            # goes back for the next worker of that extension.
            if 'request' in step:
                self.server.queues(ext_id)[0].put(step)

    def asker_gone(self):
        """True when the other end has closed the connection of this request."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b''
        except OSError:
            return True

    def send_page(self, html):
        body = html.encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        data = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        self.send_response(204)
        self.end_headers()
        report = json.loads(data)
        steps, reports = self.server.queues(report.get('id', ''))
        if report.get('retry'):  # taken by a driver whose extension has reloaded since
            steps.put({'request': report['request']})
        else:
            reports.put(report)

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


def package_tree(package, into):
    """tree() of a release package, unpacked into the new folder `into`."""
    with zipfile.ZipFile(package) as z:
        z.extractall(into)
    return tree(into)


def expected_id(folder):
    digest = hashlib.sha256(os.path.realpath(folder).encode()).digest()[:16]
    return ''.join(chr(97 + (b >> 4)) + chr(97 + (b & 15)) for b in digest)


class Browser:
    """Chromium with the given extension folders and start pages. With `watch`, the browser's
    debugging pipe is opened and every service worker it starts is recorded from the start on
    (`worker_starts`)."""

    def __init__(self, chromium, profile, extensions, log, env, pages=('about:blank',),
                 watch=False):
        self.log = open(log, 'ab')
        self.cdp = None
        command = [chromium, '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic',
                   '--no-first-run', '--disable-background-networking',
                   '--disable-component-update', '--disable-sync', f'--user-data-dir={profile}',
                   '--load-extension=' + ','.join(extensions)]
        self.started = []  # URLs of the service workers started, in order
        child = None
        if watch:
            command.append('--remote-debugging-pipe')
            commands_in, commands_out = os.pipe()  # the browser reads descriptor 3
            events_in, events_out = os.pipe()      # and writes descriptor 4

            def child():
                a, b = os.dup(commands_in), os.dup(events_out)
                os.dup2(a, 3)
                os.dup2(b, 4)
        # Without the pipe, no descriptor of ours reaches the browser; with it, only the two
        # above (the program's own descriptors are not inherited: Python opens them so).
        self.proc = subprocess.Popen(
            command + list(pages), stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            env=env, start_new_session=True, close_fds=not watch, preexec_fn=child)
        if watch:
            os.close(commands_in)
            os.close(events_out)
            self.cdp = cdp.Cdp(commands_out, events_in)
            self.cdp.call('Target.setDiscoverTargets', {'discover': True})

    def worker_starts(self, ext_id):
        """How many service workers of `ext_id` the browser has started so far."""
        prefix = f'chrome-extension://{ext_id}/'
        while not self.cdp.events.empty():
            event = self.cdp.events.get()
            info = event.get('params', {}).get('targetInfo', {})
            if event.get('method') == 'Target.targetCreated' and \
                    info.get('type') == 'service_worker':
                self.started.append(info.get('url', ''))
        return sum(1 for url in self.started if url.startswith(prefix))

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
        if self.cdp:
            self.cdp.close()
        self.log.close()


def host_copy_name(exe):
    """The name the installer gives its copy of `exe` in the state folder (its version's)."""
    out = subprocess.run([exe, '--version'], capture_output=True, check=True, timeout=60).stdout
    return 'lumaret-updater-' + out.decode().split()[1]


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

class Extension:
    """One test extension: its two releases as built and published, and its installed folder."""

    def __init__(self, name, reload_mode, versioned_worker, kit=False, unstamped=False,
                 versions=(('1.0.0', 1), ('1.1.0', 2))):
        self.name = name
        self.reload_mode = reload_mode
        self.versioned_worker = versioned_worker
        self.kit = kit  # the worker of docs/example-extension, driven from its page
        self.unstamped = unstamped
        self.versions = versions
        self.releases = {}  # version -> (source folder, publish folder, package file)
        self.folder = None
        self.id = None


EXTENSIONS = [Extension('reload', 'update+start', True, kit=True),
              Extension('self-check', 'start', False),
              Extension('control', 'none', False),
              Extension('guarded', 'update+start', False, kit=True, unstamped=True,
                        versions=(('1.0.0', 1),))]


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
        for ext in EXTENSIONS:
            # Each extension's first release says so; the next continues it.
            previous = ['--first-release', '--drop-helper']
            for version, revision in ext.versions:
                src = os.path.join(work, f'{ext.name}-{version}')
                make = [sys.executable, os.path.join(HERE, 'make_extension.py'), src, version,
                        str(revision), str(lport), '--reload', ext.reload_mode]
                if ext.kit:
                    make += ['--worker', 'kit']
                if ext.unstamped:
                    make.append('--unstamped')
                subprocess.run(make, check=True)
                before = tree(src)
                out = os.path.join(work, f'published-{ext.name}-{version}')
                url = release_host.url(f'/extensions/lumaret-{ext.name}-{version}.zip')
                command = [args.publish, 'release', src, url, key, out,
                           '--note', f'release {version}', '--host', f'localhost:{args.port}',
                           '--expect-key', subprocess.run(
                               [args.publish, 'pubkey', key], check=True, capture_output=True,
                               text=True).stdout.strip()]
                command += previous
                if ext.versioned_worker:
                    command.append('--versioned-worker')
                published = subprocess.run(command, capture_output=True, text=True)
                previous = ['--previous', os.path.join(out, 'lumaret-offline-update.json')]
                check(published.returncode == 0, 'the publisher tool failed: ' + published.stderr)
                # The tool warns about a worker path that stays the same, and versions it
                # inside the package only, when asked to.
                warned = 'warning: background.service_worker' in published.stderr
                check(warned != ext.versioned_worker,
                      f'publisher warning for {ext.name} {version}',
                      not ext.versioned_worker, published.stderr)
                check(tree(src) == before, 'the publisher tool changed the extension folder')
                ext.releases[version] = (src, out, os.path.join(out, os.path.basename(url)))

        def publish(ext, version):
            out = ext.releases[version][1]
            for name in os.listdir(out):
                if name != 'release.json':
                    release_host.put('/extensions/' + name,
                                     open(os.path.join(out, name), 'rb').read())
            return json.load(open(os.path.join(out, 'release.json')))

        def package_of(ext, version):
            return package_tree(ext.releases[version][2],
                                os.path.join(work, f'unpacked-{ext.name}-{version}'))

        # -- The installer, once per extension, answered on standard input.
        state = os.path.join(home, '.local', 'share', 'Lumaret Updater')
        for ext in EXTENSIONS:
            publish(ext, '1.0.0')
            chosen = os.path.join(work, f'chosen place {ext.name}')
            os.makedirs(chosen)
            inst = subprocess.run([args.exe, '--install'], input=(chosen + '\n').encode(),
                                  env=env, cwd=work, capture_output=True, timeout=120)
            check(inst.returncode == 0,
                  'the installer failed: ' + inst.stderr.decode(errors='replace'))
            ext.folder = os.path.join(os.path.realpath(chosen), 'Lumaret')
            out_text = inst.stdout.decode()
            check(f'安装与更新助手已配置。插件目录： {ext.folder}\n' in out_text,
                  'the installer did not report the folder it built', ext.folder, out_text)
            check(tree(ext.folder) == package_of(ext, '1.0.0'),
                  f'the installed folder of {ext.name} is not its release 1')
            config = json.load(open(os.path.join(state, 'config.json')))
            ext.id = next((i for i, f in (config.get('roots') or {}).items() if f == ext.folder),
                          None)
            check(ext.id, 'the Config does not record the folder', ext.folder, config)
            check(ext.id == expected_id(ext.folder), 'the recorded ID is not the path-derived ID',
                  expected_id(ext.folder), ext.id)

        config = json.load(open(os.path.join(state, 'config.json')))
        roots = config.get('roots') or {}
        check(roots == {e.id: e.folder for e in EXTENSIONS}, 'the Config should record the '
              'folders', {e.id: e.folder for e in EXTENSIONS}, roots)
        registration = os.path.join(home, '.config', 'chromium', 'NativeMessagingHosts',
                                    HOST_NAME + '.json')
        check(os.path.isfile(registration), 'no host manifest where Chromium looks', registration)
        manifest = json.load(open(registration))
        host_copy = os.path.join(state, host_copy_name(args.exe))
        check(manifest.get('path') == host_copy, 'the host manifest names another program',
              host_copy, manifest.get('path'))
        for ext in EXTENSIONS:
            check(f'chrome-extension://{ext.id}/' in manifest.get('allowed_origins', []),
                  'the host manifest does not allow a recorded ID', ext.id,
                  manifest.get('allowed_origins'))
        pages = open(opened).read().splitlines() if os.path.isfile(opened) else []
        check(len(pages) == len(EXTENSIONS) and all(p.startswith(state) for p in pages),
              'a guide page was not opened from the state directory', state, pages)

        reloading, self_check, control, guarded = EXTENSIONS
        profile = os.path.join(home, '.config', 'chromium')
        # Developer mode, as every user of an unpacked extension has it: without it
        # chrome.runtime.reload() unloads the extension and brings it back only at the next
        # browser start.
        os.makedirs(os.path.join(profile, 'Default'), exist_ok=True)
        with open(os.path.join(profile, 'Default', 'Preferences'), 'w') as f:
            json.dump({'extensions': {'ui': {'developer_mode': True}}}, f)
        folders = [e.folder for e in EXTENSIONS]

        def update(ext, release2, progress=False):
            request = {'action': 'update', 'backup': BACKUP}
            if progress:
                request['progress'] = 'bytes'
            report = listener.expect(ext.id, request)
            frames = report['frames']
            counted = [f for f in frames if 'received' not in f]
            states = [f.get('state') for f in counted]
            want = ['checking', 'downloading', 'backing-up', 'installing', 'restart-required']
            check(states == want, f'update frame sequence of {ext.name}', want, frames)
            # Byte progress only when asked for: downloading frames with received and total,
            # between the downloading frame that names the release and backing-up.
            at = [i for i, f in enumerate(frames) if 'received' in f]
            received = [frames[i]['received'] for i in at]
            if progress:
                check(len(at) >= 2 and all(frames[i]['state'] == 'downloading' for i in at) and
                      at[0] == states.index('downloading') + 1 and
                      frames[at[-1] + 1]['state'] == 'backing-up',
                      f'byte progress frames of {ext.name}', 'downloading frames after the '
                      'release and before backing-up', frames)
                check(received == sorted(set(received)) and received[-1] == release2['size'] and
                      {frames[i]['total'] for i in at} == {release2['size']},
                      f'received of {ext.name} must grow to the package size',
                      release2['size'], received)
            else:
                check(at == [], f'{ext.name} did not ask for byte progress', [], frames)
            last = report['frames'][-1]
            check(last.get('revision') == 2 and last.get('release') == release2,
                  'restart-required must carry release 2 and its revision', 2, last)
            check(tree(ext.folder) == package_of(ext, '1.1.0'),
                  f'the folder of {ext.name} does not hold release 2')
            return last

        # One page for every kit extension's driver: headless Chromium opens one start page.
        pages = [f'http://127.0.0.1:{lport}/driver/?ids=' +
                 ','.join(e.id for e in EXTENSIONS if e.kit)]

        def guarded_keeps_running(session):
            """The guarded extension's script never matches its manifest (an unstamped build).
            Its start-up check reloads at most once, then the worker runs and answers."""
            # A request that reaches the worker just before its start-up reload loses its answer,
            # as a popup opened at that moment would: asked again, the worker that stays answers.
            for _ in range(3):
                report = listener.expect(guarded.id, {'action': 'status'}, lost_ok=True)
                if 'lost' not in report:
                    break
            check('lost' not in report, 'the guarded extension keeps reloading', None,
                  report.get('lost'))
            want = [{'state': 'ready', 'root': guarded.folder, 'revision': 1}]
            check(report['frames'] == want, f'status of the guarded extension ({session})', want,
                  report['frames'])
            check((report['release'], report['manifestVersion']) == ('unstamped', '1.0.0'),
                  'the guarded extension runs its unstamped script',
                  ('unstamped', '1.0.0'), (report['release'], report['manifestVersion']))
            starts = browser.worker_starts(guarded.id)
            print(f'guarded extension, {session}: {starts} worker start(s)', flush=True)
            check(1 <= starts <= 2, 'the guarded extension must reload at most once per browser '
                  f'start ({session})', '1 or 2 worker starts', starts)

        # -- First browser start: status and check from release 1, then the updates.
        browser = Browser(args.chromium, profile, folders, os.path.join(work, 'chromium-1.log'),
                          env, pages=pages, watch=True)
        guarded_keeps_running('first browser start')
        release2 = publish(reloading, '1.1.0')
        ready1 = [{'state': 'ready', 'root': reloading.folder, 'revision': 1}]
        report = listener.expect(reloading.id, {'action': 'status'})
        check(report['frames'] == ready1, 'status frames', ready1, report['frames'])
        check(report['disconnect'] == 'Native host has exited.', 'the host did not exit cleanly',
              'Native host has exited.', report['disconnect'])
        check(report['release'] == '1.0.0' and report['worker'] == 'src/bg-1.0.0.js',
              'release 1 runs its own stamped, versioned worker', ('1.0.0', 'src/bg-1.0.0.js'),
              (report['release'], report['worker']))

        report = listener.expect(reloading.id, {'action': 'check'})
        want = [{'state': 'checking'}, {'state': 'available', 'release': release2}]
        check(report['frames'] == want, 'check frames', want, report['frames'])

        # The kit worker sends what the extension keeps in chrome.storage.local as the backup.
        listener.expect(reloading.id, {'action': 'seed', 'data': BACKUP})
        # The update ends with restart-required, on which the worker stores the outcome and
        # reloads the extension: the page that asked loses its answer, as a popup would.
        listener.expect(reloading.id, {'action': 'update'})
        check(tree(reloading.folder) == package_of(reloading, '1.1.0'),
              'the folder of reload does not hold release 2')
        # The driver's page is loaded again, as a user opens the popup again: the outcome was
        # stored before the reload, and release 2's worker has confirmed it.
        report = listener.expect(reloading.id, {'action': 'outcome'})
        record = report.get('answer') or {}
        states = [f.get('state') for f in record.get('frames', [])]
        want = ['checking', 'downloading', 'backing-up', 'installing', 'restart-required']
        check(states == want, 'the stored update progress', want, record)
        last = record.get('outcome') or {}
        check(last.get('state') == 'restart-required' and last.get('revision') == 2 and
              last.get('release') == release2, 'the stored outcome must be restart-required with '
              'release 2 and its revision', 'restart-required', last)
        check((record.get('from'), record.get('confirmed'), record.get('running')) ==
              ('1.0.0', '1.1.0', False), 'the update record: started by release 1, confirmed by '
              'release 2 after the reload', ('1.0.0', '1.1.0', False), record)
        check((report['release'], report['manifestVersion'], report['worker']) ==
              ('1.1.0', '1.1.0', 'src/bg-1.1.0.js'),
              'after reloading itself the extension runs release 2\'s script',
              ('1.1.0', '1.1.0', 'src/bg-1.1.0.js'),
              (report['release'], report['manifestVersion'], report['worker']))
        backup_path = last.get('backupPath', '')
        check(backup_path.startswith(os.path.join(reloading.folder, '.lm-updater', 'backup-')),
              'the backup path is not in the working folder', reloading.folder, backup_path)
        stored = json.load(open(os.path.join(backup_path, 'learning-data.json'), 'rb'))
        check(stored == BACKUP, 'the backup is not the extension\'s stored data', BACKUP, stored)
        journal = json.load(open(os.path.join(reloading.folder, '.lm-updater', 'journal.json')))
        check(journal.get('phase') == 'complete', 'journal phase', 'complete', journal)
        ready2 = [{'state': 'ready', 'root': reloading.folder, 'revision': 2}]
        report = listener.expect(reloading.id, {'action': 'status'})
        check(report['frames'] == ready2, 'status after the update', ready2, report['frames'])

        update(self_check, publish(self_check, '1.1.0'))
        update(control, publish(control, '1.1.0'), progress=True)
        listener.finish()
        browser.stop()
        browser = None

        # -- Restart: the browser loads the updated folders and each is asked for its status.
        browser = Browser(args.chromium, profile, folders, os.path.join(work, 'chromium-2.log'),
                          env, pages=pages, watch=True)
        guarded_keeps_running('second browser start')
        running = {}
        for ext in (reloading, self_check, control):
            report = listener.expect(ext.id, {'action': 'status'})
            want = [{'state': 'ready', 'root': ext.folder, 'revision': 2}]
            check(report['frames'] == want, f'status of {ext.name} after the restart', want,
                  report['frames'])
            check(report['manifestVersion'] == '1.1.0',
                  f'after the restart the browser reads release 2\'s manifest of {ext.name}',
                  '1.1.0', report['manifestVersion'])
            running[ext.name] = report['release']
        print(f'after the restart, the scripts that run (by release): {running}', flush=True)
        check(running['reload'] == '1.1.0',
              'after the restart the reloaded extension still runs release 2\'s script',
              '1.1.0', running)
        check(running['self-check'] == '1.1.0',
              'the start-up self-check did not bring release 2\'s script after the restart',
              '1.1.0', running)
        check(running['control'] == '1.0.0',
              'control: the extension that neither reloads nor changes its worker path should '
              'still run release 1\'s cached script after the restart. If this Chromium now runs '
              'the new script, it no longer caches the worker: revisit docs/extension-makers.md '
              'and the publisher tool\'s warning', '1.0.0', running)
        # Still there after the others' requests: the browser did not stop it meanwhile.
        guarded_keeps_running('second browser start, later')
        listener.finish()
        browser.stop()
        browser = None
        left = processes_running(host_copy)
        check(not left, 'helper processes still running after the browser stopped', [], left)
        for ext in EXTENSIONS:
            check(not [n for n in os.listdir(ext.folder) if n.startswith('.lm-stage-')],
                  'a staging folder was left behind', ext.folder)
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
    run_in_work_folder(run, parser.parse_args(), 'end-to-end')


def run_in_work_folder(test, args, name):
    """Runs test(args, work) in a new work folder, which is removed afterwards unless the test
    failed (its browser logs are there) or --keep was given."""
    work = os.path.realpath(tempfile.mkdtemp(prefix=f'lumaret-browser-{name}-'))
    started = time.monotonic()
    try:
        test(args, work)
    except Failure as e:
        print(f'FAILED: {e}\n(work folder: {work}; browser logs there)', file=sys.stderr)
        sys.exit(1)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print(f'browser {name} test passed in {time.monotonic() - started:.1f}s')


if __name__ == '__main__':
    main()
