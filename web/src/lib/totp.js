// Verification codes: TOTP (RFC 6238) over HOTP (RFC 4226), base32 secrets (RFC 4648) and the
// otpauth key URIs that authenticator apps exchange. Parsing never throws; it answers null.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const BASE32 = /^[A-Z2-7]+$/;
const HASHES = { SHA1: "SHA-1", SHA256: "SHA-256", SHA512: "SHA-512" };
const DIGITS = new Set([6, 7, 8]);

export function normalSecret(secret) {
  return String(secret ?? "").replace(/[\s-]+/g, "").replace(/=+$/, "").toUpperCase();
}

export function base32Decode(secret) {
  const text = normalSecret(secret);
  if (!BASE32.test(text)) return null;
  const out = new Uint8Array(Math.floor((text.length * 5) / 8));
  let buffer = 0;
  let bits = 0;
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    buffer = ((buffer << 5) | ALPHABET.indexOf(text[i])) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (buffer >>> bits) & 0xff;
    }
  }
  return out;
}

export async function hotp(key, counter, { digits = 6, algorithm = "SHA1" } = {}) {
  const hash = HASHES[algorithm] ?? "SHA-1";
  const hmacKey = await crypto.subtle.importKey("raw", key, { name: "HMAC", hash }, false, ["sign"]);
  const message = new DataView(new ArrayBuffer(8));
  // Counters can pass 2^32 (small periods, far times): write the two halves separately.
  message.setUint32(0, Math.floor(counter / 0x100000000));
  message.setUint32(4, counter >>> 0);
  const digest = new Uint8Array(await crypto.subtle.sign("HMAC", hmacKey, message.buffer));
  const offset = digest[digest.length - 1] & 0x0f;
  const number =
    ((digest[offset] & 0x7f) << 24) |
    (digest[offset + 1] << 16) |
    (digest[offset + 2] << 8) |
    digest[offset + 3];
  return String(number % 10 ** digits).padStart(digits, "0");
}

export class TotpError extends Error {
  constructor(code) {
    super(code);
    this.name = "TotpError";
    this.code = code;
  }
}

export async function totp(config, at = Date.now() / 1000) {
  const key = base32Decode(config?.secret);
  if (!key) throw new TotpError("bad-secret");
  const period = config.period || 30;
  const time = Math.floor(at);
  const counter = Math.floor(time / period);
  const code = await hotp(key, counter, {
    digits: config.digits || 6,
    algorithm: config.algorithm || "SHA1",
  });
  return { code, remaining: period - (time % period), period };
}

const OTPAUTH_PREFIX = /^(apple-)?otpauth:/i;

export function parseOtpauth(uri) {
  let url;
  try {
    url = new URL(String(uri ?? "").trim());
  } catch {
    return null;
  }
  if (url.protocol !== "otpauth:" && url.protocol !== "apple-otpauth:") return null;

  let type = url.hostname;
  let rawLabel = url.pathname.replace(/^\//, "");
  if (type === "" && url.pathname.startsWith("//")) {
    // Parsers that keep an unfamiliar scheme's authority in the path.
    const rest = url.pathname.slice(2);
    const slash = rest.indexOf("/");
    type = slash < 0 ? rest : rest.slice(0, slash);
    rawLabel = slash < 0 ? "" : rest.slice(slash + 1);
  }
  if (type.toLowerCase() !== "totp") return null;

  let label;
  try {
    label = decodeURIComponent(rawLabel);
  } catch {
    return null;
  }

  const params = url.searchParams;
  const secret = normalSecret(params.get("secret") ?? "");
  if (secret === "" || !base32Decode(secret)) return null;

  let issuer = params.get("issuer") ?? "";
  let account = label;
  const colon = label.indexOf(":");
  if (colon >= 0) {
    account = label.slice(colon + 1).trim();
    if (issuer === "") issuer = label.slice(0, colon).trim();
  }

  const algorithm = (params.get("algorithm") ?? "SHA1").toUpperCase();
  const digits = params.has("digits") ? parseInt(params.get("digits"), 10) : 6;
  const period = params.has("period") ? parseInt(params.get("period"), 10) : 30;
  if (!(algorithm in HASHES) || !DIGITS.has(digits) || !(period >= 1 && period <= 300)) return null;

  return { secret, issuer, account: account.trim(), algorithm, digits, period };
}

export function totpFromInput(value) {
  const text = String(value ?? "").trim();
  if (text === "") return null;
  if (OTPAUTH_PREFIX.test(text)) return parseOtpauth(text);
  const secret = normalSecret(text);
  if (!base32Decode(secret)) return null;
  return { secret, issuer: "", account: "", algorithm: "SHA1", digits: 6, period: 30 };
}

// A lone UTF-16 surrogate (pasted text cut in the middle of an emoji) cannot be percent-encoded;
// it becomes U+FFFD, as URLSearchParams does with it.
function wellFormed(value) {
  return String(value ?? "").replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
}

export function otpauthUri(config) {
  const issuer = wellFormed(config.issuer);
  const account = wellFormed(config.account);
  const label = issuer ? `${issuer}:${account}` : account || "Zentra Pass";
  const query = new URLSearchParams();
  query.set("secret", config.secret ?? "");
  if (issuer) query.set("issuer", issuer);
  if (config.algorithm && config.algorithm !== "SHA1") query.set("algorithm", config.algorithm);
  if (config.digits && config.digits !== 6) query.set("digits", String(config.digits));
  if (config.period && config.period !== 30) query.set("period", String(config.period));
  return `otpauth://totp/${encodeURIComponent(label)}?${query}`;
}
