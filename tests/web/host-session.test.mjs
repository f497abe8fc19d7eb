// The desktop host adapter and the desktop session: copies through the shell's clipboard, taken
// back on every lock; the computer locking or sleeping; starting at log-in.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Area, KeyStore, MemoryBackend } from "../../web/src/lib/store.js";
import { createHost, CLIPBOARD_CLEAR_MS, IDLE_CHECK_MS } from "../../web/host.js";

const KEYS = { identity: { ecdh: "E", sign: "S", pkcs8: { ecdh: "e", sign: "s" }, version: 1 }, vaults: {} };

// A shell whose clipboard behaves like the real one: ids per copy, and clearing a copy only while
// it is still the one on the clipboard.
function fakeShell({ refuseCopy = false } = {}) {
  const shell = {
    calls: [],
    handlers: new Map(),
    board: null,
    nextId: 1,
    autostart: true,
    async invoke(command, args) {
      shell.calls.push([command, args]);
      switch (command) {
        case "hello_available":
          return false;
        case "clipboard_copy":
          if (refuseCopy) throw "Command clipboard_copy not found";
          shell.board = { id: shell.nextId++, text: args.text };
          return shell.board.id;
        case "clipboard_clear":
          if (shell.board && (args.id === undefined || args.id === shell.board.id)) {
            shell.board = null;
            return true;
          }
          return false;
        case "autostart_get":
          return shell.autostart;
        case "autostart_set":
          if (shell.failAutostart) throw "Couldn't write /x/autostart/zentra-pass.desktop: Permission denied";
          shell.autostart = args.enabled;
          return null;
        default:
          return null;
      }
    },
    async listen(event, handler) {
      shell.handlers.set(event, handler);
    },
    async appVersion() {
      return "1.2.3";
    },
    emit(event, payload) {
      return shell.handlers.get(event)({ event, payload });
    },
    // Someone else copies: the shell no longer owns the clipboard.
    otherCopy() {
      shell.board = { id: null, text: "the person's own" };
    },
  };
  return shell;
}

function setup({ bridge = fakeShell(), clipboard = null } = {}) {
  const clock = { now: 1_000_000, timers: [], repeating: [] };
  const logged = [];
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
    win: { alert: () => {}, open: () => {}, location: { origin: "zentra://localhost" } },
    doc: null,
    clipboard,
    now: () => clock.now,
    setTimer: (fn, ms) => clock.timers.push({ fn, ms }),
    setRepeating: (fn, ms) => clock.repeating.push({ fn, ms }),
    log: { error: (e) => logged.push(e) },
  });
  const seen = [];
  host.chrome.storage.onChanged.addListener((change, area) => seen.push([change.keys.oldValue, change.keys.newValue, area]));
  const send = (message) => new Promise((resolve) => host.chrome.runtime.sendMessage(message, resolve));
  host.start();
  return { host, bridge, clock, logged, local, session, seen, send };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

test("a copy goes to the shell's clipboard, and its 90 s timer clears that copy only", async () => {
  const { send, bridge, clock, logged } = setup();
  assert.deepEqual(await send({ type: "copy", text: "first secret" }), {});
  assert.deepEqual(bridge.calls.at(-1), ["clipboard_copy", { text: "first secret" }]);
  await send({ type: "copy", text: "second secret" });
  assert.deepEqual(clock.timers.map((t) => t.ms), [CLIPBOARD_CLEAR_MS, CLIPBOARD_CLEAR_MS]);
  await clock.timers[0].fn();
  assert.deepEqual(bridge.calls.at(-1), ["clipboard_clear", { id: 1 }]);
  assert.equal(bridge.board.text, "second secret", "the first copy's timer leaves the second copy alone");
  await clock.timers[1].fn();
  assert.equal(bridge.board, null);
  assert.equal(JSON.stringify(logged).includes("secret"), false, "nothing copied reaches the log");
});

// Every way the vault locks while a copy is on the clipboard.
const locks = [
  { name: "the lock message", act: ({ send }) => send({ type: "lock" }) },
  {
    name: "signing out",
    act: async ({ send, host, session }) => {
      host.vault.signOut = async () => session.remove("keys");
      await send({ type: "sign-out" });
    },
  },
  {
    name: "the idle timer",
    act: async ({ host, clock }) => {
      await host.vault.updateSettings({ autoLockMinutes: 1 });
      await host.vault.touch();
      clock.now = Date.now() + 2 * 60000; // the service stamps use with the real clock
      await clock.repeating.find((t) => t.ms === IDLE_CHECK_MS).fn();
    },
  },
  { name: "the shell's lock event", act: ({ bridge }) => bridge.emit("lock") },
  { name: "the computer locking", act: ({ bridge }) => bridge.emit("computer-locked", "screensaver") },
  { name: "the computer going to sleep", act: ({ bridge }) => bridge.emit("computer-locked", "sleep") },
];

for (const { name, act } of locks) {
  test(`${name} locks the vault and takes back what we copied`, async () => {
    const env = setup();
    await env.session.set("keys", KEYS);
    await env.send({ type: "copy", text: "s3cret" });
    await act(env);
    await settle();
    assert.equal(await env.session.get("keys"), null, "locked");
    assert.deepEqual(env.seen.at(-1), [{}, undefined, "session"], "the page is told");
    assert.equal(env.bridge.board, null, "the clipboard is empty");
    assert.deepEqual(env.bridge.calls.at(-1), ["clipboard_clear", { id: 1 }]);
  });
}

test("a lock leaves alone what someone else copied since, and the later timer does nothing more", async () => {
  const { send, bridge, session, clock } = setup();
  await session.set("keys", KEYS);
  await send({ type: "copy", text: "s3cret" });
  bridge.otherCopy();
  await send({ type: "lock" });
  await settle();
  assert.deepEqual(bridge.board, { id: null, text: "the person's own" });
  await clock.timers[0].fn();
  assert.deepEqual(bridge.board, { id: null, text: "the person's own" });
});

test("the computer locking: the setting decides; already locked, a copy is still taken back", async () => {
  const off = setup();
  await off.session.set("keys", KEYS);
  await off.host.vault.updateSettings({ lockWhenComputerLocks: false });
  await off.send({ type: "copy", text: "s3cret" });
  await off.bridge.emit("computer-locked", "session-lock");
  assert.ok(await off.session.get("keys"), "turned off, the vault stays open");
  assert.equal(off.bridge.board?.text, "s3cret");
  assert.deepEqual(off.seen, []);

  const locked = setup();
  await locked.session.set("keys", KEYS);
  await locked.send({ type: "copy", text: "s3cret" });
  await locked.session.remove("keys"); // locked by a path that did not tell the host
  await locked.bridge.emit("computer-locked", "screensaver");
  assert.equal(locked.bridge.board, null);
  assert.deepEqual(locked.seen, [], "nothing to redraw");
});

test("when the shell can't take the clipboard, the page's own clipboard is used and a lock still clears it", async () => {
  const board = {
    text: "",
    async writeText(t) {
      board.text = t;
    },
    async readText() {
      return board.text;
    },
  };
  const { send, session } = setup({ bridge: fakeShell({ refuseCopy: true }), clipboard: board });
  await session.set("keys", KEYS);
  assert.deepEqual(await send({ type: "copy", text: "s3cret" }), {});
  assert.equal(board.text, "s3cret");
  await send({ type: "lock" });
  await settle();
  assert.equal(board.text, "");

  await session.set("keys", KEYS);
  await send({ type: "copy", text: "again" });
  board.text = "copied by the person";
  await send({ type: "lock" });
  await settle();
  assert.equal(board.text, "copied by the person");
});

test("starting at log-in: read and changed through the shell; unavailable without it", async () => {
  const { send, bridge } = setup();
  assert.deepEqual(await send({ type: "autostart" }), { available: true, enabled: true });
  assert.deepEqual(await send({ type: "autostart-set", enabled: false }), { available: true, enabled: false });
  assert.deepEqual(bridge.calls.filter(([c]) => c === "autostart_set"), [["autostart_set", { enabled: false }]]);
  bridge.failAutostart = true;
  assert.deepEqual(await send({ type: "autostart-set", enabled: true }), { error: "failed", message: "Something went wrong. Try again." });
  assert.equal(bridge.autostart, false);

  const bare = createHost({ bridge: null, local: new Area(new MemoryBackend()), session: new Area(new MemoryBackend()), keyStore: new KeyStore(() => null) });
  assert.deepEqual(await bare.handle({ type: "autostart" }), { available: false, enabled: false });
  assert.equal((await bare.handle({ type: "autostart-set", enabled: true })).error, "unsupported");
});
