// Keys, derivations, sealed blobs, envelopes and the sign-in handoff.
//
// Everything here runs on WebCrypto (crypto.subtle), which both Node and the
// app's WebKitGTK provide. The byte formats below are shared with the server,
// the account service's sign-in page and every other client of an account:
// every label is a format tag, and changing one is a new format version.

const subtle = globalThis.crypto.subtle;
const utf8 = new TextEncoder();
// Non-fatal: malformed UTF-8 out of a decryption becomes U+FFFD.
const fromUtf8 = new TextDecoder();

export const PBKDF2_ITERATIONS = 600000;

const PASSWORD_SALT = "viraz/dededera/q2|";
const VAULT_INFO = "zentra/vault/v1";
const HANDOFF_INFO = "zentra/vault-handoff/v1";
const ECDH_SEED_INFO = "zentra/identity/ecdh-p256/v1";
const ECDSA_SEED_INFO = "zentra/identity/ecdsa-p256/v1";
const WRAP_LABEL = "zentra-pass/wrap/v1";
const ENVELOPE_LABEL = "zentra-pass/envelope/v1";
const ITEM_LABEL = "zentra-pass/item/v1";
const META_LABEL = "zentra-pass/vault-meta/v1";

const NONCE_BYTES = 12;
const TAG_BYTES = 16;

// ---------------------------------------------------------------- encodings

const B64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const B64_VALUES = new Int16Array(128).fill(-1);
for (let i = 0; i < 64; i++) B64_VALUES[B64_ALPHABET.charCodeAt(i)] = i;

function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("expected bytes");
}

function textBytes(text) {
  return utf8.encode(String(text));
}

export function b64(bytes) {
  const data = bytesOf(bytes);
  // String.fromCharCode takes its arguments on the stack; convert in chunks so
  // a vault cache of several megabytes does not overflow it.
  let binary = "";
  for (let i = 0; i < data.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export function b64url(bytes) {
  return b64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

const nativeBase64 = typeof Uint8Array.fromBase64 === "function";

// Forgiving base64 as browsers define it, accepting either alphabet. Opening a vault reads
// thousands of sealed items: the platform's decoder takes what it can read, and whatever it
// refuses goes to the reading below, which decides.
export function unb64(text) {
  if (nativeBase64 && typeof text === "string") {
    try {
      const alphabet = text.includes("-") || text.includes("_") ? "base64url" : "base64";
      return Uint8Array.fromBase64(text, { alphabet, lastChunkHandling: "loose" });
    } catch {
      // the forgiving reading below
    }
  }
  let s = String(text ?? "").replace(/-/g, "+").replace(/_/g, "/").replace(/\s+/g, "");
  if (s.length % 4 === 0) {
    if (s.endsWith("==")) s = s.slice(0, -2);
    else if (s.endsWith("=")) s = s.slice(0, -1);
  }
  if (s.length % 4 === 1) throw new Error("invalid base64: bad length");
  const out = new Uint8Array(Math.floor((s.length * 3) / 4));
  let acc = 0;
  let bits = 0;
  let o = 0;
  for (let i = 0; i < s.length; i++) {
    const code = s.charCodeAt(i);
    const v = code < 128 ? B64_VALUES[code] : -1;
    if (v < 0) throw new Error("invalid base64: unexpected character");
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
  }
  return out.subarray(0, o);
}

export function hex(bytes) {
  let s = "";
  for (const b of bytesOf(bytes)) s += b.toString(16).padStart(2, "0");
  return s;
}

export function random(length) {
  const out = new Uint8Array(length);
  // getRandomValues fills at most 65536 bytes per call.
  for (let i = 0; i < length; i += 65536) {
    globalThis.crypto.getRandomValues(out.subarray(i, Math.min(length, i + 65536)));
  }
  return out;
}

export function concat(...parts) {
  const arrays = parts.map(bytesOf);
  const out = new Uint8Array(arrays.reduce((sum, a) => sum + a.length, 0));
  let at = 0;
  for (const a of arrays) {
    out.set(a, at);
    at += a.length;
  }
  return out;
}

export function uuid() {
  const b = random(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = hex(b);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function normalEmail(email) {
  return String(email ?? "").trim().toLowerCase();
}

// ---------------------------------------------------------------- hashing, HKDF, PBKDF2

export async function sha256(data) {
  const input = typeof data === "string" ? textBytes(data) : bytesOf(data);
  return new Uint8Array(await subtle.digest("SHA-256", input));
}

export async function hkdfBits(keyBytes, info, salt) {
  const ikm = await subtle.importKey("raw", bytesOf(keyBytes), "HKDF", false, ["deriveBits"]);
  const bits = await subtle.deriveBits(
    { name: "HKDF", hash: "SHA-256", salt: salt ? bytesOf(salt) : new Uint8Array(0), info: textBytes(info) },
    ikm,
    256,
  );
  return new Uint8Array(bits);
}

export async function passwordKeys(email, password, iterations = PBKDF2_ITERATIONS) {
  const secret = textBytes(String(password ?? "").normalize("NFKC"));
  const salt = textBytes(PASSWORD_SALT + normalEmail(email));
  let root;
  try {
    // WebKit refuses to import an empty PBKDF2 password. HMAC pads its key
    // with zero bytes, so one zero byte is the very same key everywhere.
    const material = secret.length ? secret : new Uint8Array(1);
    const base = await subtle.importKey("raw", material, "PBKDF2", false, ["deriveBits"]);
    root = new Uint8Array(await subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations }, base, 256));
    return { vault: await hkdfBits(root, VAULT_INFO) };
  } finally {
    secret.fill(0);
    root?.fill(0);
  }
}

function aesKey(raw, usages) {
  return subtle.importKey("raw", bytesOf(raw), { name: "AES-GCM" }, false, usages);
}

// Opening a vault's items imports the same vault key once per item otherwise,
// doubling the WebCrypto calls of an unlock. The imported key is kept beside
// the bytes object it came from, and used again only while those bytes are
// unchanged (a caller may overwrite its copy).
const vaultKeys = new WeakMap();

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

export const VAULT_KEY_BYTES = 32;

// Every vault key is 256 bits. A shorter one would still make a working AES key (AES-128 or
// AES-192), so it is refused here rather than silently sealing under a weaker key.
function checkVaultKey(bytes) {
  if (bytes.length !== VAULT_KEY_BYTES) {
    throw new RangeError(`A vault key is ${VAULT_KEY_BYTES} bytes; this one is ${bytes.length}.`);
  }
}

function vaultAesKey(vaultKey) {
  const bytes = bytesOf(vaultKey);
  checkVaultKey(bytes);
  const kept = vaultKeys.get(vaultKey);
  if (kept && sameBytes(kept.bytes, bytes)) return kept.key;
  const key = subtle.importKey("raw", bytes, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
  vaultKeys.set(vaultKey, { bytes: Uint8Array.from(bytes), key });
  key.catch(() => vaultKeys.delete(vaultKey));
  return key;
}

// ---------------------------------------------------------------- P-256 scalars
//
// An identity's private keys are scalars derived from the vault key. The platform computes the
// public point: a PKCS#8 key without the optional public point imports, and its JWK export then
// carries x and y (WebKitGTK, Chromium and Node alike). Only where the platform refuses such a key
// (Firefox) is the point worked out here, by a fixed-step ladder, and then checked by the platform.

const N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551n;

// PrivateKeyInfo { version 0, { id-ecPublicKey, prime256v1 }, ECPrivateKey { 1, d } }, no public point.
const PKCS8_P256_PREFIX = Uint8Array.from([
  0x30, 0x41, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
  0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x04, 0x27, 0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20,
]);

function bigFromBytes(bytes) {
  const h = hex(bytes);
  return h ? BigInt("0x" + h) : 0n;
}

function bytesFromBig(value) {
  const h = value.toString(16).padStart(64, "0");
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; i++) out[i] = parseInt(h.slice(i * 2, i * 2 + 2), 16);
  return out;
}

export function scalarForSeed(seed) {
  const s = bigFromBytes(bytesOf(seed));
  return bytesFromBig((s % (N - 1n)) + 1n);
}

// P-256's public point d·G, worked out here for a platform whose WebCrypto will not import a
// private key that comes without it (Firefox). Jacobian coordinates, one inversion at the end.
const P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffffn;
const GX = 0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296n;
const GY = 0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5n;

const fp = (a) => {
  const r = a % P;
  return r < 0n ? r + P : r;
};

function fpPow(base, exp) {
  let out = 1n;
  let b = fp(base);
  for (let e = exp; e > 0n; e >>= 1n) {
    if (e & 1n) out = fp(out * b);
    b = fp(b * b);
  }
  return out;
}

function pointDouble([X, Y, Z]) {
  if (Z === 0n) return [X, Y, Z];
  const delta = fp(Z * Z);
  const gamma = fp(Y * Y);
  const beta = fp(X * gamma);
  const alpha = fp(3n * (X - delta) * (X + delta));
  const X3 = fp(alpha * alpha - 8n * beta);
  const Z3 = fp((Y + Z) * (Y + Z) - gamma - delta);
  const Y3 = fp(alpha * (4n * beta - X3) - 8n * gamma * gamma);
  return [X3, Y3, Z3];
}

function pointAdd([X1, Y1, Z1], [X2, Y2, Z2]) {
  if (Z1 === 0n) return [X2, Y2, Z2];
  if (Z2 === 0n) return [X1, Y1, Z1];
  const z1z1 = fp(Z1 * Z1);
  const z2z2 = fp(Z2 * Z2);
  const U1 = fp(X1 * z2z2);
  const S1 = fp(Y1 * Z2 * z2z2);
  const H = fp(X2 * z1z1 - U1);
  const R = fp(Y2 * Z1 * z1z1 - S1);
  if (H === 0n) return R === 0n ? pointDouble([X1, Y1, Z1]) : [0n, 1n, 0n];
  const HH = fp(H * H);
  const HHH = fp(H * HH);
  const V = fp(U1 * HH);
  const X3 = fp(R * R - HHH - 2n * V);
  return [X3, fp(R * (V - X3) - S1 * HHH), fp(Z1 * Z2 * H)];
}

const MASK256 = (1n << 256n) - 1n;

// Swaps a and b (in place) when bit is 1n, by masks rather than a branch.
function swapIf(bit, a, b) {
  const mask = -bit & MASK256;
  for (let i = 0; i < 3; i++) {
    const t = (a[i] ^ b[i]) & mask;
    a[i] ^= t;
    b[i] ^= t;
  }
}

// {x, y} (base64url, as in a JWK) of the public point for a scalar in 1..n-1. A Montgomery ladder
// over a scalar made 257 bits long by adding n or 2n, so every scalar takes the same 256 steps of
// one addition and one doubling, whatever its length or bits.
export function p256PublicPoint(scalarBytes) {
  const d = bigFromBytes(bytesOf(scalarBytes));
  if (d < 1n || d >= N) throw new RangeError("scalar out of range");
  const plusN = d + N;
  const plus2N = plusN + N;
  const top = (plusN >> 256n) & 1n;
  const k = (plusN & (-top & ((1n << 257n) - 1n))) | (plus2N & (-(1n - top) & ((1n << 258n) - 1n)));
  const r0 = [GX, GY, 1n];
  const r1 = pointDouble(r0);
  for (let i = 255n; i >= 0n; i--) {
    const bit = (k >> i) & 1n;
    swapIf(bit, r0, r1);
    const sum = pointAdd(r0, r1);
    const twice = pointDouble(r0);
    r1.splice(0, 3, ...sum);
    r0.splice(0, 3, ...twice);
    swapIf(bit, r0, r1);
  }
  const zi = fpPow(r0[2], P - 2n);
  const zi2 = fp(zi * zi);
  return { x: b64url(bytesFromBig(fp(r0[0] * zi2))), y: b64url(bytesFromBig(fp(r0[1] * zi2 * zi))) };
}

// Signs with the private key and verifies with the public point alone: a point that is not d·G fails.
async function checkPointAgainstPlatform(jwk) {
  const message = new TextEncoder().encode("public point check");
  const signer = await subtle.importKey("jwk", jwk, ECDSA, false, ["sign"]);
  const verifier = await subtle.importKey("jwk", { kty: "EC", crv: "P-256", x: jwk.x, y: jwk.y }, ECDSA, false, ["verify"]);
  const signature = await subtle.sign(ECDSA_SHA256, signer, message);
  if (!(await subtle.verify(ECDSA_SHA256, verifier, signature, message))) {
    throw new Error("The public point worked out for this key does not match it.");
  }
}

// The private JWK {kty, crv, d, x, y, ext} of a scalar in 1..n-1, with the platform's public point
// (worked out here where the platform cannot give it).
export async function jwkForScalar(scalarBytes) {
  const scalar = bytesOf(scalarBytes);
  const d = scalar.length === 32 ? bigFromBytes(scalar) : 0n;
  if (d < 1n || d >= N) throw new RangeError("scalar out of range");
  const der = concat(PKCS8_P256_PREFIX, scalar);
  let point;
  try {
    const key = await subtle.importKey("pkcs8", der, ECDSA, true, ["sign"]);
    point = await subtle.exportKey("jwk", key);
  } catch {
    point = null;
  } finally {
    der.fill(0);
  }
  if (typeof point?.x === "string" && typeof point?.y === "string") {
    return { kty: "EC", crv: "P-256", d: b64url(scalar), x: point.x, y: point.y, ext: true };
  }
  const jwk = { kty: "EC", crv: "P-256", d: b64url(scalar), ...p256PublicPoint(scalar), ext: true };
  await checkPointAgainstPlatform(jwk);
  return jwk;
}

// ---------------------------------------------------------------- identities

const ECDH = { name: "ECDH", namedCurve: "P-256" };
const ECDSA = { name: "ECDSA", namedCurve: "P-256" };
const ECDSA_SHA256 = { name: "ECDSA", hash: "SHA-256" };

async function pairForScalar(scalar, algorithm) {
  const jwk = await jwkForScalar(scalar);
  const { d, ...publicJwk } = jwk;
  const signing = algorithm.name === "ECDSA";
  const privateKey = await subtle.importKey("jwk", jwk, algorithm, true, signing ? ["sign"] : ["deriveBits"]);
  const publicKey = await subtle.importKey("jwk", publicJwk, algorithm, true, signing ? ["verify"] : []);
  return { privateKey, publicKey };
}

export async function deriveIdentity(vaultBytes) {
  const ecdhSeed = await hkdfBits(vaultBytes, ECDH_SEED_INFO);
  const signSeed = await hkdfBits(vaultBytes, ECDSA_SEED_INFO);
  const ecdhScalar = scalarForSeed(ecdhSeed);
  const signScalar = scalarForSeed(signSeed);
  ecdhSeed.fill(0);
  signSeed.fill(0);
  let ecdhPair, signPair;
  try {
    ecdhPair = await pairForScalar(ecdhScalar, ECDH);
    signPair = await pairForScalar(signScalar, ECDSA);
  } finally {
    ecdhScalar.fill(0);
    signScalar.fill(0);
  }
  const [ecdhSpki, signSpki, ecdhPkcs8, signPkcs8] = await Promise.all([
    subtle.exportKey("spki", ecdhPair.publicKey),
    subtle.exportKey("spki", signPair.publicKey),
    subtle.exportKey("pkcs8", ecdhPair.privateKey),
    subtle.exportKey("pkcs8", signPair.privateKey),
  ]);
  return {
    ecdh: b64(ecdhSpki),
    sign: b64(signSpki),
    pkcs8: { ecdh: b64(ecdhPkcs8), sign: b64(signPkcs8) },
  };
}

export async function importIdentity(pkcs8) {
  const [ecdh, sign] = await Promise.all([
    subtle.importKey("pkcs8", unb64(pkcs8.ecdh), ECDH, false, ["deriveBits"]),
    subtle.importKey("pkcs8", unb64(pkcs8.sign), ECDSA, false, ["sign"]),
  ]);
  return { ecdh, sign };
}

export function sameIdentity(a, b) {
  return Boolean(a && b) && a.ecdh === b.ecdh && a.sign === b.sign;
}

export async function fingerprint(identity) {
  const digest = await sha256(concat(unb64(identity.ecdh), unb64(identity.sign)));
  return hex(digest.subarray(0, 16)).match(/.{4}/g).join(" ");
}

export async function sign(privateKey, text) {
  // WebCrypto writes ECDSA signatures as r || s, 32 bytes each.
  return b64(await subtle.sign(ECDSA_SHA256, privateKey, textBytes(text)));
}

// Verification keys by their base64 text, for the life of the page. The
// promise is cached, so concurrent verifications share one import, and a key
// that fails to import stays cached as null and never verifies.
const verifyKeys = new Map();

function verifyKey(spkiB64) {
  const cacheKey = String(spkiB64);
  let pending = verifyKeys.get(cacheKey);
  if (!pending) {
    pending = Promise.resolve()
      .then(() => subtle.importKey("spki", unb64(cacheKey), ECDSA, false, ["verify"]))
      .catch(() => null);
    verifyKeys.set(cacheKey, pending);
  }
  return pending;
}

export async function verify(spkiB64, text, signatureB64) {
  try {
    const signature = unb64(signatureB64);
    if (signature.length !== 64) return false;
    const key = await verifyKey(spkiB64);
    if (!key) return false;
    return await subtle.verify(ECDSA_SHA256, key, signature, textBytes(text));
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------- sealed blobs

export async function seal(vaultKey, aad, payload) {
  const json = JSON.stringify(payload);
  // JSON.stringify gives undefined (not text) for undefined or a function;
  // sealing that would store a blob that can never be opened as JSON.
  if (json === undefined) throw new TypeError("Only JSON values can be sealed.");
  return sealJson(vaultKey, aad, json);
}

// Seals a value already written as JSON text (a large one may be written a piece at a time).
export async function sealJson(vaultKey, aad, json) {
  if (typeof json !== "string") throw new TypeError("Only JSON text can be sealed.");
  const key = await vaultAesKey(vaultKey);
  const nonce = random(NONCE_BYTES);
  const sealed = await subtle.encrypt(
    { name: "AES-GCM", iv: nonce, additionalData: textBytes(aad), tagLength: 128 },
    key,
    textBytes(json),
  );
  return b64(concat(nonce, new Uint8Array(sealed)));
}

export async function open(vaultKey, aad, blob) {
  return readOpened(await openBytes(vaultKey, aad, blob));
}

// The two halves of open(): the decryption, which runs off this thread, and reading its bytes,
// which does not. Opening thousands at once reads them a few at a time (see openInSlices).
export async function openBytes(vaultKey, aad, blob) {
  const key = await vaultAesKey(vaultKey);
  const data = unb64(blob);
  if (data.length < NONCE_BYTES + TAG_BYTES) throw new Error("sealed value is too short");
  return subtle.decrypt(
    { name: "AES-GCM", iv: data.subarray(0, NONCE_BYTES), additionalData: textBytes(aad), tagLength: 128 },
    key,
    data.subarray(NONCE_BYTES),
  );
}

export function readOpened(bytes) {
  return JSON.parse(fromUtf8.decode(bytes));
}

export function itemAad(vaultId, keyVersion, itemId) {
  return [ITEM_LABEL, vaultId, keyVersion, itemId].join("|");
}

export function metaAad(vaultId, keyVersion) {
  return [META_LABEL, vaultId, keyVersion].join("|");
}

export function newVaultKey() {
  return random(32);
}

// ---------------------------------------------------------------- envelopes

const field = (value) => (value === undefined || value === null ? "" : String(value));

export function wrapInfo(vaultId, version, recipient, recipientIdv) {
  return [WRAP_LABEL, vaultId, version, recipient, recipientIdv].map(field).join("|");
}

export function envelopeSigned(vaultId, envelope) {
  return [
    ENVELOPE_LABEL,
    vaultId,
    envelope.version,
    envelope.recipient,
    envelope.recipient_identity_version,
    envelope.wrapper,
    envelope.wrapper_identity_version,
    envelope.epk,
    envelope.iv,
    envelope.wrapped,
  ]
    .map(field)
    .join("|");
}

// Key-encryption key shared by envelopes and the handoff: HKDF over the ECDH
// secret, salted with the digest of the sender's ephemeral public key.
async function agreedKey(privateKey, peerSpki, epkBytes, info, usages) {
  const peer = await subtle.importKey("spki", peerSpki, ECDH, false, []);
  const shared = new Uint8Array(await subtle.deriveBits({ name: "ECDH", public: peer }, privateKey, 256));
  let kekBytes;
  try {
    kekBytes = await hkdfBits(shared, info, await sha256(epkBytes));
    return await aesKey(kekBytes, usages);
  } finally {
    shared.fill(0);
    kekBytes?.fill(0);
  }
}

export async function wrapEnvelope({
  vaultKey,
  vaultId,
  version,
  recipient,
  recipientIdv,
  recipientEcdh,
  wrapper,
  wrapperIdv,
  signKey,
}) {
  checkVaultKey(bytesOf(vaultKey));
  const info = wrapInfo(vaultId, version, recipient, recipientIdv);
  // Only the public half is exported; the private half never leaves WebCrypto.
  const ephemeral = await subtle.generateKey(ECDH, false, ["deriveBits"]);
  const epk = new Uint8Array(await subtle.exportKey("spki", ephemeral.publicKey));
  const kek = await agreedKey(ephemeral.privateKey, unb64(recipientEcdh), epk, info, ["encrypt"]);
  const iv = random(NONCE_BYTES);
  const wrapped = await subtle.encrypt({ name: "AES-GCM", iv, additionalData: textBytes(info) }, kek, bytesOf(vaultKey));
  const envelope = {
    version,
    recipient: String(recipient),
    recipient_identity_version: recipientIdv,
    wrapper: String(wrapper),
    wrapper_identity_version: wrapperIdv,
    epk: b64(epk),
    iv: b64(iv),
    wrapped: b64(wrapped),
  };
  envelope.signature = await sign(signKey, envelopeSigned(vaultId, envelope));
  return envelope;
}

export async function unwrapEnvelope({ envelope, vaultId, me, myEcdh, wrapperSign }) {
  // The caller's own id goes into the signed text, so a copy signed for
  // someone else fails even when the server presents it as ours.
  const signed = envelopeSigned(vaultId, { ...envelope, recipient: String(me) });
  if (!(await verify(wrapperSign, signed, envelope.signature))) throw new Error("bad-envelope-signature");
  const info = wrapInfo(vaultId, envelope.version, me, envelope.recipient_identity_version);
  const epk = unb64(envelope.epk);
  const kek = await agreedKey(myEcdh, epk, epk, info, ["decrypt"]);
  const vaultKey = await subtle.decrypt(
    { name: "AES-GCM", iv: unb64(envelope.iv), additionalData: textBytes(info) },
    kek,
    unb64(envelope.wrapped),
  );
  const bytes = new Uint8Array(vaultKey);
  if (bytes.length !== VAULT_KEY_BYTES) {
    bytes.fill(0);
    throw new RangeError(`A vault key is ${VAULT_KEY_BYTES} bytes; this envelope holds ${bytes.length}.`);
  }
  return bytes;
}

// ---------------------------------------------------------------- sign-in handoff and PKCE

export async function pkcePair() {
  const verifier = b64url(random(48));
  const challenge = b64url(await sha256(verifier));
  return { verifier, challenge };
}

export async function handoffStart() {
  const pair = await subtle.generateKey(ECDH, false, ["deriveBits"]);
  const spki = await subtle.exportKey("spki", pair.publicKey);
  return { privateKey: pair.privateKey, vaultPk: b64url(spki) };
}

export async function handoffOpen(value, privateKey) {
  const parts = String(value ?? "").split(".");
  if (parts.length !== 4) throw new Error("bad-handoff");
  const email = normalEmail(fromUtf8.decode(unb64(parts[0])));
  const epk = unb64(parts[1]);
  const nonce = unb64(parts[2]);
  const sealed = unb64(parts[3]);
  const kek = await agreedKey(privateKey, epk, epk, HANDOFF_INFO, ["decrypt"]);
  let vault;
  try {
    vault = await subtle.decrypt(
      { name: "AES-GCM", iv: nonce, additionalData: textBytes(`${HANDOFF_INFO}|${email}`) },
      kek,
      sealed,
    );
  } catch {
    throw new Error("bad-handoff");
  }
  return { email, vault: new Uint8Array(vault) };
}

export function parseHandoffFragment(hash) {
  let text = String(hash ?? "");
  if (text.startsWith("#")) text = text.slice(1);
  // The leading "&" keeps URLSearchParams from eating a "?" that belongs to
  // the first name.
  const params = new URLSearchParams("&" + text);
  return { vault: params.get("vault") ?? "", previous: params.get("previous") ?? "" };
}
