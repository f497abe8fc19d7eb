// How the vault cache lies in the local area: the sealed items are spread over a fixed number of
// pieces by a hash of their id, so saving one item rewrites one small piece however large the
// vault, while reading the whole cache stays a few dozen records (IndexedDB reads thousands of
// small records far slower than a few larger ones). Under the prefix "vaultCache/" are the head
// ("vaultCache/", the cursor and the vaults), the pieces ("vaultCache/piece/<n>", each an
// object of records by id) and each vault's sealed list index ("vaultCache/index/<vault id>",
// see listing.js), which goes wherever the cache goes. The head is written in the same transaction as the pieces it goes
// with, so the store never holds a cursor ahead of its items; without a head nothing is read.
//
// Earlier versions kept the whole cache as one record under "cache"; it is moved over the first
// time it is read. (An older build finds no "cache" afterwards and starts with a full sync.)

import { isRecord } from "./common.js";

export const CACHE_PREFIX = "vaultCache/";
const HEAD = CACHE_PREFIX;
const PIECE = `${CACHE_PREFIX}piece/`;
const INDEX = `${CACHE_PREFIX}index/`;
export const PIECES = 64;
export const WHOLE_CACHE = "cache";

// The piece an item's record lies in: FNV-1a of its id.
export function pieceOf(id) {
  let hash = 0x811c9dc5;
  const text = String(id);
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193);
  }
  return (hash >>> 0) % PIECES;
}

export const pieceKey = (id) => `${PIECE}${pieceOf(id)}`;

// The piece of each record the cache held, so writing one piece does not hash every id again.
const pieces = new WeakMap();
function pieceOfRecord(record) {
  let n = pieces.get(record);
  if (n === undefined) {
    n = pieceOf(record.id);
    if (Object.isFrozen(record)) pieces.set(record, n);
  }
  return n;
}

// The cache as stored, or null when there is none. `mayWrite()` says whether moving a cache of
// the earlier layout may still be written (the session it was read for has not ended).
export async function readCache(local, mayWrite = () => true) {
  const rows = await local.entries(CACHE_PREFIX);
  const head = rows.length > 0 && rows[0][0] === HEAD ? rows[0][1] : null;
  if (isRecord(head)) {
    const items = {};
    const indexes = {};
    for (const [key, piece] of rows) {
      if (key.startsWith(INDEX) && isRecord(piece)) indexes[key.slice(INDEX.length)] = piece;
      if (!key.startsWith(PIECE) || !isRecord(piece)) continue;
      for (const record of Object.values(piece)) {
        if (isRecord(record) && typeof record.id === "string") items[record.id] = record;
      }
    }
    return { cursor: head.cursor ?? 0, vaults: Array.isArray(head.vaults) ? head.vaults : [], items, indexes };
  }
  const whole = await local.get(WHOLE_CACHE);
  if (!isRecord(whole)) return null;
  const cache = {
    cursor: whole.cursor ?? 0,
    vaults: Array.isArray(whole.vaults) ? whole.vaults : [],
    items: isRecord(whole.items) ? whole.items : {},
  };
  if (mayWrite()) {
    await writeCache(local, cache, { full: true, also: { remove: [WHOLE_CACHE] } });
  }
  return cache;
}

// Writes `cache` (the whole cache as it now is) in one transaction. `full` writes every piece
// anew; otherwise only the pieces holding the ids in `put` and `drop` (what changed) are written,
// so the cost follows what changed. Any number of records go in the one write. `also` adds keys
// of the same area to remove in that transaction. A full write keeps the list indexes in
// `cache.indexes` and drops the others; otherwise the indexes stored are left as they are.
export async function writeCache(local, cache, { full = false, put = [], drop = [], also = {} } = {}) {
  const items = cache.items ?? {};
  const set = { [HEAD]: { cursor: cache.cursor ?? 0, vaults: cache.vaults ?? [] } };
  const remove = [...(also.remove ?? [])];
  const touched = new Set();
  if (!full) for (const id of [...put.map((record) => record.id), ...drop]) touched.add(pieceOf(id));
  if (full || touched.size > 0) {
    const pieces = new Map();
    for (const record of Object.values(items)) {
      const n = pieceOfRecord(record);
      if (!full && !touched.has(n)) continue;
      if (!pieces.has(n)) pieces.set(n, {});
      pieces.get(n)[record.id] = record;
    }
    for (const [n, piece] of pieces) set[`${PIECE}${n}`] = piece;
    if (full) for (const [vault, index] of Object.entries(cache.indexes ?? {})) set[`${INDEX}${vault}`] = index;
    if (!full) for (const n of touched) if (!pieces.has(n)) remove.push(`${PIECE}${n}`);
  }
  await local.change({ set, remove, removePrefix: full ? CACHE_PREFIX : null });
}

// Keeps `sealed` as the list index of vault `vaultId` (null removes it).
export async function writeIndex(local, vaultId, sealed) {
  const key = `${INDEX}${vaultId}`;
  await local.change(sealed ? { set: { [key]: sealed } } : { remove: [key] });
}

// Removes the cache, of either layout, with `others` keys of the same area, in one transaction.
export async function removeCache(local, ...others) {
  await local.change({ remove: [WHOLE_CACHE, ...others], removePrefix: CACHE_PREFIX });
}
