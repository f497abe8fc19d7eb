// The desktop host adapter with its outside world under control: a recorded host bridge, a
// clipboard, a clock and timers the test moves by hand, and a document from happy-dom.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Window } from "happy-dom";
import { seal, sha256 } from "../../web/src/lib/crypto.js";
import { Area, KeyStore, MemoryBackend } from "../../web/src/lib/store.js";
import { VaultError } from "../../web/src/lib/vault.js";
import { createHost, failure, CLIPBOARD_CLEAR_MS, IDLE_CHECK_MS, RESTART_RETRY_MS, SYNC_EVERY_MS } from "../../web/host.js";

const KEYS = { identity: { ecdh: "E", sign: "S", pkcs8: { ecdh: "e", sign: "s" }, version: 1 }, vaults: {} };

function fakeBridge(answers = {}) {
  const bridge = {
    calls: [],
    handlers: new Map(),
    async invoke(command, args) {
      bridge.calls.push([command, args]);
      const answer = answers[command];
      if (answer instanceof Error) throw answer.message; // the shell rejects with plain text
      return typeof answer === "function" ? answer(args) : answer ?? null;
    },
    async listen(event, handler) {
      bridge.handlers.set(event, handler);
    },
    async appVersion() {
      return "1.2.3";
    },
    emit(event, payload) {
      return bridge.handlers.get(event)({ event, payload });
    },
  };
  return bridge;
}

function setup({ bridge = fakeBridge({ hello_available: false, hello_sign: new Error("Windows Hello is only on Windows.") }), doc = null, clipboard } = {}) {
  const clock = { now: 1_000_000, timers: [], repeating: [] };
  const logged = [];
  const alerts = [];
  const local = new Area(new MemoryBackend());
  const session = new Area(new MemoryBackend());
  const host = createHost({
    bridge,
    local,
    session,
    keyStore: new KeyStore(() => null),
    makeApi: () => {
      throw new Error("no server in these tests");
    },
    win: { alert: (text) => alerts.push(text), open: () => {}, location: { origin: "zentra://localhost" } },
    doc,
    clipboard,
    now: () => clock.now,
    setTimer: (fn, ms) => clock.timers.push({ fn, ms }),
    setRepeating: (fn, ms) => clock.repeating.push({ fn, ms }),
    log: { error: (e) => logged.push(e) },
  });
  const seen = [];
  host.chrome.storage.onChanged.addListener((change, area) => seen.push([change.keys.oldValue, change.keys.newValue, area]));
  const send = (message) => new Promise((resolve) => host.chrome.runtime.sendMessage(message, resolve));
  return { host, bridge, clock, logged, alerts, local, session, seen, send };
}

test("status, unknown types, device-unlock messages, version and updates", async () => {
  const { send, bridge } = setup();
  const status = await send({ type: "status" });
  assert.equal(status.platform, "desktop");
  assert.deepEqual(status.hello, { available: false, on: false });
  assert.equal("deviceUnlock" in status, false);
  for (const type of ["no-such-type", "device-unlock", "device-unlock-user", "device-unlock-on"]) {
    assert.deepEqual(await send({ type }), { error: "unknown" }, type);
  }
  for (const message of [{}, null, { type: 7 }]) {
    assert.deepEqual(await send(message), { error: "failed", message: "Something went wrong. Try again." });
  }
  assert.deepEqual(await send({ type: "app-version" }), { version: "1.2.3" });
  assert.deepEqual(await send({ type: "check-for-updates" }), { ok: true });
  assert.ok(bridge.calls.some(([c]) => c === "check_for_updates"));

  const bare = setup({ bridge: null });
  assert.deepEqual(await bare.send({ type: "check-for-updates" }), { error: "unsupported", message: "Updates come with the Zentra Pass app." });
  assert.deepEqual(await bare.send({ type: "app-version" }), { version: "" });
  assert.deepEqual((await bare.send({ type: "status" })).hello, { available: false, on: false });
  assert.deepEqual(await bare.send({ type: "hello-on" }).then(() => bare.send({ type: "hello-unlock" })), {
    error: "hello-off",
    message: "Windows Hello isn't on for Zentra Pass.",
  });
});

test("failure replies: vault and server errors keep code, message and details; anything else is generic", () => {
  const log = { error: () => {} };
  assert.deepEqual(failure(new VaultError("conflict", "changed", { revision: 4 }), log), { error: "conflict", message: "changed", details: { revision: 4 } });
  assert.deepEqual(failure(new VaultError("locked", "Zentra Pass is locked."), log), { error: "locked", message: "Zentra Pass is locked." });
  assert.deepEqual(failure("Command link_start not allowed by ACL", log), { error: "failed", message: "Something went wrong. Try again." });
});

test("listeners hear an unlock once and a lock once, never the keys; a throwing listener does not stop the next", async () => {
  const { host, send, seen, session, logged } = setup();
  host.chrome.storage.onChanged.addListener(() => {
    throw new Error("listener broke");
  });
  const after = [];
  host.chrome.storage.onChanged.addListener((c) => after.push(c));
  host.vault.unlockWithPassword = async () => session.set("keys", KEYS);
  const status = await send({ type: "unlock-password", password: "pw" });
  assert.equal(status.locked, false);
  assert.deepEqual(seen, [[undefined, {}, "session"]]);
  assert.equal(after.length, 1);
  assert.equal(logged[0].message, "listener broke");
  // An answer that does not change the lock state notifies nobody.
  await send({ type: "settings" });
  assert.equal(seen.length, 1);
  await send({ type: "lock" });
  assert.deepEqual(seen, [[undefined, {}, "session"], [{}, undefined, "session"]]);
  assert.equal(await session.get("keys"), null);
});

test("a lock after use asks the shell for a fresh page after the lock's reply; never while a step waits in the session", async () => {
  const cases = [
    { name: "lock message after an unlock", unlock: true, lock: "message", restarts: 1 },
    { name: "the shell's lock event", unlock: true, lock: "event", restarts: 1 },
    { name: "the computer locking", unlock: true, lock: "computer", restarts: 1 },
    { name: "a page that was never unlocked", unlock: false, lock: "message", restarts: 0 },
    { name: "a sign-in waiting for its answer", unlock: true, lock: "message", pending: "pending", restarts: 0 },
    { name: "sign-out", unlock: true, lock: "sign-out", restarts: 0 },
    { name: "a save still on its way is let finish first", unlock: true, lock: "message", busy: true, restarts: 1 },
  ];
  for (const c of cases) {
    const { host, bridge, clock, session, send, seen } = setup();
    host.start();
    host.vault.unlockWithPassword = async () => session.set("keys", KEYS);
    host.vault.signOut = async () => session.remove("keys");
    if (c.unlock) await send({ type: "unlock-password", password: "pw" });
    if (c.pending) await session.set(c.pending, { state: "s" });
    let saved = null;
    let saving = null;
    if (c.busy) {
      host.vault.saveItem = () => new Promise((resolve) => (saved = () => resolve("id-1")));
      saving = send({ type: "save-item", entry: {} });
    }
    const before = clock.timers.length;
    if (c.lock === "message") await send({ type: "lock" });
    else if (c.lock === "sign-out") await send({ type: "sign-out" });
    else if (c.lock === "event") await bridge.emit("lock");
    else await host.computerLocked();
    if (c.unlock) assert.deepEqual(seen.at(-1), [{}, undefined, "session"], c.name);
    const restarts = () => bridge.calls.filter(([command]) => command === "restart_page").length;
    assert.equal(restarts(), 0, `${c.name}: not before the lock's reply is out`);
    for (const timer of clock.timers.slice(before).filter((t) => t.ms === 0)) await timer.fn();
    if (c.busy) {
      assert.equal(restarts(), 0, `${c.name}: not while the save runs`);
      saved();
      await saving;
      for (const timer of clock.timers.slice(before).filter((t) => t.ms === RESTART_RETRY_MS)) await timer.fn();
    }
    assert.equal(restarts(), c.restarts, c.name);
  }
});

test("sendMessage never throws to its caller, even when the callback does", async () => {
  const { host, logged } = setup();
  assert.equal(host.chrome.runtime.sendMessage({ type: "settings" }), undefined);
  host.chrome.runtime.sendMessage({ type: "settings" }, () => {
    throw new Error("callback broke");
  });
  host.chrome.runtime.sendMessage({ type: "settings" });
  await new Promise((r) => setTimeout(r, 20));
  assert.ok(logged.some((e) => e.message === "callback broke"));
  assert.equal(host.chrome.runtime.getURL("src/vault/vault.html"), "zentra://localhost/src/vault/vault.html");
  assert.equal(host.chrome.runtime.id, "zentra-pass-desktop");
});

test("platform unlock on a computer without it: turning on fails, nothing stored; a reset copy is removed", async () => {
  const { send, bridge, session, local } = setup();
  assert.equal((await send({ type: "hello-on" })).error, "locked");
  assert.ok(!bridge.calls.some(([c]) => c === "hello_sign"), "no prompt while locked");
  await session.set("keys", KEYS);
  assert.deepEqual(await send({ type: "hello-on" }), { error: "hello-failed", message: "Windows Hello is only on Windows." });
  assert.equal(await local.get("hello"), null);
  assert.deepEqual(await send({ type: "hello-off" }), { available: false, on: false });
  assert.ok(bridge.calls.some(([c]) => c === "hello_forget"));

  // A working authenticator that signs with a credential made again: the old copy cannot open.
  const signer = setup({ bridge: fakeBridge({ hello_available: true, hello_sign: () => [1, 2, 3] }) });
  const stale = await seal(await sha256(new Uint8Array([9, 9, 9])), "zentra-pass/windows-hello/v1", { ecdh: "E", sign: "S", pkcs8: {} });
  await signer.local.set("hello", { sealed: stale });
  assert.deepEqual((await signer.send({ type: "status" })).hello, { available: true, on: true });
  const reset = await signer.send({ type: "hello-unlock" });
  assert.equal(reset.error, "hello-reset");
  assert.equal(await signer.local.get("hello"), null);

  // The credential is gone: "missing" removes the record before the failure is reported.
  const gone = setup({ bridge: fakeBridge({ hello_available: true, hello_sign: new Error("missing") }) });
  await gone.local.set("hello", { sealed: stale });
  assert.equal((await gone.send({ type: "hello-unlock" })).error, "hello-reset");
  assert.equal(await gone.local.get("hello"), null);
  const canceled = setup({ bridge: fakeBridge({ hello_sign: new Error("canceled") }) });
  await canceled.session.set("keys", KEYS);
  assert.deepEqual(await canceled.send({ type: "hello-on" }), { error: "hello-canceled", message: "" });

  // Turned on with a working authenticator, the copy opens and the identity is checked.
  await signer.session.set("keys", KEYS);
  assert.deepEqual(await signer.send({ type: "hello-on" }), { available: true, on: true });
  await signer.session.remove("keys");
  let kept;
  signer.host.vault.unlockWithIdentity = async (identity) => {
    kept = identity;
    await signer.session.set("keys", KEYS);
  };
  assert.equal((await signer.send({ type: "hello-unlock" })).locked, false);
  assert.deepEqual(kept, { ecdh: "E", sign: "S", pkcs8: { ecdh: "e", sign: "s" } });
  signer.host.vault.signOut = async () => {};
  await signer.send({ type: "sign-out" });
  assert.equal(await signer.local.get("hello"), null, "sign-out forgets the platform unlock");
});

test("the clipboard is cleared 90 seconds after a copy, only if it still holds the copied text", async () => {
  const board = {
    text: "",
    async writeText(t) {
      board.text = t;
    },
    async readText() {
      return board.text;
    },
  };
  const { send, clock } = setup({ clipboard: board });
  assert.deepEqual(await send({ type: "copy", text: "s3cret" }), {});
  assert.equal(board.text, "s3cret");
  assert.equal(clock.timers.length, 1);
  assert.equal(clock.timers[0].ms, CLIPBOARD_CLEAR_MS);
  await clock.timers[0].fn();
  assert.equal(board.text, "");

  await send({ type: "copy", text: "other" });
  board.text = "copied by the person";
  await clock.timers[1].fn();
  assert.equal(board.text, "copied by the person");

  // Without the clipboard interface: the document's copy command over a temporary field.
  const window = new Window();
  const commands = [];
  window.document.execCommand = (name) => {
    commands.push([name, window.document.querySelector("textarea")?.value]);
    return true;
  };
  const fallback = setup({ doc: window.document, clipboard: { writeText: async () => Promise.reject(new Error("denied")) } });
  assert.deepEqual(await fallback.send({ type: "copy", text: "via field" }), {});
  assert.deepEqual(commands, [["copy", "via field"]]);
  assert.equal(window.document.querySelector("textarea"), null, "the field is removed");
  await fallback.clock.timers[0].fn(); // cannot read: nothing happens, nothing thrown
  await window.happyDOM.close();
});

test("timers: use counted at most every 10 s, idle lock after the setting, background sync while unlocked", async () => {
  const { host, clock, session, seen } = setup();
  host.start();
  assert.deepEqual(clock.repeating.map((t) => t.ms).sort((a, b) => a - b), [IDLE_CHECK_MS, SYNC_EVERY_MS]);
  const idle = clock.repeating.find((t) => t.ms === IDLE_CHECK_MS).fn;
  const sync = clock.repeating.find((t) => t.ms === SYNC_EVERY_MS).fn;
  let syncs = 0;
  host.vault.sync = async () => {
    syncs++;
    throw new Error("offline");
  };

  await session.set("keys", KEYS);
  let touches = 0;
  const touch = host.vault.touch.bind(host.vault);
  host.vault.touch = async () => {
    touches++;
    await touch();
  };
  for (let t = 0; t <= 25000; t += 500) {
    clock.now = 1_000_000 + t;
    await host.noteUse();
  }
  assert.equal(touches, 3, "at 0, 10 and 20 seconds");
  const last = await session.get("activity");

  await host.vault.updateSettings({ autoLockMinutes: 1 });
  let lockedAt = null;
  for (let t = 15000; t <= 120000 && lockedAt === null; t += IDLE_CHECK_MS) {
    clock.now = last + t;
    await idle();
    if (!(await session.get("keys"))) lockedAt = t;
  }
  assert.ok(lockedAt > 60000 && lockedAt <= 75000, `locked ${lockedAt} ms after the last use`);
  assert.deepEqual(seen.at(-1), [{}, undefined, "session"]);

  await sync();
  assert.equal(syncs, 0, "no sync while locked");
  await session.set("keys", KEYS);
  await sync();
  assert.equal(syncs, 1, "a failing background sync is ignored");

  await host.vault.updateSettings({ autoLockMinutes: 0 });
  clock.now += 10 * 3600000;
  await idle();
  assert.ok(await session.get("keys"), "0 minutes never locks by time");
});

test("link events finish the sign-in: a retry reopens the window without a redraw; failures are shown", async () => {
  const { host, bridge, seen, alerts } = setup();
  host.start();
  const results = [
    { retry: "http://127.0.0.1:9/account/link/?again" },
    { done: true },
  ];
  const calls = [];
  host.vault.completeSignIn = async (parts) => {
    calls.push(parts);
    const next = results.shift();
    if (next instanceof Error) throw next;
    return next;
  };
  await bridge.emit("link", "zentrapass://link?state=s&code=c#vault=v");
  assert.deepEqual(calls[0], { search: "?state=s&code=c", hash: "#vault=v" });
  assert.deepEqual(bridge.calls.at(-1), ["link_start", { url: "http://127.0.0.1:9/account/link/?again" }]);
  assert.deepEqual(seen, []);
  await host.finishSignIn("zentrapass://link?state=t#vault=w");
  assert.deepEqual(seen, [[undefined, {}, "session"]]);

  await host.finishSignIn("not an address");
  assert.equal(calls.length, 2, "an address that does not parse is ignored");

  results.push(new VaultError("wrong-account", "You signed in to Zentra as a, but this extension belongs to b."));
  await host.finishSignIn("zentrapass://link?state=u");
  assert.deepEqual(seen.at(-1), [undefined, undefined, "session"]);
  assert.deepEqual(alerts, ["You signed in to Zentra as a, but this extension belongs to b."]);
  results.push(new VaultError("needs-previous", "changed"));
  await host.finishSignIn("zentrapass://link?state=v");
  assert.equal(alerts.length, 1, "the page shows its own form for needs-previous");
  results.push(new Error("bad-handoff"));
  await host.finishSignIn("zentrapass://link?state=w");
  assert.equal(alerts.at(-1), "Something went wrong. Try again.");
});

test("sign-in messages open the shell's sign-in window with this host's client", async () => {
  const { send, bridge, host } = setup();
  host.vault.beginSignIn = async (options) => `http://127.0.0.1:9/account/link/?${new URLSearchParams(options)}`;
  assert.deepEqual(await send({ type: "sign-up" }), {});
  const [command, { url }] = bridge.calls.at(-1);
  assert.equal(command, "link_start");
  assert.deepEqual(Object.fromEntries(new URL(url).searchParams), { intent: "link", prompt: "signup", returnTo: "app", device: "Linux PC" });
  const refused = setup({ bridge: fakeBridge({ link_start: new Error("Command link_start not allowed by ACL") }) });
  refused.host.vault.beginSignIn = async () => "http://127.0.0.1:9/";
  assert.deepEqual(await refused.send({ type: "sign-in" }), { error: "failed", message: "Something went wrong. Try again." });
});

test("a click on a web link opens the desktop browser; other clicks are left alone", async () => {
  const window = new Window({ url: "https://app.invalid/" });
  const document = window.document;
  document.body.innerHTML = '<a id="site" href="https://example.com/login"><span id="inner">site</span></a><a id="local" href="#top">top</a>';
  const { host, bridge } = setup({ doc: document });
  host.start();
  const click = (id) => {
    const event = new window.MouseEvent("click", { bubbles: true, cancelable: true });
    document.getElementById(id).dispatchEvent(event);
    return event.defaultPrevented;
  };
  assert.equal(click("inner"), true);
  assert.deepEqual(bridge.calls.at(-1), ["open_external", { url: "https://example.com/login" }]);
  const before = bridge.calls.length;
  assert.equal(click("local"), false);
  assert.equal(bridge.calls.length, before);
  await window.happyDOM.close();
});

test("what the service changes on its own reaches the page; the page's own changes are not echoed; focus syncs after a minute", async () => {
  const { host, clock, session, send } = setup();
  const heard = [];
  host.chrome.storage.onChanged.addListener((change, area) => {
    const [name] = Object.keys(change);
    heard.push([area, name, change[name].oldValue, change[name].newValue]);
  });
  // A background sync brought new data; then the server refused the device.
  host.vault.emit("data");
  host.vault.emit("signed-out");
  assert.deepEqual(heard, [
    ["local", "cache", undefined, undefined],
    ["session", "keys", {}, undefined],
  ]);

  // A sync the page asked for (it redraws itself afterwards) is not announced again; one that
  // finishes while the page only reads is.
  heard.length = 0;
  host.vault.sync = async () => {
    host.vault.emit("data");
    return {};
  };
  assert.deepEqual(await send({ type: "sync" }), {});
  assert.deepEqual(heard, []);
  const entries = host.vault.entries.bind(host.vault);
  host.vault.entries = async () => {
    host.vault.emit("data");
    return entries();
  };
  await session.set("keys", KEYS);
  await send({ type: "entries" });
  assert.deepEqual(heard, [["local", "cache", undefined, undefined]]);
  // A page change after which the page draws no data again (a setting): a sync meanwhile is told.
  heard.length = 0;
  const update = host.vault.updateSettings.bind(host.vault);
  host.vault.updateSettings = async (changes) => {
    host.vault.emit("data");
    return update(changes);
  };
  await send({ type: "update-settings", changes: { autoLockMinutes: 5 } });
  assert.deepEqual(heard, [["local", "cache", undefined, undefined]]);

  // Coming back to the window: a sync when the last one is older than a minute, else none.
  let refreshed = 0;
  host.vault.refreshInBackground = async () => {
    refreshed++;
  };
  host.vault.lastSyncAt = clock.now - 30000;
  await host.onFocus();
  assert.equal(refreshed, 0);
  host.vault.lastSyncAt = clock.now - 61000;
  await Promise.all([host.onFocus(), host.onFocus()]);
  assert.equal(refreshed, 1, "two focus events at once make one refresh");
  await session.remove("keys");
  await host.onFocus();
  assert.equal(refreshed, 1, "nothing while locked");
});
