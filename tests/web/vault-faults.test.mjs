// Faults the real server cannot produce on demand: no connection (a client aimed at a closed
// port), syncs asked for at the same moment, a lock in the middle of unwrapping keys, and
// rotations that fail or are not the account's to make.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Api } from "../../web/src/lib/api.js";
import { VaultError } from "../../web/src/lib/vault.js";
import { changeAccount, makeDevice, noServer, pageAnswer, reply, signUp, startServer } from "../fixtures/vault/harness.mjs";
import { readCache } from "../../web/src/lib/vault/cache.js";

let server;
before(async () => {
  if (!noServer) server = await startServer();
});
after(async () => {
  await server?.stop();
});

const opts = { skip: noServer, timeout: 120000 };
// Nothing listens on port 1: every call fails at once without an answer.
const offline = () => new Api("http://127.0.0.1:1");

// Counts the device's sync calls to the server from now on.
function countSyncs(device) {
  const counted = { calls: 0 };
  device.wrap = (api) => {
    const sync = api.sync.bind(api);
    api.sync = (since) => {
      counted.calls++;
      return sync(since);
    };
    return api;
  };
  return counted;
}

test("offline: the right password opens the cache, a wrong one fails, a key of another identity fails offline", opts, async () => {
  const who = { email: "off@example.test", password: "offline password" };
  const device = await makeDevice(server.url);
  await signUp(device, server.url, who);
  const personal = (await device.send({ type: "vaults" })).vaults[0].id;
  await device.send({ type: "save-item", entry: { vault: personal, item: { type: "note", title: "cached" } } });
  await device.send({ type: "lock" });

  device.wrap = offline;
  assert.equal((await reply(device, { type: "unlock-password", password: "wrong one" })).error, "wrong-password");
  const status = await device.send({ type: "unlock-password", password: who.password });
  assert.equal(status.locked, false);
  assert.deepEqual((await device.send({ type: "entries" })).entries.map((e) => e.item.title), ["cached"]);
  await device.send({ type: "lock" });

  // The account service hands over the key of a changed password while the server cannot be
  // reached: nothing on this device can vouch for that identity.
  device.wrap = undefined;
  await changeAccount(server.url, { ...who, newPassword: "offline password 2" });
  await device.send({ type: "unlock-zentra" });
  const link = new URL(await pageAnswer(server.url, device.opened.at(-1), { email: who.email, password: "offline password 2" }));
  device.wrap = offline;
  const failed = await reply(device, { type: "auth-callback", search: link.search, hash: link.hash });
  assert.deepEqual(failed, { error: "offline", message: "Zentra Pass can't reach its server. Check your connection." });
  assert.equal(await device.session.get("keys"), null);
});

test("two syncs asked at once make one server call and share its reply", opts, async () => {
  const device = await makeDevice(server.url);
  await signUp(device, server.url, { email: "twice@example.test", password: "twice password" });
  const syncs = countSyncs(device);
  const [a, b] = await Promise.all([device.vault.sync(), device.vault.sync({ full: true })]);
  assert.equal(syncs.calls, 1);
  assert.equal(a, b);
  await device.vault.sync();
  assert.equal(syncs.calls, 2, "a sync after the first has settled is a new one");
});

test("unlocking syncs once, and a sync already running is not doubled", opts, async () => {
  const who = { email: "once@example.test", password: "once password" };
  const device = await makeDevice(server.url);
  await signUp(device, server.url, who);
  const personal = (await device.send({ type: "vaults" })).vaults[0].id;
  await device.send({ type: "save-item", entry: { vault: personal, item: { type: "note", title: "kept" } } });
  await device.send({ type: "lock" });
  const syncs = countSyncs(device);
  assert.equal((await device.send({ type: "unlock-password", password: who.password })).locked, false);
  assert.equal(syncs.calls, 1);
  assert.deepEqual((await device.send({ type: "entries" })).entries.map((e) => e.item.title), ["kept"]);

  await device.send({ type: "lock" });
  const running = device.vault.sync();
  assert.equal((await device.send({ type: "unlock-password", password: who.password })).locked, false);
  await running;
  assert.equal(syncs.calls, 3, "the running sync, then the unlock's own once the keys are in");
  assert.deepEqual((await device.send({ type: "entries" })).entries.map((e) => e.item.title), ["kept"]);
});

test("a lock while vault keys are being unwrapped leaves the session locked", opts, async () => {
  const device = await makeDevice(server.url);
  await signUp(device, server.url, { email: "race@example.test", password: "race password" });
  const { vaults } = await readCache(device.local);
  const keys = await device.session.get("keys");
  await device.session.set("keys", { ...keys, vaults: {} });
  const unwrapping = device.vault.unwrapVaultKeys(vaults);
  await device.vault.lock();
  await unwrapping;
  assert.equal(await device.session.get("keys"), null);
  assert.equal((await device.send({ type: "status" })).locked, true);
});

test("a rotation pass moves only vaults the account manages, and logs one that fails", opts, async () => {
  const device = await makeDevice(server.url);
  await signUp(device, server.url, { email: "rot@example.test", password: "rotate password" });
  const tried = [];
  device.vault.rotateVault = async (id) => {
    tried.push(id);
    if (id === "owned-2") throw new VaultError("member-no-identity", "dee@example.test has no identity yet.");
  };
  const logged = [];
  const log = console.log;
  console.log = (...args) => logged.push(args.join(" "));
  try {
    await device.vault.rotatePending({
      vaults: [
        { id: "edited", role: "editor", rotation_needed: true },
        { id: "viewed", role: "viewer", rotation_needed: true },
        { id: "owned-1", role: "owner", rotation_needed: false },
        { id: "owned-2", role: "owner", rotation_needed: true },
        { id: "managed", role: "manager", rotation_needed: true },
      ],
    });
  } finally {
    console.log = log;
  }
  assert.deepEqual(tried, ["owned-2", "managed"]);
  assert.deepEqual(logged, ["Zentra Pass: the key of vault owned-2 wasn't changed yet: dee@example.test has no identity yet."]);
  assert.equal(device.vault.rotating, false);

  await device.send({ type: "lock" });
  await device.vault.rotatePending({ vaults: [{ id: "managed", role: "manager", rotation_needed: true }] });
  assert.deepEqual(tried, ["owned-2", "managed"], "nothing rotates while locked");
});
