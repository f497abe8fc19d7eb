// Which site an item's icon belongs to, when a kept answer is fresh, and the device's copy of the
// icons. Only the site name ever leaves the device.

import { exactHost, parseSaved, registrableDomain } from "./domains.js";

export const ICON_TTL = 30 * 86400000;
export const NONE_TTL = 86400000;
export const BATCH = 50;

const STORE = "icons";

export function iconDomain(item) {
  if (item?.type !== "login" || !item.login) return "";
  const urls = Array.isArray(item.login.urls) ? item.login.urls : [];
  const passkeys = Array.isArray(item.login.passkeys) ? item.login.passkeys : [];
  for (const candidate of [...urls, ...passkeys.map((p) => p?.rpId)]) {
    if (typeof candidate !== "string") continue;
    const url = parseSaved(candidate);
    if (!url || (url.protocol !== "http:" && url.protocol !== "https:") || exactHost(url)) continue;
    return registrableDomain(url.hostname);
  }
  return "";
}

export function isFresh(record, now = Date.now()) {
  if (!record) return false;
  const age = now - record.at;
  return record.icon ? age < ICON_TTL : age < NONE_TTL;
}

function done(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// Results are keyed by site; a null-prototype object keeps a site named like an Object method
// ("constructor") from reading as a kept answer.
function emptyMap() {
  return Object.create(null);
}

export class IconStore {
  constructor(name = "zentra-pass-icons") {
    this.name = name;
    this.memory = globalThis.indexedDB ? null : new Map();
  }

  async #open() {
    const request = globalThis.indexedDB.open(this.name, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(STORE);
    return done(request);
  }

  // One database connection per operation, closed however the transaction ends.
  async #run(mode, work) {
    const db = await this.#open();
    return new Promise((resolve, reject) => {
      let tx;
      try {
        tx = db.transaction(STORE, mode);
      } catch (error) {
        db.close();
        reject(error);
        return;
      }
      let result;
      let thrown = null;
      tx.oncomplete = () => {
        db.close();
        resolve(result);
      };
      tx.onerror = () => {
        db.close();
        reject(tx.error);
      };
      tx.onabort = () => {
        db.close();
        reject(thrown ?? tx.error ?? new Error("icon store transaction aborted"));
      };
      try {
        result = work(tx.objectStore(STORE));
      } catch (error) {
        // A request refused on the spot (a value that cannot be stored, a bad key) aborts the
        // whole transaction, and the caller hears why.
        thrown = error;
        tx.abort();
      }
    });
  }

  async getMany(sites) {
    const found = emptyMap();
    if (this.memory) {
      for (const site of sites) if (this.memory.has(site)) found[site] = this.memory.get(site);
      return found;
    }
    await this.#run("readonly", (store) => {
      for (const site of sites) {
        const request = store.get(site);
        request.onsuccess = () => {
          if (request.result !== undefined) found[site] = request.result;
        };
      }
    });
    return found;
  }

  async putMany(records) {
    const entries = Object.entries(records ?? {});
    if (entries.length === 0) return;
    if (this.memory) {
      for (const [site, record] of entries) this.memory.set(site, record);
      return;
    }
    await this.#run("readwrite", (store) => {
      for (const [site, record] of entries) store.put(record, site);
    });
  }

  async clear() {
    if (this.memory) {
      this.memory.clear();
      return;
    }
    await this.#run("readwrite", (store) => store.clear());
  }
}
