// Key-value storage areas and the key store.
//
// Backends follow the shape of the chrome.storage areas (get/set/remove/clear
// over records) so the vault page can run over either those or IndexedDB.

export const DEFAULT_SETTINGS = Object.freeze({
  autoLockMinutes: 30,
  lockWhenComputerLocks: true,
  deviceUnlock: true,
  inlineMenu: true,
  smartDetection: true,
  copyTotpAfterFill: true,
  offerToSave: true,
  // Frozen too: a caller that spreads the defaults and pushes to this list
  // must not change the defaults for everyone else.
  neverSave: Object.freeze([]),
  siteIcons: true,
});

const own = (record, key) => record != null && Object.prototype.hasOwnProperty.call(record, key);

export class Area {
  constructor(backend) {
    this.backend = backend;
  }

  async get(key, fallback = null) {
    const record = await this.backend.get(key);
    return own(record, key) ? record[key] : fallback;
  }

  async set(key, value) {
    await this.backend.set({ [key]: value });
  }

  async remove(...keys) {
    await this.backend.remove(keys);
  }

  async clear() {
    await this.backend.clear();
  }

  // Every record whose key starts with `prefix`, as [key, value] pairs in key order, read at one
  // moment: a write in between never shows half.
  async entries(prefix) {
    return this.backend.entries(prefix);
  }

  // One write that lands whole or not at all: first every key starting with `removePrefix` goes,
  // then the keys in `remove`, then the values in `set` are written.
  async change({ set = {}, remove = [], removePrefix = null } = {}) {
    await this.backend.change({ set, remove, removePrefix });
  }
}

// Values are copied on the way in and out, so no caller ever shares an object
// with the store.
export class MemoryBackend {
  constructor() {
    this.values = new Map();
  }

  async get(key) {
    return this.values.has(key) ? { [key]: structuredClone(this.values.get(key)) } : {};
  }

  async set(values) {
    // Clone everything before writing anything: a value that cannot be cloned
    // fails the whole call and leaves the store as it was.
    const copies = Object.entries(values).map(([key, value]) => [key, structuredClone(value)]);
    for (const [key, value] of copies) this.values.set(key, value);
  }

  async remove(keys) {
    for (const key of keys) this.values.delete(key);
  }

  async clear() {
    this.values.clear();
  }

  async entries(prefix) {
    const keys = [...this.values.keys()].filter((key) => key.startsWith(prefix)).sort();
    return keys.map((key) => [key, structuredClone(this.values.get(key))]);
  }

  async change({ set, remove, removePrefix }) {
    const copies = Object.entries(set).map(([key, value]) => [key, structuredClone(value)]);
    if (removePrefix !== null) for (const key of [...this.values.keys()]) if (key.startsWith(removePrefix)) this.values.delete(key);
    for (const key of remove) this.values.delete(key);
    for (const [key, value] of copies) this.values.set(key, value);
  }
}

// The keys that start with `prefix`: from the prefix up to (not including) the prefix with its
// last character one higher.
function prefixRange(prefix) {
  const end = prefix.slice(0, -1) + String.fromCharCode(prefix.charCodeAt(prefix.length - 1) + 1);
  return globalThis.IDBKeyRange.bound(prefix, end, false, true);
}

function openDatabase(factory, name, storeName) {
  return new Promise((resolve, reject) => {
    let request;
    try {
      request = factory.open(name, 1);
    } catch (error) {
      reject(error);
      return;
    }
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(storeName)) db.createObjectStore(storeName);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// One operation: open, run exactly one transaction, close. `work` queues the
// requests and gives a function that reads the result once the transaction
// has completed.
async function transact(factory, name, storeName, mode, work) {
  const db = await openDatabase(factory, name, storeName);
  return new Promise((resolve, reject) => {
    let settled = false;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      db.close();
      fn(value);
    };
    let tx;
    let result;
    try {
      tx = db.transaction(storeName, mode);
      result = work(tx.objectStore(storeName));
    } catch (error) {
      // A request that cannot even be queued (a value that cannot be stored,
      // a missing object store) undoes whatever was queued before it.
      try {
        tx?.abort();
      } catch {
        // already finished
      }
      finish(reject, error);
      return;
    }
    tx.oncomplete = () => finish(resolve, result?.());
    // A failed request aborts the transaction with that request's error as
    // the transaction's error; the abort is where it is known.
    tx.onabort = () => finish(reject, tx.error ?? new DOMException("The transaction was aborted.", "AbortError"));
  });
}

export class IdbBackend {
  constructor(name, factory = globalThis.indexedDB) {
    this.name = name;
    this.factory = factory;
  }

  run(mode, work) {
    return transact(this.factory, this.name, "values", mode, work);
  }

  get(key) {
    return this.run("readonly", (store) => {
      const request = store.get(key);
      return () => (request.result === undefined ? {} : { [key]: request.result });
    });
  }

  async set(values) {
    await this.run("readwrite", (store) => {
      for (const [key, value] of Object.entries(values)) store.put(value, key);
    });
  }

  async remove(keys) {
    await this.run("readwrite", (store) => {
      for (const key of keys) store.delete(key);
    });
  }

  async clear() {
    await this.run("readwrite", (store) => {
      store.clear();
    });
  }

  entries(prefix) {
    return this.run("readonly", (store) => {
      const range = prefixRange(prefix);
      const keys = store.getAllKeys(range);
      const values = store.getAll(range);
      return () => keys.result.map((key, i) => [key, values.result[i]]);
    });
  }

  async change({ set, remove, removePrefix }) {
    await this.run("readwrite", (store) => {
      if (removePrefix !== null) store.delete(prefixRange(removePrefix));
      for (const key of remove) store.delete(key);
      for (const [key, value] of Object.entries(set)) store.put(value, key);
    });
  }
}

// Holds key objects whose private bytes cannot be read out (the sign-in
// handoff key), which only IndexedDB can keep. Without IndexedDB it keeps them
// in memory for the life of the page.
export class KeyStore {
  constructor(getFactory = () => globalThis.indexedDB) {
    this.getFactory = getFactory;
    this.memory = new Map();
  }

  run(mode, work) {
    return transact(this.getFactory(), "zentra-pass", "keys", mode, work);
  }

  async put(name, value) {
    if (!this.getFactory()) {
      this.memory.set(name, value);
      return;
    }
    await this.run("readwrite", (store) => {
      store.put(value, name);
    });
  }

  async get(name) {
    if (!this.getFactory()) return this.memory.has(name) ? this.memory.get(name) : null;
    return this.run("readonly", (store) => {
      const request = store.get(name);
      return () => request.result ?? null;
    });
  }

  async delete(name) {
    if (!this.getFactory()) {
      this.memory.delete(name);
      return;
    }
    await this.run("readwrite", (store) => {
      store.delete(name);
    });
  }
}

export const keyStore = new KeyStore();
