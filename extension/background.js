// The extension's host: the background worker owns the one vault service and answers the vault
// page's messages over chrome.runtime, as the desktop's in-page host does in the app. It also
// serves the filling content scripts and our menu and save-prompt frames, each of which may ask
// only for its own few things: every message is judged by who sent it (extension page, our frame
// inside a tab, or a content script in a given tab and frame), never by what it says it is.

import { failure } from "../web/host.js";
import { handlePageMessage } from "../web/src/lib/pages.js";
import { Area, IdbBackend, keyStore } from "../web/src/lib/store.js";
import { VaultError, VaultService } from "../web/src/lib/vault.js";
import { codeFor } from "../web/src/lib/pages.js";
import { withPasswordChange, blankItem } from "../web/src/lib/items.js";
import { frameRefusal, menuFor, saveOffer, siteIndex } from "./filling.js";
import { SessionBackend, browserName, extensionIdOf } from "./session.js";

const ORIGIN = new URL(chrome.runtime.getURL("/")).origin;
const VAULT_PAGE = "/web/src/vault/vault.html";
const AUTH_PAGE = "/extension/auth.html";
const FRAME_PAGE = "/extension/frame.html";
const TOUCH_GATE_MS = 10000;

const local = new Area(new IdbBackend("zentra-pass-extension"));
// Session keys live in the browser's session storage: memory only, gone when the browser quits,
// kept while this worker sleeps and wakes, and closed to content scripts.
const session = new Area(new SessionBackend(chrome.storage.session));
const vault = new VaultService({ local, session, keyStore });

const platform = {
  name: "extension",
  client: { returnTo: "extension", device: browserName(), extensionId: extensionIdOf(chrome.runtime.getURL("/")) },
  openUrl: async (url) => {
    await chrome.tabs.create({ url });
  },
  // The worker has no clipboard; the vault page copies in its own document (page.js).
  copy: async () => {},
};

// Pages hear of changes a sync brought as a change of the disk area's cache, as they would from
// chrome.storage; the values never travel.
// The logins by site, built while nobody waits (after an unlock, a sync or a save) rather than on
// the click that first needs them.
function warmIndex() {
  unlocked()
    .then((yes) => (yes ? vault.entries().then(siteIndex) : null))
    .catch(() => {});
}

warmIndex();

vault.onChange?.((what) => {
  if (what === "data") {
    chrome.runtime.sendMessage({ event: "data" }).catch(() => {});
    warmIndex();
  }
});

// Our menus made ahead inside pages hear when the vault locks or unlocks, however it happened.
chrome.storage.onChanged.addListener((changes, area) => {
  const keys = area === "session" ? changes.keys : null;
  if (!keys || Boolean(keys.oldValue) === Boolean(keys.newValue)) return;
  chrome.runtime.sendMessage({ event: "vault-state" }).catch(() => {});
  if (keys.newValue) warmIndex();
});

let lastTouch = 0;
async function noteUse() {
  const at = Date.now();
  if (at - lastTouch < TOUCH_GATE_MS) return;
  lastTouch = at;
  if (await session.get("keys")) await vault.touch();
}

async function pageMessage(message) {
  const reply = await handlePageMessage(message, { vault, local, platform });
  if (reply === undefined) return { error: "unknown" };
  void noteUse().catch(() => {});
  if (reply?.locked === false) warmIndex();
  return reply;
}

// ---------------------------------------------------------------- who sent a message

function senderKind(sender) {
  if (sender.id !== chrome.runtime.id) return null;
  let url;
  try {
    url = new URL(sender.url ?? "");
  } catch {
    return null;
  }
  if (url.origin === ORIGIN) {
    if (url.pathname === VAULT_PAGE) return "page";
    if (url.pathname === AUTH_PAGE) return "auth";
    // Our frame is drawn inside a web page's tab; it must be in one to act for it.
    if (url.pathname === FRAME_PAGE && sender.tab?.id >= 0) return "frame";
    return null;
  }
  // A content script: it runs in the web page's frame and speaks for that frame only.
  if (sender.tab?.id >= 0 && Number.isInteger(sender.frameId)) return "content";
  return null;
}

// ---------------------------------------------------------------- filling

// What a content script asked our frame to show, by a random ticket the frame carries in its
// address. Held in memory for this worker's life (a click's frame asks for its menu a few
// milliseconds later) and in session storage, so a worker that slept still knows them.
const TICKET_MS = 10 * 60000;
const held = new Map(); // ticket → record
let saving = Promise.resolve();

async function tickets() {
  return (await chrome.storage.session.get("tickets")).tickets ?? {};
}

function storeTickets(change) {
  saving = saving
    .then(async () => {
      const all = await tickets();
      const now = Date.now();
      for (const [key, value] of Object.entries(all)) if (now - value.at > TICKET_MS) delete all[key];
      change(all);
      await chrome.storage.session.set({ tickets: all });
    })
    .catch(() => {});
  return saving;
}

async function putTicket(record, id = crypto.randomUUID()) {
  const full = { ...record, at: Date.now() };
  held.set(id, full);
  for (const [key, value] of held) if (full.at - value.at > TICKET_MS) held.delete(key);
  await storeTickets((all) => {
    all[id] = full;
  });
  return id;
}

async function dropTicket(id) {
  held.delete(id);
  await storeTickets((all) => {
    delete all[id];
  });
}

// A frame loaded ahead may ask before the content script's message naming its ticket arrived
// (they come from different processes): it waits for that a little.
const TICKET_NAME = /^[0-9a-f]{32}$/;
const arrivals = new Map(); // ticket → what to call when it is made

function arrival(key) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      arrivals.delete(key);
      resolve(null);
    }, 2000);
    arrivals.set(key, (record) => {
      clearTimeout(timer);
      arrivals.delete(key);
      resolve(record);
    });
  });
}

async function ticketFor(id, sender) {
  const key = String(id ?? "");
  let record = (await held.get(key)) ?? (await tickets())[key];
  if (!record && held.has(key)) record = await held.get(key);
  if (!record && TICKET_NAME.test(key)) record = await arrival(key);
  // Only our frame in the tab the ticket was made for may use it.
  if (!record || record.tabId !== sender.tab.id) return null;
  return record;
}

function frameOf(sender) {
  return { tabId: sender.tab.id, frameId: sender.frameId, url: sender.url, topUrl: sender.tab.url ?? "" };
}

async function unlocked() {
  return Boolean(await session.get("keys"));
}

// The popup, or where the browser cannot open it, the vault page in a tab of its own that lists
// the logins of the tab it was opened for.
async function openPopup(tabId) {
  try {
    await chrome.action.openPopup();
  } catch {
    await chrome.tabs.create({ url: chrome.runtime.getURL(`${VAULT_PAGE}?popup&tab=${tabId}`) });
  }
}

async function contentMessage(message, sender) {
  const frame = frameOf(sender);
  switch (message?.type) {
    case "menu-open": {
      // The content script names the ticket and starts loading our frame with it at once; the
      // frame's question waits here until the ticket is made.
      const ticket = String(message.ticket ?? "");
      if (!TICKET_NAME.test(ticket) || held.has(ticket)) return {};
      const record = { kind: "menu", ...frame, field: String(message.field ?? ""), at: Date.now() };
      held.set(ticket, record);
      arrivals.get(ticket)?.(record);
      // Whether the menu is on is read meanwhile; the frame checks it too before it shows anything.
      if ((await vault.settings()).inlineMenu === false) {
        held.delete(ticket);
        return { off: true };
      }
      void putTicket(record, ticket);
      return { ticket };
    }
    case "form-sent": {
      const settings = await vault.settings();
      if (settings.offerToSave === false || !(await unlocked())) return {};
      const origin = new URL(frame.url).origin;
      if ((settings.neverSave ?? []).includes(origin)) return {};
      if (frameRefusal({ frameId: frame.frameId, frameUrl: frame.url, topUrl: frame.topUrl })) return {};
      const password = String(message.password ?? "");
      const username = String(message.username ?? "");
      const offer = saveOffer(await vault.entries(), frame.url, username, password);
      if (!offer) return {};
      // Held for the tab until the person answers; a page that navigates away asks again.
      const ticket = await putTicket({ kind: "save", ...frame, origin, offer, username, password });
      await chrome.storage.session.set({ [`offer:${frame.tabId}`]: ticket });
      // The tab's page now: the same one for a form sent by script, or the page the form led to,
      // which may have asked for a waiting offer before this one was stored.
      chrome.tabs.sendMessage(frame.tabId, { type: "offer", ticket }, { frameId: 0 }).catch(() => {});
      return {};
    }
    case "offer-pending": {
      if (frame.frameId !== 0) return {};
      const key = `offer:${frame.tabId}`;
      const ticket = (await chrome.storage.session.get(key))[key];
      const record = ticket ? (held.get(ticket) ?? (await tickets())[ticket]) : null;
      return record ? { ticket } : {};
    }
    default:
      return { error: "unknown" };
  }
}

async function entryById(id) {
  const entry = await vault.entry(String(id ?? ""));
  return entry?.item?.type === "login" ? entry : null;
}

async function frameMessage(message, sender) {
  const ticket = await ticketFor(message?.ticket, sender);
  if (!ticket) return { error: "gone", message: "This menu is out of date. Click the field again." };
  switch (message.type) {
    case "menu-state": {
      if (ticket.kind !== "menu") return { error: "gone" };
      const [open, settings] = await Promise.all([unlocked(), vault.settings()]);
      if (settings.inlineMenu === false) return { off: true };
      if (!open) return { locked: true };
      const refusal = frameRefusal({ frameId: ticket.frameId, frameUrl: ticket.url, topUrl: ticket.topUrl });
      if (refusal) return { logins: [], reason: refusal };
      return menuFor(await vault.entries(), ticket.url);
    }
    case "unlock":
      await openPopup(ticket.tabId);
      return {};
    case "frame-ui": {
      const height = Math.min(400, Math.max(0, Number(message.height) || 0));
      await chrome.tabs
        .sendMessage(ticket.tabId, { type: "frame-ui", ticket: message.ticket, what: message.what === "close" ? "close" : "size", height }, { frameId: ticket.frameId })
        .catch(() => {});
      return {};
    }
    case "menu-fill": {
      if (ticket.kind !== "menu" || !(await unlocked())) return { error: "locked" };
      if (frameRefusal({ frameId: ticket.frameId, frameUrl: ticket.url, topUrl: ticket.topUrl })) return { error: "refused" };
      const entry = await entryById(message.id);
      // The login must be one the menu offered for this frame's address.
      if (!entry || !menuFor([entry], ticket.url).logins.length) return { error: "refused" };
      const login = entry.item.login ?? {};
      const code = await codeFor(entry.item);
      // Only to the frame the menu was opened from, and only while it still shows the same
      // document: the content script there checks the ticket and its own address.
      const filled = await chrome.tabs
        .sendMessage(
          ticket.tabId,
          { type: "fill", ticket: message.ticket, url: ticket.url, username: login.username ?? "", password: login.password ?? "", code: code?.code ?? "" },
          { frameId: ticket.frameId },
        )
        .catch(() => null);
      if (!filled?.ok) return { error: "refused" };
      const settings = await vault.settings();
      if (code && !filled.codeFilled && settings.copyTotpAfterFill !== false) await copyFromWorker(code.code).catch(() => {});
      return {};
    }
    case "offer-state": {
      if (ticket.kind !== "save") return { error: "gone" };
      return { kind: ticket.offer.kind, username: ticket.username, site: new URL(ticket.url).host };
    }
    case "offer-answer": {
      if (ticket.kind !== "save") return { error: "gone" };
      await chrome.storage.session.remove(`offer:${ticket.tabId}`);
      await dropTicket(String(message.ticket));
      if (message.answer === "never") {
        const settings = await vault.settings();
        const never = [...new Set([...(settings.neverSave ?? []), ticket.origin])];
        await vault.updateSettings({ neverSave: never });
        return {};
      }
      if (message.answer !== "save") return {};
      if (ticket.offer.kind === "update") {
        const entry = await entryById(ticket.offer.id);
        if (!entry) return { error: "gone" };
        const item = withPasswordChange(entry.item, ticket.password);
        await vault.saveItem({ id: entry.id, vault: entry.vault, revision: entry.revision, item });
        return {};
      }
      const vaults = await vault.vaults();
      const personal = vaults.find((v) => v.kind === "personal") ?? vaults.find((v) => v.canEdit);
      if (!personal) throw new VaultError("no-key", "You don't have the key to this vault yet.");
      const item = blankItem("login");
      item.title = new URL(ticket.url).hostname;
      item.login = { ...item.login, username: ticket.username, password: ticket.password, urls: [ticket.origin] };
      await vault.saveItem({ vault: personal.id, item });
      return {};
    }
    default:
      return { error: "unknown" };
  }
}

// Copies a verification code after a fill. The frame the person clicked in loses focus to the
// filled field at once, and a document without focus may not write the clipboard, so the worker
// copies: through our hidden page in Chromium, in its own document where it has one (Firefox).
async function copyFromWorker(text) {
  if (globalThis.document && navigator.clipboard) {
    await navigator.clipboard.writeText(text);
    return;
  }
  if (!chrome.offscreen) return;
  const url = chrome.runtime.getURL("extension/offscreen.html");
  const open = await chrome.runtime.getContexts?.({ contextTypes: ["OFFSCREEN_DOCUMENT"], documentUrls: [url] });
  if (!open?.length) {
    await chrome.offscreen
      .createDocument({ url, reasons: ["CLIPBOARD"], justification: "Copy a verification code after filling a login." })
      .catch((error) => {
        // Two copies at once: the other one made it.
        if (!String(error?.message).includes("single offscreen")) throw error;
      });
  }
  await chrome.runtime.sendMessage({ target: "offscreen", text });
}

// ---------------------------------------------------------------- the popup's list for a tab

// The popup (our vault page) lists and fills the logins of one tab's page. What a tab shows is
// read from the browser, never taken from the message, and filling goes to the tab's top frame
// only, whose content script checks it still shows that origin.
async function tabPage(tabId) {
  const tab = await chrome.tabs.get(Number(tabId)).catch(() => null);
  return tab?.url ? { tabId: tab.id, url: tab.url } : null;
}

async function tabLogin(tab, id) {
  const entry = await entryById(id);
  return entry && menuFor([entry], tab.url).logins.length ? entry : null;
}

async function tabMessage(message) {
  if (!(await unlocked())) return { locked: true };
  const tab = await tabPage(message.tab);
  if (!tab) return { logins: [], reason: "", site: "" };
  let site = "";
  try {
    site = new URL(tab.url).host;
  } catch {
    // not a web address; menuFor says why
  }
  if (message.type === "tab-logins") return { ...menuFor(await vault.entries(), tab.url), site };
  const entry = await tabLogin(tab, message.id);
  if (!entry) return { error: "refused", message: "This login isn't for the page in this tab." };
  const login = entry.item.login ?? {};
  if (message.type === "tab-copy") {
    const code = message.what === "code" ? await codeFor(entry.item) : null;
    const text = { username: login.username, password: login.password, code: code?.code }[message.what];
    return text ? { text } : { error: "empty", message: "Nothing to copy." };
  }
  const code = await codeFor(entry.item);
  const filled = await chrome.tabs
    .sendMessage(tab.tabId, { type: "fill-page", url: tab.url, username: login.username ?? "", password: login.password ?? "", code: code?.code ?? "" }, { frameId: 0 })
    .catch(() => null);
  if (!filled?.ok) return { error: "refused", message: "There is no sign-in form to fill on this page." };
  const settings = await vault.settings();
  if (code && !filled.codeFilled && settings.copyTotpAfterFill !== false) {
    await copyFromWorker(code.code);
    return { copied: true };
  }
  return {};
}

// ---------------------------------------------------------------- messages

const TAB_TYPES = new Set(["tab-logins", "tab-fill", "tab-copy"]);

const AUTH_TYPES = new Set(["auth-callback"]);

async function route(message, sender) {
  const kind = senderKind(sender);
  if (kind === "page") return TAB_TYPES.has(message?.type) ? tabMessage(message) : pageMessage(message);
  if (kind === "auth") return AUTH_TYPES.has(message?.type) ? pageMessage(message) : { error: "unknown" };
  if (kind === "frame") return frameMessage(message, sender);
  if (kind === "content") return contentMessage(message, sender);
  return null;
}

chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (message?.event || message?.target === "offscreen") return false;
  route(message, sender).then(
    (reply) => sendResponse(reply ?? { error: "unknown" }),
    (error) => sendResponse(failure(error)),
  );
  return true;
});

// ---------------------------------------------------------------- locking

async function lockNow() {
  if (await unlocked()) await vault.lock();
}

async function idleCheck() {
  if (!(await unlocked())) return;
  const { autoLockMinutes } = await vault.settings();
  const activity = await session.get("activity");
  if (autoLockMinutes > 0 && activity != null && Date.now() - activity > autoLockMinutes * 60000) await lockNow();
}

chrome.alarms?.create("idle-check", { periodInMinutes: 0.5 });
chrome.alarms?.create("sync", { periodInMinutes: 5 });
chrome.alarms?.onAlarm.addListener((alarm) => {
  if (alarm.name === "idle-check") idleCheck().catch((error) => console.error(error));
  if (alarm.name === "sync") {
    unlocked()
      .then((yes) => (yes ? vault.refreshInBackground() : null))
      .catch(() => {});
  }
});

// Chromium reports "locked" while the screen is locked. Firefox on Linux never does, only "idle",
// so there "when your computer locks" is read as the computer left without keyboard or mouse for
// the time desktops commonly lock the screen after (GNOME's default): that is all Firefox can see.
// Chromium's "idle" does not lock: the vault's own timer covers time away from it.
const AWAY_SECONDS = 5 * 60;
const seesLocked = browserName() === "Chromium";
if (!seesLocked) chrome.idle?.setDetectionInterval(AWAY_SECONDS);

chrome.idle?.onStateChanged.addListener((state) => {
  if (state !== "locked" && (seesLocked || state !== "idle")) return;
  vault
    .settings()
    .then((s) => (s.lockWhenComputerLocks === false ? null : lockNow()))
    .catch((error) => console.error(error));
});

// The keyboard shortcut: fill the best match into the field the person is in.
chrome.commands?.onCommand.addListener((command, tab) => {
  if (command !== "fill-best" || !(tab?.id >= 0)) return;
  chrome.tabs.sendMessage(tab.id, { type: "fill-best" }).catch(() => {});
});

export { vault, session, local };
