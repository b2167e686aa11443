#!/usr/bin/env python3
"""The publisher's tool against the helpers it publishes for.

  publish_checks.py --exe PROGRAM --publish TOOL --port N --key KEY.pem
                    --exe-k1k2 PROGRAM --exe-k2 PROGRAM --key2 KEY2.pem
                    --exe-leaked PROGRAM [-k PATTERN]

PROGRAM is a test build of the helper (release host localhost:N and the public half of
KEY.pem compiled in, as for the integration tests), TOOL is lumaret-publish. The two further
programs are the helpers of a key rotation from KEY.pem (K1) to KEY2.pem (K2): one trusts both
keys (version 1.0.1), one only K2 (version 1.0.2); the last is what a holder of a leaked K1
would publish (version 9.0.0, trusting K1). Four things are checked:

- a table of bad releases, each refused by the tool with the rule it breaks, in English, with
  the helpers' text quoted only after "helpers would show:", and nothing written;
- the property that matters: over a fixed, varied sequence of candidate releases, every one
  the tool accepts is served on the loopback release host and the built helper installs it
  fresh and updates to it from the release that was live before;
- the rotation from K1 to K2 in the steps of docs/publishing.md: at each step, which of the
  helpers trusting {K1}, {K1, K2} and {K2} accept the live feed;
- a leak of K1 contained as docs/publishing.md tells it, in both orders: the publisher's
  revocation first, then the leaked key's offer of a helper 9.0.0; and the leaked key first.

Linux only: the tool is not part of Windows builds.
"""
import argparse
import base64
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'integration'))
import harness as h  # noqa: E402  (the integration tests' program runs and release host)

TOOL = {'publish': None, 'exe_k1k2': None, 'exe_k2': None, 'exe_leaked': None, 'key2': None,
        'sanitized': False}


def skip_unless_helpers_publishable(test):
    """Sanitizer builds make programs of some 30 MB even without debug information, above what
    a feed may name: there the tests that publish the rotation's programs cannot run."""
    if TOOL['sanitized']:
        test.skipTest('the programs of a sanitizer build are above the size a feed may name')

URL_REFUSED = '更新地址不属于官方网站'
SIGNATURE = '官方更新签名校验失败，未修改插件'
UNKNOWN_KEY = '官方更新已更换签名密钥，此更新助手无法校验，请从官网重新下载并运行安装程序；未修改插件'
KEPT_NEWER = '已保留较新的版本'
HOST_NAME = 'com.kestrova.lumaret_updater'
DOWNGRADE = '服务器提供了旧版本，已拒绝降级'
PERMISSIONS = '新版权限有变化，需要按安装说明手动更新一次'
IDENTITY = '更新包版本或扩展身份不匹配'
NOT_OFFLINE = '请选择个人网站下载的离线版原安装文件夹'
NO_NATIVE = '下载包不支持安装助手，未安装'
BACKUP = b'{"words":[]}'


def host():
    return f'localhost:{h.CONFIG["port"]}'


def package_url(name, scheme='https', where=None):
    return f'{scheme}://{where or host()}/extensions/{name}'


def key_files(folder, pem=None, name='feed.key'):
    """The tool's key file (the base64 seed) for the test key the helper trusts (or `pem`), and
    that key's public half as the tool prints it."""
    with open(pem or h.CONFIG['key']) as f:
        der = base64.b64decode(''.join(l for l in f if not l.startswith('-----')))
    seed = der[-32:]  # an Ed25519 PKCS#8 key ends with the 32-byte seed
    private = os.path.join(folder, name)
    with open(private, 'w') as f:
        f.write(base64.b64encode(seed).decode() + '\n')
    os.chmod(private, 0o600)
    public = subprocess.run([TOOL['publish'], 'pubkey', private], check=True,
                            capture_output=True, text=True).stdout.strip()
    return private, public


def source(folder, version='1.0.0', revision=1, permissions=('nativeMessaging', 'storage'),
           **manifest_extra):
    """An extension folder to publish; `manifest_extra` members are added to the manifest."""
    shutil.rmtree(folder, ignore_errors=True)
    h.write_extension(folder, version, revision, f'{version}-{revision}')
    manifest = {'manifest_version': 3, 'name': h.PRODUCT_NAME, 'version': version,
                'version_name': version + '-offline', 'permissions': list(permissions)}
    manifest.update(manifest_extra)
    write_manifest(folder, manifest)
    return folder


def read_manifest(folder):
    with open(os.path.join(folder, 'manifest.json'), encoding='utf-8') as f:
        return json.load(f)


def write_manifest(folder, manifest):
    h.write_file(os.path.join(folder, 'manifest.json'),
                 json.dumps(manifest, ensure_ascii=False, indent=2))


class Publisher:
    """Runs the tool with the host and key the test helper was built for."""

    def __init__(self, work):
        self.work = work
        self.key, self.public = key_files(work)
        self.key2, self.public2 = key_files(work, TOOL['key2'], 'feed-2.key')

    def release(self, folder, url, out, *extra, key=None, target=None):
        """`target` replaces the test host's arguments: --host, --expect-key and --test-feed (the
        helpers here are test builds for a loopback host). Without any of --previous,
        --first-release and --drop-helper the release is a first one: --first-release, and
        --drop-helper unless a --helper is given."""
        if not {'--previous', '--first-release', '--drop-helper'} & set(extra):
            extra = ('--first-release', *(() if '--helper' in extra else ('--drop-helper',)),
                     *extra)
        args = [TOOL['publish'], 'release', folder, url, key or self.key, out, '--note', 'n',
                *(target if target is not None else ['--host', host(), '--expect-key',
                                                      self.public, '--test-feed']), *extra]
        return subprocess.run(args, capture_output=True, text=True, timeout=120)


class BadReleases(unittest.TestCase):
    """Every release below is one that helpers would refuse, or one that the browser would
    not load: the tool refuses each, names the rule, and writes nothing."""

    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix='lumaret-publish-'))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.tool = Publisher(self.work)
        # The live release, as a file with its package beside it.
        self.live = os.path.join(self.work, 'live')
        live = self.tool.release(source(os.path.join(self.work, 'live-src')),
                                 package_url('l-1.0.0.zip'), self.live)
        self.assertEqual(live.returncode, 0, live.stderr)
        self.previous = ['--previous', os.path.join(self.live, 'lumaret-offline-update.json')]

    def test_each_bad_release_is_refused_with_its_rule(self):
        w = self.work

        def good(**kw):
            kw.setdefault('version', '1.1.0')
            kw.setdefault('revision', 2)
            return lambda folder: source(folder, **kw)

        def with_file(path, data='x', **kw):
            def make(folder):
                good(**kw)(folder)
                h.write_file(os.path.join(folder, path), data)
                return folder
            return make

        def without(path):
            def make(folder):
                good()(folder)
                os.remove(os.path.join(folder, path))
                return folder
            return make

        def emptied(path):
            def make(folder):
                good()(folder)
                shutil.rmtree(os.path.join(folder, path))
                os.makedirs(os.path.join(folder, path))
                return folder
            return make

        def renamed(**members):
            def make(folder):
                good()(folder)
                manifest = read_manifest(folder)
                manifest.update(members)
                write_manifest(folder, manifest)
                return folder
            return make

        public_key_file = os.path.join(w, 'feed.pub')
        h.write_file(public_key_file, self.tool.public + '\n')
        other_key = os.path.join(w, 'other.key')
        other_public = subprocess.run([TOOL['publish'], 'keygen', other_key], check=True,
                                      capture_output=True, text=True).stdout.strip()
        url = package_url('l-1.1.0.zip')
        target = ['--host', host(), '--expect-key', self.tool.public]
        two_keys = ['--expect-key', self.tool.public2]
        # (name, folder maker, package URL, extra arguments, rule fragment, helpers' text,
        #  key file, --host/--expect-key arguments)
        cases = [
            ('http URL', good(), package_url('l.zip', scheme='http'), [], 'download policy',
             URL_REFUSED, None, None),
            ('another host', good(), package_url('l.zip', where='example.org'), [],
             'download policy', URL_REFUSED, None, None),
            ('outside /extensions/', good(), f'https://{host()}/downloads/l.zip', [],
             'download policy', URL_REFUSED, None, None),
            ('query', good(), url + '?v=2', [], 'download policy', URL_REFUSED, None, None),
            ('dot segment', good(), f'https://{host()}/extensions/.%2E/l.zip', [],
             'download policy', URL_REFUSED, None, None),
            ('user and password', good(), f'https://user:pw@{host()}/extensions/l.zip', [],
             'download policy', URL_REFUSED, None, None),
            ('wrong --host', good(), url, [], 'download policy', URL_REFUSED, None,
             ['--host', 'localhost', '--expect-key', self.tool.public]),
            ('public key as signing key', good(), url, [], 'must be the PRIVATE key file', None,
             public_key_file, None),
            ('another file as key', good(), url, [], 'must be a private key file', None,
             os.path.join(w, 'live', 'release.json'), None),
            ('wrong --expect-key', good(), url, [], 'must be the private key of --expect-key',
             SIGNATURE, None, ['--host', host(), '--expect-key', other_public]),
            ('no --host', good(), url, [], '--host HOST is required', None, None,
             ['--expect-key', self.tool.public]),
            ('no --expect-key', good(), url, [], '--expect-key BASE64 is required', None, None,
             ['--host', host()]),
            ('popup outside the managed entries',
             with_file('popup.html', action={'default_popup': 'popup.html'}), url, [],
             'inside the managed entries', None, None, None),
            ('default locale', with_file('_locales/en/messages.json', '{}', default_locale='en'),
             url, [], 'inside the managed entries', None, None, None),
            ('missing content script',
             good(content_scripts=[{'matches': ['<all_urls>'], 'js': ['src/cs.js']}]), url, [],
             'must be in the package', None, None, None),
            ('missing icon', good(icons={'16': 'icons/none.png'}), url, [],
             'must be in the package', None, None, None),
            ('no nativeMessaging', good(permissions=['storage']), url, [], '"nativeMessaging"',
             NO_NATIVE, None, None),
            ('version 1.5.x', good(version='1.5.x'), url, [], 'version of one to four', None,
             None, None),
            ('five version parts', good(version='1.2.3.4.5'), url, [], 'version of one to four',
             None, None, None),
            ('leading zero', good(version='1.02'), url, [], 'version of one to four', None, None,
             None),
            ('version_name', renamed(version_name='1.1.0'), url, [], 'version_name',
             NOT_OFFLINE, None, None),
            ('empty icons folder', emptied('icons'), url, [],
             'every managed folder must hold at least one file', None, None, None),
            ('missing managed entry', without('使用说明.html'), url, [],
             'every managed entry must exist', 'lstat ', None, None),
            ('no revision file', without('src/update/revision.json'), url, [],
             'src/update/revision.json must exist', '更新包发布编号不匹配', None, None),
            ('revision not bumped', good(revision=1), url, self.previous,
             'revision must be above the live', 'nothing: they answer current', None, None),
            ('lower revision', good(revision=0, version='1.2.0'), url, self.previous,
             'must not lower', DOWNGRADE, None, None),
            ('lower version', good(version='0.9.0'), url, self.previous, 'must not lower',
             DOWNGRADE, None, None),
            ('permission added', good(permissions=['nativeMessaging', 'storage', 'tabs']), url,
             self.previous, 'keep permissions and host_permissions', PERMISSIONS, None, None),
            ('permissions reordered', good(permissions=['storage', 'nativeMessaging']), url,
             self.previous, 'keep permissions and host_permissions', PERMISSIONS, None, None),
            ('key changed', good(key='MIIBIjANBgkq'), url, self.previous, 'keep the live',
             IDENTITY, None, None),
            ('no --previous', good(), url, ['--drop-helper'], '--previous is missing', None,
             None, None),
            ('--previous and --first-release', good(), url, self.previous + ['--first-release'],
             '--first-release states that no feed is live yet', None, None, None),
            ('first release without a helper choice', good(), url, ['--first-release'],
             'names its helper programs (--helper FILE) or says --drop-helper', None, None,
             None),
            ('live package URL for other bytes', good(), package_url('l-1.0.0.zip'),
             self.previous, 'must keep serving its bytes', '更新包校验失败，未修改插件', None,
             None),
            ('the feed URL as package URL', good(), package_url('lumaret-offline-update.json'),
             [], 'must not be the feed\'s own URL', None, None, None),
            ('--test-feed for a release host', good(), 'https://updates.example.org/extensions/l.zip',
             [], '--test-feed is for a rehearsal or test host on loopback only', None, None,
             ['--host', 'updates.example.org', '--expect-key', self.tool.public, '--test-feed']),
            ('second --expect-key without its --key', good(), url, [],
             'one signing key per --expect-key', None, None, target + two_keys),
            ('--revoke of the signing key', good(), url, ['--revoke', self.tool.public],
             'a key being revoked must not sign the feed', None, None, None),
            ('--revoke of the second signing key', good(), url,
             ['--key', self.tool.key2, '--revoke', self.tool.public2],
             'a key being revoked must not sign the feed', None, None, target + two_keys),
            ('--revoke of no public key', good(), url, ['--revoke', self.tool.public[:43]],
             'a revoked key must be a public key', None, None, None),
            ('--key of another key', good(), url, ['--key', other_key],
             'must be the private key of --expect-key', SIGNATURE, None, target + two_keys),
            ('helper that is no program', good(), url, ['--helper', public_key_file],
             'must be a build of lumaret-updater', None, None, None),
            ('helper with debug information, too large', good(), url,
             ['--helper', h.CONFIG['exe']], 'at most 8388608 bytes', None, None, None),
        ]
        helper_rows = [
            ('two helpers for one platform', good(), url,
             ['--helper', TOOL['exe_k1k2'], '--helper', TOOL['exe_k2'], '--key', self.tool.key2],
             'one helper program per platform', None, None, target + two_keys + ['--test-feed']),
            # Built for localhost:PORT: a feed for localhost would send users elsewhere.
            ('helper built for the host with a port', good(),
             'https://localhost/extensions/l.zip', ['--helper', TOOL['exe_k1k2']],
             'must be built for --host exactly (LUMARET_RELEASE_HOST)', None, None,
             ['--host', 'localhost', '--expect-key', self.tool.public, '--test-feed']),
            ('helper built with test settings', good(), url, ['--helper', TOOL['exe_k1k2']],
             'built with LUMARET_STATE_DIR_OVERRIDE (one fixed state folder for every user',
             None, None, target),
            ('helper trusting no --expect-key', good(), url, ['--helper', TOOL['exe_k2']],
             'trust at least one --expect-key', None, None, None),
            ('helper trusting a key being revoked', good(), url,
             ['--helper', TOOL['exe_k1k2'], '--revoke', self.tool.public],
             'must not trust a key being revoked', None, self.tool.key2,
             ['--host', host(), '--expect-key', self.tool.public2, '--test-feed']),
        ]
        if not TOOL['sanitized']:
            cases += helper_rows
        for name, make, package, extra, rule, shown, key, args in cases:
            with self.subTest(name):
                folder = make(os.path.join(w, 'src'))
                out = os.path.join(w, 'out')
                shutil.rmtree(out, ignore_errors=True)
                r = self.tool.release(folder, package, out, *extra, key=key, target=args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stdout, '')
                first, _, rest = r.stderr.partition('\n')
                self.assertTrue(first.startswith('lumaret-publish release: '), r.stderr)
                self.assertIn(rule, first)
                for text in (URL_REFUSED, SIGNATURE, DOWNGRADE, PERMISSIONS, IDENTITY,
                             NOT_OFFLINE, NO_NATIVE):
                    self.assertNotIn(text, first, 'a helpers\' text in place of the rule')
                if shown:
                    self.assertIn('\n  helpers would show: ' + shown, '\n' + rest)
                else:
                    self.assertNotIn('helpers would show', rest)
                self.assertFalse(os.path.exists(out) and os.listdir(out), 'files were written')

    def test_permission_change_is_let_through_only_when_asked_with_a_note(self):
        folder = source(os.path.join(self.work, 'src'), '1.1.0', 2,
                        permissions=('nativeMessaging', 'storage', 'tabs'))
        out = os.path.join(self.work, 'out')
        r = self.tool.release(folder, package_url('l-1.1.0.zip'), out, *self.previous,
                              '--allow-permission-change')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('permissions/host_permissions changed (--allow-permission-change): '
                      'helpers refuse this update, so every user must update by hand once',
                      r.stdout)
        self.assertIn('Continuity checked against the live release 1.0.0 (revision 1).',
                      r.stdout)
        first = self.tool.release(folder, package_url('l-1.1.0.zip'), out)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertIn('First release (--first-release): no live feed, so nothing to continue '
                      'from.', first.stdout)

    def test_summary_lists_each_file_with_size_and_digest_in_upload_order(self):
        out = self.live
        summary = self.tool.release(os.path.join(self.work, 'live-src'),
                                    package_url('l-1.0.0.zip'), out).stdout
        lines = []
        for name in ('l-1.0.0.zip', 'release.json', 'lumaret-offline-update.json'):
            with open(os.path.join(out, name), 'rb') as f:
                data = f.read()
            lines.append(f'  {name}  {len(data)} bytes  sha256 '
                         f'{hashlib.sha256(data).hexdigest()}\n')
        self.assertIn(f'Written to {out}:\n' + ''.join(lines), summary)
        self.assertIn(f'  1. l-1.0.0.zip -> {package_url("l-1.0.0.zip")}\n'
                      f'  2. lumaret-offline-update.json -> https://{host()}'
                      '/extensions/lumaret-offline-update.json\n', summary)

    def test_helper_is_written_named_and_uploaded_first_and_sign_checks_it_again(self):
        skip_unless_helpers_publishable(self)
        out = os.path.join(self.work, 'out')
        folder = source(os.path.join(self.work, 'src'), '1.1.0', 2)
        r = self.tool.release(folder, package_url('l-1.1.0.zip'), out, *self.previous,
                              '--helper', TOOL['exe_k1k2'])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(TOOL['exe_k1k2'], 'rb') as f:
            program = f.read()
        name = 'lumaret-updater-1.0.1-linux-x64'
        with open(os.path.join(out, name), 'rb') as f:
            self.assertEqual(f.read(), program)
        with open(os.path.join(out, 'release.json'), encoding='utf-8') as f:
            payload = json.load(f)
        self.assertEqual(payload['helpers'], [{
            'platform': 'linux-x64', 'version': '1.0.1', 'url': package_url(name),
            'sha256': hashlib.sha256(program).hexdigest(), 'size': len(program)}])
        self.assertIn(f'  {name}  {len(program)} bytes  sha256 '
                      f'{hashlib.sha256(program).hexdigest()}\n', r.stdout)
        self.assertIn('Helper program linux-x64 1.0.1 from ' + TOOL['exe_k1k2'] +
                      ' (the live feed names none)\n', r.stdout)
        self.assertIn(f'  1. {name} -> {package_url(name)}\n'
                      f'  2. l-1.1.0.zip -> {package_url("l-1.1.0.zip")}\n'
                      '  3. lumaret-offline-update.json ->', r.stdout)

        # sign takes release.json with the program beside it, and refuses it once changed.
        feed = os.path.join(self.work, 'resigned.json')
        signed = subprocess.run([TOOL['publish'], 'sign', self.tool.key,
                                 os.path.join(out, 'release.json'), feed, '--host', host(),
                                 '--expect-key', self.tool.public, '--test-feed',
                                 *self.previous], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        self.assertIn(f'  1. {name} -> {package_url(name)}\n', signed.stdout)
        # sign writes the feed only; the files it checked are listed apart.
        written, _, checked = signed.stdout.partition('Checked, not written:\n')
        self.assertIn('resigned.json', written)
        self.assertNotIn('l-1.1.0.zip', written)
        self.assertIn('  l-1.1.0.zip  ', checked)
        with open(os.path.join(out, name), 'ab') as f:
            f.write(b'\0')
        os.remove(feed)
        changed = subprocess.run([TOOL['publish'], 'sign', self.tool.key,
                                  os.path.join(out, 'release.json'), feed, '--host', host(),
                                  '--expect-key', self.tool.public, '--test-feed',
                                  *self.previous], capture_output=True,
                                 text=True, timeout=120)
        self.assertEqual(changed.returncode, 1, changed.stdout)
        self.assertIn('must describe the program beside release.json', changed.stderr)
        self.assertFalse(os.path.exists(feed))

    def test_live_helper_is_carried_and_one_version_keeps_one_file(self):
        skip_unless_helpers_publishable(self)
        live = os.path.join(self.work, 'live-2')
        r = self.tool.release(source(os.path.join(self.work, 'src'), '1.1.0', 2),
                              package_url('l-1.1.0.zip'), live, *self.previous,
                              '--helper', TOOL['exe_k1k2'])
        self.assertEqual(r.returncode, 0, r.stderr)
        name = 'lumaret-updater-1.0.1-linux-x64'
        with open(os.path.join(live, 'release.json'), encoding='utf-8') as f:
            record = json.load(f)['helpers']
        previous = ['--previous', os.path.join(live, 'lumaret-offline-update.json')]
        folder = source(os.path.join(self.work, 'src'), '1.2.0', 3)
        url = package_url('l-1.2.0.zip')

        def released(out, *extra, code=0):
            out = os.path.join(self.work, out)
            done = self.tool.release(folder, url, out, *previous, *extra)
            self.assertEqual(done.returncode, code, done.stdout + done.stderr)
            if code:
                self.assertFalse(os.path.exists(out) and os.listdir(out), 'files were written')
                return done, None
            with open(os.path.join(out, 'release.json'), encoding='utf-8') as f:
                return done, json.load(f).get('helpers')

        # Without --helper the live record goes on, with its file beside the new feed.
        done, helpers = released('carried')
        self.assertEqual(helpers, record)
        with open(os.path.join(self.work, 'carried', name), 'rb') as a, \
                open(TOOL['exe_k1k2'], 'rb') as b:
            self.assertEqual(a.read(), b.read())
        self.assertIn('Helper program linux-x64 1.0.1 carried from the live feed', done.stdout)
        self.assertIn(f'  1. {name} -> {package_url(name)} (unchanged: the live file)\n',
                      done.stdout)
        # The same file under the same version again: the same record.
        self.assertEqual(released('again', '--helper', TOOL['exe_k1k2'])[1], record)
        # --drop-helper stops offering it, and says so.
        done, helpers = released('dropped', '--drop-helper')
        self.assertIsNone(helpers)
        self.assertIn('Helper linux-x64 1.0.1 no longer offered (--drop-helper)', done.stdout)
        # sign takes release.json as it is: dropping the live helper must be said there too.
        for extra, code in (([], 1), (['--drop-helper'], 0)):
            signed = subprocess.run(
                [TOOL['publish'], 'sign', self.tool.key,
                 os.path.join(self.work, 'dropped', 'release.json'),
                 os.path.join(self.work, 'resigned.json'), '--host', host(), '--expect-key',
                 self.tool.public, '--test-feed', *previous, *extra],
                capture_output=True, text=True, timeout=120)
            self.assertEqual(signed.returncode, code, signed.stdout + signed.stderr)
            if code:
                self.assertIn('a release keeps offering the live feed\'s helper programs',
                              signed.stderr)
        self.assertIn('Helper linux-x64 1.0.1 no longer offered', signed.stdout)
        # Another file under the offered version: users who took the live one never get it.
        other = os.path.join(self.work, 'other-1.0.1')
        shutil.copyfile(TOOL['exe_k1k2'], other)
        with open(other, 'ab') as f:
            f.write(b'\0')
        done, _ = released('other', '--helper', other, code=1)
        self.assertIn('a helper version already offered must keep its file', done.stderr)
        # Above the live version is a replacement (K2's program 1.0.2, with K2 expected too).
        done, helpers = released('above', '--helper', TOOL['exe_k2'], '--expect-key',
                                 self.tool.public2, '--key', self.tool.key2)
        self.assertEqual([(h['platform'], h['version']) for h in helpers],
                         [('linux-x64', '1.0.2')])
        self.assertIn('Helper program linux-x64 1.0.2 from ' + TOOL['exe_k2'] +
                      ' (live: 1.0.1)', done.stdout)
        # A live file that no longer has its recorded bytes is not carried.
        with open(os.path.join(live, name), 'ab') as f:
            f.write(b'\0')
        done, _ = released('changed', code=1)
        self.assertIn('carried into the new feed only while its file is served with the '
                      'recorded bytes', done.stderr)


class KeyRotation(h.ReleaseHostCase):
    """The rotation of docs/publishing.md from K1 to K2, walked with the built programs: at every
    step, the helpers that trust {K1} (as installed before the rotation), {K1, K2} (the helper
    the first step publishes) and {K2} (the one the second step publishes) check the live feed.
    Helpers that update at least once per step always move to a stage that still verifies."""

    def verifies(self, exe):
        """Whether the helper `exe` accepts the feed now served: `check` answers "available";
        the only other answer expected is the one of a feed signed by keys the helper was
        never given, which asks its user to reinstall."""
        r = self.ws.run([h.ORIGIN], h.request('check'), exe=exe)
        if r.states[-1] == 'available':
            self.assertEqual(len(r.frames[-1]['release']), 8, r.frames)  # no helper records
            return True
        self.assertEqual(r.frames[-1].get('error'), UNKNOWN_KEY, r.frames)
        return False

    def test_every_step_of_the_rotation(self):
        skip_unless_helpers_publishable(self)
        tool = Publisher(self.ws.path)
        self.ws.extension()  # version 1.0.0, revision 7
        k1 = ['--expect-key', tool.public]
        k2 = ['--expect-key', tool.public2]
        helpers = {'K1': h.CONFIG['exe'], 'K1+K2': TOOL['exe_k1k2'], 'K2': TOOL['exe_k2']}
        # (step, signing key, further key and expectations, helper program published,
        #  which helpers verify the feed)
        steps = [
            ('0. before: K1 signs', tool.key, k1, None, {'K1', 'K1+K2'}),
            ('1. a helper trusting K1 and K2, feed by K1', tool.key, k1, TOOL['exe_k1k2'],
             {'K1', 'K1+K2'}),
            ('2. overlap: a helper trusting K2, feed by K1 and K2', tool.key,
             k1 + k2 + ['--key', tool.key2], TOOL['exe_k2'], {'K1', 'K1+K2', 'K2'}),
            ('3. K2 only', tool.key2, k2, None, {'K1+K2', 'K2'}),
            ('4. K1 retired: K2 signs and revokes it', tool.key2,
             k2 + ['--revoke', tool.public], None, {'K1+K2', 'K2'}),
        ]
        live = None
        for number, (step, key, keys, helper, verifying) in enumerate(steps):
            with self.subTest(step):
                version, revision = f'1.0.{number + 1}', 8 + number
                folder = source(self.ws.join(f'src-{number}'), version, revision)
                out = self.ws.join(f'out-{number}')
                extra = ['--helper', helper] if helper else []
                if live:
                    extra += ['--previous', live]
                name = f'lumaret-{version}.zip'
                r = tool.release(folder, package_url(name), out, *extra, key=key,
                                 target=['--host', host(), *keys, '--test-feed'])
                self.assertEqual(r.returncode, 0, r.stderr)
                for served in sorted(os.listdir(out)):
                    if served != 'release.json':
                        with open(os.path.join(out, served), 'rb') as f:
                            self.host.put('/extensions/' + served, f.read())
                live = os.path.join(out, 'lumaret-offline-update.json')
                accepted = {stage for stage, exe in helpers.items() if self.verifies(exe)}
                self.assertEqual(accepted, verifying)


class LeakedKey(h.ReleaseHostCase):
    """K1 has leaked, and its holder can serve files from the release host. The publisher
    answers as docs/publishing.md says: a release signed by K2 alone that revokes K1 and names
    a helper trusting K2 only; the holder of K1 offers a helper 9.0.0 trusting K1 in a feed
    signed by K1. Walked with the built programs over the loopback release host, in both
    orders, starting from an installation whose registered helper trusts {K1, K2}."""

    def setUp(self):
        super().setUp()
        skip_unless_helpers_publishable(self)
        self.tool = Publisher(self.ws.path)
        self.env = {'HOME': self.ws.join('home'), 'XDG_CONFIG_HOME': self.ws.join('config'),
                    'DISPLAY': '', 'WAYLAND_DISPLAY': '',
                    'PATH': self.ws.join('bin') + os.pathsep + os.environ.get('PATH', '')}
        h.write_file(self.ws.join('bin', 'xdg-open'), '#!/bin/sh\nexit 0\n')
        os.chmod(self.ws.join('bin', 'xdg-open'), 0o755)
        self.folder = self.ws.extension()  # version 1.0.0, revision 7
        self.manifest = os.path.join(self.ws.state, HOST_NAME + '.json')
        self.revision = 7
        r = self.install(TOOL['exe_k1k2'])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(self.registered(), 'lumaret-updater-1.0.1')

    def install(self, exe):
        return self.ws.run(['--install'], (self.folder + '\n').encode(), env=self.env, exe=exe)

    def registered(self):
        with open(self.manifest) as f:
            return os.path.basename(json.load(f)['path'])

    def copies(self):
        return sorted(n for n in os.listdir(self.ws.state) if n.startswith('lumaret-updater'))

    def publish(self, key, expect, *extra):
        """A release of the next revision, uploaded in the order the tool prints."""
        self.revision += 1
        folder = source(self.ws.join(f'src-{self.revision}'), '1.0.0', self.revision)
        out = self.ws.join(f'out-{self.revision}')
        name = f'lumaret-{self.revision}.zip'
        r = self.tool.release(folder, package_url(name), out, *extra, key=key,
                              target=['--host', host(), *expect, '--test-feed'])
        self.assertEqual(r.returncode, 0, r.stderr)
        for served in sorted(os.listdir(out), key=lambda n: n.endswith('update.json')):
            if served != 'release.json':
                with open(os.path.join(out, served), 'rb') as f:
                    self.host.put('/extensions/' + served, f.read())
        return r

    def publisher_revokes_k1(self):
        r = self.publish(self.tool.key2, ['--expect-key', self.tool.public2],
                         '--revoke', self.tool.public, '--helper', TOOL['exe_k2'])
        self.assertIn('Revokes ' + self.tool.public, r.stdout)

    def leaked_key_offers_9(self, *extra):
        self.publish(self.tool.key, ['--expect-key', self.tool.public],
                     '--helper', TOOL['exe_leaked'], *extra)

    def check(self, exe=None):
        """`check` from `exe`, by default the registered copy, as the browser starts it; waits
        for the replacement it may start. Returns the last frame."""
        exe = exe or os.path.join(self.ws.state, self.registered())
        r = self.ws.run([h.ORIGIN], h.request('check'), env=self.env, exe=exe)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.frames[-1]

    def wait_registered(self, name):
        deadline = time.monotonic() + h.timeout()
        while self.registered() != name or len(self.copies()) != 1:
            self.assertLess(time.monotonic(), deadline, f'{name} alone registered')
            time.sleep(0.1)

    def revoked_in_state(self):
        return sorted(n for n in os.listdir(self.ws.state) if n.startswith('revoked-key-'))

    def test_the_revocation_first_refuses_the_leaked_keys_offer_everywhere(self):
        self.publisher_revokes_k1()
        # The registered {K1, K2} helper verifies the feed by K2, records K1 as revoked and
        # replaces itself with the helper trusting K2 only.
        self.assertEqual(self.check()['state'], 'available')
        self.assertEqual(len(self.revoked_in_state()), 1)
        self.wait_registered('lumaret-updater-1.0.2')
        # A helper trusting K1 alone was never given K2: it asks its user to reinstall.
        self.assertEqual(self.check(h.CONFIG['exe']).get('error'), UNKNOWN_KEY)

        self.leaked_key_offers_9()
        for name, exe in (('registered {K2}', None), ('{K1, K2}', TOOL['exe_k1k2']),
                          ('{K1}', h.CONFIG['exe'])):
            with self.subTest(name):
                self.assertEqual(self.check(exe).get('error'), SIGNATURE)
        time.sleep(1)  # a replacement, had one been started, would have written its copy
        self.assertEqual(self.copies(), ['lumaret-updater-1.0.2'])
        # An older installer keeps the newer copy: K2 brought it in.
        r = self.install(TOOL['exe_k1k2'])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn(KEPT_NEWER, r.stdout.decode())
        self.assertEqual(self.copies(), ['lumaret-updater-1.0.2'])

    def test_the_leaked_key_first_is_undone_by_the_current_installer(self):
        # The leaked key's feed also revokes K2: a key may be revoked only by a later one, so
        # the {K1, K2} helper takes the offer (K1 is not revoked yet) but records nothing.
        self.leaked_key_offers_9('--revoke', self.tool.public2)
        self.assertEqual(self.check()['state'], 'available')
        self.wait_registered('lumaret-updater-9.0.0')
        self.assertEqual(self.revoked_in_state(), [])

        # The publisher's revocation reaches a helper that trusts K1 only now.
        self.publisher_revokes_k1()
        self.assertEqual(self.check().get('error'), UNKNOWN_KEY)
        # The current installer does not keep the newer copy that K1 brought in.
        r = self.install(TOOL['exe_k2'])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertNotIn(KEPT_NEWER, r.stdout.decode())
        self.assertEqual(self.registered(), 'lumaret-updater-1.0.2')
        self.assertEqual(self.copies(), ['lumaret-updater-1.0.2'])
        self.assertEqual(self.check()['state'], 'available')


def candidates(rng, count):
    """A fixed, varied sequence (every kind, then `count` more) of release changes: (description, change) where change maps
    the live (version, revision, manifest extras) to a candidate's source arguments."""
    def bump(version, part):
        parts = [int(p) for p in version.split('.')] + [0] * 3
        parts[part] += 1
        for i in range(part + 1, 4):
            parts[i] = 0
        return '.'.join(str(p) for p in parts[:3])

    changes = [
        ('patch', lambda v, r: (bump(v, 2), r + 1, {})),
        ('minor, two parts', lambda v, r: ('.'.join(bump(v, 1).split('.')[:2]), r + 1, {})),
        ('four parts', lambda v, r: (bump(v, 2) + '.7', r + 2, {})),
        ('same version, new revision', lambda v, r: (v, r + 1, {})),
        ('revision not bumped', lambda v, r: (bump(v, 2), r, {})),
        ('lower revision', lambda v, r: (bump(v, 2), r - 1, {})),
        ('lower version', lambda v, r: ('0.1', r + 1, {})),
        ('bad version', lambda v, r: (bump(v, 2) + '-beta', r + 1, {})),
        ('worker', lambda v, r: (bump(v, 2), r + 1, {'worker': True})),
        ('content script', lambda v, r: (bump(v, 2), r + 1, {'script': 'src/cs.js'})),
        ('content script outside', lambda v, r: (bump(v, 2), r + 1, {'script': 'cs.js'})),
        ('content script missing', lambda v, r: (bump(v, 2), r + 1,
                                                 {'script': 'src/cs.js', 'missing': True})),
        ('permission added', lambda v, r: (bump(v, 2), r + 1, {'tabs': True})),
        ('user file beside', lambda v, r: (bump(v, 1), r + 3, {'stray': True})),
        ('http URL', lambda v, r: (bump(v, 2), r + 1, {'http': True})),
    ]
    # Every kind of change once, in a shuffled order, then more drawn at random.
    sequence = changes[:]
    rng.shuffle(sequence)
    return sequence + [changes[rng.randrange(len(changes))] for _ in range(count)]


class AcceptedReleasesInstall(h.ReleaseHostCase):
    """Whatever the tool accepts, the built helper installs fresh and updates to."""

    def setUp(self):
        super().setUp()
        self.tool = Publisher(self.ws.path)
        self.serial = 0

    def make_source(self, version, revision, extras):
        self.serial += 1
        folder = self.ws.join(f'src-{self.serial}')
        extra = {}
        if extras.get('worker'):
            extra['background'] = {'service_worker': 'src/bg.js'}
        if extras.get('script'):
            extra['content_scripts'] = [{'matches': ['<all_urls>'], 'js': [extras['script']]}]
        source(folder, version, revision, **extra)
        if extras.get('worker'):
            h.write_file(os.path.join(folder, 'src', 'bg.js'), f'// worker {version}\n')
        if extras.get('script') and not extras.get('missing'):
            h.write_file(os.path.join(folder, extras['script']), '// content\n')
        if extras.get('tabs'):
            manifest = read_manifest(folder)
            manifest['permissions'].append('tabs')
            write_manifest(folder, manifest)
        if extras.get('stray'):
            h.write_file(os.path.join(folder, 'notes.txt'), 'the maker\'s own file')
        return folder

    def publish(self, folder, version, extras, previous=True):
        """Runs the tool; when it accepts, uploads the package, then the feed."""
        out = self.ws.join(f'out-{self.serial}')
        name = f'lumaret-{version}-{self.serial}.zip'
        url = package_url(name, scheme='http' if extras.get('http') else 'https')
        args = ['--versioned-worker']
        if previous:
            args += ['--previous', self.host.url(h.FEED_PATH), '--ca-file', self.host.ca_file]
        r = self.tool.release(folder, url, out, *args)
        if r.returncode != 0:
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertFalse(os.path.exists(out) and os.listdir(out), 'files were written')
            return None
        for served in (name, 'lumaret-offline-update.json'):
            with open(os.path.join(out, served), 'rb') as f:
                self.host.put('/extensions/' + served, f.read())
        return r

    def install_fresh(self, version):
        ws = h.Workspace(self.host.ca_file)
        self.addCleanup(ws.close)
        os.makedirs(ws.join('choose'))
        r = ws.run(['--prepare-integration', ws.join('choose')])
        self.assertEqual(r.returncode, 0, r.stderr.decode('utf-8', 'replace'))
        result = r.stdout.decode().splitlines()[-1].split(' ')
        self.assertEqual(result[0], 'INSTALL_RESULT')
        self.assertEqual(read_manifest(result[1])['version'], version)
        return ws, result[1], result[2]

    def test_previous_on_a_test_host_without_its_ca_names_ca_file(self):
        folder = self.make_source('1.0.0', 1, {})
        r = self.tool.release(folder, package_url('l.zip'), self.ws.join('out'), '--previous',
                              self.host.url(h.FEED_PATH))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn('--previous: cannot download the live feed (a host whose certificate a '
                      'test CA issued needs --ca-file PEM)', r.stderr)

    def test_every_accepted_release_installs_and_updates(self):
        # The first release, and a helper that installed it.
        first = self.make_source('1.0.0', 1, {})
        self.assertIsNotNone(self.publish(first, '1.0.0', {}, previous=False))
        live_ws, live_folder, live_id = self.install_fresh('1.0.0')
        version, revision = '1.0.0', 1

        rng = random.Random(21)
        accepted = refused = 0
        for description, change in candidates(rng, 6):
            new_version, new_revision, extras = change(version, revision)
            with self.subTest(f'{description}: {new_version} revision {new_revision}'):
                folder = self.make_source(new_version, new_revision, extras)
                if self.publish(folder, new_version, extras) is None:
                    refused += 1
                    continue
                accepted += 1
                self.install_fresh(new_version)
                r = live_ws.run([f'chrome-extension://{live_id}/'],
                                h.frame(b'{"action":"update","backup":' + BACKUP + b'}'))
                self.assertEqual(r.states[-1], 'restart-required', r.frames)
                self.assertEqual(r.frames[-1]['revision'], new_revision)
                self.assertEqual(read_manifest(live_folder)['version'], new_version)
                version, revision = new_version, new_revision
        # The sequence must exercise both sides, or the property says nothing.
        self.assertGreater(accepted, 3)
        self.assertGreater(refused, 3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--exe', required=True)
    parser.add_argument('--publish', required=True)
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--key', required=True)
    parser.add_argument('--exe-k1k2', required=True)
    parser.add_argument('--exe-k2', required=True)
    parser.add_argument('--key2', required=True)
    parser.add_argument('--exe-leaked', required=True)
    parser.add_argument('--sanitized', type=int, default=0)
    parser.add_argument('-k', dest='patterns', action='append', default=[])
    a = parser.parse_args()
    h.CONFIG.update(exe=os.path.abspath(a.exe), port=a.port, key=os.path.abspath(a.key))
    TOOL.update(publish=os.path.abspath(a.publish), exe_k1k2=os.path.abspath(a.exe_k1k2),
                exe_k2=os.path.abspath(a.exe_k2), key2=os.path.abspath(a.key2),
                exe_leaked=os.path.abspath(a.exe_leaked),
                sanitized=bool(a.sanitized))
    loader = unittest.TestLoader()
    if a.patterns:
        loader.testNamePatterns = [p if '*' in p else f'*{p}*' for p in a.patterns]
    suite = loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == '__main__':
    main()
