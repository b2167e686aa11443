// The service worker of the Lumaret extension, reduced to the part that talks to the update
// helper. Pages of the extension (the popup, the options page) ask it with
// chrome.runtime.sendMessage({lumaret: 'status' | 'check' | 'update' | 'outcome'}).
//
// Needs "nativeMessaging" and "storage" in the manifest's permissions.
const HOST = 'com.kestrova.lumaret_updater';

// The release this script belongs to. stamp-release.sh writes the manifest's version here when
// the extension is built; the placeholder never equals a version, so an unstamped build is seen.
const RELEASE = 'unstamped';

// chrome.storage.local keys. UPDATE holds the running or last update: every frame so far, and
// the outcome once it is known. Pages follow it with chrome.storage.onChanged; it survives the
// reload that ends a successful update, which closes every page of the extension.
const UPDATE = 'lumaretUpdate';
// The last start-up reload: which script release ran against which manifest version. A second
// start with the same pair means that reloading does not help (an unstamped build, "1.5" in the
// script against "1.5.0" in the manifest): reloading again would loop, and the browser stops an
// extension that reloads itself too often. chrome.storage.session cannot hold this: the browser
// empties it on every reload.
const START_RELOAD = 'lumaretStartReload';

// One request, one port; resolves with every frame once the port has disconnected.
function askHelper(request, onFrame = () => {}) {
  return new Promise((resolve) => {
    const frames = [];
    const port = chrome.runtime.connectNative(HOST);
    port.onMessage.addListener((frame) => {
      frames.push(frame);
      onFrame(frame, frames);
    });
    port.onDisconnect.addListener(() => {
      // "Native host has exited." after the last frame; with no frame, the browser's reason.
      const disconnect = chrome.runtime.lastError ? chrome.runtime.lastError.message : '';
      resolve({frames, last: frames[frames.length - 1], disconnect});
    });
    port.postMessage(request);
  });
}

// Everything the user would lose: here, all that the extension keeps in chrome.storage.local.
async function collectUserData() {
  const data = await chrome.storage.local.get(null);
  delete data[UPDATE];
  delete data[START_RELOAD];
  return data;
}

async function update() {
  const record = {running: true, from: RELEASE, frames: []};
  await chrome.storage.local.set({[UPDATE]: record});
  const backup = await collectUserData();
  const answer = await askHelper({action: 'update', backup}, (frame) => {
    record.frames.push(frame);
    chrome.storage.local.set({[UPDATE]: record});  // progress for open pages
  });
  record.running = false;
  record.outcome = answer.last || {state: 'error', error: answer.disconnect};
  // Stored before the reload: the page that asked is closed by it and reads the outcome here
  // when it opens again.
  await chrome.storage.local.set({[UPDATE]: record});
  if (record.outcome.state === 'restart-required') chrome.runtime.reload();
  return answer;
}

// Answers pages of this extension. Registered at once, as the browser delivers the message that
// woke the worker only to listeners added in the script's first run.
chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (sender.id !== chrome.runtime.id || !message || typeof message.lumaret !== 'string') {
    return false;
  }
  const action = message.lumaret;
  const work = () => {
    if (action === 'outcome') {
      return chrome.storage.local.get(UPDATE).then((stored) => stored[UPDATE] || null);
    }
    return action === 'update' ? update() : askHelper({action});  // status, check
  };
  started.then(work).then((answer) => sendResponse({release: RELEASE, answer}),
                               (e) => sendResponse({release: RELEASE, failure: String(e)}));
  return true;  // answers later
});

// After an update the browser may start a cached copy of an older script; reloading brings the
// script that the folder holds. Resolves once this script is the one to keep running.
async function checkRelease() {
  const manifestVersion = chrome.runtime.getManifest().version;
  const stored = await chrome.storage.local.get([UPDATE, START_RELOAD]);
  if (RELEASE === manifestVersion) {
    const record = stored[UPDATE];
    if (record && !record.running && !record.confirmed &&
        record.outcome.state === 'restart-required') {
      // The update's outcome, now that its release runs: pages show it when they open.
      record.confirmed = RELEASE;
      await chrome.storage.local.set({[UPDATE]: record});
    }
    return;
  }
  const last = stored[START_RELOAD];
  if (last && last.release === RELEASE && last.manifest === manifestVersion) {
    // Reloading did not bring a script of this release: run as we are and let pages say so.
    return;
  }
  await chrome.storage.local.set({[START_RELOAD]: {release: RELEASE, manifest: manifestVersion}});
  chrome.runtime.reload();
  await new Promise(() => {});  // the reload ends this script
}

const started = checkRelease();
