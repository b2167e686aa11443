"""Shared pieces of the integration tests: running the program over real pipes, frames,
per-test workspaces with their own state directory, extension folders, signed feeds and
packages, and the loopback HTTPS release host on the port compiled into the test program.

run_tests.py fills CONFIG from its command line before the tests are loaded.
"""
import base64
import contextlib
import hashlib
import http.server
import json
import os
import re
import shutil
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
import release_server  # noqa: E402  (the download tests' server: certificates and routes)

CONFIG = {
    'exe': None,              # the test program (test settings compiled in)
    'release_exe': None,      # the product program of the same build
    'release_has_override': False,
    'port': 0,                # release host port compiled into the test program
    'key': None,              # TEST-ONLY Ed25519 private key (PEM) the test program trusts
    'windows': False,         # the programs are Windows executables run through `emulator`
    'emulator': [],
    'trust_tool': '',         # Windows: adds or removes the test CA in the prefix's Root store
    'lock_tool': '',          # holds a lock file from another process (tools/hold_lock.cpp)
    'hooks': False,           # the programs have the test hooks (trace, kill at a step)
    'hold_tool': '',          # Windows: holds a file without delete sharing (tools/hold_file.cpp)
    'planted_dll': '',        # Windows: a DLL that leaves a mark when loaded (tests/windows)
    'plant_probe': '',        # Windows: a program that loads DLLs from its own folder
    'exe_versions': {},       # version -> the test program built with that version
    'strace': '',             # Linux: strace, which shows the system calls of a run
}

ID = 'abcdefghijklmnopabcdefghijklmnop'
ORIGIN = f'chrome-extension://{ID}/'
STATE_DIR = 'lumaret-state'   # relative: compiled into the test program
CA_FILE = 'test-ca.pem'       # relative: compiled into the test program
PRODUCT_NAME = '卢玛瑞 Lumaret'
MANAGED = ['src', 'icons', '安装说明.html', '使用说明.html', 'manifest.json']
USAGE = '请运行安装更新助手，或从插件的更新页面使用。\n'.encode()
MAX_FRAME = 33_554_432


def timeout():
    return 180 if CONFIG['windows'] else 60


def native(path):
    """The path as the program sees it: under Wine the Unix root is drive Z:."""
    if CONFIG['windows']:
        return 'Z:' + path.replace('/', '\\')
    return path


def frame(body):
    if not isinstance(body, bytes):
        body = json.dumps(body, separators=(',', ':'), ensure_ascii=False).encode()
    return struct.pack('<I', len(body)) + body


def request(action, backup=None, **extra):
    body = {'action': action}
    if backup is not None:
        body['backup'] = backup
    body.update(extra)
    return frame(body)


def split_frames(data):
    """The bodies of the frames in `data`; anything left over fails."""
    bodies = []
    while data:
        if len(data) < 4:
            raise AssertionError(f'truncated frame header: {data!r}')
        (n,) = struct.unpack('<I', data[:4])
        if len(data) < 4 + n:
            raise AssertionError(f'truncated frame body: {data!r}')
        bodies.append(data[4:4 + n])
        data = data[4 + n:]
    return bodies


def host_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ('https_proxy', 'http_proxy', 'all_proxy', 'no_proxy')
           and not k.startswith('LUMARET_')}
    env.update(extra or {})
    return env


@contextlib.contextmanager
def wine_session():
    """Under Wine, one Wine server for the whole run instead of one per started program."""
    if not CONFIG['windows']:
        yield
        return
    server = [*CONFIG['emulator'][:-1], 'wineserver']
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([*server, '-p'], **quiet, timeout=timeout())
    try:
        # The first program in a fresh Wine session starts Wine's own background services,
        # which inherit its standard handles and live as long as the server: started here
        # without pipes, so that no later run waits for an end of output that never comes.
        subprocess.run(command([]), **quiet, timeout=600)
        yield
    finally:
        subprocess.run([*server, '-k'], **quiet, timeout=timeout())


class Run:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    @property
    def bodies(self):
        return split_frames(self.stdout)

    @property
    def frames(self):
        return [json.loads(b) for b in self.bodies]

    @property
    def states(self):
        return [f['state'] for f in self.frames]


def command(args, exe=None):
    return [*CONFIG['emulator'], exe or CONFIG['exe'], *args]


def run(args, stdin=b'', cwd=None, env=None, exe=None):
    """Runs the program to its end with `stdin` as its whole input over a real pipe."""
    p = subprocess.run(command(args, exe), input=stdin, capture_output=True, cwd=cwd,
                       env=host_env(env), timeout=timeout())
    return Run(p.returncode, p.stdout, p.stderr)


def host_copy_name(exe=None):
    """The name the installer gives its copy of `exe` (default: the test program) in the state
    folder: "lumaret-updater-<its version>", ".exe" on Windows."""
    r = run(['--version'], exe=exe)
    words = r.stdout.decode().split()
    if r.returncode != 0 or len(words) != 2:
        raise AssertionError(f'--version answered {r.stdout!r}')
    return f'lumaret-updater-{words[1]}' + ('.exe' if CONFIG['windows'] else '')


def start(args, cwd, env=None):
    return subprocess.Popen(command(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=cwd, env=host_env(env))


def stop(process):
    """Ends a program started with start() and closes its pipes."""
    process.kill()
    process.wait(timeout=timeout())
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream and not stream.closed:
            stream.close()


@contextlib.contextmanager
def held_lock(path):
    """Holds the lock of the lock file at `path` (a Unix path) from another process, taken
    the way the program takes it, for the duration of the block."""
    if not CONFIG['lock_tool']:
        raise unittest.SkipTest('no lock tool given to the test runner')
    holder = subprocess.Popen(command([native(path)], exe=CONFIG['lock_tool']),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=host_env())
    try:
        line = holder.stdout.readline()
        if line.strip() != b'locked':
            raise AssertionError(f'the lock tool did not take {path}: '
                                 f'{line + holder.stderr.read()!r}')
        yield
    finally:
        holder.stdin.close()
        holder.wait(timeout=timeout())
        holder.stdout.close()
        holder.stderr.close()


def read_frame(stream):
    """One frame body from a running program's output, or None at its end."""
    header = stream.read(4)
    if len(header) < 4:
        return None
    (n,) = struct.unpack('<I', header)
    return stream.read(n)


# ---- Extension folders, packages and feeds -----------------------------------------------------

def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data.encode() if isinstance(data, str) else data)


def write_extension(folder, version, revision, marker):
    """A complete, valid extension folder; every file depends on `marker`."""
    manifest = {'manifest_version': 3, 'name': PRODUCT_NAME, 'version': version,
                'version_name': version + '-offline',
                'permissions': ['nativeMessaging', 'storage']}
    write_file(os.path.join(folder, 'manifest.json'),
               json.dumps(manifest, ensure_ascii=False, indent=2))
    write_file(os.path.join(folder, 'src', 'update', 'revision.json'),
               json.dumps({'revision': revision}))
    write_file(os.path.join(folder, 'src', 'main.js'), f'// code {marker}\n')
    write_file(os.path.join(folder, 'icons', 'icon16.png'), f'png {marker}')
    write_file(os.path.join(folder, '安装说明.html'), f'<p>安装 {marker}</p>')
    write_file(os.path.join(folder, '使用说明.html'), f'<p>使用 {marker}</p>')


def snapshot(root, managed_only=False):
    """Relative path -> 'dir' or the file's bytes; links are never followed."""
    out = {}
    for top in sorted(os.listdir(root)):
        if managed_only and top not in MANAGED:
            continue
        path = os.path.join(root, top)
        if os.path.islink(path):
            out[top] = 'link'
        elif os.path.isdir(path):
            out[top] = 'dir'
            for base, dirs, files in os.walk(path):
                dirs.sort()
                for name in dirs + sorted(files):
                    p = os.path.join(base, name)
                    rel = os.path.relpath(p, root).replace(os.sep, '/')
                    if os.path.islink(p):
                        out[rel] = 'link'
                    elif os.path.isdir(p):
                        out[rel] = 'dir'
                    else:
                        with open(p, 'rb') as f:
                            out[rel] = f.read()
        else:
            with open(path, 'rb') as f:
                out[top] = f.read()
    return out


def zip_folder(folder):
    """The folder's files as a release package: Unix entries, mode 0644, deflated."""
    out = tempfile.SpooledTemporaryFile()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for base, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(base, name)
                info = zipfile.ZipInfo(os.path.relpath(path, folder).replace(os.sep, '/'))
                info.create_system = 3
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, 'rb') as f:
                    z.writestr(info, f.read())
    out.seek(0)
    return out.read()


def sign(payload):
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, 'payload')
        with open(data, 'wb') as f:
            f.write(payload)
        return subprocess.run(['openssl', 'pkeyutl', '-sign', '-rawin', '-inkey', CONFIG['key'],
                               '-in', data], check=True, capture_output=True).stdout


def feed(release):
    """The signed feed file for a Release (a dict in the record's member order)."""
    payload = json.dumps(release, ensure_ascii=False, indent=2).encode()
    return json.dumps({'payload': base64.b64encode(payload).decode(),
                       'signature': base64.b64encode(sign(payload)).decode()}).encode()


def serve_release(host, path, package, version, revision, notes=('首个离线版',)):
    """Serves `package` at `path` on `host` and a signed feed that names it; returns the
    release."""
    host.put(path, package)
    release = {'schema': 1, 'channel': 'offline', 'version': version, 'revision': revision,
               'url': host.url(path), 'sha256': hashlib.sha256(package).hexdigest(),
               'size': len(package), 'notes': list(notes)}
    host.put(FEED_PATH, feed(release))
    return release


def extension_id(data):
    """The browser's ID of an unpacked extension: the a-p letters of the first 16 bytes of the
    SHA-256 of `data` (its key, or its folder's path)."""
    return ''.join(chr(97 + (b >> 4)) + chr(97 + (b & 15))
                   for b in hashlib.sha256(data).digest()[:16])


GUIDE_PAGE = re.compile(r'完成安装-[0-9a-f]{12}\.html')
FOLDER_LOCK = re.compile(r'[0-9a-f]{64}\.lock')
# A download's progress line in the console modes when the output is not a terminal; the group
# is the percentage.
BYTES_LINE = re.compile(r'    已下载 \d+\.\d MB / \d+\.\d MB（(\d+)%），\d+\.\d MB/s\n')


def state_files(state, pattern):
    """Names of the files in the state folder that match `pattern` in full, sorted."""
    return sorted(n for n in os.listdir(state) if pattern.fullmatch(n))


def release_json(release):
    """A Release exactly as a Response frame writes it."""
    return json.dumps(release, separators=(',', ':'), ensure_ascii=False)


# ---- The release host --------------------------------------------------------------------------

class RecordingHandler(release_server.Handler):
    def do_GET(self):
        with self.server.lock:
            self.server.requests.append(self.path)
        super().do_GET()


class ReleaseHost(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """HTTPS on 127.0.0.1 at the port compiled into the test program, serving files below
    `root` (and the download tests' hostile routes), with a fresh test CA."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='lumaret-release-host-')
        self.root = os.path.join(self.dir, 'root')
        os.makedirs(os.path.join(self.root, 'extensions'))
        release_server.make_certificates(self.dir)
        self.ca_file = os.path.join(self.dir, 'ca.pem')
        self.requests = []
        self.lock = threading.Lock()
        try:
            super().__init__(('127.0.0.1', CONFIG['port']), RecordingHandler)
        except OSError as e:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise RuntimeError(f'release host port {CONFIG["port"]} is taken ({e}); '
                               'configure with another LUMARET_TEST_RELEASE_PORT') from e
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(os.path.join(self.dir, 'server.pem'),
                                 os.path.join(self.dir, 'server.key'))
        self.trusted = False
        if CONFIG['windows']:
            self.trust('add', native(self.ca_file))
            self.trusted = True
        self.thread = threading.Thread(target=self.serve_forever,
                                       kwargs={'poll_interval': 0.1}, daemon=True)
        self.thread.start()

    def handle_error(self, request, client_address):
        pass

    def close(self):
        self.shutdown()
        self.server_close()
        if self.trusted:
            self.trust('remove')
        shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def trust(*args):
        """The Windows program trusts only the system store: the test CA goes into the Root
        store of the test prefix while this host runs."""
        if not CONFIG['trust_tool']:
            raise RuntimeError('no tool to trust the test CA in the Wine prefix')
        subprocess.run(command(list(args), exe=CONFIG['trust_tool']), check=True,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout())

    def url(self, path):
        return f'https://localhost:{CONFIG["port"]}{path}'

    def put(self, path, data):
        write_file(os.path.join(self.root, *path.strip('/').split('/')), data)

    def remove(self, path):
        p = os.path.join(self.root, *path.strip('/').split('/'))
        if os.path.exists(p):
            os.remove(p)

    def taken(self):
        with self.lock:
            out, self.requests = self.requests, []
        return out


FEED_PATH = '/extensions/lumaret-offline-update.json'


# ---- Per-test workspace ------------------------------------------------------------------------

class Workspace:
    """A temporary folder that is the working directory of every run: the state directory and
    the trusted test CA of the test program resolve inside it."""

    def __init__(self, ca_file=None):
        self.path = os.path.realpath(tempfile.mkdtemp(prefix='lumaret-it-'))
        self.state = os.path.join(self.path, STATE_DIR)
        if ca_file:
            shutil.copyfile(ca_file, os.path.join(self.path, CA_FILE))

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def write_config(self, roots=None, raw=None):
        os.makedirs(self.state, exist_ok=True)
        data = raw if raw is not None else json.dumps({'roots': roots}, indent=2)
        write_file(os.path.join(self.state, 'config.json'), data)

    def extension(self, name='Lumaret', version='1.0.0', revision=7, marker='old'):
        """A valid extension folder recorded in the Config under ID; returns its Unix path."""
        folder = self.join(name)
        write_extension(folder, version, revision, marker)
        self.write_config({ID: native(folder)})
        return folder

    def run(self, args, stdin=b'', env=None, exe=None):
        return run(args, stdin, cwd=self.path, env=env, exe=exe)

    def host(self, stdin, env=None):
        return self.run([ORIGIN], stdin, env=env)


class ReleaseHostCase(unittest.TestCase):
    """Tests that share one release host per class and get a fresh Workspace trusting its CA
    for every test (self.ws, closed after the test)."""
    host = None

    @classmethod
    def setUpClass(cls):
        cls.host = ReleaseHost()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def setUp(self):
        self.ws = Workspace(self.host.ca_file)
        self.addCleanup(self.ws.close)
