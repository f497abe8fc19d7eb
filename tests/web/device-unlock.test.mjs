// The passkey unlock module against a stand-in for the platform's credentials interface: the
// options it asks with, how it reads the PRF output, the set-up fallback request, what it tells
// the service, and the texts it gives the person.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  creationOptions,
  deviceUnlockAvailable,
  deviceUnlockMessage,
  deviceUnlockName,
  fromBase64url,
  offerSetUp,
  prfOutput,
  requestOptions,
  setUpDeviceUnlock,
  toBase64url,
  turnOffDeviceUnlock,
  unlockWithDevice,
} from "../../web/src/ui/device-unlock.js";

const bytes = (n, fill = 7) => new Uint8Array(n).fill(fill);
const withPrf = (first) => ({ rawId: bytes(20, 1).buffer, getClientExtensionResults: () => (first === undefined ? {} : { prf: { results: { first } } }) });
const domError = (name) => Object.assign(new Error(name), { name });

// A credentials interface whose create and get answer from the lists given, recording each call.
function fakeCredentials({ create = [], get = [] } = {}) {
  const calls = { create: [], get: [] };
  const next = (list, call) => {
    const answer = list.shift();
    if (answer instanceof Error) return Promise.reject(answer);
    return Promise.resolve(answer ?? null);
  };
  return {
    calls,
    create: (options) => (calls.create.push(options), next(create)),
    get: (options) => (calls.get.push(options), next(get)),
  };
}

function fakeRpc(replies = {}) {
  const sent = [];
  const rpc = async (message) => {
    sent.push(message);
    return replies[message.type] ?? {};
  };
  return { rpc, sent, types: () => sent.map((m) => m.type) };
}

const USER = { id: toBase64url(bytes(16, 9)), name: "ann@example.test", displayName: "Ann" };

describe("naming and offering", () => {
  it("names the screen lock by the platform", () => {
    for (const [platform, name] of [
      ["MacIntel", "Touch ID"],
      ["Win32", "Windows Hello"],
      ["Linux x86_64", "your screen lock"],
      [undefined, "your screen lock"],
    ]) {
      assert.equal(deviceUnlockName(platform).name, name, platform);
    }
  });

  it("offers set-up only when on, not ready, not unsupported and not yet asked", () => {
    const base = { on: true, ready: false, unsupported: false, asked: false };
    assert.equal(offerSetUp(base), true);
    for (const key of ["ready", "unsupported", "asked"]) assert.equal(offerSetUp({ ...base, [key]: true }), false, key);
    assert.equal(offerSetUp({ ...base, on: false }), false);
    assert.equal(offerSetUp(null), false);
  });

  it("is available only when a verifying platform authenticator says so, and a failure is no", async () => {
    assert.equal(await deviceUnlockAvailable({ isUserVerifyingPlatformAuthenticatorAvailable: async () => true }), true);
    assert.equal(await deviceUnlockAvailable({ isUserVerifyingPlatformAuthenticatorAvailable: async () => false }), false);
    assert.equal(await deviceUnlockAvailable({ isUserVerifyingPlatformAuthenticatorAvailable: async () => { throw new Error("x"); } }), false);
    assert.equal(await deviceUnlockAvailable(undefined), false);
  });
});

describe("options and the PRF output", () => {
  it("makes a resident, verified platform passkey with no relying-party id, and asks for exactly that one", () => {
    const salt = bytes(32, 3);
    const created = creationOptions({ user: { id: bytes(16), name: "a", displayName: "A" }, salt, challenge: bytes(32) });
    assert.deepEqual(created.rp, { name: "Zentra Pass" });
    assert.deepEqual(created.pubKeyCredParams.map((p) => p.alg), [-7, -257]);
    assert.deepEqual(created.authenticatorSelection, {
      authenticatorAttachment: "platform",
      residentKey: "required",
      requireResidentKey: true,
      userVerification: "required",
    });
    assert.equal(created.attestation, "none");
    assert.equal(created.timeout, 120000);
    assert.equal(created.extensions.prf.eval.first, salt);
    const asked = requestOptions({ credentialId: bytes(20), salt, challenge: bytes(32) });
    assert.equal(asked.rpId, undefined);
    assert.deepEqual(asked.allowCredentials, [{ type: "public-key", id: bytes(20) }]);
    assert.equal(asked.userVerification, "required");
    assert.equal(asked.extensions.prf.eval.first, salt);
  });

  it("accepts only a 32-byte output", () => {
    assert.deepEqual(prfOutput(withPrf(bytes(32).buffer)), bytes(32));
    assert.deepEqual(prfOutput(withPrf(bytes(32))), bytes(32));
    for (const first of [bytes(16).buffer, bytes(64).buffer, "x".repeat(32), undefined]) assert.equal(prfOutput(withPrf(first)), null);
    assert.equal(prfOutput(null), null);
  });
});

describe("setting up", () => {
  it("sends the credential id, salt and output once the creation gives the output", async () => {
    const service = fakeRpc({ "device-unlock-user": USER, "device-unlock-on": { ready: true } });
    const credentials = fakeCredentials({ create: [withPrf(bytes(32, 5).buffer)] });
    assert.deepEqual(await setUpDeviceUnlock(service.rpc, { credentials }), { ready: true });
    assert.deepEqual(service.types(), ["device-unlock-user", "device-unlock-on"]);
    const on = service.sent[1];
    assert.equal(on.credentialId, toBase64url(bytes(20, 1)));
    assert.equal(on.secret, toBase64url(bytes(32, 5)));
    assert.equal(fromBase64url(on.salt).length, 32);
    // The handle is the service's, decoded; the salt asked with is the one sent.
    assert.deepEqual(new Uint8Array(credentials.calls.create[0].publicKey.user.id), bytes(16, 9));
    assert.deepEqual(credentials.calls.create[0].publicKey.extensions.prf.eval.first, fromBase64url(on.salt));
    assert.equal(credentials.calls.get.length, 0);
  });

  it("asks the new passkey once when the creation gives no output", async () => {
    const service = fakeRpc({ "device-unlock-user": USER });
    const credentials = fakeCredentials({ create: [withPrf(undefined)], get: [withPrf(bytes(32, 6).buffer)] });
    await setUpDeviceUnlock(service.rpc, { credentials });
    assert.equal(credentials.calls.get.length, 1);
    assert.deepEqual(credentials.calls.get[0].publicKey.allowCredentials[0].id, bytes(20, 1));
    assert.equal(service.sent.at(-1).secret, toBase64url(bytes(32, 6)));
  });

  it("reports unsupported and forgets the passkey when no output comes even when asked", async () => {
    const service = fakeRpc({ "device-unlock-user": USER });
    const credentials = fakeCredentials({ create: [withPrf(undefined)], get: [withPrf(bytes(16).buffer)] });
    const forgotten = [];
    const PublicKey = { signalUnknownCredential: async (what) => forgotten.push(what.credentialId) };
    await assert.rejects(setUpDeviceUnlock(service.rpc, { credentials, PublicKey }), { code: "device-unsupported" });
    assert.deepEqual(service.types(), ["device-unlock-user", "device-unlock-unsupported"]);
    assert.deepEqual(forgotten, [toBase64url(bytes(20, 1))]);
  });

  it("turns refusals into codes; only an unsupported creation is reported to the service", async () => {
    for (const [create, get, code, reported] of [
      [[domError("NotAllowedError")], [], "device-canceled", false],
      [[domError("SecurityError")], [], "device-unsupported", true],
      [[domError("NotSupportedError")], [], "device-unsupported", true],
      [[null], [], "device-canceled", false],
      [[withPrf(undefined)], [domError("SecurityError")], "device-unsupported", false],
      [[withPrf(undefined)], [domError("AbortError")], "device-canceled", false],
    ]) {
      const service = fakeRpc({ "device-unlock-user": USER });
      await assert.rejects(setUpDeviceUnlock(service.rpc, { credentials: fakeCredentials({ create, get }) }), { code });
      assert.equal(service.types().includes("device-unlock-unsupported"), reported, `${code} ${create[0]?.name}`);
      assert.equal(service.types().includes("device-unlock-on"), false);
    }
  });
});

describe("unlocking and turning off", () => {
  const state = { credentialId: toBase64url(bytes(20, 1)), salt: toBase64url(bytes(32, 2)) };

  it("hands over the output of the kept passkey", async () => {
    const service = fakeRpc({ "device-unlock": { locked: false } });
    const credentials = fakeCredentials({ get: [withPrf(bytes(32, 4).buffer)] });
    assert.deepEqual(await unlockWithDevice(service.rpc, state, { credentials }), { locked: false });
    assert.deepEqual(credentials.calls.get[0].publicKey.extensions.prf.eval.first, bytes(32, 2));
    assert.deepEqual(service.sent, [{ type: "device-unlock", secret: toBase64url(bytes(32, 4)) }]);
  });

  it("fails with its message when the passkey answers without output, and sends nothing", async () => {
    const service = fakeRpc();
    const credentials = fakeCredentials({ get: [withPrf(undefined)] });
    await assert.rejects(unlockWithDevice(service.rpc, state, { credentials }), {
      code: "device-failed",
      message: "This computer didn't give Zentra Pass its key this time. Unlock with your Zentra password.",
    });
    assert.equal(service.sent.length, 0);
  });

  it("turns off in the service first, then forgets the passkey, ignoring a failure there", async () => {
    const service = fakeRpc({ "device-unlock-off": { on: false } });
    const PublicKey = { signalUnknownCredential: async () => { throw new Error("no"); } };
    assert.deepEqual(await turnOffDeviceUnlock(service.rpc, state, { PublicKey }), { on: false });
    assert.deepEqual(service.types(), ["device-unlock-off"]);
  });
});

describe("messages", () => {
  it("says what to tell the person", () => {
    for (const [error, name, text] of [
      [{ code: "device-canceled" }, "Touch ID", ""],
      [{ code: "device-unsupported" }, "Touch ID", /^Touch ID can't keep your keys in this browser yet\./],
      [{ code: "device-unsupported" }, "Windows Hello", /^Windows Hello can't keep your keys on this computer yet:/],
      [{ code: "device-unsupported" }, "your screen lock", "This device's screen lock can't keep your keys in this browser."],
      [{ code: "device-failed", message: "Kept message." }, "Touch ID", "Kept message."],
      [{}, "Touch ID", "That didn't work. Unlock with your Zentra password."],
      [null, "Touch ID", "That didn't work. Unlock with your Zentra password."],
    ]) {
      const said = deviceUnlockMessage(error, { name });
      if (text instanceof RegExp) assert.match(said, text);
      else assert.equal(said, text);
    }
  });
});
