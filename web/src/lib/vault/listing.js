// The list index: what the list, the side bar's counts and its filters need of every item, kept per
// vault on this device sealed under that vault's key (never sent anywhere), so unlocking paints the
// list after opening one record per vault instead of every item. Each entry carries the revision
// and key version of the item it was made from; an entry that no longer matches its item is made
// again from the item, and a vault without an index (an earlier version's cache, a full sync)
// gets one the first time its items are opened.
//
// A list entry's `item` is a cut-down item (`partial: true` on the entry): the title and the
// texts the rows and the filters show, never a password, a card's number beyond its last four
// digits, its security code or a hidden field. The page opens the whole item to show or change it.

import { itemAad, open, sealJson, unb64 } from "../crypto.js";
import { displayTitle, normalize } from "../items.js";
import { isRecord } from "./common.js";
import { writeIndex } from "./cache.js";

const INDEX_LABEL = "zentra-pass/list-index/v1";
export const indexAad = (vaultId, keyVersion) => [INDEX_LABEL, vaultId, keyVersion].join("|");

const IDENTITY_LISTED = [
  "title", "firstName", "middleName", "lastName", "company", "email", "phone", "username",
  "address1", "address2", "address3", "city", "state", "postalCode", "country",
];
// Notes are listed by their first line (the subtitle of a note) only.
const NOTE_LINE = 200;

const INDEX_WRITE_DELAY_MS = 1000;

const text = (value) => (typeof value === "string" ? value : "");

// What the list keeps of an (opened, normalized) item.
export function listItemOf(item) {
  // The title as shown: for an untitled card it comes from the whole number, kept here only in part.
  const out = { type: item.type, title: displayTitle(item), favorite: item.favorite === true };
  const tags = Array.isArray(item.tags) ? item.tags.filter((tag) => typeof tag === "string") : [];
  if (tags.length > 0) out.tags = tags;
  const line = text(item.notes).split(/\r\n|\r|\n/, 1)[0].slice(0, NOTE_LINE);
  if (line) out.notes = line;
  if (isRecord(item.login)) {
    out.login = { username: text(item.login.username), urls: (item.login.urls ?? []).filter((u) => typeof u === "string") };
    // A passkey's site gives a login without an address its icon.
    const sites = (Array.isArray(item.login.passkeys) ? item.login.passkeys : []).map((p) => p?.rpId).filter((id) => typeof id === "string");
    if (sites.length > 0) out.login.passkeys = sites.map((rpId) => ({ rpId }));
  }
  if (isRecord(item.card)) {
    const card = item.card;
    const digits = text(card.number).replace(/\D+/g, "");
    out.card = {
      cardholder: text(card.cardholder),
      brand: text(card.brand),
      number: digits.slice(-4),
      expMonth: text(card.expMonth),
      expYear: text(card.expYear),
    };
  }
  if (isRecord(item.identity)) {
    out.identity = {};
    for (const name of IDENTITY_LISTED) if (text(item.identity[name])) out.identity[name] = item.identity[name];
  }
  const fields = (Array.isArray(item.fields) ? item.fields : []).filter((f) => isRecord(f) && f.hidden !== true);
  if (fields.length > 0) out.fields = fields.map((f) => ({ name: text(f.name), value: text(f.value) }));
  return out;
}

// The entry the page gets, and what the index stores of it (`stored`). The item is the listed
// fields as they are (normalizing thousands of them would cost what the index saves), with the
// lists a reader may count on.
function listEntry(id, vault, revision, keyVersion, updatedAt, updatedBy, listed) {
  const item = { ...listed, tags: Array.isArray(listed.tags) ? listed.tags : [], fields: Array.isArray(listed.fields) ? listed.fields : [] };
  const entry = { id, vault, revision, keyVersion, item, updatedAt, updatedBy, partial: true };
  return { entry, stored: [id, revision, keyVersion, updatedAt, updatedBy, listed] };
}

// The list entry of a stored one, made once while list callers may ask again (the same object each
// time, so the page redraws only what changed).
function shownEntry(index, vaultId, kept) {
  let entry = index.shown.get(kept[0]);
  if (!entry) {
    const [id, revision, keyVersion, updatedAt, updatedBy, listed] = kept;
    entry = listEntry(id, vaultId, revision, keyVersion, updatedAt, updatedBy, listed).entry;
    index.shown.set(id, entry);
  }
  return entry;
}

const matches = (kept, revision, keyVersion, updatedAt) =>
  kept !== undefined && kept[1] === revision && kept[2] === keyVersion && kept[3] === updatedAt;

// One index record as stored: { v: the vault key's version, c: the sealed entries }.
function stored(value) {
  return isRecord(value) && typeof value.c === "string" && Number.isInteger(value.v) ? value : null;
}

// A turn of the event loop: input and painting come before what follows. A posted message where
// there are message channels (nested timers are held back a few milliseconds each).
export function nextTurn() {
  if (typeof MessageChannel !== "function") return new Promise((resolve) => setTimeout(resolve, 0));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// How long this thread works at a stretch while opening items, and how many decryptions may wait
// off it at once.
export const SLICE_MS = 5;
const IN_FLIGHT = 256;

// Opens `count` sealed values without holding a frame: `decrypt(n)` starts the n-th decryption
// (it runs off this thread and gives the plaintext's bytes, or fails), `read(n, bytes)` takes in
// what it gave (`null` when it failed). Starting decryptions and reading their results share
// slices of at most `sliceMs`, with a turn of the event loop between slices; results are read in
// order. A decryption's arrival does nothing but keep its bytes, so a burst of them is cheap.
export async function openInSlices(count, decrypt, read, { sliceMs = SLICE_MS, turn = nextTurn, now = () => performance.now() } = {}) {
  const results = new Array(count);
  const arrived = new Array(count).fill(false);
  const waits = new Array(count);
  let started = 0;
  let done = 0;
  while (done < count) {
    const until = now() + sliceMs;
    for (;;) {
      if (done < started && arrived[done]) {
        const bytes = results[done];
        results[done] = undefined;
        waits[done] = undefined;
        read(done, bytes);
        done++;
      } else if (started < count && started - done < IN_FLIGHT) {
        const n = started++;
        let waiting;
        try {
          waiting = Promise.resolve(decrypt(n));
        } catch (error) {
          waiting = Promise.reject(error);
        }
        waits[n] = waiting.then(
          (bytes) => {
            results[n] = bytes;
            arrived[n] = true;
          },
          () => {
            results[n] = null;
            arrived[n] = true;
          },
        );
      } else break;
      if (now() >= until) break;
    }
    if (done >= count) break;
    // The next result in order not here yet: wait for it (its arrival is a task of its own);
    // otherwise the slice is used up.
    if (done < started && !arrived[done]) await waits[done];
    else await turn();
  }
}

// The index as JSON text, `{"entries":[…]}`, written a slice at a time: thousands of entries at
// once would hold a frame, and the index is written again after every change.
async function indexText(entries, { sliceMs = SLICE_MS, turn = nextTurn } = {}) {
  const parts = [];
  let until = performance.now() + sliceMs;
  for (const kept of entries) {
    parts.push(JSON.stringify(kept));
    if (performance.now() >= until) {
      await turn();
      until = performance.now() + sliceMs;
    }
  }
  return `{"entries":[${parts.join(",")}]}`;
}

export const listingMethods = {
  // The list as the index knows it, in the cache's order: entries with cut-down items. Items the
  // index lacks or holds at another revision are opened (or taken from what is open already), and
  // their vault's index is written again afterwards. When the index knows less than half of the
  // list, the list is the whole items (opened once, as entries() does).
  async listEntries() {
    const generation = this.openedGeneration;
    const keys = await this.keys();
    const cache = await this.cache();
    // Locked or forgotten meanwhile: this caller gets its list, but nothing opened for it is kept.
    let listed;
    if (generation === this.openedGeneration) listed = this.listed ??= new Map();
    else listed = new Map();
    const held = new Map();
    for (const [id, h] of Object.entries(keys.vaults ?? {})) held.set(id, { ...h, key: unb64(h.k) });
    await Promise.all(
      cache.vaults.map(async (vault) => {
        const h = held.get(vault.id);
        if (!h) return;
        const have = listed.get(vault.id);
        if (have && have.k === h.k) {
          // Being opened for another caller (the unlock's own start and the page's request meet
          // here): wait for it rather than open every item for want of it.
          await have.ready;
          // Kept here but no longer stored (a full sync starts the indexes over): write it again.
          if (!stored(cache.indexes?.[vault.id])) have.dirty = true;
          return;
        }
        // byId: each item's entry as stored; shown: the list entries handed out from them, dropped
        // once the whole items are open (the page then holds those instead).
        const index = { k: h.k, v: h.v, byId: new Map(), shown: new Map(), dirty: true };
        index.ready = (async () => {
          const sealed = stored(cache.indexes?.[vault.id]);
          if (!sealed || sealed.v !== h.v) return;
          try {
            const opened = await open(h.key, indexAad(vault.id, h.v), sealed.c);
            for (const [id, revision, keyVersion, updatedAt, updatedBy, item] of Array.isArray(opened?.entries) ? opened.entries : []) {
              if (typeof id !== "string" || !isRecord(item)) continue;
              index.byId.set(id, [id, revision, keyVersion, updatedAt, updatedBy, item]);
            }
            index.dirty = false;
          } catch {
            // An index that can't be opened is made again from the items.
          }
        })();
        listed.set(vault.id, index);
        await index.ready;
      }),
    );
    const records = Object.values(cache.items ?? {});
    const out = new Array(records.length).fill(null);
    const missing = [];
    const seen = new Map();
    for (let i = 0; i < records.length; i++) {
      const record = records[i];
      const h = held.get(record.vault);
      const index = listed.get(record.vault);
      if (!h || !index || h.v !== record.key_version || !record.ciphertext) continue;
      if (!seen.has(record.vault)) seen.set(record.vault, new Set());
      seen.get(record.vault).add(record.id);
      const kept = index.byId.get(record.id);
      if (matches(kept, record.revision, record.key_version, record.updated_at)) {
        out[i] = shownEntry(index, record.vault, kept);
        continue;
      }
      const opened = this.openedItems?.get(record.id);
      if (opened && opened.record.revision === record.revision && opened.record.ciphertext === record.ciphertext) {
        out[i] = this.listFromOpened(index, opened.entry, { shown: true });
        continue;
      }
      missing.push(i);
    }
    // Most of the list unknown to the index (none yet on this device, an earlier version's cache, a
    // full sync): every item is opened anyway, so the list waits for that one opening, which the
    // page's asking for the whole items then shares, and is made of the whole items.
    if (missing.length * 2 > records.length) return this.entries();
    await Promise.all(
      missing.map(async (i) => {
        const record = records[i];
        const h = held.get(record.vault);
        try {
          const item = normalize(await open(h.key, itemAad(record.vault, record.key_version, record.id), record.ciphertext));
          out[i] = this.listFromOpened(listed.get(record.vault), {
            id: record.id, vault: record.vault, revision: record.revision, keyVersion: record.key_version,
            item, updatedAt: record.updated_at, updatedBy: record.updated_by,
          }, { shown: true });
        } catch {
          // One bad item never breaks the list.
        }
      }),
    );
    for (const [vaultId, index] of listed) {
      const ids = seen.get(vaultId) ?? new Set();
      for (const id of index.byId.keys()) {
        if (ids.has(id)) continue;
        index.byId.delete(id);
        index.shown.delete(id);
        index.dirty = true;
      }
    }
    if (generation === this.openedGeneration) this.saveIndexesLater();
    return out.filter(Boolean);
  },

  // The list entry of an opened entry, kept in `index` (which then needs writing); `shown`: handed
  // to a list caller, who may ask again.
  listFromOpened(index, entry, { shown = false } = {}) {
    const made = listEntry(entry.id, entry.vault, entry.revision, entry.keyVersion, entry.updatedAt, entry.updatedBy, listItemOf(entry.item));
    if (index) {
      index.byId.set(entry.id, made.stored);
      if (shown) index.shown.set(entry.id, made.entry);
      else index.shown.delete(entry.id);
      index.dirty = true;
    }
    return made.entry;
  },

  // Brings the index in step with the items just opened (after a sync or a save, only what
  // changed differs). The list entries handed out are dropped: whoever asked has the whole items
  // now, and one copy of the vault is enough.
  indexOpened(entries) {
    if (!this.listed) return;
    const byVault = new Map();
    for (const entry of entries) {
      if (!byVault.has(entry.vault)) byVault.set(entry.vault, []);
      byVault.get(entry.vault).push(entry);
    }
    for (const [vaultId, list] of byVault) {
      const index = this.listed.get(vaultId);
      if (!index) continue;
      index.shown.clear();
      const ids = new Set();
      for (const entry of list) {
        ids.add(entry.id);
        if (matches(index.byId.get(entry.id), entry.revision, entry.keyVersion, entry.updatedAt)) continue;
        this.listFromOpened(index, entry);
      }
      for (const id of index.byId.keys()) {
        if (ids.has(id)) continue;
        index.byId.delete(id);
        index.shown.delete(id);
        index.dirty = true;
      }
    }
    this.saveIndexesLater();
  },

  // Writes the indexes that changed a little later: a save or an unlock does not wait for it, and
  // saves in a row are written together.
  saveIndexesLater() {
    if (this.savingIndexes) return;
    this.savingIndexes = true;
    setTimeout(() => {
      this.saveIndexes()
        .catch((error) => console.log("Zentra Pass: the list index wasn't kept:", error?.message ?? error))
        .finally(() => {
          this.savingIndexes = false;
        });
    }, INDEX_WRITE_DELAY_MS);
  },

  async saveIndexes() {
    const generation = this.openedGeneration;
    const cacheEpoch = this.cacheEpoch;
    const epoch = this.epoch;
    for (const [vaultId, index] of this.listed ?? []) {
      if (!index.dirty) continue;
      index.dirty = false;
      const sealed = { v: index.v, c: await sealJson(unb64(index.k), indexAad(vaultId, index.v), await indexText(index.byId.values())) };
      // Locked, signed out or the cache removed meanwhile: what was sealed is not kept.
      if (generation !== this.openedGeneration || cacheEpoch !== this.cacheEpoch || epoch !== this.epoch) return;
      const cache = await this.cache();
      await writeIndex(this.local, vaultId, sealed);
      if (cacheEpoch !== this.cacheEpoch) return;
      // The kept cache knows the index too, unless a write replaced it meanwhile (that one keeps
      // the indexes it started with; the next save brings this one in again).
      if ((await this.cached) === cache) this.cached = Promise.resolve(Object.freeze({ ...cache, indexes: Object.freeze({ ...cache.indexes, [vaultId]: sealed }) }));
    }
  },
};
