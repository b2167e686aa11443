"""A small client of the browser's debugging protocol over the pipe that Chromium opens with
--remote-debugging-pipe (it reads commands on descriptor 3 and writes answers and events on
descriptor 4, one JSON message per NUL-terminated record). No network port is opened.

The test uses it only to watch which service workers the browser starts: Target events come
for every worker from the moment discovery is switched on, reloads included.
"""
import json
import os
import queue
import threading


class CdpError(Exception):
    pass


class Cdp:
    def __init__(self, to_browser, from_browser):
        """`to_browser` and `from_browser` are our ends of the two pipes (file descriptors)."""
        self._out = to_browser
        self._in = from_browser
        self._next = 0
        self._lock = threading.Lock()
        self._waiting = {}
        self.events = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buf = b''
        while True:
            try:
                chunk = os.read(self._in, 65536)
            except OSError:
                chunk = b''
            if not chunk:
                with self._lock:
                    for q in self._waiting.values():
                        q.put({'error': {'message': 'the browser closed the debugging pipe'}})
                return
            buf += chunk
            while b'\0' in buf:
                record, buf = buf.split(b'\0', 1)
                message = json.loads(record)
                if 'id' in message:
                    with self._lock:
                        q = self._waiting.pop(message['id'], None)
                    if q:
                        q.put(message)
                else:
                    self.events.put(message)

    def call(self, method, params=None, session=None, timeout=60):
        with self._lock:
            self._next += 1
            ident = self._next
            answer = queue.Queue()
            self._waiting[ident] = answer
        message = {'id': ident, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        data = json.dumps(message).encode() + b'\0'
        while data:
            data = data[os.write(self._out, data):]
        try:
            reply = answer.get(timeout=timeout)
        except queue.Empty:
            raise CdpError(f'{method}: no answer within {timeout}s')
        if 'error' in reply:
            raise CdpError(f'{method}: {reply["error"].get("message")}')
        return reply.get('result', {})

    def close(self):
        for fd in (self._out, self._in):
            try:
                os.close(fd)
            except OSError:
                pass
