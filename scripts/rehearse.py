#!/usr/bin/env python3
"""Rehearses a release before it is uploaded: what a user of the live release goes through.

  scripts/rehearse <new output folder> --previous <live output folder>
                   [--program EXE --key KEY.pem --port N] [--work DIR] [--keep]

Both folders are output folders of `lumaret-publish release` (the feed, the package and the
helper programs it names, beside each other). The rehearsal, all inside one folder of its own
(--work, default a new temporary folder, removed at the end unless --keep):

1. a throwaway feed key (openssl) and a helper built for a loopback release host that trusts
   it and a throwaway CA (or, with --program, such a helper built already: the key it trusts
   and the port it was built for come with it);
2. copies of both feeds with their URLs moved to the loopback host, signed with the throwaway
   key; the packages and helper programs are served with their bytes unchanged;
3. a loopback HTTPS release host with the throwaway CA, serving the live release;
4. a throwaway home (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME): `--install` of the live release
   there, host manifests included, with the guide page's opener replaced by a recorder;
5. the browser's requests through the installed host (status, check), the new release
   uploaded in the printed order, then check and update;
6. when the new feed names a Linux helper above the installed one: the helper replaces itself
   (the host manifests name the new program, which answers --version).

Each step prints what the user would see. The exit status is 0 only when the update landed
(and the helper replaced itself where the feed asks for it). Nothing outside the rehearsal's
folder is changed: the programs run with the throwaway home, and temporary files go below it.
"""
import argparse
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'integration'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'support'))

FEED = 'lumaret-offline-update.json'
HOST_NAME = 'com.kestrova.lumaret_updater'
CA_FILE = 'rehearsal-ca.pem'  # relative: the helper runs in the rehearsal folder
STEP_SECONDS = 120
REPLACE_SECONDS = 60


class Failed(Exception):
    pass


def say(text=''):
    print(text, flush=True)


def read_feed(folder):
    """The payload (as a dict) of the feed in an output folder."""
    path = os.path.join(folder, FEED)
    try:
        with open(path, encoding='utf-8') as f:
            envelope = json.load(f)
        return json.loads(base64.b64decode(envelope['payload']))
    except (OSError, ValueError, KeyError) as e:
        raise Failed(f'{path}: not a feed as lumaret-publish writes it ({e})') from e


def origin_of(url):
    """"https://host[:port]/" of an https URL."""
    rest = url[len('https://'):]
    return 'https://' + rest[:rest.index('/') + 1]


def linux_helper(payload):
    for record in payload.get('helpers') or []:
        if record.get('platform') == 'linux-x64':
            return record
    return None


def version_key(version):
    return tuple(int(p) for p in version.split('.'))


def sign(key, payload, work):
    data = os.path.join(work, 'payload.bin')
    with open(data, 'wb') as f:
        f.write(payload)
    signature = subprocess.run(['openssl', 'pkeyutl', '-sign', '-rawin', '-inkey', key,
                                '-in', data], check=True, capture_output=True).stdout
    os.remove(data)
    return signature


def moved_feed(payload, loopback, key, work):
    """The feed of `payload` with every URL on the loopback host, signed with `key`."""
    moved = json.loads(json.dumps(payload))
    moved['url'] = loopback + moved['url'][len(origin_of(moved['url'])):]
    for record in moved.get('helpers') or []:
        record['url'] = loopback + record['url'][len(origin_of(record['url'])):]
    body = json.dumps(moved, ensure_ascii=False, indent=2).encode()
    return json.dumps({'payload': base64.b64encode(body).decode(),
                       'signature': base64.b64encode(sign(key, body, work)).decode()}).encode()


def served_files(folder, payload):
    """(url path, bytes) of every file the feed names, read from the output folder."""
    files = []
    for url in [r['url'] for r in payload.get('helpers') or []] + [payload['url']]:
        name = url.rsplit('/', 1)[1]
        path = os.path.join(folder, name)
        try:
            with open(path, 'rb') as f:
                files.append(('/' + url[len(origin_of(url)):], f.read()))
        except OSError as e:
            raise Failed(f'{path}: the feed names it, the output folder lacks it ({e})') from e
    return files


def build_helper(work, port, public_key, version):
    """A Release build of the helper for the loopback host and the throwaway key and CA, in
    the rehearsal's own build folder."""
    build = os.path.join(work, 'build')
    say(f'== building a rehearsal helper {version} for localhost:{port} (in {build})')
    subprocess.run(['cmake', '-S', ROOT, '-B', build, '-G', 'Ninja',
                    '-DCMAKE_BUILD_TYPE=Release', '-DLUMARET_BUILD_TESTS=OFF',
                    f'-DLUMARET_RELEASE_HOST=localhost:{port}',
                    f'-DLUMARET_FEED_PUBLIC_KEY={public_key}',
                    f'-DLUMARET_EXTRA_CA_FILE={CA_FILE}',
                    f'-DLUMARET_PROGRAM_VERSION={version}'],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(['cmake', '--build', build, '--target', 'lumaret-updater'], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, 'bin', 'lumaret-updater')


def frames(data):
    out = []
    while len(data) >= 4:
        n = struct.unpack('<I', data[:4])[0]
        out.append(json.loads(data[4:4 + n]))
        data = data[4 + n:]
    return out


class User:
    """The throwaway home and the programs run in it."""

    def __init__(self, work):
        self.work = work
        self.home = os.path.join(work, 'home')
        self.opened = os.path.join(work, 'opened-pages.txt')
        bin_dir = os.path.join(work, 'bin')
        os.makedirs(bin_dir)
        os.makedirs(self.home)
        # The guide page would open in the desktop's browser: record it instead.
        opener = os.path.join(bin_dir, 'xdg-open')
        with open(opener, 'w') as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n')
        os.chmod(opener, 0o755)
        self.env = {'HOME': self.home, 'XDG_CONFIG_HOME': os.path.join(self.home, '.config'),
                    'XDG_DATA_HOME': os.path.join(self.home, '.local', 'share'),
                    'TMPDIR': os.path.join(work, 'tmp'), 'DISPLAY': '', 'WAYLAND_DISPLAY': '',
                    'PATH': bin_dir + os.pathsep + os.environ.get('PATH', '/usr/bin:/bin'),
                    'LANG': os.environ.get('LANG', 'C.UTF-8')}

    def run(self, args, stdin=b''):
        return subprocess.run(args, input=stdin, capture_output=True, cwd=self.work,
                              env=self.env, timeout=STEP_SECONDS)

    def manifest(self):
        path = os.path.join(self.env['XDG_CONFIG_HOME'], 'google-chrome', 'NativeMessagingHosts',
                            HOST_NAME + '.json')
        with open(path, encoding='utf-8') as f:
            return json.load(f)

    def ask(self, origin, request):
        say(f'  >> {json.dumps(request, ensure_ascii=False)}')
        body = json.dumps(request, ensure_ascii=False).encode()
        done = self.run([self.manifest()['path'], origin], struct.pack('<I', len(body)) + body)
        replies = frames(done.stdout)
        for f in replies:
            shown = dict(f)
            release = shown.pop('release', None)
            line = f'  << {shown.pop("state", "?"):<17} ' + ' '.join(
                f'{k}={v}' for k, v in shown.items())
            if release:
                line += f' release={release["version"]} (revision {release["revision"]})'
            say(line.rstrip())
        if not replies:
            raise Failed(f'the host answered nothing (status {done.returncode}): '
                         + done.stderr.decode('utf-8', 'replace'))
        return replies[-1]


def rehearse(a, work):
    live_payload = read_feed(a.previous)
    new_payload = read_feed(a.new)
    say(f'== rehearsing {new_payload["version"]} (revision {new_payload["revision"]}) after the '
        f'live {live_payload["version"]} (revision {live_payload["revision"]}), in {work}')
    os.makedirs(os.path.join(work, 'tmp'))
    tempfile.tempdir = os.path.join(work, 'tmp')  # the release host's CA folder, too

    live_helper = linux_helper(live_payload)
    new_helper = linux_helper(new_payload)
    if a.program:
        exe, key, port = os.path.abspath(a.program), os.path.abspath(a.key), a.port
    else:
        port = a.port
        key = os.path.join(work, 'rehearsal-feed.pem')
        public_key = subprocess.run(
            [sys.executable, os.path.join(ROOT, 'tests', 'integration', 'make_test_key.py'),
             key], check=True, capture_output=True, text=True).stdout.strip()
        # The user has the live helper, or one older than the new one when the live feed
        # names none.
        installed = live_helper['version'] if live_helper else '0.0.1'
        exe = build_helper(work, port, public_key, installed)
    version = subprocess.run([exe, '--version'], capture_output=True, text=True,
                             timeout=STEP_SECONDS).stdout.split()[-1]
    say(f'== the helper users have: {version}, built for localhost:{port}')

    import harness  # noqa: E402  (the loopback HTTPS host of the tests, with a fresh CA)
    harness.CONFIG['port'] = port
    host = harness.ReleaseHost()
    try:
        shutil.copyfile(host.ca_file, os.path.join(work, CA_FILE))
        loopback = f'https://localhost:{port}/'
        say(f'== release host {loopback} (loopback, throwaway CA), throwaway home '
            f'{os.path.join(work, "home")}')
        live_files = served_files(a.previous, live_payload)
        new_files = served_files(a.new, new_payload)
        for path, data in live_files:
            host.put(path, data)
        host.put(harness.FEED_PATH, moved_feed(live_payload, loopback, key, work))
        user = User(work)

        chosen = os.path.join(user.home, '插件')
        os.makedirs(chosen)
        say(f'\n== 1. the user installs the live release: lumaret-updater --install, folder '
            f'{chosen}')
        done = user.run([exe, '--install'], (chosen + '\n').encode())
        sys.stdout.write(done.stdout.decode('utf-8', 'replace'))
        sys.stdout.write(done.stderr.decode('utf-8', 'replace'))
        if done.returncode != 0:
            raise Failed(f'--install of the live release failed (status {done.returncode})')
        manifest = user.manifest()
        origin = manifest['allowed_origins'][0]
        folder = os.path.join(chosen, 'Lumaret')
        if os.path.exists(user.opened):
            with open(user.opened, encoding='utf-8') as f:
                say('  the guide page opened: ' + f.read().strip())
        say(f'  host manifests name {manifest["path"]}; the extension is {origin}')

        say('\n== 2. the extension asks while the live release is current')
        user.ask(origin, {'action': 'status'})
        if user.ask(origin, {'action': 'check'}).get('state') != 'current':
            raise Failed('the live release is not current for a helper that just installed it')

        say('\n== 3. the new release is uploaded (helper programs and package, then the feed)')
        for path, data in new_files:
            host.put(path, data)
            say(f'  {path}  {len(data)} bytes')
        host.put(harness.FEED_PATH, moved_feed(new_payload, loopback, key, work))
        say(f'  {harness.FEED_PATH}')

        say('\n== 4. the extension checks and updates')
        checked = user.ask(origin, {'action': 'check'})
        if checked.get('state') != 'available':
            raise Failed('helpers of the live release do not see the new release: '
                         + json.dumps(checked, ensure_ascii=False))
        updated = user.ask(origin, {'action': 'update', 'backup': {'rehearsal': True}})
        if updated.get('state') != 'restart-required':
            raise Failed('the update did not land: ' + json.dumps(updated, ensure_ascii=False))
        with open(os.path.join(folder, 'manifest.json'), encoding='utf-8') as f:
            landed = json.load(f)['version']
        if landed != new_payload['version']:
            raise Failed(f'the folder holds {landed}, not {new_payload["version"]}')
        say(f'  the folder {folder} now holds {landed}; the extension reloads itself')

        if new_helper and version_key(new_helper['version']) > version_key(version):
            want = f'lumaret-updater-{new_helper["version"]}'
            say(f'\n== 5. the helper replaces itself with {new_helper["version"]}')
            deadline = time.monotonic() + REPLACE_SECONDS
            while os.path.basename(user.manifest()['path']) != want:
                if time.monotonic() > deadline:
                    raise Failed(f'the host manifests still name {user.manifest()["path"]} '
                                 f'after {REPLACE_SECONDS} s, not {want}')
                time.sleep(0.2)
            replaced = user.run([user.manifest()['path'], '--version'])
            say(f'  host manifests name {user.manifest()["path"]}: '
                + replaced.stdout.decode().strip())
            if replaced.stdout.decode().split()[-1:] != [new_helper['version']]:
                raise Failed('the new helper does not answer with its version')
            # The old copy goes last: once it is gone, the replacement has finished.
            old = os.path.join(os.path.dirname(user.manifest()['path']),
                               f'lumaret-updater-{version}')
            while os.path.exists(old) and time.monotonic() < deadline:
                time.sleep(0.2)
        elif new_helper:
            say(f'\n== 5. the new feed offers helper {new_helper["version"]}: users on '
                f'{version} keep theirs (not above)')
        for record in new_payload.get('helpers') or []:
            if record['platform'] != 'linux-x64':
                say(f'  ({record["platform"]} helper {record["version"]}: not rehearsed on '
                    'this platform)')
    finally:
        host.close()
    say('\n== rehearsal passed: users of the live release update to '
        f'{new_payload["version"]}')


def main():
    p = argparse.ArgumentParser(description='Rehearses a release on a loopback host.')
    p.add_argument('new', help='the new release\'s output folder')
    p.add_argument('--previous', required=True, help='the live release\'s output folder')
    p.add_argument('--program', help='a helper built for localhost:PORT that trusts --key and '
                   'the CA file rehearsal-ca.pem (relative); default: build one')
    p.add_argument('--key', help='with --program: the Ed25519 private key (PEM) it trusts')
    p.add_argument('--port', type=int, default=28643, help='the loopback port (default 28643)')
    p.add_argument('--work', help='the rehearsal\'s folder (must not exist; default: a new '
                   'temporary folder)')
    p.add_argument('--keep', action='store_true', help='keep the rehearsal\'s folder')
    a = p.parse_args()
    if bool(a.program) != bool(a.key):
        p.error('--program and --key go together')
    if a.work:
        work = os.path.abspath(a.work)
        os.makedirs(work)
    else:
        work = tempfile.mkdtemp(prefix='lumaret-rehearsal-')
    status = 0
    try:
        rehearse(a, work)
    except (Failed, subprocess.SubprocessError, OSError, RuntimeError, KeyError, ValueError) as e:
        say(f'\nrehearsal FAILED: {e}')
        status = 1
    finally:
        if a.keep:
            say(f'(kept {work})')
        else:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


if __name__ == '__main__':
    main()
