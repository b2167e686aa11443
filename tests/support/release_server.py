#!/usr/bin/env python3
"""Loopback HTTPS release host for tests, with hostile answers and a CONNECT proxy.

  release_server.py start --state-dir DIR [--root DIR]   set up, serve in the background, return
  release_server.py stop  --state-dir DIR                stop the background server
  release_server.py serve --state-dir DIR [--root DIR]   serve in the foreground

`start` makes a test CA and two server certificates with the openssl command-line tool into
DIR (fresh keys on every start, nothing is kept in the source tree), binds five listeners on
127.0.0.1 with ephemeral ports and, once all of them accept connections, writes DIR/ports with
lines `https=<port>`, `wrong_name=<port>` and `proxy=<port>`:

  https       certificate for localhost and 127.0.0.1, signed by DIR/ca.pem
  wrong_name  the same routes behind a certificate for another name (wrong.invalid)
  proxy       an HTTP CONNECT proxy that only tunnels to 127.0.0.1; every CONNECT target is
              appended to DIR/proxy.log
  auth_proxy  the same proxy demanding Basic credentials (PROXY_USER, PROXY_PASSWORD): without
              them it answers 407 with a Basic challenge; logs `auth <target> ok|missing|wrong`
  tls_proxy   the same proxy reached over TLS (the localhost certificate); logs `tls <target>`

Routes (all below /extensions/ so that the download policy admits them):
  /extensions/bytes/<n>             200 with n bytes, byte i = (i * 7 + 3) % 256
  /extensions/headers               200 echoing the request header lines
  /extensions/target/...            200 echoing the request target, percent-decoded
  /extensions/status/<code>         that status, no Location
  /extensions/redirect/<code>       that status with Location: REDIRECT_TARGET
  /extensions/short/<said>/<sent>   200, Content-Length <said>, <sent> bytes, connection closed
  /extensions/trickle/<ms>          200, Content-Length 1000, one byte every <ms> ms
  /extensions/slow-headers/<ms>     the status line only after <ms> ms
  /extensions/dripping-headers/<ms> the status line, then 200 bytes of one header line, one
                                    every <ms> ms, then the end of the headers and a body
  /extensions/slow-file/<ms>/<path> the file below --root at /extensions/<path>, its headers at
                                    once and its body in 100 pieces spread over <ms> ms
  /extensions/ranged/<mode>/<rate>/<cut>/<target>
                                    a resumable download: <target> is a decimal n (n pattern
                                    bytes) or a file's path below --root. Honours "Range:
                                    bytes=<first>-" as <mode> says: ok (206 with the rest),
                                    full (ignores it: 200 with everything), elsewhere (206 from
                                    one byte earlier than asked), total (206 naming a total one
                                    byte larger), 416, 503, stuck (as ok, but every request
                                    is cut). Sends <rate> bytes a second (0: as fast as it
                                    can) and drops the connection once the file's byte <cut>
                                    is reached (0: never) in a request from the start (in mode
                                    stuck: in every request, at once when it starts at or after
                                    <cut>). Body bytes sent are counted per <target>
  /extensions/sent/<target>         200 with the decimal count of the body bytes that ranged
                                    routes sent for <target> so far
  anything else                     the file below --root with that path, else 404

The server ends by itself after --lifetime seconds (default 900) should nobody stop it.
"""

import argparse
import base64
import http.server
import os
import secrets
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

REDIRECT_TARGET = 'https://mirror.invalid/extensions/a"b\\c'
PROXY_USER = 'lm user'
PROXY_PASSWORD = 'p@ss:w\u00f6rd%'


# Body bytes that the ranged routes sent, per target (read through /extensions/sent/...).
SENT = {}
SENT_LOCK = threading.Lock()


def count_sent(target, n):
    with SENT_LOCK:
        SENT[target] = SENT.get(target, 0) + n


# Byte i of every generated body is (i * 7 + 3) % 256, a cycle of 256 bytes.
CYCLE = bytes((i * 7 + 3) % 256 for i in range(256))


def pattern(start, count):
    offset = start % 256
    repeated = CYCLE * ((offset + count) // 256 + 1)
    return repeated[offset:offset + count]


def openssl(*args):
    subprocess.run(['openssl', *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(state):
    """A CA with a unique name per start, and two leaf certificates signed by it."""
    tag = secrets.token_hex(6)
    ca_key, ca_pem = os.path.join(state, 'ca.key'), os.path.join(state, 'ca.pem')
    openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
            '-keyout', ca_key, '-out', ca_pem, '-days', '3', '-set_serial',
            str(secrets.randbits(63)), '-subj', f'/CN=Lumaret Test CA {tag}',
            '-addext', 'basicConstraints=critical,CA:TRUE',
            '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
    for name, alt in (('server', 'DNS:localhost,IP:127.0.0.1'), ('wrong', 'DNS:wrong.invalid')):
        key, csr, pem = (os.path.join(state, f'{name}.{ext}') for ext in ('key', 'csr', 'pem'))
        ext = os.path.join(state, f'{name}.ext')
        with open(ext, 'w') as f:
            f.write(f'subjectAltName={alt}\nbasicConstraints=CA:FALSE\n'
                    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n')
        cn = alt.split(',')[0].split(':', 1)[1]
        openssl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                '-keyout', key, '-out', csr, '-subj', f'/CN={cn}')
        openssl('x509', '-req', '-in', csr, '-CA', ca_pem, '-CAkey', ca_key, '-set_serial',
                str(secrets.randbits(63)), '-days', '2', '-extfile', ext, '-out', pem)
        os.remove(csr)
        os.remove(ext)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'lumaret-test'
    sys_version = ''

    def setup(self):
        # The TLS handshake runs here, in the connection's own thread, so a client that never
        # completes it cannot hold up the listener.
        self.request.settimeout(30)
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, fmt, *args):
        pass

    def send_plain(self, code, body=b'', extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        if body and code not in (204, 304):
            self.wfile.write(body)

    def do_GET(self):
        self.close_connection = True
        # A server has to accept the absolute form of the target too (some clients send it
        # inside a proxy tunnel); only its path counts here.
        if self.path.startswith(('https://', 'http://')):
            rest = self.path.split('://', 1)[1]
            self.path = '/' + rest.split('/', 1)[1] if '/' in rest else '/'
        parts = self.path.split('/')[1:]  # ['extensions', route, args...]
        route = parts[1] if len(parts) > 1 and parts[0] == 'extensions' else ''
        args = parts[2:]
        try:
            numbers = [int(a) for a in args]
        except ValueError:
            numbers = None
        if route == 'bytes' and numbers and len(numbers) == 1:
            self.send_plain(200, pattern(0, numbers[0]))
        elif route == 'headers':
            self.send_plain(200, str(self.headers).encode('latin-1'))
        elif route == 'target':
            self.send_plain(200, urllib.parse.unquote_to_bytes(self.path))
        elif route == 'status' and numbers and len(numbers) == 1:
            self.send_plain(numbers[0], b'' if numbers[0] < 400 else b'error body')
        elif route == 'redirect' and numbers and len(numbers) == 1:
            self.send_plain(numbers[0], b'moved', [('Location', REDIRECT_TARGET)])
        elif route == 'short' and numbers and len(numbers) == 2:
            said, sent = numbers
            self.send_response(200)
            self.send_header('Content-Length', str(said))
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(pattern(0, sent))
            self.wfile.flush()
        elif route == 'trickle' and numbers and len(numbers) == 1:
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.flush()
            for i in range(1000):  # at most 1000 steps; a client that gave up ends it early
                self.wfile.write(pattern(i, 1))
                self.wfile.flush()
                time.sleep(numbers[0] / 1000)
        elif route == 'slow-headers' and numbers and len(numbers) == 1:
            time.sleep(numbers[0] / 1000)
            self.send_plain(200, b'late')
        elif route == 'ranged' and len(args) >= 4:
            self.serve_ranged(args[0], args[1], args[2], '/'.join(args[3:]))
        elif route == 'sent' and args:
            with SENT_LOCK:
                count = SENT.get('/'.join(args), 0)
            self.send_plain(200, str(count).encode())
        elif route == 'dripping-headers' and numbers and len(numbers) == 1:
            # Every byte arrives well within any per-read time-out, so only a limit on the
            # whole exchange ends the wait for the headers.
            self.wfile.write(b'HTTP/1.1 200 OK\r\nX-Drip: ')
            for _ in range(200):  # a client that gave up ends it early
                self.wfile.write(b'a')
                self.wfile.flush()
                time.sleep(numbers[0] / 1000)
            self.wfile.write(b'\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate')
            self.wfile.flush()
        elif route == 'slow-file' and len(args) >= 2 and args[0].isdigit():
            self.serve_slowly(int(args[0]), '/'.join(['extensions'] + args[1:]))
        else:
            self.serve_file()

    def serve_slowly(self, ms, rel):
        root = self.server.root
        path = os.path.join(root, *rel.split('/')) if root else ''
        if '..' in rel.split('/') or not os.path.isfile(path):
            self.send_plain(404, b'not found')
            return
        with open(path, 'rb') as f:
            data = f.read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.flush()
        piece = len(data) // 100 + 1
        for i in range(0, len(data), piece):  # at most 100 steps; a client that left ends it
            self.wfile.write(data[i:i + piece])
            self.wfile.flush()
            time.sleep(ms / 100000)

    def ranged_body(self, target):
        if target.isdigit():
            return pattern(0, int(target))
        root = self.server.root
        if root and '..' not in target.split('/'):
            path = os.path.join(root, *target.split('/'))
            if os.path.isfile(path):
                with open(path, 'rb') as f:
                    return f.read()
        return None

    def serve_ranged(self, mode, rate, cut, target):
        body = self.ranged_body(target)
        if body is None or not rate.isdigit() or not cut.isdigit():
            self.send_plain(404, b'not found')
            return
        rate, cut, size = int(rate), int(cut), len(body)
        first = 0
        asked = self.headers.get('Range', '')
        if asked.startswith('bytes=') and asked.endswith('-') and asked[6:-1].isdigit():
            first = int(asked[6:-1])
        status, headers = 200, []
        if first and mode == '416':
            self.send_plain(416, b'', [('Content-Range', f'bytes */{size}')])
            return
        if first and mode == '503':
            self.send_plain(503, b'busy')
            return
        if first and mode != 'full':
            if first >= size:
                self.send_plain(416, b'', [('Content-Range', f'bytes */{size}')])
                return
            if mode == 'elsewhere':
                first -= 1
            total = size + 1 if mode == 'total' else size
            status = 206
            headers.append(('Content-Range', f'bytes {first}-{size - 1}/{total}'))
        else:
            first = 0
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(size - first))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.flush()
        # Pieces of a tenth of a second's worth at the set rate; the loop ends with the body
        # or where the cut falls, and a client that gives up ends it early.
        step = max(1, rate // 10) if rate else 65536
        at = first
        # The cut falls on a download from the start; in mode stuck on every request.
        end = min(size, cut) if cut and (first == 0 or mode == 'stuck') else size
        while at < end:
            piece = body[at:min(end, at + step)]
            # Counted before it goes: a client that has the whole body may ask for the count at
            # once, before this thread would run again after the write. A piece that fails to
            # go is taken back off.
            count_sent(target, len(piece))
            try:
                self.wfile.write(piece)
                self.wfile.flush()
            except BaseException:
                count_sent(target, -len(piece))
                raise
            at += len(piece)
            if rate:
                time.sleep(len(piece) / rate)
        if at < size:
            # Dropped, as a broken link drops: no TLS close, the socket just goes.
            self.request.shutdown(socket.SHUT_RDWR)
            self.close_connection = True

    def serve_file(self):
        root = self.server.root
        rel = self.path.split('?', 1)[0].lstrip('/')
        if root and '..' not in rel.split('/'):
            path = os.path.join(root, *rel.split('/'))
            if os.path.isfile(path):
                with open(path, 'rb') as f:
                    self.send_plain(200, f.read())
                return
        self.send_plain(404, b'not found')

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            pass  # a client that leaves early (time limit, refused certificate) is expected


class HttpsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, certfile, keyfile, root):
        super().__init__(('127.0.0.1', 0), Handler)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(certfile, keyfile)
        self.root = root

    def handle_error(self, request, client_address):
        pass  # handshake failures are part of the tests


class ProxyHandler(socketserver.BaseRequestHandler):
    def log(self, line):
        with self.server.log_lock, open(self.server.log_path, 'a') as log:
            log.write(line + '\n')

    def authorization(self, head):
        """'ok', 'missing' or 'wrong' for the Proxy-Authorization of a CONNECT."""
        expected = base64.b64encode(f'{PROXY_USER}:{PROXY_PASSWORD}'.encode()).decode()
        for line in head.split(b'\r\n')[1:]:
            name, _, value = line.decode('latin-1').partition(':')
            if name.strip().lower() == 'proxy-authorization':
                return 'ok' if value.strip() == 'Basic ' + expected else 'wrong'
        return 'missing'

    def handle(self):
        client = self.request
        client.settimeout(30)
        if self.server.kind == 'tls':
            try:
                client = self.server.tls.wrap_socket(client, server_side=True)
            except (ssl.SSLError, OSError):
                return
        head = b''
        while b'\r\n\r\n' not in head and len(head) < 16384:
            chunk = client.recv(4096)
            if not chunk:
                return
            head += chunk
        request_line = head.split(b'\r\n', 1)[0].decode('latin-1')
        fields = request_line.split(' ')
        if len(fields) != 3 or fields[0] != 'CONNECT':
            client.sendall(b'HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n')
            return
        target = fields[1]
        if self.server.kind == 'auth':
            verdict = self.authorization(head)
            self.log(f'auth {target} {verdict}')
            if verdict != 'ok':
                client.sendall(b'HTTP/1.1 407 Proxy Authentication Required\r\n'
                               b'Proxy-Authenticate: Basic realm="lumaret-test"\r\n'
                               b'Content-Length: 0\r\nConnection: close\r\n\r\n')
                return
        elif self.server.kind == 'tls':
            self.log(f'tls {target}')
        else:
            self.log(target)
        _, _, port = target.rpartition(':')
        try:
            # Only loopback is ever reached, whatever name the client asked for.
            upstream = socket.create_connection(('127.0.0.1', int(port)), timeout=10)
        except (ValueError, OSError):
            client.sendall(b'HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n')
            return
        rest = head.split(b'\r\n\r\n', 1)[1]
        client.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
        with upstream:
            if rest:
                upstream.sendall(rest)
            pipe(client, upstream)


def pipe(a, b):
    a.settimeout(None)
    b.settimeout(None)
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [], 60)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True

    def __init__(self, log_path, log_lock, kind='plain', tls=None):
        super().__init__(('127.0.0.1', 0), ProxyHandler)
        self.log_path = log_path
        self.log_lock = log_lock
        self.kind = kind
        self.tls = tls

    def handle_error(self, request, client_address):
        pass


def serve(state, root, lifetime):
    make_certificates(state)
    j = lambda name: os.path.join(state, name)  # noqa: E731
    open(j('proxy.log'), 'w').close()
    servers = {
        'https': HttpsServer(j('server.pem'), j('server.key'), root),
        'wrong_name': HttpsServer(j('wrong.pem'), j('wrong.key'), root),
    }
    log_lock = threading.Lock()
    servers['proxy'] = ProxyServer(j('proxy.log'), log_lock)
    servers['auth_proxy'] = ProxyServer(j('proxy.log'), log_lock, 'auth')
    servers['tls_proxy'] = ProxyServer(j('proxy.log'), log_lock, 'tls', servers['https'].tls)
    for server in servers.values():
        threading.Thread(target=server.serve_forever, kwargs={'poll_interval': 0.1},
                         daemon=True).start()
    with open(j('ports.tmp'), 'w') as f:
        for name, server in servers.items():
            f.write(f'{name}={server.server_address[1]}\n')
    os.replace(j('ports.tmp'), j('ports'))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait(lifetime)
    for server in servers.values():
        server.shutdown()
        server.server_close()


def start(state, root, lifetime):
    os.makedirs(state, exist_ok=True)
    stop(state)
    for name in ('ports', 'ports.tmp'):
        if os.path.exists(os.path.join(state, name)):
            os.remove(os.path.join(state, name))
    command = [sys.executable, os.path.abspath(__file__), 'serve', '--state-dir', state,
               '--lifetime', str(lifetime)]
    if root:
        command += ['--root', root]
    with open(os.path.join(state, 'server.log'), 'w') as log:
        # Own session and no inherited pipes: whoever ran `start` (CTest, a test binary) is not
        # kept waiting for output from the server.
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True,
                                 close_fds=True)
    with open(os.path.join(state, 'server.pid'), 'w') as f:
        f.write(str(child.pid))
    deadline = time.monotonic() + 30
    while not os.path.exists(os.path.join(state, 'ports')):
        if child.poll() is not None or time.monotonic() > deadline:
            with open(os.path.join(state, 'server.log')) as log:
                sys.stderr.write(log.read())
            sys.exit('release server did not start')
        time.sleep(0.05)
    print(open(os.path.join(state, 'ports')).read(), end='')


def is_our_server(pid):
    """Guards against a recycled process id when the server already ended by itself."""
    try:
        with open(f'/proc/{pid}/cmdline', 'rb') as f:
            return os.path.basename(__file__).encode() in f.read()
    except FileNotFoundError:
        return not os.path.isdir('/proc')  # no /proc: trust the id file


def stop(state):
    pid_file = os.path.join(state, 'server.pid')
    if not os.path.exists(pid_file):
        return
    with open(pid_file) as f:
        pid = int(f.read().strip() or 0)
    os.remove(pid_file)
    if pid <= 0 or not is_our_server(pid):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(100):  # up to 5 s
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('action', choices=['start', 'stop', 'serve'])
    parser.add_argument('--state-dir', required=True)
    parser.add_argument('--root', default='')
    parser.add_argument('--lifetime', type=float, default=900)
    a = parser.parse_args()
    state = os.path.abspath(a.state_dir)
    root = os.path.abspath(a.root) if a.root else ''
    if a.action == 'start':
        start(state, root, a.lifetime)
    elif a.action == 'stop':
        stop(state)
    else:
        serve(state, root, a.lifetime)


if __name__ == '__main__':
    main()
