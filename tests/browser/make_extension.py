#!/usr/bin/env python3
"""Writes a small but real Manifest V3 test extension that satisfies the extension folder
contract and, from its service worker, drives the native host the way the real extension does.

The worker asks the test's loopback listener what to send next (GET /next), sends that request
to the host with connectNative, collects every frame until the host disconnects, and posts them
back (POST /report). It repeats until the listener answers "stop".

usage: make_extension.py <out-folder> <version> <revision> <listener-port>
"""
import base64
import json
import os
import sys

PNG_1X1 = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")

WORKER = r"""
const LISTENER = 'http://127.0.0.1:%(port)d';
const HOST = 'com.kestrova.lumaret_updater';
const RELEASE_MARK = %(version)s;

function exchange(request) {
  return new Promise((resolve) => {
    const frames = [];
    let port;
    try {
      port = chrome.runtime.connectNative(HOST);
    } catch (e) {
      resolve({frames, disconnect: 'connectNative threw: ' + e.message});
      return;
    }
    port.onMessage.addListener((m) => frames.push(m));
    port.onDisconnect.addListener(() => {
      const err = chrome.runtime.lastError;
      resolve({frames, disconnect: err ? err.message : ''});
    });
    port.postMessage(request);
  });
}

async function drive() {
  for (let step = 0; step < 20; step++) {
    const next = await (await fetch(LISTENER + '/next', {cache: 'no-store'})).json();
    if (!next || next.stop) return;
    const result = await exchange(next.request);
    await fetch(LISTENER + '/report', {
      method: 'POST',
      body: JSON.stringify({id: chrome.runtime.id, release: RELEASE_MARK,
                            manifestVersion: chrome.runtime.getManifest().version,
                            request: next.request,
                            frames: result.frames, disconnect: result.disconnect}),
    });
  }
}

drive().catch((e) => fetch(LISTENER + '/report', {
  method: 'POST', body: JSON.stringify({id: chrome.runtime.id, fatal: String(e)})}));
"""


def main():
    out, version, revision, port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    os.makedirs(os.path.join(out, "src", "update"), exist_ok=True)
    os.makedirs(os.path.join(out, "icons"), exist_ok=True)
    manifest = {
        "manifest_version": 3,
        "name": "卢玛瑞 Lumaret",
        "version": version,
        "version_name": version + "-offline",
        "description": "Test build of the extension for the helper's browser test",
        "permissions": ["nativeMessaging"],
        "host_permissions": ["http://127.0.0.1/*"],
        "background": {"service_worker": "src/background.js"},
        "icons": {"16": "icons/16.png"},
    }
    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=2)
    with open(os.path.join(out, "src", "background.js"), "w", encoding="utf-8") as f:
        f.write(WORKER % {"port": port, "version": json.dumps(version)})
    with open(os.path.join(out, "src", "update", "revision.json"), "w") as f:
        json.dump({"revision": revision}, f)
    with open(os.path.join(out, "icons", "16.png"), "wb") as f:
        f.write(PNG_1X1)
    for page in ("安装说明.html", "使用说明.html"):
        with open(os.path.join(out, page), "w", encoding="utf-8") as f:
            f.write("<!doctype html><meta charset=utf-8><title>%s</title><p>%s</p>" % (page, version))


if __name__ == "__main__":
    main()
