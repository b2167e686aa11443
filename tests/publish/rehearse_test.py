#!/usr/bin/env python3
"""scripts/rehearse on the demo's releases: it passes on the releases as published, and fails
once the new release's package is broken.

  rehearse_test.py --rehearse SCRIPT --publish TOOL --program EXE --program-key KEY.pem
                   --port N --feed-key KEY.pem --release-host HOST --new-helper EXE
                   [--sanitized 0|1]

The demo's two releases are published with TOOL for HOST (the feed key is the test key of the
publisher checks, FEED-KEY), the second with NEW-HELPER as its helper (a test build, so a test
feed). EXE is a helper built for the rehearsal's loopback port N that trusts PROGRAM-KEY and the
CA file the rehearsal writes. Linux only. Exit status 77 (skipped) in sanitizer builds, whose
programs are above the size a feed may name.
"""
import argparse
import base64
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'scripts'))
import demo  # noqa: E402  (the demo's releases, published as the demo publishes them)

SKIPPED = 77


def tool_key(pem, out):
    """The publisher tool's key file (the base64 seed) for an openssl Ed25519 key."""
    with open(pem) as f:
        der = base64.b64decode(''.join(l for l in f if not l.startswith('-----')))
    with open(out, 'w') as f:
        f.write(base64.b64encode(der[-32:]).decode() + '\n')
    os.chmod(out, 0o600)
    return out


def host_registrations():
    """The user's own native-messaging registrations and state folders: the rehearsal must not
    touch them (it runs in a throwaway home)."""
    home = os.path.expanduser('~')
    config = os.environ.get('XDG_CONFIG_HOME') or os.path.join(home, '.config')
    data = os.environ.get('XDG_DATA_HOME') or os.path.join(home, '.local', 'share')
    seen = {}
    for base in (config, data):
        if not os.path.isdir(base):
            continue
        for dirpath, _, names in os.walk(base):
            for name in names:
                if 'lumaret' in name.lower() or 'lumaret' in dirpath.lower():
                    path = os.path.join(dirpath, name)
                    seen[path] = os.stat(path).st_mtime_ns
    return seen


def rehearse(a, work, new, live, name):
    done = subprocess.run([a.rehearse, new, '--previous', live, '--program', a.program,
                           '--key', a.program_key, '--port', str(a.port),
                           '--work', os.path.join(work, name)],
                          capture_output=True, text=True, timeout=300)
    print(f'---- scripts/rehearse ({name}): status {done.returncode}')
    print(done.stdout + done.stderr, flush=True)
    return done


def main():
    p = argparse.ArgumentParser()
    for name in ('rehearse', 'publish', 'program', 'program-key', 'feed-key', 'release-host',
                 'new-helper'):
        p.add_argument('--' + name, required=True)
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--sanitized', type=int, default=0)
    a = p.parse_args()
    if a.sanitized:
        print('skipped: the programs of a sanitizer build are above the size a feed may name')
        sys.exit(SKIPPED)
    failures = []

    def check(condition, what, output=''):
        if not condition:
            failures.append(what)
            print('FAILED: ' + what + ('\n' + output if output else ''), flush=True)

    before = host_registrations()
    work = os.path.realpath(tempfile.mkdtemp(prefix='lumaret-rehearse-test-'))
    try:
        key = tool_key(a.feed_key, os.path.join(work, 'feed.key'))
        published = demo.publish_releases(a.publish, key, work, a.release_host,
                                          new_helper=a.new_helper, echo=print)
        live, new = (published[v] for v, _ in demo.DEMO_RELEASES)

        good = rehearse(a, work, new, live, 'good')
        check(good.returncode == 0, 'the rehearsal of the demo\'s releases passes', good.stderr)
        for step in ('== 1. the user installs the live release', '安装与更新助手已配置',
                     '<< current', '<< available', '<< restart-required',
                     'now holds 1.5.0',
                     '== 5. the helper replaces itself with 1.0.1',
                     'lumaret-updater-1.0.1: lumaret-updater 1.0.1',
                     '== rehearsal passed'):
            check(step in good.stdout, f'the rehearsal shows "{step}"')
        check(not os.path.exists(os.path.join(work, 'good')),
              'the rehearsal removes its own folder')

        # One broken package: its bytes no longer match the signed record.
        broken = os.path.join(work, 'broken')
        shutil.copytree(new, broken)
        package = os.path.join(broken, 'lumaret-1.5.0.zip')
        with open(package, 'r+b') as f:
            f.seek(100)
            byte = f.read(1)
            f.seek(100)
            f.write(bytes([byte[0] ^ 0xFF]))
        bad = rehearse(a, work, broken, live, 'bad')
        check(bad.returncode == 1, 'the rehearsal of a broken package fails')
        check('更新包校验失败，未修改插件' in bad.stdout,
              'the rehearsal shows what the user sees for the broken package')
        check('rehearsal FAILED' in bad.stdout and '== rehearsal passed' not in bad.stdout,
              'the rehearsal says it failed')
    finally:
        shutil.rmtree(work, ignore_errors=True)
    check(host_registrations() == before,
          'nothing of the user\'s own registrations or state changed')
    if failures:
        sys.exit(1)
    print('ok')


if __name__ == '__main__':
    main()
