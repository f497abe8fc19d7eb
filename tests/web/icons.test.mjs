import { test } from "node:test";
import assert from "node:assert/strict";
import { IDBFactory } from "fake-indexeddb";
import { BATCH, ICON_TTL, IconStore, NONE_TTL, iconDomain, isFresh } from "../../web/src/lib/icons.js";
import { normalize } from "../../web/src/lib/items.js";

const login = (urls = [], passkeys = []) => normalize({ type: "login", login: { urls, passkeys } });

test("constants", () => {
  assert.deepEqual([ICON_TTL, NONE_TTL, BATCH], [30 * 86400000, 86400000, 50]);
});

test("iconDomain: the site of a login's first usable address or passkey", () => {
  const cases = [
    [login(["https://gist.github.com/ann"]), "github.com"],
    [login(["example.co.uk"]), "example.co.uk"],
    [login(["", "http://localhost:8080", "ftp://files.example", "http://192.168.1.1", "intranet", "printer.local", "https://shop.example.com"]), "example.com"],
    [login([], [{ rpId: "example.com", userName: "ann" }]), "example.com"],
    [login(["http://localhost:8080"], [{ rpId: "login.example.org" }]), "example.org"],
    [login(["http://localhost:8080"]), ""],
    [login([], [{ userName: "no rpId" }, null]), ""],
    [login(), ""],
    [normalize({ type: "card", login: { urls: ["example.com"] } }), ""],
    [normalize({ type: "note" }), ""],
  ];
  for (const [item, site] of cases) assert.equal(iconDomain(item), site, JSON.stringify(item.login));
});

test("isFresh: icons for 30 days, no-icon answers for one day", () => {
  const t = 1_700_000_000_000;
  const cases = [
    [{ icon: "data:image/png;base64,AA==", at: t }, t + ICON_TTL - 1, true],
    [{ icon: "data:image/png;base64,AA==", at: t }, t + ICON_TTL, false],
    [{ icon: null, at: t }, t + NONE_TTL - 1, true],
    [{ icon: null, at: t }, t + NONE_TTL, false],
    [undefined, t, false],
    [null, t, false],
  ];
  for (const [record, now, fresh] of cases) assert.equal(isFresh(record, now), fresh, JSON.stringify([record, now - t]));
  assert.equal(isFresh({ icon: null, at: Date.now() }), true);
});

async function exercise(store) {
  const png = { icon: "data:image/png;base64,AA==", at: 1 };
  const none = { icon: null, at: 2 };
  assert.deepEqual({ ...(await store.getMany(["a.example"])) }, {});
  await store.putMany({});
  await store.putMany({ "a.example": png, "b.example": none, constructor: none });
  const found = await store.getMany(["a.example", "b.example", "c.example", "toString"]);
  assert.deepEqual({ ...found }, { "a.example": png, "b.example": none });
  assert.equal(found.toString, undefined, "no inherited keys read as kept answers");
  await store.putMany({ "a.example": none });
  assert.deepEqual({ ...(await store.getMany(["a.example"])) }, { "a.example": none });
  await store.clear();
  assert.deepEqual({ ...(await store.getMany(["a.example", "b.example"])) }, {});
}

test("IconStore in IndexedDB: keeps, overwrites and forgets answers, and closes the database", async () => {
  const factory = new IDBFactory();
  globalThis.indexedDB = factory;
  try {
    const store = new IconStore();
    await exercise(store);
    // Every operation closed its connection, so the database can be deleted without being blocked.
    await new Promise((resolve, reject) => {
      const request = factory.deleteDatabase("zentra-pass-icons");
      request.onblocked = () => reject(new Error("a connection was left open"));
      request.onsuccess = resolve;
      request.onerror = () => reject(request.error);
    });
    // A second store under another name does not share answers.
    await new IconStore("other").putMany({ "x.example": { icon: null, at: 0 } });
    assert.deepEqual({ ...(await new IconStore().getMany(["x.example"])) }, {});
  } finally {
    delete globalThis.indexedDB;
  }
});

test("IconStore in IndexedDB: a failed transaction rejects with its error", async () => {
  globalThis.indexedDB = new IDBFactory();
  try {
    const store = new IconStore();
    // An array is not a valid IndexedDB key.
    await assert.rejects(store.getMany([["not", { a: "key" }]]));
    await assert.rejects(store.putMany({ "a.example": { icon: () => 1, at: 0 } }), { name: "DataCloneError" });
    assert.deepEqual({ ...(await store.getMany(["a.example"])) }, {}, "the failed write kept nothing");
  } finally {
    delete globalThis.indexedDB;
  }
});

test("IconStore without IndexedDB lives in memory", async () => {
  assert.equal(globalThis.indexedDB, undefined);
  await exercise(new IconStore());
});
