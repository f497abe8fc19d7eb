// How the vault cache lies in the local area: one record per sealed item, so saving one item
// writes one record, however large the vault. Under the prefix "vaultCache/" are the head
// ("vaultCache/", the cursor and the vaults) and the items ("vaultCache/item/<id>"). The head is
// written in the same transaction as the items it goes with, so the store never holds a cursor
// ahead of its items; without a head the items are not read.
//
// Earlier versions kept the whole cache as one record under "cache"; it is moved over the first
// time it is read. (An older build finds no "cache" afterwards and starts with a full sync.)

import { isRecord } from "./common.js";

export const CACHE_PREFIX = "vaultCache/";
const HEAD = CACHE_PREFIX;
const ITEM = `${CACHE_PREFIX}item/`;
export const WHOLE_CACHE = "cache";

// The cache as stored, or null when there is none. `mayWrite()` says whether moving a cache of
// the earlier layout may still be written (the session it was read for has not ended).
export async function readCache(local, mayWrite = () => true) {
  const rows = await local.entries(CACHE_PREFIX);
  const head = rows.length > 0 && rows[0][0] === HEAD ? rows[0][1] : null;
  if (isRecord(head)) {
    const items = {};
    for (const [key, record] of rows) {
      if (key.startsWith(ITEM) && isRecord(record) && typeof record.id === "string") items[record.id] = record;
    }
    return { cursor: head.cursor ?? 0, vaults: Array.isArray(head.vaults) ? head.vaults : [], items };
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

// Writes the cache in one transaction. `full` replaces every stored item with `cache.items`;
// otherwise only the records in `put` are written and the ids in `drop` removed, so the cost
// follows what changed. Any number of records go in the one write. `also` adds keys of the same
// area to remove in that transaction.
export async function writeCache(local, cache, { full = false, put = [], drop = [], also = {} } = {}) {
  const set = { [HEAD]: { cursor: cache.cursor ?? 0, vaults: cache.vaults ?? [] } };
  const records = full ? Object.values(cache.items ?? {}) : put;
  for (const record of records) set[`${ITEM}${record.id}`] = record;
  const remove = [...(also.remove ?? [])];
  if (!full) for (const id of drop) if (!Object.hasOwn(set, `${ITEM}${id}`)) remove.push(`${ITEM}${id}`);
  await local.change({ set, remove, removePrefix: full ? CACHE_PREFIX : null });
}

// Removes the cache, of either layout, with `others` keys of the same area, in one transaction.
export async function removeCache(local, ...others) {
  await local.change({ remove: [WHOLE_CACHE, ...others], removePrefix: CACHE_PREFIX });
}
