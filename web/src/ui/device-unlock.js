// Unlocking with this computer's own screen lock through a passkey made for Zentra Pass. Setting
// it up makes the passkey and asks it for its PRF output, a 32-byte secret the authenticator
// gives only once the person is confirmed; the vault service seals the identity's keys under it.
// Unlocking asks again and hands the output over. WebAuthn needs a focused page, so this runs in
// the page, never in the service. The passkey belongs to the page's own origin: no relying-party
// id is given, so no website can ask for it.
//
// Hosts offer this when their status carries `deviceUnlock`; the desktop program offers its
// platform unlock instead, and this module stays idle there.

export class DeviceUnlockError extends Error {
  constructor(code, message = "") {
    super(message);
    this.name = "DeviceUnlockError";
    this.code = code;
  }
}

export const TIMEOUT_MS = 120000;
const PRF_BYTES = 32;
const FAILED_MESSAGE = "This computer didn't give Zentra Pass its key this time. Unlock with your Zentra password.";
const FALLBACK_MESSAGE = "That didn't work. Unlock with your Zentra password.";

// ------------------------------------------------------------------------------ base64url

export function toBase64url(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = "";
  for (const byte of view) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function fromBase64url(text) {
  const plain = String(text ?? "").replace(/-/g, "+").replace(/_/g, "/");
  const binary = atob(plain + "=".repeat((4 - (plain.length % 4)) % 4));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function randomBytes(n) {
  return crypto.getRandomValues(new Uint8Array(n));
}

function credentialsOf(credentials) {
  return credentials ?? globalThis.navigator?.credentials;
}

// ------------------------------------------------------------------------------ naming

export function deviceUnlockName(platform) {
  const text = String(platform ?? "").toLowerCase();
  if (text.includes("mac")) return { name: "Touch ID", ways: "Touch ID or your Mac's password" };
  if (text.includes("win")) return { name: "Windows Hello", ways: "Your face, fingerprint or PIN" };
  return { name: "your screen lock", ways: "Your device's screen lock" };
}

export async function deviceUnlockAvailable(PublicKey = globalThis.PublicKeyCredential) {
  try {
    if (!PublicKey || typeof PublicKey.isUserVerifyingPlatformAuthenticatorAvailable !== "function") return false;
    return (await PublicKey.isUserVerifyingPlatformAuthenticatorAvailable()) === true;
  } catch {
    return false;
  }
}

export function offerSetUp(state) {
  return !!state && state.on === true && state.ready !== true && state.unsupported !== true && state.asked !== true;
}

// ------------------------------------------------------------------------------ options

export function creationOptions({ user, salt, challenge }) {
  return {
    rp: { name: "Zentra Pass" },
    user: { id: user.id, name: user.name, displayName: user.displayName },
    challenge,
    pubKeyCredParams: [
      { type: "public-key", alg: -7 },
      { type: "public-key", alg: -257 },
    ],
    authenticatorSelection: {
      authenticatorAttachment: "platform",
      residentKey: "required",
      requireResidentKey: true,
      userVerification: "required",
    },
    hints: ["client-device"],
    attestation: "none",
    timeout: TIMEOUT_MS,
    extensions: { prf: { eval: { first: salt } } },
  };
}

export function requestOptions({ credentialId, salt, challenge }) {
  return {
    challenge,
    allowCredentials: [{ type: "public-key", id: credentialId }],
    userVerification: "required",
    hints: ["client-device"],
    timeout: TIMEOUT_MS,
    extensions: { prf: { eval: { first: salt } } },
  };
}

export function prfOutput(credential) {
  let results;
  try {
    results = credential?.getClientExtensionResults?.();
  } catch {
    return null;
  }
  const first = results?.prf?.results?.first;
  if (first === undefined || first === null) return null;
  let bytes;
  if (first instanceof Uint8Array) bytes = first;
  else if (first instanceof ArrayBuffer) bytes = new Uint8Array(first);
  else if (ArrayBuffer.isView(first)) bytes = new Uint8Array(first.buffer, first.byteOffset, first.byteLength);
  else return null;
  return bytes.length === PRF_BYTES ? new Uint8Array(bytes) : null;
}

// ------------------------------------------------------------------------------ WebAuthn calls

function refusal(error) {
  const name = error?.name;
  if (name === "SecurityError" || name === "NotSupportedError") return new DeviceUnlockError("device-unsupported");
  return new DeviceUnlockError("device-canceled");
}

async function ask(credentials, publicKey) {
  let credential;
  try {
    credential = await credentials.get({ publicKey });
  } catch (error) {
    throw refusal(error);
  }
  if (!credential) throw new DeviceUnlockError("device-canceled");
  return credential;
}

// Tidiness only: once the sealed keys are gone the passkey opens nothing, so failures here are
// ignored.
async function forget(credentialId, PublicKey = globalThis.PublicKeyCredential) {
  try {
    if (typeof PublicKey?.signalUnknownCredential !== "function") return;
    await PublicKey.signalUnknownCredential({ rpId: globalThis.location?.hostname, credentialId });
  } catch {
    // nothing to do
  }
}

export async function setUpDeviceUnlock(rpc, { credentials, PublicKey } = {}) {
  const platform = credentialsOf(credentials);
  if (!platform) {
    await rpc({ type: "device-unlock-unsupported" });
    throw new DeviceUnlockError("device-unsupported");
  }
  const handle = await rpc({ type: "device-unlock-user" });
  const salt = randomBytes(32);
  const user = { id: fromBase64url(handle.id), name: handle.name, displayName: handle.displayName ?? handle.name };
  let created;
  try {
    created = await platform.create({ publicKey: creationOptions({ user, salt, challenge: randomBytes(32) }) });
  } catch (error) {
    const refused = refusal(error);
    if (refused.code === "device-unsupported") await rpc({ type: "device-unlock-unsupported" });
    throw refused;
  }
  if (!created) throw new DeviceUnlockError("device-canceled");
  const credentialId = new Uint8Array(created.rawId);
  let output = prfOutput(created);
  if (!output) {
    // Some authenticators give the output only when asked, not while making the passkey.
    const asked = await ask(platform, requestOptions({ credentialId, salt, challenge: randomBytes(32) }));
    output = prfOutput(asked);
  }
  if (!output) {
    await rpc({ type: "device-unlock-unsupported" });
    await forget(toBase64url(credentialId), PublicKey);
    throw new DeviceUnlockError("device-unsupported");
  }
  return rpc({
    type: "device-unlock-on",
    credentialId: toBase64url(credentialId),
    salt: toBase64url(salt),
    secret: toBase64url(output),
  });
}

export async function unlockWithDevice(rpc, state, { credentials } = {}) {
  const platform = credentialsOf(credentials);
  if (!platform) throw new DeviceUnlockError("device-unsupported");
  const credential = await ask(
    platform,
    requestOptions({ credentialId: fromBase64url(state.credentialId), salt: fromBase64url(state.salt), challenge: randomBytes(32) }),
  );
  const output = prfOutput(credential);
  if (!output) throw new DeviceUnlockError("device-failed", FAILED_MESSAGE);
  return rpc({ type: "device-unlock", secret: toBase64url(output) });
}

export async function turnOffDeviceUnlock(rpc, state, { PublicKey } = {}) {
  const reply = await rpc({ type: "device-unlock-off" });
  if (state?.credentialId) await forget(state.credentialId, PublicKey);
  return reply;
}

export function deviceUnlockMessage(error, { name } = {}) {
  switch (error?.code) {
    case "device-canceled":
      return "";
    case "device-unsupported":
      if (name === "Touch ID") {
        return "Touch ID can't keep your keys in this browser yet. When Chrome asks where to save the passkey, choose iCloud Keychain or Google Password Manager, then turn this on in Settings.";
      }
      if (name === "Windows Hello") {
        return "Windows Hello can't keep your keys on this computer yet: it needs an up-to-date Windows 11, or the passkey saved in Google Password Manager. Turn this on in Settings after updating.";
      }
      return "This device's screen lock can't keep your keys in this browser.";
    default:
      return error?.message || FALLBACK_MESSAGE;
  }
}
