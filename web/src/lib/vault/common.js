// What the vault service's parts share: its error type, the texts of its failures, and small
// helpers over server errors, records and the cache.

import { ApiError } from "../api.js";

export class VaultError extends Error {
  constructor(code, message, details) {
    super(message);
    this.name = "VaultError";
    this.code = code;
    if (details !== undefined) this.details = details;
  }
}

export const NEEDS_ZENTRA =
  "Unlock with Zentra the first time. After that, your Zentra password unlocks Zentra Pass here too.";
export const STALE_KEYS =
  "Your Zentra password changed since this computer kept your keys. Unlock with your Zentra password, then turn on Windows Hello again in Settings.";
export const CONFLICT = "This item changed on another device. Save again to keep your version.";
export const DEVICE_STALE =
  "Your Zentra password changed since this computer kept your keys. Unlock with your Zentra password to set this up again.";
export const DEVICE_RESET =
  "The passkey that unlocks Zentra Pass on this computer changed, so the keys it kept can't be opened. Unlock with your Zentra password to set this up again.";

export const SIGNED_OUT = "This device was signed out of Zentra Pass. Sign in again.";
export const SIGN_IN_FIRST = "Sign in first.";
export const LOCKED = "Zentra Pass is locked.";
export const NO_VAULT_KEY = "You don't have the key to this vault yet.";
export const NEEDS_PREVIOUS =
  "Your Zentra password changed. Enter your previous Zentra password once to move your vault to the new one.";
export const OFFLINE = "Zentra Pass can't reach its server. Check your connection.";

// Bulk uploads: enough at once to keep an import of hundreds short without flooding the server.
export const UPLOAD_GROUP = 6;
// New items sent together in one request where the server takes them so (its limit is 500 and
// 4 MiB a request): the count, and the ciphertext beyond which a batch is closed early.
export const BATCH_ITEMS = 125;
export const BATCH_BYTES = 1024 * 1024;
export const FORMER_EMAILS_KEPT = 5;
export const DEVICE_LABEL = "zentra-pass/device-unlock/v1";

export const SITE = /^[a-z0-9.-]{1,253}$/;
export const B64URL = /^[A-Za-z0-9_-]+$/;

export const isOffline = (error) => error instanceof ApiError && error.status === 0;
// A gateway's own answer while the server behind it is down says no more than no answer does.
export const GATEWAY_DOWN = new Set([502, 503, 504]);
export const isUnreachable = (error) => isOffline(error) || (error instanceof ApiError && GATEWAY_DOWN.has(error.status));
export const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

export function emptyCache() {
  return { cursor: 0, vaults: [], items: {}, indexes: {} };
}

// The cache as the service keeps it in memory: shared by every reader, so nobody may change it.
// `records`: the only ones not frozen yet (all of them when not given).
export function frozenCache(cache, records) {
  const items = isRecord(cache?.items) ? cache.items : {};
  for (const record of records ?? Object.values(items)) Object.freeze(record);
  const vaults = Array.isArray(cache?.vaults) ? cache.vaults : [];
  for (const vault of vaults) {
    if (Array.isArray(vault?.members)) Object.freeze(vault.members);
    Object.freeze(vault);
  }
  const indexes = isRecord(cache?.indexes) ? cache.indexes : {};
  for (const index of Object.values(indexes)) Object.freeze(index);
  return Object.freeze({
    cursor: cache?.cursor ?? 0,
    vaults: Object.freeze(vaults),
    items: Object.freeze(items),
    indexes: Object.freeze(indexes),
  });
}

export const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Two records of the same sealed item at the same revision (when and by whom it was stored aside):
// this device's own save, kept before the server's copy of it came back, is one of them.
export const sameSealed = (a, b) =>
  a.id === b.id && a.vault === b.vault && a.revision === b.revision && a.key_version === b.key_version && a.ciphertext === b.ciphertext;

// The device key of a passkey's PRF output (base64url of 32 bytes).

// Runs `work` over `list` in groups of `size`: the members of a group at the same time, a group
// only once the one before it has finished. Gives the first failure (in list order) of the first
// group that had one, after that group has run to its end; later groups are not started.
export async function inGroups(list, size, work) {
  for (let start = 0; start < list.length; start += size) {
    const group = list.slice(start, start + size);
    const results = await Promise.allSettled(group.map((value, i) => work(value, start + i)));
    const failed = results.find((r) => r.status === "rejected");
    if (failed) return failed.reason;
  }
  return null;
}
