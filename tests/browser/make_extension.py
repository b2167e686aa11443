#!/usr/bin/env python3
"""Writes a small but real Manifest V3 test extension that satisfies the extension folder
contract and, from its service worker, drives the native host the way the real extension does.

The worker asks the test's loopback listener what to send next (GET /next?id=<its ID>), sends
that request to the host with connectNative, collects every frame until the host disconnects,
and posts them back (POST /report) with the release its own script belongs to. It repeats until
the listener answers "stop".

It reacts to an update as extension makers are told to (docs/extension-makers.md): --reload
chooses how much of that it does, so that the test can show what each part is worth.
  update+start  reload on restart-required, and at start when the script's release differs
                from the manifest's version (the default; what every extension should do)
  start         only the start-up self-check
  none          neither (the control: shows what the browser does on its own)

With --worker kit the extension's service worker is instead the example worker of
docs/example-extension, stamped with the kit's own build step (or left unstamped with
--unstamped), and a test-only content script plays the extension's popup on the listener's page
http://127.0.0.1:<port>/driver/: it asks the listener what to do, sends that to the worker
with chrome.runtime.sendMessage as a popup does, and posts the answer back.

usage: make_extension.py <out-folder> <version> <revision> <listener-port> [--reload MODE]
       make_extension.py <out-folder> <version> <revision> <listener-port> --worker kit
                         [--unstamped]
"""
import argparse
import base64
import json
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.join(HERE, '..', '..', 'docs', 'example-extension')

PNG_1X1 = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")

WORKER = r"""
const LISTENER = 'http://127.0.0.1:%(port)d';
const HOST = 'com.kestrova.lumaret_updater';
// The release this script was written for. After an update the browser may go on running a
// cached copy of an older script; the manifest always names the installed release.
const RELEASE = %(version)s;
const RELOAD_ON_RESTART_REQUIRED = %(on_update)s;
const SELF_CHECK_AT_START = %(at_start)s;

function exchange(request) {
  return new Promise((resolve) => {
    const frames = [];
    const started = performance.now();
    const ms = [];  // milliseconds from connectNative to each frame, then to the disconnect
    let port;
    try {
      port = chrome.runtime.connectNative(HOST);
    } catch (e) {
      resolve({frames, disconnect: 'connectNative threw: ' + e.message});
      return;
    }
    port.onMessage.addListener((m) => {
      frames.push(m);
      ms.push(Math.round(performance.now() - started));
    });
    port.onDisconnect.addListener(() => {
      const err = chrome.runtime.lastError;
      ms.push(Math.round(performance.now() - started));
      resolve({frames, ms, disconnect: err ? err.message : ''});
    });
    port.postMessage(request);
  });
}

function report(body) {
  const manifest = chrome.runtime.getManifest();
  return fetch(LISTENER + '/report', {
    method: 'POST',
    body: JSON.stringify(Object.assign({id: chrome.runtime.id, release: RELEASE,
                                        manifestVersion: manifest.version,
                                        worker: manifest.background.service_worker}, body)),
  });
}

async function drive() {
  for (let ask = 0; ask < 200; ask++) {
    const next = await (await fetch(LISTENER + '/next?id=' + chrome.runtime.id,
                                    {cache: 'no-store'})).json();
    if (!next || next.stop) return;
    if (next.wait) {
      await chrome.runtime.getPlatformInfo();  // an extension event: keeps the worker alive
      continue;
    }
    const result = await exchange(next.request);
    await report({request: next.request, frames: result.frames, ms: result.ms,
                  disconnect: result.disconnect});
    const last = result.frames[result.frames.length - 1];
    if (RELOAD_ON_RESTART_REQUIRED && last && last.state === 'restart-required') {
      chrome.runtime.reload();
      return;
    }
  }
}

if (SELF_CHECK_AT_START && RELEASE !== chrome.runtime.getManifest().version) {
  chrome.runtime.reload();
} else {
  drive().catch((e) => report({fatal: String(e)}));
}
"""


# The popup's part, played from a page of the listener. A content script shares the page's
# origin, so it reaches the listener without host permissions; the extension's worker is reached
# only through chrome.runtime, exactly as from the popup.
DRIVER = r"""
const ID = chrome.runtime.id;
document.documentElement.setAttribute('data-driven-' + ID, '1');

function post(path, body) {
  return fetch(location.origin + path, {method: 'POST', body: JSON.stringify(body)});
}

async function drive() {
  for (let ask = 0; ask < 200; ask++) {
    const asked = await fetch(location.origin + '/next?id=' + ID, {cache: 'no-store'});
    const next = await asked.json();
    if (!next || next.stop) return;
    if (next.wait) continue;
    if (!chrome.runtime.id) {
      // The extension was reloaded since this script was injected: the step goes back, and the
      // page is loaded again to get the script of the extension as it is now.
      await post('/report', {id: ID, request: next.request, retry: true});
      location.reload();
      return;
    }
    const manifest = chrome.runtime.getManifest();
    const report = {id: ID, request: next.request, manifestVersion: manifest.version,
                    worker: manifest.background.service_worker};
    try {
      if (next.request.action === 'seed') {  // user data for the backup, as the extension keeps it
        await chrome.storage.local.set(next.request.data);
      } else {
        const answer = await chrome.runtime.sendMessage({lumaret: next.request.action});
        // A worker that reloads (its start-up check) just as the message arrives may let the
        // message go without an answer instead of failing it: the answer is lost all the same.
        if (answer === undefined) throw new Error('no answer: the worker went away first');
        Object.assign(report, answer);
      }
    } catch (e) {
      // The extension reloaded while it answered (the update's end): the page is loaded again.
      report.lost = String(e);
      await post('/report', report);
      location.reload();
      return;
    }
    await post('/report', report);
  }
}

drive().catch((e) => post('/report', {id: ID, fatal: String(e)}));
"""


def kit_extension(out, unstamped):
    """The kit's worker as src/bg.js, its build step, and the test driver."""
    shutil.copyfile(os.path.join(KIT, 'src', 'bg.js'), os.path.join(out, 'src', 'bg.js'))
    if not unstamped:
        subprocess.run(['sh', os.path.join(KIT, 'stamp-release.sh'), out], check=True,
                       stdout=subprocess.DEVNULL)
    with open(os.path.join(out, 'src', 'test-driver.js'), 'w', encoding='utf-8') as f:
        f.write(DRIVER)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("version")
    parser.add_argument("revision", type=int)
    parser.add_argument("port", type=int)
    parser.add_argument("--reload", choices=("update+start", "start", "none"),
                        default="update+start")
    parser.add_argument("--worker", choices=("test", "kit"), default="test")
    parser.add_argument("--unstamped", action="store_true")
    args = parser.parse_args()
    out, version, revision, port = args.out, args.version, args.revision, args.port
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
    if args.worker == "kit":
        manifest["permissions"].append("storage")
        manifest["background"]["service_worker"] = "src/bg.js"
        manifest["content_scripts"] = [{"matches": ["http://127.0.0.1/driver/*"],
                                        "js": ["src/test-driver.js"]}]
    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=2)
    if args.worker == "kit":
        kit_extension(out, args.unstamped)
    else:
        with open(os.path.join(out, "src", "background.js"), "w", encoding="utf-8") as f:
            f.write(WORKER % {"port": port, "version": json.dumps(version),
                              "on_update": json.dumps(args.reload == "update+start"),
                              "at_start": json.dumps(args.reload != "none")})
    with open(os.path.join(out, "src", "update", "revision.json"), "w") as f:
        json.dump({"revision": revision}, f)
    with open(os.path.join(out, "icons", "16.png"), "wb") as f:
        f.write(PNG_1X1)
    for page in ("安装说明.html", "使用说明.html"):
        with open(os.path.join(out, page), "w", encoding="utf-8") as f:
            f.write("<!doctype html><meta charset=utf-8><title>%s</title><p>%s</p>" % (page, version))


if __name__ == "__main__":
    main()
