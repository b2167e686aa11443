#!/usr/bin/env python3
"""The demo's second half (scripts/demo builds the programs first): publish two releases on a
loopback HTTPS release host, prepare a folder headlessly, then talk to the host as the browser
does and print every answer."""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'integration'))
import harness  # noqa: E402  (the loopback HTTPS release host of the tests)


def say(text):
    print(text, flush=True)


def frame(obj):
    body = json.dumps(obj, separators=(',', ':'), ensure_ascii=False).encode()
    return struct.pack('<I', len(body)) + body


def frames(data):
    out = []
    while len(data) >= 4:
        n = struct.unpack('<I', data[:4])[0]
        out.append(json.loads(data[4:4 + n]))
        data = data[4 + n:]
    return out


def ask(exe, extension_id, request):
    say(f'\n>> {json.dumps(request, ensure_ascii=False)}')
    done = subprocess.run([exe, f'chrome-extension://{extension_id}/'], input=frame(request),
                          capture_output=True, timeout=120)
    for f in frames(done.stdout):
        state = f.pop('state')
        release = f.pop('release', None)
        extra = ' '.join(f'{k}={v}' for k, v in f.items())
        if release:
            extra += f' release={release["version"]} (revision {release["revision"]}, '
            extra += f'{release["size"]} bytes)'
        say(f'<< {state:<17} {extra}'.rstrip())
    return done


DEMO_RELEASES = (('1.4.0', 41), ('1.5.0', 42))


def publish_releases(publish, key, work, release_host, new_helper=None, echo=say):
    """The demo's two releases, published as docs/publishing.md says into
    <work>/published-<version>: the first says --first-release (and publishes no helper), the
    second continues it with --previous. `new_helper`, a test build of the helper, is published
    with the second release as a test feed (--test-feed), as the rehearsal test does. Returns
    {version: output folder}."""
    public_key = subprocess.run([publish, 'pubkey', key], check=True, capture_output=True,
                                text=True).stdout.strip()
    published = {}
    previous = ['--first-release', '--drop-helper']
    for version, revision in DEMO_RELEASES:
        src = os.path.join(work, f'extension-{version}')
        subprocess.run([sys.executable, os.path.join(ROOT, 'tests', 'browser',
                                                     'make_extension.py'),
                        src, version, str(revision), '0'], check=True)
        out = os.path.join(work, f'published-{version}')
        helper = []
        if new_helper and version == DEMO_RELEASES[-1][0]:
            helper = ['--helper', new_helper, '--test-feed']
        # The host and key the helpers were built for, the worker versioned, and the release
        # checked against the one before it.
        echo(f'\n== lumaret-publish release {version}')
        done = subprocess.run(
            [publish, 'release', src, f'https://{release_host}/extensions/lumaret-{version}.zip',
             key, out, '--host', release_host, '--expect-key', public_key,
             '--note', f'Lumaret {version}', '--versioned-worker', *previous, *helper],
            capture_output=True, text=True)
        echo(done.stdout.rstrip('\n'))
        if done.returncode != 0 or done.stderr:
            sys.exit('the publisher tool did not publish cleanly: ' + done.stderr)
        published[version] = out
        previous = ['--previous', os.path.join(out, 'lumaret-offline-update.json')]
    return published


def main():
    p = argparse.ArgumentParser()
    for name in ('exe', 'publish', 'key', 'work'):
        p.add_argument('--' + name, required=True)
    p.add_argument('--port', type=int, required=True)
    a = p.parse_args()

    harness.CONFIG['port'] = a.port
    host = harness.ReleaseHost()
    try:
        shutil.copyfile(host.ca_file, os.path.join(a.work, 'ca.pem'))
        say(f'== release host https://localhost:{a.port}/extensions/ (loopback, test CA)')
        published = publish_releases(a.publish, a.key, a.work, f'localhost:{a.port}')

        def publish(version):
            # The package first, then the feed that names it.
            for name in (f'lumaret-{version}.zip', 'lumaret-offline-update.json'):
                with open(os.path.join(published[version], name), 'rb') as f:
                    host.put('/extensions/' + name, f.read())
            say(f'== uploaded release {version}: the package, then the feed')

        publish('1.4.0')
        chosen = os.path.join(a.work, 'My Extensions')
        os.makedirs(chosen)
        say(f'\n== headless preparation of {chosen}')
        prep = subprocess.run([a.exe, '--prepare-integration', chosen], capture_output=True,
                              timeout=120)
        sys.stdout.write(prep.stdout.decode())
        if prep.returncode != 0:
            sys.exit('preparation failed: ' + prep.stderr.decode())
        line = prep.stdout.decode().strip().splitlines()[-1]
        folder, extension_id = line[len('INSTALL_RESULT '):].rsplit(' ', 1)

        publish('1.5.0')
        say('\n== playing the browser')
        ask(a.exe, extension_id, {'action': 'status'})
        ask(a.exe, extension_id, {'action': 'check'})
        ask(a.exe, extension_id, {'action': 'update',
                                  'backup': {'words': ['卢玛瑞'], 'settings': {'theme': 'dark'}}})
        ask(a.exe, extension_id, {'action': 'status'})
        with open(os.path.join(folder, 'manifest.json'), encoding='utf-8') as f:
            version = json.load(f)['version']
        say(f'\n== the folder {folder} now holds release {version}')
        if version != '1.5.0':
            sys.exit('the update did not land')
    finally:
        host.close()
        say('== release host stopped')


if __name__ == '__main__':
    main()
