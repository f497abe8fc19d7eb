// The vault page's side of the extension host: the page speaks to the background worker through
// the browser's own chrome.runtime; this adds what the worker cannot do for it. Copying happens
// here, in the document the person clicked in (a worker has no clipboard), and a sync's news,
// which the worker broadcasts, reaches the page as a change of the disk area's cache.
import { el } from "./dom.js";

const listeners = [];
export const CLIPBOARD_CLEAR_MS = 90000;

const real = globalThis.chrome;
const query = new URLSearchParams(location.search);
const popup = query.has("popup");

if (popup) {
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

// ---------------------------------------------------------------- the popup's list for the tab

// The tab the popup speaks for: the one it was opened for when it is a tab itself (where the
// browser could not open the popup), else the active tab of its window.
async function pageTab() {
  const asked = Number(query.get("tab"));
  if (query.has("tab") && Number.isInteger(asked) && asked >= 0) return asked;
  const [tab] = await real.tabs.query({ active: true, currentWindow: true });
  return tab && !String(tab.url ?? "").startsWith(location.origin) ? tab.id : null;
}

function ask(message) {
  return new Promise((resolve) => {
    real.runtime.sendMessage(message, (reply) => resolve(real.runtime.lastError || !reply ? { error: "failed", message: "Something went wrong. Try again." } : reply));
  });
}

let drawing = null;
let shownFor = "";

function strip() {
  let node = document.getElementById("tab-logins");
  if (!node) {
    node = el("section", { id: "tab-logins", "aria-label": "Logins for this page" });
    document.body.prepend(node);
  }
  return node;
}

function say(text, warn = false) {
  const line = document.querySelector("#tab-logins .tab-note");
  if (line) {
    line.textContent = text;
    line.classList.toggle("warn", warn);
  }
}

async function drawTabLogins() {
  const tab = await pageTab();
  if (tab === null) return;
  const state = await ask({ type: "tab-logins", tab });
  if (state.locked || state.error) {
    document.getElementById("tab-logins")?.remove();
    shownFor = "";
    return;
  }
  const act = (type, login, what) => async () => {
    const reply = await ask({ type, tab, id: login.id, what });
    if (reply.error) return say(reply.message ?? "Something went wrong. Try again.", true);
    if (type === "tab-copy") {
      const done = await copy(reply.text).then(() => true, () => false);
      if (!done) return say("Couldn't copy. Try again.", true);
      return say(`${what === "password" ? "Password" : what === "code" ? "Code" : "Username"} copied.`);
    }
    // Filled (the worker copied the code if it did): back to the page, where the person goes on.
    if (!query.has("tab")) return window.close();
    say(reply.copied ? `Filled ${login.title || "the login"}; the code is copied.` : `Filled ${login.title || "the login"}.`);
  };
  const rows = state.logins.map((login) =>
    el(
      "li",
      { class: "tab-login", "data-id": login.id },
      el("div", { class: "tab-who" }, el("div", { class: "tab-title" }, login.title || "Login"), el("div", { class: "tab-user" }, login.username)),
      el("button", { class: "btn primary fill", type: "button", onclick: act("tab-fill", login) }, "Fill"),
      el("button", { class: "btn copy-username", type: "button", title: "Copy username", onclick: act("tab-copy", login, "username") }, "Username"),
      el("button", { class: "btn copy-password", type: "button", title: "Copy password", onclick: act("tab-copy", login, "password") }, "Password"),
      login.totp ? el("button", { class: "btn copy-code", type: "button", title: "Copy verification code", onclick: act("tab-copy", login, "code") }, "Code") : null,
    ),
  );
  const note = state.reason || (state.logins.length ? "" : "No logins for this page.");
  strip().replaceChildren(
    el("div", { class: "tab-head" }, state.site ? `On ${state.site}` : "This page"),
    rows.length ? el("ul", { class: "tab-list" }, ...rows) : null,
    el("div", { class: `tab-note${state.reason ? " warn" : ""}`, role: "status" }, note),
  );
  shownFor = String(tab);
}

function refreshTabLogins() {
  if (!popup) return;
  drawing ??= drawTabLogins()
    .catch(() => {})
    .finally(() => {
      drawing = null;
    });
}

// A status reply tells whether the list should show: it does only while the vault is unlocked.
function noticeStatus(reply) {
  if (!popup || typeof reply?.locked !== "boolean") return;
  if (reply.locked) {
    document.getElementById("tab-logins")?.remove();
    shownFor = "";
  } else if (!shownFor) refreshTabLogins();
}

function sendMessage(message, callback) {
  if (message?.type === "copy") {
    copy(String(message.text ?? "")).then(
      () => callback?.({}),
      () => callback?.({ error: "failed", message: "Something went wrong. Try again." }),
    );
    return;
  }
  real.runtime.sendMessage(message, (reply) => {
    noticeStatus(reply);
    callback?.(reply);
  });
}

real.runtime.onMessage.addListener((message) => {
  if (message?.event !== "data") return;
  if (shownFor) refreshTabLogins();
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
