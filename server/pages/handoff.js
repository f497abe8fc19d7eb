// What the account pages do with an account vault key, in the browser only: the authentication
// key the server checks, the sealed handoff for the app, and the previous key kept across a
// password change. Self-contained (WebCrypto only) so the same file runs in node's tests.

const subtle = globalThis.crypto.subtle;
const utf8 = new TextEncoder();

// Format tags: shared with the app (the handoff) or with this server's own pages (the rest).
export const HANDOFF_INFO = "zentra/vault-handoff/v1";
export const AUTH_INFO = "zentra-pass-server/auth/v1";
export const PREVIOUS_INFO = "zentra-pass-server/previous/v1";

function b64(bytes) {
  let s = "";
  for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
  return btoa(s);
}
export function b64url(bytes) {
  return b64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
function unb64(text) {
  const s = String(text).replace(/-/g, "+").replace(/_/g, "/").replace(/\s/g, "");
  const bin = atob(s + "=".repeat((4 - (s.length % 4)) % 4));
  return Uint8Array.from(bin, (c) => c.charCodeAt(0));
}

async function hkdf(keyBytes, info, salt = new Uint8Array()) {
  const ikm = await subtle.importKey("raw", keyBytes, "HKDF", false, ["deriveBits"]);
  return new Uint8Array(await subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt, info: utf8.encode(info) }, ikm, 256));
}

async function aes(raw, usage) {
  return subtle.importKey("raw", raw, "AES-GCM", false, [usage]);
}

// One-way from the account vault key: the server can check it but learns nothing that opens a vault.
export async function authKey(vaultKey) {
  return b64(await hkdf(vaultKey, AUTH_INFO));
}

// The account vault key sealed to the app's one-time handoff key (`vault_pk`, base64url SPKI).
export async function sealHandoff(vaultKey, email, vaultPk) {
  const ecdh = { name: "ECDH", namedCurve: "P-256" };
  const recipient = await subtle.importKey("spki", unb64(vaultPk), ecdh, false, []);
  const eph = await subtle.generateKey(ecdh, true, ["deriveBits"]);
  const epk = new Uint8Array(await subtle.exportKey("spki", eph.publicKey));
  const secret = new Uint8Array(await subtle.deriveBits({ name: "ECDH", public: recipient }, eph.privateKey, 256));
  const salt = new Uint8Array(await subtle.digest("SHA-256", epk));
  const kek = await aes(await hkdf(secret, HANDOFF_INFO, salt), "encrypt");
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const sealed = await subtle.encrypt({ name: "AES-GCM", iv, additionalData: utf8.encode(`${HANDOFF_INFO}|${email}`) }, kek, vaultKey);
  return [utf8.encode(email), epk, iv, new Uint8Array(sealed)].map(b64url).join(".");
}

// The previous account vault key, sealed under a key only the new one gives.
export async function sealPrevious(previousKey, newKey) {
  const key = await aes(await hkdf(newKey, PREVIOUS_INFO), "encrypt");
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const sealed = await subtle.encrypt({ name: "AES-GCM", iv, additionalData: utf8.encode(PREVIOUS_INFO) }, key, previousKey);
  return b64(new Uint8Array([...iv, ...new Uint8Array(sealed)]));
}

export async function openPrevious(blob, currentKey) {
  const bytes = unb64(blob);
  const key = await aes(await hkdf(currentKey, PREVIOUS_INFO), "decrypt");
  const plain = await subtle.decrypt({ name: "AES-GCM", iv: bytes.slice(0, 12), additionalData: utf8.encode(PREVIOUS_INFO) }, key, bytes.slice(12));
  return new Uint8Array(plain);
}

// The app's link address: state and code in the query, the sealed keys in the fragment (which
// never reaches a server).
export function linkAddress({ state, code, vault, previous, base = "zentrapass://link" }) {
  const query = new URLSearchParams({ state });
  if (code) query.set("code", code);
  const hash = new URLSearchParams({ vault });
  if (previous) hash.set("previous", previous);
  return `${base}?${query}#${hash}`;
}

// A browser extension's page that finishes the sign-in (the server only serves this page for
// extension ids it was configured with): a Chromium id, or a Firefox installation's UUID.
export function extensionReturn(id) {
  if (/^[a-p]{32}$/.test(id)) return `chrome-extension://${id}/extension/auth.html`;
  if (/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(id)) return `moz-extension://${id}/extension/auth.html`;
  return "";
}
