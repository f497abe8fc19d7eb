// The vault service's account life against the real server: signing in through the account page,
// unlocking by password, password and username changes, starting over, being signed out from
// another device.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { changeAccount, makeDevice, noServer, pageAnswer, reply, signIn, signUp, startServer } from "../fixtures/vault/harness.mjs";
import { readCache } from "../../web/src/lib/vault/cache.js";

let server;
before(async () => {
  if (!noServer) server = await startServer();
});
after(async () => {
  await server?.stop();
});

const opts = { skip: noServer, timeout: 120000 };

test("first sign-in registers the identity and makes the personal vault; then lock, wrong and right password", opts, async () => {
  const device = await makeDevice(server.url);
  const fresh = await device.send({ type: "status" });
  assert.deepEqual(fresh, {
    signedIn: false, locked: true, needsPrevious: false, email: "", name: "", organization: null, server: server.url, platform: "desktop",
  });

  const who = { email: "Ada@Example.test", password: "first password here", name: "Ada" };
  assert.deepEqual(await signUp(device, server.url, who), { done: true });
  const address = new URL(device.opened[0]);
  assert.equal(address.origin + address.pathname, `${server.url}/account/link/`);
  assert.deepEqual(
    [...address.searchParams.keys()],
    ["challenge", "state", "device", "return", "vault_pk", "previous", "prompt"],
  );
  assert.equal(address.searchParams.get("device"), "Linux PC");
  assert.equal(address.searchParams.get("return"), "app");

  const status = await device.send({ type: "status" });
  assert.equal(status.signedIn, true);
  assert.equal(status.locked, false);
  assert.equal(status.email, "ada@example.test");
  assert.equal((await device.local.get("device")).name, "Linux PC");
  const identity = await device.local.get("identity");
  assert.equal(identity.version, 1);
  const { vaults } = await device.send({ type: "vaults" });
  assert.deepEqual(vaults.map((v) => [v.kind, v.name, v.open, v.canManage]), [["personal", "Personal", true, true]]);

  // The same returned address cannot finish a second sign-in.
  await device.send({ type: "sign-in" });
  const again = await reply(device, { type: "auth-callback", search: "?state=nope", hash: "" });
  assert.equal(again.error, "bad-state");

  assert.equal((await device.send({ type: "lock" })).locked, true);
  assert.equal((await reply(device, { type: "entries" })).error, "locked");

  const wrong = await reply(device, { type: "unlock-password", password: "not my password" });
  assert.deepEqual(wrong, {
    error: "wrong-password",
    message: "That isn't your Zentra password. If you changed it recently, use Unlock with Zentra.",
  });
  assert.equal(await device.session.get("keys"), null);
  assert.equal(await device.session.get("rekey"), null);

  const unlocked = await device.send({ type: "unlock-password", password: who.password });
  assert.equal(unlocked.locked, false);
  assert.equal(unlocked.platform, undefined, "only status and set-server carry the platform");
  assert.deepEqual((await device.send({ type: "entries" })).entries, []);
});

test("a first answer without a key asks again with intent=unlock and prompt=login; a second one fails no-key", opts, async () => {
  const device = await makeDevice(server.url);
  await signUp(device, server.url, { email: "nokey@example.test", password: "long password 1" });
  await device.send({ type: "lock" });
  await device.send({ type: "unlock-zentra" });
  const first = new URL(device.opened.at(-1));
  assert.equal(first.searchParams.get("intent"), "unlock");
  // The account page fills in the address of the account being unlocked.
  assert.equal(first.searchParams.get("login_hint"), "nokey@example.test");
  const state = first.searchParams.get("state");
  const retry = await device.send({ type: "auth-callback", search: `?state=${state}`, hash: "" });
  const again = new URL(retry.retry);
  assert.equal(again.searchParams.get("intent"), "unlock");
  assert.equal(again.searchParams.get("prompt"), "login");
  assert.equal(again.searchParams.get("login_hint"), "nokey@example.test");
  const failed = await reply(device, { type: "auth-callback", search: `?state=${again.searchParams.get("state")}`, hash: "#" });
  assert.equal(failed.error, "no-key");
  assert.equal((await device.send({ type: "status" })).locked, true);
});

test("a password unlock needs an account, and an identity registered through the account service first", opts, async () => {
  const device = await makeDevice(server.url);
  assert.deepEqual(await reply(device, { type: "unlock-password", password: "x" }), { error: "signed-out", message: "Sign in first." });
  // Signed in, but the account page handed over no key (a passkey sign-in): nothing registered.
  await device.send({ type: "sign-up" });
  const link = new URL(await pageAnswer(server.url, device.opened.at(-1), { email: "gil@example.test", password: "gil password", signup: true }));
  const first = await device.send({ type: "auth-callback", search: link.search, hash: "" });
  assert.ok(first.retry);
  assert.equal((await device.send({ type: "status" })).signedIn, true);
  assert.deepEqual(await reply(device, { type: "unlock-password", password: "gil password" }), {
    error: "needs-zentra",
    message: "Unlock with Zentra the first time. After that, your Zentra password unlocks Zentra Pass here too.",
  });
});

test("a password change: a sign-in that hands over the previous key moves the vault without typing it", opts, async () => {
  const device = await makeDevice(server.url);
  const who = { email: "bea@example.test", password: "bea password one" };
  await signUp(device, server.url, who);
  const { id } = await device.send({ type: "save-item", entry: { vault: (await device.send({ type: "vaults" })).vaults[0].id, item: { type: "note", title: "kept", notes: "n" } } });
  await device.send({ type: "lock" });

  await changeAccount(server.url, { ...who, newPassword: "bea password two" });
  // Until a sign-in moves the vault, the registered identity is still the old password's.
  assert.equal((await device.send({ type: "unlock-password", password: who.password })).locked, false);
  await device.send({ type: "lock" });

  assert.deepEqual(await signIn(device, server.url, { email: who.email, password: "bea password two" }, { type: "unlock-zentra" }), { done: true });
  assert.equal((await device.local.get("identity")).version, 2);
  assert.equal((await device.send({ type: "entries" })).entries.find((e) => e.id === id).item.title, "kept");
  await device.send({ type: "lock" });
  assert.equal((await reply(device, { type: "unlock-password", password: who.password })).error, "wrong-password");
  assert.equal((await device.send({ type: "unlock-password", password: "bea password two" })).locked, false);
});

test("two password changes: needs-previous, then the previous password moves the vault", opts, async () => {
  const device = await makeDevice(server.url);
  const who = { email: "cal@example.test", password: "cal password one" };
  await signUp(device, server.url, who);
  const personal = (await device.send({ type: "vaults" })).vaults[0].id;
  const { id } = await device.send({ type: "save-item", entry: { vault: personal, item: { type: "note", title: "old" } } });
  await device.send({ type: "lock" });

  // Changed twice: the key handed over as previous is the middle one, not the registered one.
  await changeAccount(server.url, { ...who, newPassword: "cal password two" });
  await changeAccount(server.url, { email: who.email, password: "cal password two", newPassword: "cal password three" });
  await assert.rejects(
    signIn(device, server.url, { email: who.email, password: "cal password three" }, { type: "unlock-zentra" }),
    (e) => e.code === "needs-previous",
  );
  const waiting = await device.send({ type: "status" });
  assert.deepEqual([waiting.locked, waiting.needsPrevious], [true, true]);

  assert.deepEqual(await reply(device, { type: "previous-password", password: "cal password two" }), {
    error: "wrong-password",
    message: "That isn't your previous Zentra password.",
  });
  const moved = await device.send({ type: "previous-password", password: who.password });
  assert.deepEqual([moved.locked, moved.needsPrevious], [false, false]);
  assert.equal((await device.send({ type: "entries" })).entries.find((e) => e.id === id).item.title, "old");
  assert.equal((await device.send({ type: "vaults" })).vaults.filter((v) => v.kind === "personal").length, 1);

  // A lock from the waiting state is the plain locked state.
  await device.send({ type: "lock" });
  await changeAccount(server.url, { email: who.email, password: "cal password three", newPassword: "cal password four" });
  await changeAccount(server.url, { email: who.email, password: "cal password four", newPassword: "cal password five" });
  await assert.rejects(signIn(device, server.url, { email: who.email, password: "cal password five" }, { type: "unlock-zentra" }));
  assert.equal((await device.send({ type: "lock" })).needsPrevious, false);
});

test("start over: a fresh empty personal vault under the new identity, the old one gone", opts, async () => {
  const device = await makeDevice(server.url);
  const who = { email: "dan@example.test", password: "dan password one" };
  await signUp(device, server.url, who);
  const oldPersonal = (await device.send({ type: "vaults" })).vaults[0].id;
  await device.send({ type: "save-item", entry: { vault: oldPersonal, item: { type: "note", title: "lost" } } });
  await device.send({ type: "lock" });
  assert.equal((await reply(device, { type: "start-over" })).error, "nothing-pending");

  await changeAccount(server.url, { ...who, newPassword: "dan password two" });
  await changeAccount(server.url, { email: who.email, password: "dan password two", newPassword: "dan password three" });
  await assert.rejects(signIn(device, server.url, { email: who.email, password: "dan password three" }, { type: "unlock-zentra" }));
  const after = await device.send({ type: "start-over" });
  assert.deepEqual([after.locked, after.needsPrevious], [false, false]);
  const { vaults } = await device.send({ type: "vaults" });
  assert.equal(vaults.length, 1);
  assert.notEqual(vaults[0].id, oldPersonal);
  assert.equal(vaults[0].open, true);
  assert.deepEqual((await device.send({ type: "entries" })).entries, []);
});

test("a username change: the password unlocks through the former username and moves the vault", opts, async () => {
  const device = await makeDevice(server.url);
  const who = { email: "eve@example.test", password: "eve password one" };
  await signUp(device, server.url, who);
  const personal = (await device.send({ type: "vaults" })).vaults[0].id;
  const { id } = await device.send({ type: "save-item", entry: { vault: personal, item: { type: "note", title: "mine" } } });
  await device.send({ type: "lock" });

  await changeAccount(server.url, { ...who, newEmail: "eve.new@example.test" });
  const status = await device.send({ type: "unlock-password", password: who.password });
  assert.equal(status.locked, false);
  assert.equal(status.email, "eve.new@example.test");
  assert.deepEqual((await device.local.get("account")).formerEmails, ["eve@example.test"]);
  assert.equal((await device.local.get("identity")).version, 2, "the vault moved to the new username's identity");
  assert.equal((await device.send({ type: "entries" })).entries.find((e) => e.id === id).item.title, "mine");
  await device.send({ type: "lock" });
  // Now the current username's identity is registered: no detour needed.
  assert.equal((await device.send({ type: "unlock-password", password: who.password })).locked, false);
});

test("a device signed out from another device is signed out at its next sync", opts, async () => {
  const who = { email: "fay@example.test", password: "fay password one" };
  const laptop = await makeDevice(server.url);
  await signUp(laptop, server.url, who);
  const desktop = await makeDevice(server.url);
  await signIn(desktop, server.url, who);
  await desktop.local.set("deviceUnlock", { unsupported: true });

  const { devices } = await laptop.send({ type: "devices" });
  assert.equal(devices.length, 2);
  const other = devices.find((d) => !d.current);
  assert.equal(other.name, "Linux PC");
  assert.deepEqual(await laptop.send({ type: "sign-out-device", keyId: other.key_id }), {});

  assert.deepEqual(await reply(desktop, { type: "sync" }), {
    error: "signed-out",
    message: "This device was signed out of Zentra Pass. Sign in again.",
  });
  assert.equal(await desktop.local.get("device"), null);
  assert.equal(await readCache(desktop.local), null);
  assert.equal(await desktop.local.get("deviceUnlock"), null);
  const status = await desktop.send({ type: "status" });
  assert.deepEqual([status.signedIn, status.locked, status.email], [false, true, who.email]);

  // Signing out the usual way removes everything but the server choice and the settings.
  await laptop.send({ type: "update-settings", changes: { autoLockMinutes: 5 } });
  const out = await laptop.send({ type: "sign-out" });
  assert.deepEqual([out.signedIn, out.locked, out.email], [false, true, ""]);
  assert.equal((await laptop.send({ type: "settings" })).autoLockMinutes, 5);
  assert.equal((await laptop.send({ type: "status" })).server, server.url);
});
