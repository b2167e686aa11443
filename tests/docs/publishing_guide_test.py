#!/usr/bin/env python3
"""docs/publishing.md's commands, run as written on the example extension
(docs/example-extension), and its options checked against the tool's own usage.

  publishing_guide_test.py --source DIR --publish TOOL

- Every option that a `lumaret-publish <command>` line of the guide uses is one that
  `lumaret-publish --help` lists for that command, and every option of `release` has a row in
  the guide's table of options.
- The example extension, stamped with its stamp-release.sh, is a release that the tool accepts
  without a warning: published first with --first-release, then, with its version and revision
  bumped, by the guide's `release` command of section 4 (with --previous of the first), its
  `sign` command of section 5 and its `package` command of section 3, each as the guide writes
  it apart from the key's path and the public key.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

A = None


def guide():
    with open(os.path.join(A.source, 'docs', 'publishing.md'), encoding='utf-8') as f:
        return f.read()


def shell_commands(text):
    """Each command of the guide's sh blocks, continuation lines joined, comments dropped."""
    commands = []
    for block in re.findall(r'```sh\n(.*?)```', text, re.S):
        joined = re.sub(r'\\\n\s*', ' ', block)
        for line in joined.splitlines():
            line = re.sub(r'\s+#.*$', '', line).strip()
            if line:
                commands.append(line)
    return commands


def tool_commands(text, name):
    return [c for c in shell_commands(text) if c.startswith(f'lumaret-publish {name} ')]


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)


class Guide(unittest.TestCase):
    def test_every_option_of_the_guide_is_the_tools(self):
        usage = run([A.publish, '--help'], A.source)
        self.assertEqual(usage.returncode, 0, usage.stderr)
        listed = {}
        for line in usage.stdout.splitlines():
            m = re.match(r'  lumaret-publish (\w+) (.*)', line)
            if m:
                listed[m.group(1)] = set(re.findall(r'--[a-z-]+', m.group(2)))
        self.assertIn('release', listed)
        text = guide()
        used = 0
        for name, options in listed.items():
            for command in tool_commands(text, name):
                for option in re.findall(r'(?<![\w-])--[a-z-]+', command):
                    used += 1
                    self.assertIn(option, options, command)
        self.assertGreater(used, 10)
        table = set(re.findall(r'^\| `(--[a-z-]+)', text, re.M))
        self.assertEqual(listed['release'] - table, set(), 'options of release without a row')

    def test_the_guides_commands_publish_the_example_extension(self):
        work = os.path.realpath(tempfile.mkdtemp(prefix='lumaret-guide-'))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        extension = os.path.join(work, 'extension')
        shutil.copytree(os.path.join(A.source, 'docs', 'example-extension'), extension,
                        ignore=shutil.ignore_patterns('stamp-release.sh'))
        stamp = os.path.join(A.source, 'docs', 'example-extension', 'stamp-release.sh')
        os.makedirs(os.path.join(work, 'secrets'))
        key = os.path.join(work, 'secrets', 'lumaret-feed.key')
        public = run([A.publish, 'keygen', key], work).stdout.strip()
        self.assertEqual(len(public), 44)

        def as_written(command):
            """The guide's command with the tool's path, this key and its public half."""
            command = command.replace('~/secrets/', os.path.join(work, 'secrets') + '/')
            command = command.replace('<the public key>', public)
            args = shlex.split(command)
            return [A.publish] + args[1:]

        def bump(version, revision):
            path = os.path.join(extension, 'manifest.json')
            with open(path, encoding='utf-8') as f:
                manifest = json.load(f)
            manifest.update(version=version, version_name=version + '-offline')
            with open(path, 'w', encoding='utf-8') as f:
                json.dump(manifest, f, ensure_ascii=False, indent=2)
            with open(os.path.join(extension, 'src', 'update', 'revision.json'), 'w') as f:
                json.dump({'revision': revision}, f)
            done = run(['sh', stamp, extension], work)
            self.assertEqual(done.returncode, 0, done.stderr)

        def accepted(args):
            done = run(args, work)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stderr, '', 'a warning for the example extension')
            return done

        text = guide()
        [release] = [c for c in tool_commands(text, 'release') if 'releases/1.5.1 ' in c]
        [sign] = tool_commands(text, 'sign')
        [package] = tool_commands(text, 'package')
        # The first release of all, as section 4 says.
        bump('1.5.0', 41)
        first = as_written(release.replace('1.5.1', '1.5.0'))
        at = first.index('--previous')
        accepted(first[:at] + ['--first-release', '--drop-helper'] + first[at + 2:])
        # The next one, by the guide's commands as they stand.
        bump('1.5.1', 42)
        done = accepted(as_written(release))
        self.assertIn('Continuity checked against the live release 1.5.0 (revision 41).',
                      done.stdout)
        feed = os.path.join(work, 'releases', '1.5.1', 'lumaret-offline-update.json')
        os.remove(feed)
        accepted(as_written(re.sub(r' \[[^\]]*\](\.\.\.)?', '', sign)))
        self.assertTrue(os.path.exists(feed))
        accepted(as_written(package))
        self.assertTrue(os.path.exists(os.path.join(work, 'lumaret-1.5.1.zip')))


def main():
    global A
    p = argparse.ArgumentParser()
    p.add_argument('--source', required=True)
    p.add_argument('--publish', required=True)
    A = p.parse_args()
    A.source, A.publish = os.path.abspath(A.source), os.path.abspath(A.publish)
    unittest.main(argv=[sys.argv[0], '-v'])


if __name__ == '__main__':
    main()
