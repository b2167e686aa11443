#!/usr/bin/env python3
"""The program's version record as configure writes it, in a build folder that is configured
again and again the way a publisher's is: the version follows project(... VERSION) on every
configure unless given on the command line, and the record names the release host and the
build kind (release, or test with the settings that make it one).

  build_record_test.py <source folder>

Works on a copy of the build files (CMakeLists.txt, cmake/, updater/, tools/) in a temporary
folder; configures without tests and builds nothing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None


class BuildRecord(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='lumaret-build-record-')
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.src = os.path.join(self.work, 'src')
        os.makedirs(self.src)
        shutil.copy(os.path.join(SOURCE, 'CMakeLists.txt'), self.src)
        for folder in ('cmake', 'updater', 'tools'):
            shutil.copytree(os.path.join(SOURCE, folder), os.path.join(self.src, folder))
        self.build = os.path.join(self.work, 'build')

    def project_version(self, version):
        path = os.path.join(self.src, 'CMakeLists.txt')
        with open(path) as f:
            text = f.read()
        text, n = re.subn(r'project\(lumaret_updater VERSION [0-9.]+',
                          f'project(lumaret_updater VERSION {version}', text)
        self.assertEqual(n, 1)
        with open(path, 'w') as f:
            f.write(text)

    def configure(self, *settings):
        done = subprocess.run(['cmake', '-S', self.src, '-B', self.build, '-G', 'Ninja',
                               '-DLUMARET_BUILD_TESTS=OFF', *settings],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(self.build, 'updater', 'generated', 'program_version.cpp')) as f:
            text = f.read()
        record = re.search(r'LUMARET_VERSION_RECORD_PREFIX "([^"]*)"\s*'
                           r'"\\0" LUMARET_HOST_FIELD "([^"]*)"\s*'
                           r'"\\0" LUMARET_BUILD_FIELD "([^"]*)";', text)
        self.assertIsNotNone(record, text)
        return record.groups()

    def test_the_version_follows_the_project_unless_given(self):
        release = ['-DCMAKE_BUILD_TYPE=Release', '-DLUMARET_RELEASE_HOST=updates.example.org']
        self.project_version('1.0.6')
        self.assertEqual(self.configure(*release),
                         ('1.0.6', 'updates.example.org', 'release'))
        # Bumped and configured again in the same folder: the new version.
        self.project_version('1.0.7')
        self.assertEqual(self.configure()[0], '1.0.7')
        # Given on the command line, it holds across configures, and a bump does not move it.
        self.assertEqual(self.configure('-DLUMARET_PROGRAM_VERSION=2.0.0')[0], '2.0.0')
        self.project_version('1.0.8')
        self.assertEqual(self.configure()[0], '2.0.0')
        # Emptied, it follows the project again.
        self.assertEqual(self.configure('-DLUMARET_PROGRAM_VERSION=')[0], '1.0.8')

    def test_the_build_kind_names_each_test_setting(self):
        cases = [
            (['-DCMAKE_BUILD_TYPE=Release'], 'release'),
            (['-DLUMARET_STATE_DIR_OVERRIDE=/tmp/state'], 'test:LUMARET_STATE_DIR_OVERRIDE'),
            (['-DLUMARET_STATE_DIR_OVERRIDE=', '-DLUMARET_EXTRA_CA_FILE=ca.pem',
              '-DLUMARET_TEST_HOOKS=ON'], 'test:LUMARET_EXTRA_CA_FILE,LUMARET_TEST_HOOKS'),
            (['-DLUMARET_EXTRA_CA_FILE=', '-DLUMARET_TEST_HOOKS=OFF',
              '-DCMAKE_BUILD_TYPE=Debug'], 'test:CMAKE_BUILD_TYPE=Debug'),
            (['-DCMAKE_BUILD_TYPE=MinSizeRel'], 'release'),
        ]
        for settings, kind in cases:
            with self.subTest(settings=settings):
                self.assertEqual(self.configure(*settings)[2], kind)


if __name__ == '__main__':
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
