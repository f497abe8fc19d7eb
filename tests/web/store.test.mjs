import { test, describe } from "node:test";
import assert from "node:assert/strict";
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";

import { Area, MemoryBackend, IdbBackend, KeyStore, keyStore, DEFAULT_SETTINGS } from "../../web/src/lib/store.js";

let counter = 0;
const freshName = () => `test-db-${++counter}`;

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

// Opens a database the way another program (or an older build) might have
// left it, then closes it again.
async function prepare(factory, name, version, upgrade) {
  const req = factory.open(name, version);
  req.onupgradeneeded = () => upgrade(req.result);
  (await request(req)).close();
}

// Deleting a database waits for ("is blocked by") every connection still
// open, so a clean delete proves each operation closed its connection.
function deleteWithoutBlocking(factory, name) {
  return new Promise((resolve, reject) => {
    const req = factory.deleteDatabase(name);
    req.onblocked = () => reject(new Error(`a connection to ${name} was left open`));
    req.onsuccess = () => resolve();
    req.onerror = () => reject(req.error);
  });
}

const backends = [
  ["memory", () => ({ backend: new MemoryBackend() })],
  [
    "IndexedDB",
    () => {
      const factory = new IDBFactory();
      const name = freshName();
      return { backend: new IdbBackend(name, factory), factory, name };
    },
  ],
];

for (const [kind, make] of backends) {
  describe(`Area over the ${kind} backend`, { timeout: 10000 }, () => {
    test("absent keys give the fallback; a stored null is null", async () => {
      const area = new Area(make().backend);
      assert.equal(await area.get("settings"), null);
      assert.deepEqual(await area.get("settings", {}), {});
      await area.set("settings", null);
      assert.equal(await area.get("settings", {}), null);
      for (const falsy of [0, false, ""]) {
        await area.set("x", falsy);
        assert.equal(await area.get("x", "fallback"), falsy);
      }
    });

    test("values round-trip; remove and clear", async () => {
      const area = new Area(make().backend);
      const cache = { cursor: "17", vaults: [{ id: "v", members: [{ user: { id: 1 } }] }], items: [], n: 1.5, ok: true };
      await area.set("cache", cache);
      await area.set("device", { token: "t" });
      await area.set("__proto__", { odd: "but a key like any other" });
      assert.deepEqual(await area.get("cache"), cache);
      assert.deepEqual(await area.get("__proto__"), { odd: "but a key like any other" });
      await area.remove("never-set", "also-never-set");
      await area.remove();
      await area.remove("cache", "never-set");
      assert.equal(await area.get("cache"), null);
      assert.deepEqual(await area.get("device"), { token: "t" });
      await area.clear();
      assert.equal(await area.get("device"), null);
    });

    test("a value read out is a copy, and so is a value written in", async () => {
      const area = new Area(make().backend);
      const value = { list: [1, 2], nested: { a: 1 } };
      await area.set("k", value);
      value.list.push(3);
      const read = await area.get("k");
      read.nested.a = 2;
      assert.deepEqual(await area.get("k"), { list: [1, 2], nested: { a: 1 } });
    });

    test("entries read the keys under a prefix; change removes a prefix, removes keys and writes, in that order", async () => {
      const area = new Area(make().backend);
      for (const key of ["c/", "c/item/1", "c/item/2", "c", "c0", "b/", "c/\uffff\u{1f511}"]) await area.set(key, { key });
      assert.deepEqual((await area.entries("c/")).map(([key]) => key), ["c/", "c/item/1", "c/item/2", "c/\uffff\u{1f511}"]);
      assert.deepEqual(await area.entries("c/item/2"), [["c/item/2", { key: "c/item/2" }]]);
      assert.deepEqual(await area.entries("nothing/"), []);
      await area.change({ removePrefix: "c/", remove: ["b/"], set: { "c/": { cursor: 2 }, "c/item/3": { id: "3" } } });
      assert.deepEqual(await area.entries("c/"), [["c/", { cursor: 2 }], ["c/item/3", { id: "3" }]]);
      assert.deepEqual([await area.get("c"), await area.get("c0"), await area.get("b/")], [{ key: "c" }, { key: "c0" }, null]);
      await area.change({ remove: ["c/item/3"] });
      assert.deepEqual((await area.entries("c/")).map(([key]) => key), ["c/"]);
    });

    test("a change with a value that cannot be stored changes nothing, removals included", async () => {
      const area = new Area(make().backend);
      await area.set("c/item/1", "kept");
      await area.set("other", "kept");
      await assert.rejects(area.change({ removePrefix: "c/", remove: ["other"], set: { "c/": 1, "c/item/2": () => {} } }), { name: "DataCloneError" });
      assert.deepEqual(await area.entries("c/"), [["c/item/1", "kept"]]);
      assert.equal(await area.get("other"), "kept");
    });

    test("a value that cannot be stored fails the whole write and changes nothing", async () => {
      const { backend } = make();
      const area = new Area(backend);
      await area.set("a", "before");
      await assert.rejects(backend.set({ a: "after", b: () => {} }), { name: "DataCloneError" });
      assert.equal(await area.get("a"), "before");
      assert.equal(await area.get("b"), null);
    });
  });
}

describe("IdbBackend", { timeout: 10000 }, () => {
  test("stores each key as its own record in store 'values' of a version 1 database, and closes its connections", async () => {
    const factory = new IDBFactory();
    const area = new Area(new IdbBackend("zentra-pass-desktop", factory));
    await area.set("config", { server: "https://example.com" });
    await area.get("config");
    await area.remove("config");
    await area.set("device", { token: "t" });

    const db = await request(factory.open("zentra-pass-desktop"));
    assert.equal(db.version, 1);
    assert.deepEqual([...db.objectStoreNames], ["values"]);
    const store = db.transaction("values").objectStore("values");
    assert.equal(store.keyPath, null);
    assert.deepEqual(await request(store.getAllKeys()), ["device"]);
    assert.deepEqual(await request(store.get("device")), { token: "t" });
    db.close();
    await deleteWithoutBlocking(factory, "zentra-pass-desktop");
  });

  test("a transaction that fails rejects with its error, lands nothing and closes the connection", async () => {
    // A "values" store with a unique index (as a different build might have
    // made): the second put fails inside the transaction, which aborts.
    const factory = new IDBFactory();
    const name = freshName();
    await prepare(factory, name, 1, (db) => db.createObjectStore("values").createIndex("n", "n", { unique: true }));
    const backend = new IdbBackend(name, factory);
    const failure = await backend.set({ a: { n: 1 }, b: { n: 1 } }).then(
      () => null,
      (error) => error,
    );
    assert.ok(failure, "the write must fail");
    assert.equal(failure.name, "ConstraintError");
    assert.deepEqual(await backend.get("a"), {}, "nothing of a failed transaction lands");
    await deleteWithoutBlocking(factory, name);
  });

  test("a database that cannot be opened, or lacks its store, fails every operation", async () => {
    const factory = new IDBFactory();
    const newer = freshName();
    await prepare(factory, newer, 2, (db) => db.createObjectStore("values"));
    const bare = freshName();
    await prepare(factory, bare, 1, () => {});
    for (const [name, errorName] of [
      [newer, "VersionError"],
      [bare, "NotFoundError"],
    ]) {
      const backend = new IdbBackend(name, factory);
      for (const op of [() => backend.get("k"), () => backend.set({ k: 1 }), () => backend.remove(["k"]), () => backend.clear()]) {
        await assert.rejects(op(), { name: errorName });
      }
      await deleteWithoutBlocking(factory, name);
    }
  });
});

describe("keyStore", () => {
  const keyPair = () => crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);

  async function assertUsable(privateKey, publicKey) {
    const bits = await crypto.subtle.deriveBits({ name: "ECDH", public: publicKey }, privateKey, 256);
    assert.equal(bits.byteLength, 32);
  }

  for (const [kind, getFactory] of [
    ["IndexedDB", () => new IDBFactory()],
    ["no IndexedDB (memory)", () => undefined],
  ]) {
    test(`holds a non-extractable key object: ${kind}`, async () => {
      const factory = getFactory();
      const store = new KeyStore(() => factory);
      assert.equal(await store.get("handoff"), null);
      const pair = await keyPair();
      await store.put("handoff", { key: pair.privateKey, state: "s1" });
      const held = await store.get("handoff");
      assert.equal(held.state, "s1");
      assert.equal(held.key.extractable, false);
      await assertUsable(held.key, pair.publicKey);
      const next = await keyPair();
      await store.put("handoff", { key: next.privateKey, state: "s2" });
      assert.equal((await store.get("handoff")).state, "s2");
      await store.delete("handoff");
      await store.delete("never-put");
      assert.equal(await store.get("handoff"), null);
    });
  }

  test("the shared key store uses the page's IndexedDB database 'zentra-pass', store 'keys'", async () => {
    await keyStore.put("handoff", { state: "x" });
    const db = await request(indexedDB.open("zentra-pass"));
    assert.equal(db.version, 1);
    assert.deepEqual(await request(db.transaction("keys").objectStore("keys").get("handoff")), { state: "x" });
    db.close();
    await keyStore.delete("handoff");
    assert.equal(await keyStore.get("handoff"), null);
  });
});

test("DEFAULT_SETTINGS", () => {
  assert.deepEqual(DEFAULT_SETTINGS, {
    autoLockMinutes: 30,
    lockWhenComputerLocks: true,
    deviceUnlock: true,
    inlineMenu: true,
    smartDetection: true,
    copyTotpAfterFill: true,
    offerToSave: true,
    neverSave: [],
    siteIcons: true,
  });
  const merged = { ...DEFAULT_SETTINGS, autoLockMinutes: 5 };
  assert.equal(merged.autoLockMinutes, 5);
  assert.throws(() => DEFAULT_SETTINGS.neverSave.push("example.com"), TypeError);
  assert.throws(() => {
    DEFAULT_SETTINGS.autoLockMinutes = 0;
  }, TypeError);
});
