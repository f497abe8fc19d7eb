// The vault page's side of the extension host: the page speaks to the background worker through
// the browser's own chrome.runtime; this adds what the worker cannot do for it. Copying happens
// here, in the document the person clicked in (a worker has no clipboard), and a sync's news,
// which the worker broadcasts, reaches the page as a change of the disk area's cache.

const listeners = [];
export const CLIPBOARD_CLEAR_MS = 90000;

const real = globalThis.chrome;

if (new URLSearchParams(location.search).has("popup")) {
  document.documentElement.classList.add("compact");
  const sheet = document.createElement("link");
  sheet.rel = "stylesheet";
  sheet.href = real.runtime.getURL("extension/popup.css");
  document.head.append(sheet);
}

async function copy(text) {
  await navigator.clipboard.writeText(text);
  setTimeout(async () => {
    try {
      if ((await navigator.clipboard.readText()) === text) await navigator.clipboard.writeText("");
    } catch {
      // clearing is best effort: the popup may be gone
    }
  }, CLIPBOARD_CLEAR_MS);
}

function sendMessage(message, callback) {
  if (message?.type === "copy") {
    copy(String(message.text ?? "")).then(
      () => callback?.({}),
      () => callback?.({ error: "failed", message: "Something went wrong. Try again." }),
    );
    return;
  }
  real.runtime.sendMessage(message, callback);
}

real.runtime.onMessage.addListener((message) => {
  if (message?.event !== "data") return;
  for (const listener of listeners) listener({ cache: {} }, "local");
});

globalThis.chrome = {
  runtime: {
    id: real.runtime.id,
    get lastError() {
      return real.runtime.lastError;
    },
    sendMessage,
    getURL: (path) => real.runtime.getURL(path),
  },
  storage: {
    onChanged: {
      addListener(listener) {
        listeners.push(listener);
        real.storage.onChanged.addListener(listener);
      },
    },
  },
  tabs: real.tabs,
};
