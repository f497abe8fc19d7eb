// The page message router over a vault service with memory storage and no server: the rows that
// need none, the server address rules, settings, and what a host without or with device unlock sees.
import { test } from "node:test";
import assert from "node:assert/strict";
import { codeFor, handlePageMessage } from "../../web/src/lib/pages.js";
import { DEFAULT_SERVER } from "../../web/src/lib/config.js";
import { Area, DEFAULT_SETTINGS, KeyStore, MemoryBackend } from "../../web/src/lib/store.js";
import { VaultService } from "../../web/src/lib/vault.js";

function setup(platformExtras = {}) {
  const local = new Area(new MemoryBackend());
  const session = new Area(new MemoryBackend());
  const vault = new VaultService({ local, session, keyStore: new KeyStore(() => null), makeApi: () => {
    throw new Error("no server here");
  } });
  const platform = { name: "web", client: {}, openUrl: async () => {}, copy: async () => {}, ...platformExtras };
  const send = (message) => handlePageMessage(message, { vault, local, platform });
  return { vault, local, session, send };
}

test("server addresses: cleaned, only https hosts and plain http on this computer", async () => {
  const { send, vault } = setup();
  const cases = [
    [" https://vault.example.com/ ", "https://vault.example.com"],
    ["https://vault.example.com:8443///", "https://vault.example.com:8443"],
    ["http://localhost", "http://localhost"],
    ["http://127.0.0.1:8787/", "http://127.0.0.1:8787"],
    ["https://vault.example.com/api", null],
    ["http://vault.example.com", null],
    ["http://localhost.evil.test", null],
    ["http://127.0.0.1:80abc", null],
    ["ftp://localhost", null],
    ["https://", null],
    ["", null],
  ];
  for (const [input, stored] of cases) {
    if (stored) {
      const reply = await send({ type: "set-server", server: input });
      assert.equal(reply.server, stored, input);
      assert.equal(reply.platform, "web");
    } else {
      await assert.rejects(send({ type: "set-server", server: input }), (e) => {
        assert.equal(e.code, "bad-server", input);
        assert.equal(e.message, `Enter the server's address, like ${DEFAULT_SERVER}.`);
        return true;
      });
    }
  }
  assert.equal(await vault.server(), "http://127.0.0.1:8787", "a refused address changes nothing");
});

test("settings: defaults laid under what is stored; a change without changes stores them as they are", async () => {
  const { send, local, vault } = setup();
  assert.deepEqual(await send({ type: "settings" }), { ...DEFAULT_SETTINGS });
  assert.deepEqual(await send({ type: "update-settings" }), { ...DEFAULT_SETTINGS });
  const changed = await send({ type: "update-settings", changes: { autoLockMinutes: 5 } });
  assert.equal(changed.autoLockMinutes, 5);
  assert.equal(changed.siteIcons, true);

  let cleared = 0;
  vault.icons = { clear: async () => void cleared++, getMany: async () => ({}), putMany: async () => {} };
  await local.set("deviceUnlock", { unsupported: true });
  await send({ type: "update-settings", changes: { siteIcons: false, deviceUnlock: false } });
  assert.equal(cleared, 1);
  assert.equal(await local.get("deviceUnlock"), null);
});

test("messages without a row get no answer; device-unlock rows only where the host offers them", async () => {
  const plain = setup();
  assert.equal(await plain.send({ type: "hello-on" }), undefined);
  assert.equal(await plain.send({ type: "device-unlock-user" }), undefined);
  assert.equal(await plain.send({ type: "toString" }), undefined);
  await assert.rejects(plain.send({}), TypeError);
  assert.equal("deviceUnlock" in (await plain.send({ type: "status" })), false);

  const offering = setup({ deviceUnlock: true });
  assert.deepEqual((await offering.send({ type: "status" })).deviceUnlock, {
    on: true, ready: false, unsupported: false, asked: false, credentialId: "", salt: "",
  });
  await assert.rejects(offering.send({ type: "device-unlock-user" }), (e) => e.code === "signed-out");
  await assert.rejects(offering.send({ type: "device-unlock-on", credentialId: "A".repeat(16), salt: "B".repeat(43), secret: "x" }), (e) => e.code === "locked");
  await assert.rejects(offering.send({ type: "device-unlock", secret: "x" }), (e) => e.code === "device-off");
  assert.equal((await offering.send({ type: "device-unlock-unsupported" })).unsupported, true);
});

test("codeFor: a code for otpauth addresses and bare secrets, null for anything else", async () => {
  const secret = "JBSWY3DPEHPK3PXP";
  for (const [totp, expected] of [
    [secret, true],
    [`otpauth://totp/x?secret=${secret}&digits=8`, true],
    ["otpauth://totp/x?secret=!!", false],
    ["not a secret!", false],
    ["", false],
    [undefined, false],
  ]) {
    const code = await codeFor({ type: "login", login: { totp } });
    assert.equal(code !== null, expected, String(totp));
    if (code) assert.match(code.code, /^\d{6,8}$/);
  }
  assert.equal(await codeFor({ type: "note" }), null);
});
