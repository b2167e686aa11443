#!/usr/bin/env python3
"""Every text that can reach an error frame is listed in docs/extension-makers.md, in its section
on errors, so that extension makers know each one and what to do about it.

The texts come from the program's sources, not from a copy kept here:
- updater/core/texts.h: every constant that code outside the installer (updater/install/ and the
  mode selection in main.cpp) uses, since everything else runs in host mode;
- the archive reader's own messages (updater/release/zip_reader.cpp);
- the literal messages of the request reader (updater/host/frame.cpp);
- the fixed text around a download's address (quoteUrlError in updater/release/download.cpp).
A format counts as listed when each of its fixed parts is in the section.

The guide also shows the example worker whole: its code block must be the file
docs/example-extension/src/bg.js, byte for byte, so that the worker the browser test loads is
the one extension makers read.
"""
import argparse
import os
import re
import sys

SECTION = '## Errors, by what the extension should do'
# Texts of texts.h that the helper writes into files, never into a frame.
FILE_CONTENTS = {'kNoDataRecord'}  # the note in a backup made without the user's data
# Texts of the helper's replacement of itself, which runs after the answer (detached, with no
# output) or in --update, and so never reaches a frame.
REPLACEMENT_ONLY = {'kHelperMismatchFormat', 'kHelperWrongVersionFormat',
                    'kHostManifestUnreadableFormat', 'kNoBrowserConfigHome'}
PLACEHOLDER = re.compile(r'%[sdvw]')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def unescape(text):
    return re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t'}.get(m.group(1), m.group(1)), text)


def literals(code):
    """The C++ string literals in `code`, adjacent ones joined."""
    out = []
    for m in re.finditer(r'(?:"(?:[^"\\]|\\.)*"\s*)+', code):
        out.append(''.join(unescape(x) for x in LITERAL.findall(m.group(0))))
    return out


def constants(code):
    """{name: text} of the `constexpr std::string_view kName = "...";` definitions in `code`."""
    return {m.group(1): literals(m.group(2))[0] for m in re.finditer(
        r'constexpr std::string_view (k\w+)\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);', code)}


def read(root, path):
    with open(os.path.join(root, path), encoding='utf-8') as f:
        return f.read()


def host_sources(root):
    """Every source file of the program that runs in host mode."""
    out = {}
    for dirpath, _, files in os.walk(os.path.join(root, 'updater')):
        for name in files:
            path = os.path.relpath(os.path.join(dirpath, name), root)
            if path.startswith(os.path.join('updater', 'install')) or name == 'texts.h' or \
                    path == os.path.join('updater', 'main.cpp') or \
                    not name.endswith(('.cpp', '.h')):
                continue
            out[path] = read(root, path)
    return out


def function_body(code, signature):
    start = code.index(signature)
    return code[code.index('{', start):code.index('\n}\n', start)]


def error_texts(root):
    """{where: [texts]} of every text that can reach an error frame."""
    table = constants(read(root, os.path.join('updater', 'core', 'texts.h')))
    sources = host_sources(root)
    used = [text for name, text in table.items() if name not in FILE_CONTENTS | REPLACEMENT_ONLY
            and any(re.search(r'\btext::' + name + r'\b', code) for code in sources.values())]
    zip_reader = constants(read(root, os.path.join('updater', 'release', 'zip_reader.cpp')))
    frame = read(root, os.path.join('updater', 'host', 'frame.cpp'))
    download = read(root, os.path.join('updater', 'release', 'download.cpp'))
    return {
        'texts.h (host mode)': used,
        'zip_reader.cpp': [t for t in zip_reader.values() if t.startswith('zip: ')],
        'frame.cpp': [t for m in re.finditer(r'\bfail\(([^;]*)\);', frame)
                      for t in literals(m.group(1))],
        'download.cpp quoteUrlError':
            literals(function_body(download, 'std::string quoteUrlError(')),
    }


def fixed_parts(text):
    return [p.strip() for p in PLACEHOLDER.split(text) if len(p.strip()) > 1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--source', required=True, help='the project folder')
    args = parser.parse_args()
    guide = read(args.source, os.path.join('docs', 'extension-makers.md'))
    if SECTION not in guide:
        print(f'FAILED: the guide has no section "{SECTION}"', file=sys.stderr)
        return 1
    section = guide[guide.index(SECTION):]
    section = section[:section.find('\n## ', 1) if '\n## ' in section[1:] else len(section)]
    section = ' '.join(section.split())  # table cells and lines wrap anywhere
    failed = False
    worker = read(args.source, os.path.join('docs', 'example-extension', 'src', 'bg.js'))
    shown = re.search(r'\n### The worker\n.*?\n```js\n(.*?)```\n', guide, re.S)
    if not shown or shown.group(1) != worker:
        print('FAILED: the guide\'s section "The worker" does not show '
              'docs/example-extension/src/bg.js as it is', file=sys.stderr)
        failed = True
    for where, texts in error_texts(args.source).items():
        if not texts:
            print(f'FAILED: no texts found in {where}: has the code changed its form?',
                  file=sys.stderr)
            failed = True
        for text in texts:
            missing = [p for p in fixed_parts(text) if p not in section]
            if missing:
                print(f'FAILED: {where}: "{text}" is not in the guide\'s section on errors '
                      f'(missing: {missing})', file=sys.stderr)
                failed = True
        print(f'{where}: {len(texts)} texts')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
