"""What the system saw: a run of the program under strace, read back as the files it created,
flushed and renamed, and the flush-before-vouch order checked on those system calls alone.

A flush is an fsync or fdatasync of a file or folder, or a syncfs (everything on the file
system). What must be on disk before what:
  - a temporary file (".write-<digits>") is flushed between its creation and its rename, and the
    folder it was renamed into is flushed before the run's next rename (or its end);
  - a tree built in a temporary folder (".lm-stage-", ".lm-install-") is flushed, each file and
    each folder below it, before the first rename that puts it or the folder it replaces in
    play (the first move of the swap, or the move of the tree into place);
  - every folder that the swap or the install moved entries into or out of is flushed before the
    next record (the journal, the Config) is stored;
  - a host copy is on disk, with its name, before a host manifest is stored.

The power-cut model of the crash tests replays the program's own trace of its steps (the test
hooks); `hook_flushes` and `flushes` compare that trace's flushes with the system calls, so the
model's input can be held to what really happened.
"""
import os
import re
import subprocess

TRACED = 'fsync,fdatasync,syncfs,rename,renameat,renameat2,openat'
TEMP_PREFIX = '.write-'
TREE_PREFIXES = ('.lm-stage-', '.lm-install-')
RECORD_NAMES = ('journal.json', 'config.json')
MANIFEST_NAME = 'com.kestrova.lumaret_updater.json'

_ESCAPE = re.compile(rb'\\(x[0-9a-fA-F]{2}|[0-7]{1,3}|.)', re.S)
_SIMPLE = {b'n': b'\n', b't': b'\t', b'r': b'\r', b'v': b'\v', b'f': b'\f', b'a': b'\a',
           b'b': b'\b'}
_STRING = r'"((?:[^"\\]|\\.)*)"'
_FD = r'(?:-?\d+|AT_FDCWD)<((?:[^>\\]|\\.)*)>'
_RESULT = r'\s*=\s*(-?\d+)(?:<((?:[^>\\]|\\.)*)>)?'
_CALL = re.compile(r'^(\d+)\s+(\w+)\((.*)\)' + _RESULT)
_OPENAT = re.compile(_FD + r',\s*' + _STRING + r',\s*([A-Z_|]+)')
_RENAME = re.compile(_STRING + r',\s*' + _STRING)
_RENAMEAT = re.compile(_FD + r',\s*' + _STRING + r',\s*' + _FD + r',\s*' + _STRING)
_FLUSH = re.compile('^' + _FD)


def _text(quoted):
    """A string as strace quotes it (C escapes, octal for bytes it does not print) as text."""
    def unescape(m):
        e = m.group(1)
        if e[:1] == b'x':
            return bytes([int(e[1:], 16)])
        if e[:1].isdigit():
            return bytes([int(e, 8) & 0xFF])
        return _SIMPLE.get(e, e)
    raw = _ESCAPE.sub(unescape, quoted.encode('latin-1', 'surrogateescape'))
    return raw.decode('utf-8', 'surrogateescape')


def _under(path, root):
    return path == root or path.startswith(root.rstrip('/') + '/')


def _below(path, root):
    return path != root and _under(path, root)


def _moved(path, src, dst):
    """`path` after the rename of `src` to `dst` (unchanged when it is not below src)."""
    return dst + path[len(src):] if _below(path, src) else path


class Event:
    def __init__(self, pid, kind, path, target=None, failed=False):
        self.pid, self.kind, self.path, self.target, self.failed = pid, kind, path, target, failed

    def __repr__(self):
        return f'{self.pid} {self.kind} {self.path}' + (f' -> {self.target}' if self.target else '')


def strace_command(strace, output):
    """The strace command line that records a program run (followed into its children) for
    `read_events`; the program's own command line follows it."""
    return [strace, '-f', '-y', '-s', '65535', '-o', output, '-e', f'trace={TRACED}']


def strace_works(strace):
    """None when strace can trace a process here, else what it said (no ptrace in a container,
    for example)."""
    p = subprocess.run([strace, '-o', os.devnull, '-e', 'trace=openat', 'true'],
                       capture_output=True, timeout=60)
    return None if p.returncode == 0 else (p.stderr.decode(errors='replace').strip() or
                                           f'strace exited with {p.returncode}')


def read_events(trace, cwd):
    """The creations, flushes and renames of a trace written with strace_command, in order: those
    that succeeded, and the flushes that failed (marked `failed`: the program asked for them,
    but they flushed nothing). Relative names of rename() resolve against `cwd`, the folder the
    run started in."""
    events = []
    pending = {}  # pid -> the first half of a call that another process interrupted
    with open(trace, encoding='latin-1') as f:
        for line in f:
            line = line.rstrip('\n')
            m = re.match(r'^(\d+)\s+(.*)$', line)
            if not m:
                continue
            pid, rest = m.groups()
            if rest.endswith('<unfinished ...>'):
                pending[pid] = rest[:-len('<unfinished ...>')].rstrip()
                continue
            resumed = re.match(r'^<\.\.\. \w+ resumed>\s?(.*)$', rest)
            if resumed:
                rest = pending.pop(pid, '') + resumed.group(1)
            call = _CALL.match(f'{pid} {rest}')
            if not call:
                continue
            _, name, args, result, annotation = call.groups()
            failed = int(result) < 0
            if name in ('fsync', 'fdatasync', 'syncfs'):
                o = _FLUSH.match(args)
                if o:
                    events.append(Event(pid, 'syncfs' if name == 'syncfs' else 'flush',
                                        _text(o.group(1)), failed=failed))
            elif failed:
                continue
            elif name == 'openat':
                o = _OPENAT.match(args)
                if o and 'O_CREAT' in o.group(3) and annotation:
                    events.append(Event(pid, 'create', _text(annotation)))
            elif name == 'rename':
                o = _RENAME.match(args)
                if o:
                    src, dst = (os.path.join(cwd, _text(s)) for s in o.groups())
                    events.append(Event(pid, 'rename', os.path.normpath(src),
                                        os.path.normpath(dst)))
            elif name in ('renameat', 'renameat2'):
                o = _RENAMEAT.match(args)
                if o:
                    sdir, src, ddir, dst = (_text(s) for s in o.groups())
                    events.append(Event(pid, 'rename', os.path.normpath(os.path.join(sdir, src)),
                                        os.path.normpath(os.path.join(ddir, dst))))
    return events


def flushes(events):
    """The flushes asked for in a trace (failed ones too: a folder on a file system that cannot
    flush folders), as the test hooks name them: ('sync', path) for an fsync of a file or a
    folder, ('sync-tree', path) for a syncfs."""
    return [('sync-tree' if e.kind == 'syncfs' else 'sync', e.path)
            for e in events if e.kind in ('flush', 'syncfs')]


def hook_flushes(hook_trace, cwd):
    """The flushes that the program's own trace (LUMARET_MUTATION_TRACE) claims, in order, with
    'sync-dir' read as 'sync' (both are an fsync) and relative paths made absolute."""
    out = []
    with open(hook_trace, encoding='utf-8', errors='surrogateescape') as f:
        for line in f:
            _, what, rest = line.rstrip('\n').split(' ', 2)
            if what in ('sync', 'sync-dir', 'sync-tree'):
                path = os.path.normpath(os.path.join(cwd, rest.split('\t')[0]))
                out.append(('sync' if what == 'sync-dir' else what, path))
    return out


class FlushOrder:
    """Replays the events of a run inside `root` (the test's workspace: nothing outside it is
    watched) and collects every broken rule as a sentence.

    The model: a created file holds unflushed data until it or its file system is flushed; a
    name that was created, moved in or moved away is unflushed in its folder until that folder
    or its file system is flushed. Folders are made by mkdir, which is not traced: the folders
    between a new file and its temporary tree count as new."""

    def __init__(self, root, trees):
        self.root = root
        self.trees = {t: set() for t in trees}   # temporary tree -> files created below it
        self.data = set()       # files whose data is not on disk yet
        self.names = set()      # paths whose entry (creation or removal) is not on disk yet
        self.owed = set()       # names moved since the last record was stored
        self.copies = []        # host copies put in place
        self.after_rename = {}  # pid -> (name, temporary): flushed before the pid's next rename
        self.checked_trees = set()
        self.problems = []
        self.seen = {'temporary': 0, 'tree': 0, 'move': 0, 'record': 0, 'copy': 0,
                     'manifest': 0, 'flush': 0}

    # ---- the file system's view --------------------------------------------------------------

    def _create(self, path):
        self.data.add(path)
        self.names.add(path)
        for tree, files in self.trees.items():
            if _below(path, tree):
                files.add(path)
                folder = os.path.dirname(path)
                while _below(folder, tree):
                    self.names.add(folder)
                    folder = os.path.dirname(folder)

    def _flush(self, path):
        self.seen['flush'] += 1
        self.data.discard(path)
        self.names = {n for n in self.names if os.path.dirname(n) != path}

    def _flush_all(self):
        self.seen['flush'] += 1
        self.data.clear()
        self.names.clear()

    def _rename(self, src, dst):
        def along(path):  # a file or folder at or below src goes along
            return dst + path[len(src):] if _under(path, src) else path

        def kept(path):  # whatever stood at dst is replaced
            return _under(path, src) or not _under(path, dst)
        self.data = {along(p) for p in self.data if kept(p)}
        # Names below a moved folder stay unflushed in it; the move itself changes two names.
        self.names = {_moved(p, src, dst) for p in self.names if kept(p)} | {src, dst}
        self.owed = {_moved(p, src, dst) for p in self.owed}
        self.trees = {along(t): {along(p) for p in files} for t, files in self.trees.items()}
        self.checked_trees = {along(t) for t in self.checked_trees}
        self.copies = [along(p) for p in self.copies]

    # ---- the rules ---------------------------------------------------------------------------

    def _settle_rename(self, pid):
        owed = self.after_rename.pop(pid, None)
        if owed and owed[0] in self.names:
            self._fault(f'{os.path.dirname(owed[0])}: folder not flushed after {owed[1]} was '
                        'renamed into it')

    def _fault(self, text):
        self.problems.append(text)

    def _check_tree(self, tree, why):
        self.seen['tree'] += 1
        self.checked_trees.add(tree)
        if not self.trees[tree]:
            self._fault(f'{tree}: no file was created below it')
        for path in sorted(self.trees[tree] & self.data):
            self._fault(f'{path}: not flushed before {why}')
        for name in sorted(n for n in self.names if _below(n, tree)):
            self._fault(f'{name}: its name not flushed before {why}')

    def _before_rename(self, pid, src, dst):
        self._settle_rename(pid)
        temporary = os.path.basename(src).startswith(TEMP_PREFIX)
        # The tree itself is moved, something below it, or an entry beside it (the swap).
        for tree in [t for t in self.trees if t not in self.checked_trees]:
            if _under(src, tree) or (not temporary and
                                     os.path.dirname(src) == os.path.dirname(tree)):
                self._check_tree(tree, f'the first move that puts it in place ({src})')
        target = os.path.basename(dst)
        if temporary:
            self.seen['temporary'] += 1
            if src in self.data:
                self._fault(f'{src}: not flushed before its rename to {dst}')
            self.after_rename[pid] = (dst, src)
            if target in RECORD_NAMES:
                self.seen['record'] += 1
                for name in sorted(self.owed & self.names):
                    self._fault(f'{name}: moved, and its folder not flushed before {dst} was '
                                'stored')
                self.owed.clear()
            if target == MANIFEST_NAME:
                self.seen['manifest'] += 1
                for copy in self.copies:
                    if copy in self.data or copy in self.names:
                        self._fault(f'{copy}: host copy not on disk before the manifest {dst} '
                                    'was stored')
            if re.fullmatch(r'lumaret-updater-[0-9.]+', target):
                self.seen['copy'] += 1
                self.copies.append(dst)
        else:
            self.seen['move'] += 1
            self.owed.update((src, dst))

    def replay(self, events):
        for e in events:
            if e.failed:
                continue
            if e.kind == 'create' and _under(e.path, self.root):
                self._create(e.path)
            elif e.kind == 'flush':
                self._flush(e.path)
            elif e.kind == 'syncfs':
                self._flush_all()
            elif e.kind == 'rename' and _under(e.path, self.root):
                self._before_rename(e.pid, e.path, e.target)
                self._rename(e.path, e.target)
        for pid in list(self.after_rename):
            self._settle_rename(pid)
        return self.problems


def check(events, root):
    """Every broken rule of the run inside `root` (empty: the order held), and counts of what
    the run was seen to do, so that a test can require the steps it vouches for to be there."""
    trees = set()
    for e in events:
        if e.kind == 'create' and _under(e.path, root):
            parent = os.path.dirname(e.path)
            while _below(parent, root):
                if os.path.basename(parent).startswith(TREE_PREFIXES):
                    trees.add(parent)
                parent = os.path.dirname(parent)
    model = FlushOrder(root, trees)
    return model.replay(events), model.seen
