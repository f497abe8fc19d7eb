// The desktop host adapter: the first module of the main window's page. It gives the vault page
// what a browser extension's background worker would give it: the one vault service, a `chrome`
// object whose runtime.sendMessage answers in the page itself, the timers (use tracking, idle
// lock, background sync), and the way out to the shell through its host bridge (sign-in window,
// the "link" answer, the desktop browser, updates, version, platform unlock).
//
// Keys live only in the page's memory (the session area), so quitting or reloading locks.

import { ApiError } from "./src/lib/api.js";
import { open, seal, sha256 } from "./src/lib/crypto.js";
import { handlePageMessage } from "./src/lib/pages.js";
import { Area, IdbBackend, MemoryBackend, keyStore as defaultKeyStore } from "./src/lib/store.js";
import { VaultError, VaultService } from "./src/lib/vault.js";

export const TOUCH_GATE_MS = 10000;
export const IDLE_CHECK_MS = 15000;
export const SYNC_EVERY_MS = 5 * 60000;
export const CLIPBOARD_CLEAR_MS = 90000;
// Coming back to the window syncs when the last sync is older than this.
export const FOCUS_SYNC_AFTER_MS = 60000;
// After a lock, how often the page looks again whether a change still on its way has finished.
export const RESTART_RETRY_MS = 1000;

// Page messages after which the page fetches and draws the vault's data again itself: a change
// the service reports while one of them runs is the page's own doing, or is drawn with it.
const SELF_REDRAWN = new Set([
  "save-item", "delete-item", "move-item", "create-vault", "rename-vault", "delete-vault", "leave-vault",
  "add-member", "set-role", "remove-member", "reshare", "rotate-vault", "import-items", "reconcile-fields",
  "sync", "unlock-password", "previous-password", "start-over", "unlock-zentra", "auth-callback",
  "sign-in", "sign-up", "sign-out", "lock", "hello-unlock",
]);

// The device name the server records for this computer, shown in the account's devices list.
export const DEVICE_NAME = "Linux PC";

const HELLO_LABEL = "zentra-pass/windows-hello/v1";
const HELLO_RESET =
  "Windows Hello was reset on this computer. Unlock with your Zentra password, then turn it on again in Settings.";
const GENERIC = "Something went wrong. Try again.";

export function failure(error, log = console) {
  if (error instanceof VaultError || error instanceof ApiError) {
    const reply = { error: error.code, message: error.message };
    if (error.details !== undefined) reply.details = error.details;
    return reply;
  }
  log.error(error);
  return { error: "failed", message: GENERIC };
}

function bytesOfSignature(value) {
  if (value instanceof Uint8Array) return value;
  if (Array.isArray(value)) return Uint8Array.from(value);
  if (typeof value === "string") {
    const bin = atob(value);
    return Uint8Array.from(bin, (c) => c.charCodeAt(0));
  }
  throw new Error("The platform unlock gave no signature.");
}

export function createHost({
  bridge = globalThis.zentraHost ?? null,
  local = new Area(new IdbBackend("zentra-pass-desktop")),
  session = new Area(new MemoryBackend()),
  keyStore = defaultKeyStore,
  makeApi,
  icons,
  vault,
  win = globalThis.window ?? globalThis,
  doc = globalThis.document ?? null,
  clipboard = globalThis.navigator?.clipboard ?? null,
  now = () => Date.now(),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  setRepeating = (fn, ms) => setInterval(fn, ms),
  log = console,
} = {}) {
  vault ??= new VaultService({ local, session, keyStore, makeApi, icons });
  const listeners = [];
  let lastTouch = 0;
  let changing = 0; // page messages in flight after which the page redraws by itself
  let heldData = false;
  let refreshing = null;
  let heldKeys = false; // this page has been unlocked

  const isUnlocked = async () => Boolean(await session.get("keys"));

  function notify(oldValue, newValue) {
    if (newValue !== undefined) heldKeys = true;
    // Every lock (and sign-out) says so here: what we copied goes with it.
    if (oldValue !== undefined && newValue === undefined) void clearCopied();
    for (const listener of listeners) {
      try {
        listener({ keys: { oldValue, newValue } }, "session");
      } catch (error) {
        log.error(error);
      }
    }
  }

  // The vault's data changed on the service's own initiative (a sync brought a teammate's change,
  // a new role, a vault shared or taken away): the page refreshes what it shows in place. Said as
  // a change of the disk area's "cache", as an extension's pages would hear it; no values go out.
  function notifyData() {
    for (const listener of listeners) {
      try {
        listener({ cache: {} }, "local");
      } catch (error) {
        log.error(error);
      }
    }
  }

  vault.onChange?.((what) => {
    if (what === "signed-out") notify({}, undefined);
    else if (what === "data") {
      if (changing > 0) heldData = true;
      else notifyData();
    }
  });

  function openInBrowser(url) {
    win.open?.(url, "_blank");
  }

  // ---------------------------------------------------------------- clipboard

  // What we copied last, so a lock can take it back: the shell's copy id when
  // the native clipboard took it, else the text for the page's own clipboard.
  let copied = null;

  async function copyInPage(text) {
    try {
      await clipboard.writeText(text);
    } catch {
      // Without the clipboard interface, the document's own copy command.
      const field = doc.createElement("textarea");
      field.value = text;
      doc.body.append(field);
      field.select();
      try {
        doc.execCommand("copy");
      } finally {
        field.remove();
      }
    }
  }

  async function clearInPage(text) {
    try {
      if (typeof clipboard?.readText !== "function") return;
      // Only clear what is still ours: something the person copied since stays.
      if ((await clipboard.readText()) === text) await clipboard.writeText("");
    } catch {
      // clearing is best effort
    }
  }

  // The shell's clipboard marks the copy as a secret for clipboard histories
  // and knows whether it still holds it; the page's own is the fallback.
  async function copyNatively(text) {
    if (!bridge) return null;
    try {
      const id = await bridge.invoke("clipboard_copy", { text });
      return Number.isInteger(id) ? id : null;
    } catch (error) {
      log.error(error);
      return null;
    }
  }

  async function copy(text) {
    const id = await copyNatively(text);
    if (id === null) await copyInPage(text);
    const mine = id === null ? { text } : { id };
    copied = mine;
    setTimer(async () => {
      if (copied === mine) copied = null;
      if (id === null) await clearInPage(text);
      else await bridge.invoke("clipboard_clear", { id }).catch(() => {});
    }, CLIPBOARD_CLEAR_MS);
  }

  // Takes back what we copied, if the clipboard still holds it: on every lock,
  // sign-out and the computer locking.
  async function clearCopied() {
    const mine = copied;
    copied = null;
    if (!mine) return;
    if (mine.id !== undefined) await bridge.invoke("clipboard_clear", { id: mine.id }).catch(() => {});
    else await clearInPage(mine.text);
  }

  const platform = {
    name: "desktop",
    client: { returnTo: "app", device: DEVICE_NAME },
    openUrl: (url) => (bridge ? bridge.invoke("link_start", { url }) : Promise.resolve(openInBrowser(url))),
    copy,
  };

  // ---------------------------------------------------------------- platform unlock

  async function helloStatus() {
    let available = false;
    if (bridge) {
      try {
        available = (await bridge.invoke("hello_available")) === true;
      } catch {
        available = false;
      }
    }
    return { available, on: available && Boolean(await local.get("hello")) };
  }

  async function forgetHello() {
    await local.remove("hello");
    if (bridge) {
      try {
        await bridge.invoke("hello_forget");
      } catch {
        // forgetting is best effort
      }
    }
  }

  async function helloKey(create) {
    if (!bridge) throw new VaultError("hello-unavailable", "Windows Hello comes with the Zentra Pass app.");
    let signature;
    try {
      signature = await bridge.invoke("hello_sign", { create });
    } catch (error) {
      const text = typeof error?.message === "string" ? error.message : String(error);
      if (text === "canceled") throw new VaultError("hello-canceled", "");
      if (text === "missing") {
        await local.remove("hello");
        throw new VaultError("hello-reset", HELLO_RESET);
      }
      throw new VaultError("hello-failed", text);
    }
    return sha256(bytesOfSignature(signature));
  }

  async function helloMessage(message) {
    switch (message?.type) {
      case "hello-on": {
        const keys = await session.get("keys");
        if (!keys) throw new VaultError("locked", "Zentra Pass is locked.");
        const { ecdh, sign, pkcs8 } = keys.identity;
        const key = await helloKey(true);
        await local.set("hello", { sealed: await seal(key, HELLO_LABEL, { ecdh, sign, pkcs8 }) });
        return helloStatus();
      }
      case "hello-off":
        await forgetHello();
        return helloStatus();
      case "hello-unlock": {
        const record = await local.get("hello");
        if (!record) throw new VaultError("hello-off", "Windows Hello isn't on for Zentra Pass.");
        const key = await helloKey(false);
        let kept;
        try {
          kept = await open(key, HELLO_LABEL, record.sealed);
        } catch {
          await local.remove("hello");
          throw new VaultError("hello-reset", HELLO_RESET);
        }
        try {
          await vault.unlockWithIdentity(kept);
        } catch (error) {
          if (error instanceof VaultError && error.code === "stale-keys") await local.remove("hello");
          throw error;
        }
        return vault.status();
      }
      default:
        return undefined;
    }
  }

  // ---------------------------------------------------------------- messages

  async function handle(message) {
    const type = message?.type;
    if (type === "check-for-updates") {
      if (!bridge) return { error: "unsupported", message: "Updates come with the Zentra Pass app." };
      await bridge.invoke("check_for_updates");
      return { ok: true };
    }
    if (type === "app-version") {
      let version = "";
      try {
        version = bridge ? String((await bridge.appVersion()) ?? "") : "";
      } catch {
        version = "";
      }
      return { version };
    }
    if (type === "autostart") {
      // Starting at log-in is the shell's (an entry in the desktop's autostart folder).
      if (!bridge) return { available: false, enabled: false };
      return { available: true, enabled: (await bridge.invoke("autostart_get")) === true };
    }
    if (type === "autostart-set") {
      if (!bridge) return { error: "unsupported", message: "Starting at log-in comes with the Zentra Pass app." };
      await bridge.invoke("autostart_set", { enabled: message.enabled === true });
      return { available: true, enabled: (await bridge.invoke("autostart_get")) === true };
    }
    if (type === "save-file") {
      // The shell asks the person where to save and writes only these bytes there.
      if (!bridge) return { error: "unsupported", message: "Saving files comes with the Zentra Pass app." };
      try {
        const saved = await bridge.invoke("save_file", {
          name: String(message.name ?? ""),
          title: String(message.title ?? ""),
          data: String(message.data ?? ""),
        });
        return { saved: saved?.saved === true, name: String(saved?.name ?? "") };
      } catch (error) {
        return { error: "save-failed", message: typeof error?.message === "string" ? error.message : String(error) };
      }
    }
    const wasLocked = !(await isUnlocked());
    const changes = SELF_REDRAWN.has(type);
    if (changes) changing++;
    let reply;
    try {
      reply = await helloMessage(message);
      if (reply === undefined) reply = await handlePageMessage(message, { vault, local, platform });
    } finally {
      if (changes && --changing === 0 && heldData) {
        // The page draws anew after its own change, which covers what a sync meanwhile brought.
        heldData = false;
      }
    }
    if (reply === undefined) return { error: "unknown" };
    if (type === "sign-out") await forgetHello();
    if (type === "lock") locked();
    else if (type === "sign-out") notify({}, undefined);
    else if (wasLocked && (await isUnlocked())) notify(undefined, {});
    if (type === "status") return { ...reply, hello: await helloStatus() };
    return reply;
  }

  function sendMessage(message, callback) {
    handle(message).then(
      (reply) => reply,
      (error) => failure(error, log),
    ).then((reply) => {
      if (typeof callback !== "function") return;
      try {
        callback(reply);
      } catch (error) {
        log.error(error);
      }
    });
  }

  const chrome = {
    runtime: {
      id: "zentra-pass-desktop",
      lastError: undefined,
      sendMessage,
      getURL: (path) => new URL(`/${String(path ?? "").replace(/^\/+/, "")}`, win.location?.origin ?? "zentra://localhost").href,
    },
    storage: {
      onChanged: {
        addListener: (listener) => listeners.push(listener),
      },
    },
    tabs: {
      create: ({ url } = {}) => (bridge ? bridge.invoke("open_external", { url }) : Promise.resolve(openInBrowser(url))),
    },
  };

  // ---------------------------------------------------------------- sign-in answers

  async function finishSignIn(address) {
    let url;
    try {
      url = new URL(address);
    } catch {
      return;
    }
    try {
      const result = await vault.completeSignIn({ search: url.search, hash: url.hash });
      if (result?.retry) {
        await platform.openUrl(result.retry);
        return;
      }
      notify(undefined, {});
    } catch (error) {
      notify(undefined, undefined);
      if (!(error instanceof VaultError && error.code === "needs-previous")) {
        const text = failure(error, log).message;
        try {
          win.alert?.(text);
        } catch {
          // nowhere else to show it
        }
      }
    }
  }

  // ---------------------------------------------------------------- after a lock

  // Once locked, the page holds nothing of the vault, but the engine keeps the memory unlocking
  // took. The shell starts the page again in a new web process, which comes up at the lock screen
  // as at start-up. A sign-in waiting for its answer lives only in the session area: while one
  // does, this page stays.
  let restartAsked = false;
  async function startAfresh() {
    if (!bridge || !heldKeys || restartAsked) return;
    try {
      if (await isUnlocked()) return;
      if ((await session.get("pending")) != null) return;
      // A change or a sync still on its way finishes in this page first: it may be writing the cache.
      if (changing > 0) return void setTimer(() => startAfresh(), RESTART_RETRY_MS);
      if (vault.syncing) await vault.syncing.catch(() => null);
      if (await isUnlocked()) return;
      restartAsked = true;
      await bridge.invoke("restart_page");
    } catch (error) {
      restartAsked = false;
      log.error(error);
    }
  }

  // Every lock ends here, once the page has been told: after the reply to whoever asked for it.
  function locked() {
    notify({}, undefined);
    setTimer(() => startAfresh(), 0);
  }

  // ---------------------------------------------------------------- timers

  async function noteUse() {
    const at = now();
    if (at - lastTouch < TOUCH_GATE_MS) return;
    lastTouch = at;
    try {
      if (await isUnlocked()) await vault.touch();
    } catch (error) {
      log.error(error);
    }
  }

  async function idleCheck() {
    try {
      if (!(await isUnlocked())) return;
      const { autoLockMinutes } = await vault.settings();
      const activity = await session.get("activity");
      if (autoLockMinutes > 0 && activity != null && now() - activity > autoLockMinutes * 60000) {
        await vault.lock();
        locked();
      }
    } catch (error) {
      // the next tick tries again
      log.error(error);
    }
  }

  // The computer locked or went to sleep (the shell's "computer-locked").
  async function computerLocked() {
    try {
      const { lockWhenComputerLocks } = await vault.settings();
      if (lockWhenComputerLocks === false) return;
      if (await isUnlocked()) {
        await vault.lock();
        locked();
      } else {
        await clearCopied();
      }
    } catch (error) {
      log.error(error);
    }
  }

  // The account and then the vault data; a refusal of the device reaches the page through the
  // service's "signed-out" change, anything else waits for the next round.
  function backgroundSync() {
    refreshing ??= (async () => {
      try {
        if (!(await isUnlocked())) return;
        if (typeof vault.refreshInBackground === "function") await vault.refreshInBackground();
        else await vault.sync();
      } catch {
        // a failed background sync waits for the next one
      } finally {
        refreshing = null;
      }
    })();
    return refreshing;
  }

  // Back at the window after a while: what teammates changed meanwhile should be there.
  function onFocus() {
    if (now() - (vault.lastSyncAt ?? 0) < FOCUS_SYNC_AFTER_MS) return undefined;
    return backgroundSync();
  }

  function start() {
    if (doc) {
      for (const kind of ["mousedown", "keydown", "wheel"]) {
        doc.addEventListener(kind, () => void noteUse(), { capture: true, passive: true });
      }
      if (bridge) {
        doc.addEventListener(
          "click",
          (event) => {
            const anchor = event.target?.closest?.("a");
            const href = anchor?.getAttribute("href");
            if (!href || !href.startsWith("http")) return;
            event.preventDefault();
            bridge.invoke("open_external", { url: anchor.href }).catch((error) => log.error(error));
          },
          true,
        );
      }
    }
    win.addEventListener?.("focus", () => void onFocus());
    setRepeating(() => idleCheck(), IDLE_CHECK_MS);
    setRepeating(() => backgroundSync(), SYNC_EVERY_MS);
    if (bridge) {
      const quietly = (promise) => Promise.resolve(promise).catch((error) => log.error(error));
      quietly(bridge.listen("link", ({ payload } = {}) => void finishSignIn(String(payload ?? ""))));
      quietly(
        bridge.listen("lock", async () => {
          if (await isUnlocked()) {
            await vault.lock();
            locked();
          }
        }),
      );
      quietly(bridge.listen("computer-locked", () => computerLocked()));
    }
  }

  return {
    vault,
    local,
    session,
    platform,
    chrome,
    listeners,
    handle,
    notify,
    notifyData,
    onFocus,
    copy,
    clearCopied,
    computerLocked,
    finishSignIn,
    helloStatus,
    forgetHello,
    helloKey,
    helloMessage,
    noteUse,
    idleCheck,
    backgroundSync,
    start,
  };
}

// The page's one host, installed when this module runs inside the app's document. A browser
// extension's own pages (Firefox runs the extension's background in a document) import this
// module only for its helpers and keep the browser's chrome.
export const host = globalThis.document && !globalThis.chrome?.runtime?.id ? createHost() : null;
if (host) {
  globalThis.chrome = host.chrome;
  host.start();
}

export const bridge = globalThis.zentraHost ?? null;

export async function hostVersion() {
  return bridge ? bridge.appVersion() : null;
}
