#!/usr/bin/env python3
"""The helper's benchmarks. bench/run builds the programs and calls this script.

Every figure is taken from outside the measured process: wall time from just before the process
is started to its reaping, peak resident memory from the kernel's accounting of the reaped
process and of every child it waited for (os.wait4). Each benchmark alternates a run of the
subject with a run of its reference, so that drift in a noisy machine touches both alike, and
reports the median, minimum and maximum of the per-pair ratios.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests', 'integration'))
import harness  # noqa: E402  (the loopback HTTPS release host of the tests)

PRODUCT_NAME = '卢玛瑞 Lumaret'
EXTENSION_ID = 'abcdefghijklmnopabcdefghijklmnop'
ORIGIN = f'chrome-extension://{EXTENSION_ID}/'
MiB = 1 << 20
MAX_PACKAGE = 33_554_432
MAX_ENTRIES = 1000
MAX_DECLARED = 104_857_600
MAX_FRAME = 33_554_432


# ---- Measuring processes -----------------------------------------------------------------------

class Sample:
    def __init__(self, seconds, peak_bytes, returncode, stdout, stderr, cpu=0.0, faults=0):
        self.seconds = seconds
        self.cpu = cpu  # user + system seconds of the process and its reaped children
        self.faults = faults  # minor page faults, likewise
        self.peak = peak_bytes
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr


SPAWN = None  # the launcher that times the process (bench/spawn.cpp), set by main


def measure(argv, stdin=b'', cwd=None, env=None):
    """Runs argv to its end through the launcher over real pipes, feeding `stdin`, and returns
    its wall time and the peak resident set of the process and of the children it reaped."""
    out, err = [], []

    def pump_in(stream):
        try:
            stream.write(stdin)
        except BrokenPipeError:
            pass
        finally:
            try:
                stream.close()
            except BrokenPipeError:
                pass

    def pump_out(stream, into):
        into.append(stream.read())
        stream.close()

    # A request that fits in the pipe is in it before the process starts, as when the browser
    # writes it at once; a larger one is fed by a thread while the process reads.
    prefilled = len(stdin) <= 65536
    if prefilled:
        read_end, write_end = os.pipe()
        os.write(write_end, stdin)
        os.close(write_end)
    with tempfile.NamedTemporaryFile(prefix='spawn-', suffix='.txt') as result:
        p = subprocess.Popen([SPAWN, result.name, *argv],
                             stdin=read_end if prefilled else subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=env)
        threads = [threading.Thread(target=pump_out, args=(p.stdout, out)),
                   threading.Thread(target=pump_out, args=(p.stderr, err))]
        if prefilled:
            os.close(read_end)
        else:
            threads.append(threading.Thread(target=pump_in, args=(p.stdin,)))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if p.wait() != 0:
            raise SystemExit(f'the launcher failed for {argv}: {err[0]!r}')
        ns, kib, code, cpu, faults = (int(x) for x in open(result.name).read().split())
    return Sample(ns / 1e9, kib * 1024, code, out[0], err[0], cpu / 1e9, faults)


def frame(body):
    if not isinstance(body, bytes):
        body = json.dumps(body, separators=(',', ':'), ensure_ascii=False).encode()
    return struct.pack('<I', len(body)) + body


def frames(data):
    out = []
    while len(data) >= 4:
        (n,) = struct.unpack('<I', data[:4])
        out.append(json.loads(data[4:4 + n]))
        data = data[4 + n:]
    return out


class Pairs:
    """Alternating runs of a subject and its reference."""

    def __init__(self, name, reference):
        self.name = name
        self.reference = reference
        self.subject = []
        self.base = []

    def add(self, subject, base):
        self.subject.append(subject)
        self.base.append(base)

    @property
    def ratios(self):
        return [s.seconds / b.seconds for s, b in zip(self.subject, self.base)]

    @property
    def ratio(self):
        return statistics.median(self.ratios)

    def row(self, target, met, memory=''):
        r = self.ratios
        return {
            'benchmark': self.name,
            'reference': self.reference,
            'runs': len(r),
            'subject': statistics.median(s.seconds for s in self.subject),
            'base': statistics.median(b.seconds for b in self.base),
            'ratio': self.ratio,
            'min': min(r),
            'max': max(r),
            'peak': max(s.peak for s in self.subject),
            'base_peak': max(b.peak for b in self.base),
            'target': target,
            'met': met,
            'memory': memory,
        }


# ---- Extension folders and packages ------------------------------------------------------------

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data.encode() if isinstance(data, str) else data)


def content(rng, size, random_share):
    """`size` bytes of which `random_share` is incompressible and the rest source-like text."""
    noisy = int(size * random_share)
    line = f'export const value{rng.randrange(1 << 20)} = "lumaret";\n'.encode()
    text = (line * (size // len(line) + 1))[:size - noisy]
    return rng.randbytes(noisy) + text


def make_extension(folder, version, revision, modules, files_per_module, file_size,
                   random_share, big_file=0, seed=1):
    """A valid extension folder: manifest, guide pages, icons, revision file, `modules` folders
    of `files_per_module` files below src/ and, when `big_file` is not 0, one data file of that
    size. Returns (files, directories) written."""
    rng = random.Random(seed)
    shutil.rmtree(folder, ignore_errors=True)
    manifest = {'manifest_version': 3, 'name': PRODUCT_NAME, 'version': version,
                'version_name': version + '-offline',
                'permissions': ['nativeMessaging', 'storage']}
    write(os.path.join(folder, 'manifest.json'), json.dumps(manifest, ensure_ascii=False))
    write(os.path.join(folder, '安装说明.html'), f'<p>安装 {version}</p>')
    write(os.path.join(folder, '使用说明.html'), f'<p>使用 {version}</p>')
    for size in (16, 48, 128):
        write(os.path.join(folder, 'icons', f'icon{size}.png'), rng.randbytes(size * 8))
    write(os.path.join(folder, 'src', 'update', 'revision.json'),
          json.dumps({'revision': revision}))
    files, dirs = 7, 4  # the files above; icons, src, src/update and the folder's own entry
    if big_file:
        write(os.path.join(folder, 'src', 'data', 'dictionary.bin'),
              content(rng, big_file, random_share))
        files, dirs = files + 1, dirs + 1
    for m in range(modules):
        for f in range(files_per_module):
            write(os.path.join(folder, 'src', f'mod{m:02d}', f'part{f:03d}.js'),
                  content(rng, file_size, random_share))
        files += files_per_module
        dirs += 1
    return files, dirs - 1  # the folder itself is not an entry of a package


def publish(tools, folder, version, note):
    """Publishes the folder with the publisher's tool; returns the package's file name, its
    bytes on disk and the output folder."""
    out = os.path.join(tools.work, f'published-{version}')
    shutil.rmtree(out, ignore_errors=True)
    url = tools.host.url(f'/extensions/lumaret-{version}.zip')
    public_key = subprocess.run([tools.publish, 'pubkey', tools.key], check=True,
                                capture_output=True, text=True).stdout.split()[-1]
    # Each benchmark's release stands alone: a first release, without a helper program.
    subprocess.run([tools.publish, 'release', folder, url, tools.key, out, '--note', note,
                    '--host', f'localhost:{harness.CONFIG["port"]}', '--expect-key', public_key,
                    '--first-release', '--drop-helper'],
                   check=True, stdout=subprocess.DEVNULL)
    return out


def serve(tools, published):
    for name in os.listdir(published):
        if name != 'release.json':
            with open(os.path.join(published, name), 'rb') as f:
                tools.host.put('/extensions/' + name, f.read())


def package_facts(published):
    with open(os.path.join(published, 'release.json'), 'rb') as f:
        release = json.load(f)
    path = os.path.join(published, os.path.basename(release['url']))
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    return {'path': path, 'url': release['url'], 'size': os.path.getsize(path),
            'entries': len(infos), 'declared': sum(i.file_size for i in infos),
            'largest': max(i.file_size for i in infos)}


# ---- The benchmarks ----------------------------------------------------------------------------

class Tools:
    pass


def set_config(tools, folder):
    os.makedirs(tools.state, exist_ok=True)
    with open(os.path.join(tools.state, 'config.json'), 'w') as f:
        json.dump({'roots': {EXTENSION_ID: folder}}, f)


def fresh_copy(template, folder):
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(template, folder, symlinks=True)


def host_run(tools, request):
    return measure([tools.exe, ORIGIN], frame(request), env=tools.env)


def expect_state(sample, state, what):
    got = frames(sample.stdout)
    if sample.returncode != 0 or not got or got[-1].get('state') != state:
        raise SystemExit(f'{what}: expected {state!r}, got status {sample.returncode}, '
                         f'frames {got!r}, stderr {sample.stderr.decode(errors="replace")!r}')


def pipeline_command(tools, facts, out):
    return ['bash', '-c', 'curl -sS --fail --cacert "$1" -o "$2/pkg" "$3" && '
            'sha256sum "$2/pkg" >/dev/null && unzip -q "$2/pkg" -d "$2/out"', 'pipeline',
            tools.ca, out, facts['url']]


def status_folder(tools):
    folder = os.path.join(tools.work, 'status', 'Lumaret')
    files, _ = make_extension(folder, '1.0.0', 10, modules=19, files_per_module=15,
                              file_size=2048, random_share=0.3)
    return folder, files


def load_note(pairs):
    """CPU time (user + system) and minor page faults of both sides: figures that other load on
    the machine moves far less than wall time."""
    cpu = statistics.median(s.cpu / b.cpu for s, b in zip(pairs.subject, pairs.base) if b.cpu)
    return (f'CPU {statistics.median(s.cpu for s in pairs.subject) * 1000:.2f} ms against '
            f'{statistics.median(b.cpu for b in pairs.base) * 1000:.2f} ms (median ratio '
            f'{cpu:.2f}); minor faults {statistics.median(s.faults for s in pairs.subject):.0f} '
            f'against {statistics.median(b.faults for b in pairs.base):.0f}')


def bench_status(tools, runs):
    folder, files = status_folder(tools)
    set_config(tools, folder)
    request = {'action': 'status'}
    expect_state(host_run(tools, request), 'ready', 'status')
    pairs = Pairs(f'status round trip ({files} files)', 'C floor (read, write, exit)')
    for i in range(runs):
        s = host_run(tools, request)
        b = measure([tools.floor], frame(request))
        if i == 0:
            expect_state(s, 'ready', 'status')
            expect_state(b, 'ready', 'floor')
        pairs.add(s, b)
    return pairs.row('ratio <= 1.5', pairs.ratio <= 1.5, load_note(pairs))


def wine_path(path):
    return 'Z:' + path.replace('/', '\\')


def bench_wine_status(tools, runs, exe, floor, minimal_floor=''):
    """The status round trip of the Windows executable under Wine against the floors built for
    Windows with the same toolchain, also under Wine: the C floor (information: it maps the C
    runtime) and, when given, the minimal one (bench/floor_windows.c: standard handles,
    ReadFile, WriteFile, no other DLL), with the target ratio <= 1.5. Both against the same
    runs of the program, taken in turn."""
    folder, files = status_folder(tools)
    state = os.path.join(tools.work, 'wine-state')  # the build's state folder, relative to cwd
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, 'config.json'), 'w') as f:
        json.dump({'roots': {EXTENSION_ID: wine_path(folder)}}, f)
    env = dict(tools.env, WINEPREFIX=os.path.join(tools.work, 'wineprefix'), WINEDEBUG='-all',
               WINEDLLOVERRIDES='winemenubuilder.exe=d;mscoree=d;mshtml=d')
    request = frame({'action': 'status'})
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # One Wine server for the whole run, as a browser session would have; its services are
    # started once here, without pipes, so no later run waits on their inherited handles.
    if not os.path.isdir(env['WINEPREFIX']):
        subprocess.run(['wineboot', '-i'], env=env, **quiet, timeout=600, check=True)
    subprocess.run(['wineserver', '-p'], env=env, **quiet)  # already running: status 2
    name = f'status under Wine ({files} files)'
    c_pairs = Pairs(name, 'C floor under Wine')
    minimal_pairs = Pairs(name, 'kernel32-only floor under Wine')
    try:
        subprocess.run(['wine', floor], env=env, **quiet, timeout=600)
        for i in range(runs):
            s = measure(['wine', exe, ORIGIN], request, cwd=tools.work, env=env)
            b = measure(['wine', floor], request, env=env)
            m = measure(['wine', minimal_floor], request, env=env) if minimal_floor else None
            if i == 0:
                expect_state(s, 'ready', 'status under Wine')
                expect_state(b, 'ready', 'floor under Wine')
                if m:
                    expect_state(m, 'ready', 'minimal floor under Wine')
            c_pairs.add(s, b)
            if m:
                minimal_pairs.add(s, m)
    finally:
        subprocess.run(['wineserver', '-k'], env=env, **quiet)
    rows = [c_pairs.row('information', True, load_note(c_pairs))]
    if minimal_floor:
        rows.append(minimal_pairs.row('ratio <= 1.5', minimal_pairs.ratio <= 1.5,
                                      load_note(minimal_pairs)))
    return rows


def prepare_large(tools):
    """Publishes the largest package the helper accepts and an older small release."""
    large = os.path.join(tools.work, 'large-src')
    # 1,000 entries with every directory counted; about a third of each file is incompressible
    # so that the deflated package lands just under 32 MiB for a declared total near 100 MiB.
    files, dirs = make_extension(large, '3.0.0', 30, modules=45, files_per_module=20,
                                 file_size=106_000, random_share=0.322, big_file=6 * MiB,
                                 seed=3)
    filler = MAX_ENTRIES - files - dirs - 1  # src/extra/ is an entry too
    for i in range(filler):  # top up to exactly 1,000 entries with small files
        write(os.path.join(large, 'src', 'extra', f'f{i:03d}.js'), f'// {i}\n' * 10)
    published = publish(tools, large, '3.0.0', 'Lumaret 3.0.0 (largest package)')
    facts = package_facts(published)
    if facts['entries'] != MAX_ENTRIES or facts['size'] > MAX_PACKAGE or \
            facts['declared'] > MAX_DECLARED:
        raise SystemExit(f'the largest package is out of bounds: {facts}')
    old = os.path.join(tools.work, 'old-template', 'Lumaret')
    make_extension(old, '2.0.0', 20, modules=19, files_per_module=15, file_size=2048,
                   random_share=0.3, seed=2)
    return published, facts, old


def bench_update(tools, runs, published, facts, old):
    serve(tools, published)
    folder = os.path.join(tools.work, 'update', 'Lumaret')
    set_config(tools, folder)
    request = {'action': 'update', 'backup': {'words': ['卢玛瑞'], 'settings': {'theme': 'dark'}}}
    pairs = Pairs('full update, largest package', 'curl + sha256sum + unzip')
    for _ in range(runs):
        fresh_copy(old, folder)
        s = host_run(tools, request)
        expect_state(s, 'restart-required', 'update')
        with tempfile.TemporaryDirectory(dir=tools.work) as out:
            b = measure(pipeline_command(tools, facts, out))
            if b.returncode != 0:
                raise SystemExit(f'pipeline failed: {b.stderr!r}')
        pairs.add(s, b)
    # The package is hashed as it arrives and unpacked from disk an entry piece at a time, so
    # neither the package nor its largest entry is ever held whole: the helper's peak stays
    # within half again the pipeline's own (curl, sha256sum and unzip each at their largest).
    peak = max(x.peak for x in pairs.subject)
    limit = 1.5 * max(x.peak for x in pairs.base)
    return pairs.row('ratio <= 0.65', pairs.ratio <= 0.65 and peak <= limit,
                     f'peak limit {limit / MiB:.1f} MiB (1.5 x the pipeline\'s peak)')


def bench_backup(tools, runs):
    src = os.path.join(tools.work, 'backup-src')
    make_extension(src, '5.0.0', 50, modules=19, files_per_module=15, file_size=2048,
                   random_share=0.3, seed=5)
    serve(tools, publish(tools, src, '5.0.0', 'Lumaret 5.0.0'))
    old = os.path.join(tools.work, 'backup-template', 'Lumaret')
    make_extension(old, '4.0.0', 40, modules=19, files_per_module=15, file_size=2048,
                   random_share=0.3, seed=4)
    folder = os.path.join(tools.work, 'backup', 'Lumaret')
    set_config(tools, folder)
    tiny = {'action': 'update', 'backup': {'words': ['卢玛瑞']}}
    shell = json.dumps({'action': 'update', 'backup': {'blob': ''}}, separators=(',', ':'))
    blob = 'x' * (MAX_FRAME - len(shell.encode()))
    large = {'action': 'update', 'backup': {'blob': blob}}
    backup_bytes = len(json.dumps(large['backup'], separators=(',', ':')))
    pairs = Pairs('update with a 32 MiB backup', 'the same update, tiny backup')
    # The floor of storing the backup: the same bytes written to a new file on the same file
    # system and flushed, by dd.
    blob_file = os.path.join(tools.work, 'backup-bytes.json')
    write(blob_file, json.dumps(large['backup'], separators=(',', ':')))
    dd_out = os.path.join(tools.work, 'backup-dd.json')
    dd = ['dd', f'if={blob_file}', f'of={dd_out}', 'bs=1M', 'conv=fsync', 'status=none']
    floors = []
    for _ in range(runs):
        fresh_copy(old, folder)
        s = host_run(tools, large)
        expect_state(s, 'restart-required', 'update with a large backup')
        fresh_copy(old, folder)
        b = host_run(tools, tiny)
        expect_state(b, 'restart-required', 'update with a tiny backup')
        pairs.add(s, b)
        if os.path.exists(dd_out):
            os.remove(dd_out)
        f = measure(dd)
        if f.returncode != 0:
            raise SystemExit(f'dd failed: {f.stderr!r}')
        floors.append(f)
    extra_wall = statistics.median(s.seconds - b.seconds for s, b in zip(pairs.subject, pairs.base))
    extra_peak = statistics.median(s.peak - b.peak for s, b in zip(pairs.subject, pairs.base))
    row = pairs.row('+0.25 s, +2.2 x backup', extra_wall <= 0.25 and
                    extra_peak <= 2.2 * backup_bytes,
                    f'extra wall {extra_wall * 1000:.0f} ms, extra peak '
                    f'{extra_peak / MiB:.1f} MiB = {extra_peak / backup_bytes:.2f} x backup '
                    f'({backup_bytes / MiB:.1f} MiB)')
    # The same extra, run by run, against the floor measured right after it.
    extras = [s.seconds - b.seconds for s, b in zip(pairs.subject, pairs.base)]
    over = [e / f.seconds for e, f in zip(extras, floors)]
    extra_cpu = statistics.median(s.cpu - b.cpu for s, b in zip(pairs.subject, pairs.base))
    floor_row = {
        'benchmark': 'backup extra over its floor', 'reference': 'dd conv=fsync, same bytes',
        'runs': len(over), 'subject': statistics.median(extras),
        'base': statistics.median(f.seconds for f in floors), 'ratio': statistics.median(over),
        'min': min(over), 'max': max(over), 'peak': row['peak'],
        'base_peak': max(f.peak for f in floors), 'target': 'ratio <= 2.0',
        'met': statistics.median(over) <= 2.0,
        'memory': f'extra CPU {extra_cpu * 1000:.1f} ms against dd CPU '
                  f'{statistics.median(f.cpu for f in floors) * 1000:.1f} ms'}
    return [row, floor_row]


def tree_bytes(root):
    total = 0
    for parent, _, files in os.walk(root):
        total += sum(os.path.getsize(os.path.join(parent, f)) for f in files)
    return total


def bench_history(tools, runs, updates=100):
    """status on a folder after `updates` real updates, as the helper leaves it, against the same
    folder without any history; and the working folder's size against its bound."""
    base = os.path.join(tools.work, 'history')
    folder = os.path.join(base, 'Lumaret')
    bare = os.path.join(base, 'Bare')
    shutil.rmtree(base, ignore_errors=True)
    files, _ = make_extension(folder, '1.0.0', 100, modules=19, files_per_module=15,
                              file_size=2048, random_share=0.3)
    set_config(tools, folder)
    src = os.path.join(base, 'src')
    managed = ['src', 'icons', '安装说明.html', '使用说明.html', 'manifest.json']
    largest_release = tree_bytes(folder)
    data = 0
    for n in range(1, updates + 1):
        make_extension(src, f'1.{n}.0', 100 + n, modules=19, files_per_module=15,
                       file_size=2048, random_share=0.3, seed=100 + n)
        largest_release = max(largest_release, tree_bytes(src))
        serve(tools, publish(tools, src, f'1.{n}.0', f'history {n}'))
        backup = {'words': ['卢玛瑞'] * 20, 'update': n}
        expect_state(host_run(tools, {'action': 'update', 'backup': backup}),
                     'restart-required', f'update {n}')
        data += len(json.dumps(backup, separators=(',', ':'), ensure_ascii=False).encode())
    shutil.copytree(folder, bare, ignore=lambda d, names: ['.lm-updater'] if d == folder else [])
    bare_id = 'pppppppppppppppppppppppppppppppp'
    with open(os.path.join(tools.state, 'config.json'), 'w') as f:
        json.dump({'roots': {EXTENSION_ID: folder, bare_id: bare}}, f)

    updater = os.path.join(folder, '.lm-updater')
    used = tree_bytes(updater)
    journal = os.path.getsize(os.path.join(updater, 'journal.json'))
    copies = sum(1 for n in os.listdir(updater) if n.startswith('backup-') and
                 any(os.path.exists(os.path.join(updater, n, m)) for m in managed))
    bound = 2 * largest_release + data + journal
    request = frame({'action': 'status'})
    pairs = Pairs(f'status, {updates} past updates', 'status, the same folder without')
    for i in range(runs):
        s = measure([tools.exe, ORIGIN], request, env=tools.env)
        b = measure([tools.exe, f'chrome-extension://{bare_id}/'], request, env=tools.env)
        if i == 0:
            expect_state(s, 'ready', 'status with history')
            expect_state(b, 'ready', 'status without history')
        pairs.add(s, b)
    return [pairs.row('ratio <= 1.10', pairs.ratio <= 1.10, load_note(pairs)),
            {'benchmark': f'working folder after {updates} updates',
             'reference': '2 releases + data + journal', 'runs': 1, 'subject': 0, 'base': 0,
             'ratio': used / bound, 'min': used / bound, 'max': used / bound,
             'peak': 0, 'base_peak': 0, 'target': 'ratio <= 1.0', 'met': used <= bound,
             'memory': f'{used:,} bytes in .lm-updater ({copies} code copies, {files} files a '
                       f'release) against {bound:,} = 2 x {largest_release:,} + {data:,} '
                       f'data + {journal:,} journal'}]


def bench_install(tools, runs, published, facts):
    serve(tools, published)
    pairs = Pairs('install --prepare-integration', 'curl + sha256sum + unzip')
    for i in range(runs):
        chosen = os.path.join(tools.work, 'install', f'run{i}')
        shutil.rmtree(chosen, ignore_errors=True)
        os.makedirs(chosen)
        s = measure([tools.exe, '--prepare-integration', chosen], env=tools.env)
        if s.returncode != 0 or not s.stdout.decode().splitlines()[-1].startswith(
                'INSTALL_RESULT '):
            raise SystemExit(f'install failed: {s.stdout!r} {s.stderr!r}')
        shutil.rmtree(chosen)
        with tempfile.TemporaryDirectory(dir=tools.work) as out:
            b = measure(pipeline_command(tools, facts, out))
            if b.returncode != 0:
                raise SystemExit(f'pipeline failed: {b.stderr!r}')
        pairs.add(s, b)
    return pairs.row('ratio <= 1.1', pairs.ratio <= 1.1)


def windows_exe(path, objdump):
    size = os.path.getsize(path)
    listing = subprocess.run([objdump, '-p', path], check=True, capture_output=True,
                             text=True).stdout
    dlls = sorted({line.split(':', 1)[1].strip().lower() for line in listing.splitlines()
                   if line.strip().startswith('DLL Name:')})
    symbols = subprocess.run([objdump, '-h', path], check=True, capture_output=True,
                             text=True).stdout
    stripped = '.debug_' not in symbols and '.symtab' not in symbols
    # The same rule as scripts/check-windows-imports, which holds the list of known DLLs.
    system_only = subprocess.run(['bash', os.path.join(os.path.dirname(__file__), '..', 'scripts',
                                                       'check-windows-imports'), path],
                                 capture_output=True).returncode == 0
    return {'size': size, 'dlls': dlls, 'stripped': stripped,
            'met': size <= 3 * MiB and stripped and system_only}


# ---- Report ------------------------------------------------------------------------------------

def mib(n):
    return f'{n / MiB:.1f}'


def ms(s):
    return f'{s * 1000:.1f}' if s < 1 else f'{s * 1000:.0f}'


def print_table(rows):
    head = (f'{"benchmark":<34} {"reference":<30} {"runs":>4} {"subject ms":>10} '
            f'{"ref ms":>8} {"ratio":>6} {"min":>6} {"max":>6} {"peak MiB":>8} '
            f'{"ref MiB":>8}  {"target":<24} met')
    print(head)
    print('-' * len(head))
    for r in rows:
        print(f'{r["benchmark"]:<34} {r["reference"]:<30} {r["runs"]:>4} '
              f'{ms(r["subject"]):>10} {ms(r["base"]):>8} {r["ratio"]:>6.2f} {r["min"]:>6.2f} '
              f'{r["max"]:>6.2f} {mib(r["peak"]):>8} {mib(r["base_peak"]):>8}  '
              f'{r["target"]:<24} {"yes" if r["met"] else "NO"}')
        if r['memory']:
            print(f'{"":<34} {r["memory"]}')


def main():
    p = argparse.ArgumentParser(description=__doc__)
    for name in ('exe', 'publish', 'key', 'work', 'floor', 'ca', 'spawn'):
        p.add_argument('--' + name, required=True)
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--windows-exe', default='')
    p.add_argument('--windows-floor', default='')
    p.add_argument('--windows-minimal-floor', default='')
    p.add_argument('--wine-runs', type=int, default=41)
    p.add_argument('--objdump', default='x86_64-w64-mingw32-objdump')
    p.add_argument('--runs', type=int, default=7, help='pairs for the long benchmarks')
    p.add_argument('--status-runs', type=int, default=201)
    p.add_argument('--only', default='', help='comma-separated: status,update,backup,install,'
                                              'history, windows (size, imports, status under '
                                              'Wine)')
    a = p.parse_args()
    only = set(filter(None, a.only.split(',')))

    def wanted(name):
        return not only or name in only

    global SPAWN
    SPAWN = a.spawn
    tools = Tools()
    tools.exe, tools.publish, tools.key, tools.floor = a.exe, a.publish, a.key, a.floor
    tools.work, tools.ca = a.work, a.ca
    tools.state = os.path.join(a.work, 'state')
    # Proxy variables of the caller's shell must not route loopback traffic.
    tools.env = harness.host_env()
    os.makedirs(tools.work, exist_ok=True)

    harness.CONFIG['port'] = a.port
    rows = []
    tools.host = harness.ReleaseHost()
    try:
        shutil.copyfile(tools.host.ca_file, tools.ca)
        if wanted('status'):
            print('== status round trip', flush=True)
            rows.append(bench_status(tools, a.status_runs))
        if wanted('windows') and a.windows_exe and a.windows_floor:
            print('== status round trip under Wine', flush=True)
            rows.extend(bench_wine_status(tools, a.wine_runs, a.windows_exe, a.windows_floor,
                                          a.windows_minimal_floor))
        if wanted('update') or wanted('install'):
            print('== publishing the largest package', flush=True)
            published, facts, old = prepare_large(tools)
            print(f'   {facts["size"]:,} bytes, {facts["entries"]} entries, declared '
                  f'{facts["declared"]:,} bytes, largest entry {facts["largest"]:,} bytes',
                  flush=True)
            if wanted('update'):
                print('== full update of the largest package', flush=True)
                rows.append(bench_update(tools, a.runs, published, facts, old))
            if wanted('install'):
                print('== install from the largest package', flush=True)
                rows.append(bench_install(tools, a.runs, published, facts))
        if wanted('backup'):
            print('== update with a 32 MiB backup', flush=True)
            rows.extend(bench_backup(tools, a.runs))
        if wanted('history'):
            print('== status after 100 updates', flush=True)
            rows.extend(bench_history(tools, a.status_runs))
    finally:
        tools.host.close()

    print()
    print_table(rows)
    met = all(r['met'] for r in rows)
    if wanted('windows') and a.windows_exe:
        w = windows_exe(a.windows_exe, a.objdump)
        print(f'\nWindows exe: {w["size"]:,} bytes ({w["size"] / MiB:.2f} MiB, target <= '
              f'{3 * MiB:,} bytes, {3 * MiB - w["size"]:+,} to spare), '
              f'{"stripped" if w["stripped"] else "NOT stripped"}; imports: '
              f'{", ".join(w["dlls"])}; {"met" if w["met"] else "NOT MET"}')
        met = met and w['met']
    return 0 if met else 1


if __name__ == '__main__':
    sys.exit(main())
