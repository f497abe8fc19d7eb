// How sync replies become the vault cache, with a scripted server: what is merged, what goes,
// what is written to storage and when, and what a storage that fails leaves behind.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Area, MemoryBackend } from "../../web/src/lib/store.js";
import { VaultService } from "../../web/src/lib/vault.js";
import { CACHE_PREFIX, PIECES, pieceKey, readCache } from "../../web/src/lib/vault/cache.js";

const vault = (id) => ({ id, kind: "shared", role: "owner", key_version: 1, meta: "", members: [] });
const item = (id, vaultId, revision = 1) => ({ id, vault: vaultId, key_version: 1, revision, ciphertext: `sealed-${id}-${revision}` });

// A memory store that counts writes of the cache, can be told to refuse the next one, or to hold
// it until told to go on.
class CountingBackend extends MemoryBackend {
  cacheWrites = 0;
  written = [];
  refuseNext = false;
  hold = null;
  async change(change) {
    const keys = Object.keys(change.set).filter((key) => key.startsWith(CACHE_PREFIX));
    if (keys.length > 0) {
      if (this.refuseNext) {
        this.refuseNext = false;
        throw new DOMException("The disk is full.", "QuotaExceededError");
      }
      this.cacheWrites++;
      this.written.push({ keys: keys.sort(), remove: [...change.remove].sort(), all: change.removePrefix !== null });
      if (this.hold) await this.hold;
    }
    return super.change(change);
  }
}

function service(replies) {
  const backend = new CountingBackend();
  const local = new Area(backend);
  const asked = [];
  const api = {
    async sync(since) {
      asked.push(since);
      return structuredClone(replies.shift());
    },
  };
  const make = () => new VaultService({ local, session: new Area(new MemoryBackend()), makeApi: () => api });
  return { backend, local, asked, make, vault: make() };
}

const itemIds = (cache) => Object.keys(cache.items).sort();

test("sync replies merge into the cache: changes, deletions, a full reply, items of a vault that is gone", async () => {
  const A = vault("A");
  const B = vault("B");
  const steps = [
    { reply: { cursor: 2, full: true, vaults: [A, B], items: [item("a1", "A"), item("b1", "B")] }, ids: ["a1", "b1"] },
    { reply: { cursor: 4, vaults: [A, B], items: [item("a2", "A"), { id: "a1", deleted: true }, item("b1", "B", 2)] }, ids: ["a2", "b1"] },
    { reply: { cursor: 5, vaults: [A], items: [] }, ids: ["a2"] },
    { reply: { cursor: 5, vaults: [A], items: [{ id: "never-seen", deleted: true }] }, ids: ["a2"] },
    { reply: { cursor: 9, full: true, vaults: [A, B], items: [item("a3", "A")] }, ids: ["a3"] },
  ];
  const s = service(steps.map((step) => step.reply));
  for (const [i, step] of steps.entries()) {
    await s.vault.sync();
    const cache = await s.vault.cache();
    assert.deepEqual(itemIds(cache), step.ids, `after reply ${i + 1}`);
    assert.equal(cache.cursor, step.reply.cursor);
    assert.deepEqual(cache.vaults.map((v) => v.id), step.reply.vaults.map((v) => v.id));
  }
  assert.deepEqual(s.asked, [0, 2, 4, 5, 5], "each sync asks from the cursor of the one before");
  assert.equal((await s.vault.cache()).items.a3.ciphertext, "sealed-a3-1");
  // What was written is what a page starting again reads.
  assert.deepEqual(itemIds(await s.make().cache()), ["a3"]);
  assert.deepEqual(itemIds(await readCache(s.local)), ["a3"]);
});

test("a sync that brings nothing new leaves the stored cache as it is; any change writes it", async () => {
  const A = vault("A");
  const renamed = { ...vault("A"), meta: "sealed-new-name" };
  const s = service([
    { cursor: 3, full: true, vaults: [A], items: [item("a1", "A")] },
    { cursor: 3, vaults: [A], items: [] },
    { cursor: 3, vaults: [renamed], items: [] },
    { cursor: 3, vaults: [renamed], items: [] },
    { cursor: 4, vaults: [renamed], items: [item("a1", "A", 2)] },
  ]);
  const writes = [];
  for (let i = 0; i < 5; i++) {
    await s.vault.sync();
    writes.push(s.backend.cacheWrites);
  }
  assert.deepEqual(writes, [1, 1, 2, 2, 3]);
  assert.equal((await s.vault.cache()).items.a1.revision, 2);
});

test("the cache the service hands out cannot be changed by its readers", async () => {
  const s = service([{ cursor: 1, full: true, vaults: [vault("A")], items: [item("a1", "A")] }]);
  await s.vault.sync();
  const cache = await s.vault.cache();
  assert.throws(() => {
    cache.items.a1.ciphertext = "changed";
  }, TypeError);
  assert.throws(() => {
    cache.items.planted = item("planted", "A");
  }, TypeError);
  assert.throws(() => cache.vaults.push(vault("B")), TypeError);
  assert.throws(() => cache.vaults[0].members.push({ user: { id: "planted" } }), TypeError);
});

test("a cache write the store refuses fails the sync and leaves what the store holds", async () => {
  const A = vault("A");
  const s = service([
    { cursor: 2, full: true, vaults: [A], items: [item("a1", "A")] },
    { cursor: 3, vaults: [A], items: [item("a2", "A")] },
    { cursor: 3, vaults: [A], items: [item("a2", "A")] },
  ]);
  await s.vault.sync();
  s.backend.refuseNext = true;
  await assert.rejects(s.vault.sync(), { name: "QuotaExceededError" });
  // Nothing claims the second reply was kept: the next sync asks from the stored cursor again.
  assert.deepEqual(itemIds(await s.vault.cache()), ["a1"]);
  await s.vault.sync();
  assert.deepEqual(s.asked, [0, 2, 2]);
  assert.deepEqual(itemIds(await s.vault.cache()), ["a1", "a2"]);
});

test("a device signed out while its cache is being written keeps no copy of that cache", async () => {
  const s = service([
    { cursor: 2, full: true, vaults: [vault("A")], items: [item("a1", "A")] },
    { cursor: 0, full: true, vaults: [], items: [] },
  ]);
  let release;
  s.backend.hold = new Promise((r) => (release = r));
  const syncing = s.vault.sync();
  await new Promise((r) => setTimeout(r, 10));
  const signedOut = s.vault.signedOutByServer();
  release();
  const [outcome] = await Promise.all([syncing.then(() => "kept", (error) => error.code), signedOut]);
  assert.equal(outcome, "signed-out", "a sync that outlives its session reports that it ended");
  s.backend.hold = null;
  // Whichever of the two reached the store last, the service answers what the store holds.
  assert.deepEqual(await s.vault.cache(), await readCache(s.local).then((c) => c ?? { cursor: 0, vaults: [], items: {}, indexes: {} }));
  await s.vault.sync();
  assert.equal(s.asked.at(-1), (await readCache(s.local))?.cursor ?? 0, "the next sync starts from what the store holds");
});

test("each sync writes only what changed: the head with the pieces holding the records that came and the ids that went", async () => {
  const A = vault("A");
  const B = vault("B");
  const steps = [
    { reply: { cursor: 2, full: true, vaults: [A, B], items: [item("a1", "A"), item("a2", "A"), item("b1", "B")] }, changed: ["a1", "a2", "b1"], all: true },
    { reply: { cursor: 3, vaults: [A, B], items: [item("a1", "A", 2)] }, changed: ["a1"] },
    { reply: { cursor: 4, vaults: [A, B], items: [{ id: "a2", deleted: true }, item("a3", "A"), { id: "a3", deleted: true }] }, changed: ["a2", "a3"] },
    { reply: { cursor: 5, vaults: [A], items: [] }, changed: ["b1"] },
  ];
  const s = service(steps.map((step) => step.reply));
  for (const [i, step] of steps.entries()) {
    await s.vault.sync();
    const written = s.backend.written.at(-1);
    assert.equal(written.all, Boolean(step.all), `reply ${i + 1}: everything anew`);
    assert.ok(written.keys.includes(CACHE_PREFIX), `reply ${i + 1}: the head`);
    const pieces = new Set([...written.keys, ...written.remove].filter((key) => key !== CACHE_PREFIX));
    assert.deepEqual([...pieces].sort(), [...new Set(step.changed.map(pieceKey))].sort(), `reply ${i + 1}: the pieces of what changed`);
  }
  assert.equal(s.backend.written.length, steps.length);
  // A page starting again reads what the pieces add up to.
  const again = await s.make().cache();
  assert.deepEqual(again, await s.vault.cache());
  assert.deepEqual(itemIds(again), ["a1"]);
  assert.equal(again.items.a1.revision, 2);
});

test("many items spread over every piece and read back whole, after deletions too", async () => {
  const A = vault("A");
  const many = Array.from({ length: 500 }, (_, i) => item(`x${i}`, "A"));
  const s = service([
    { cursor: 1, full: true, vaults: [A], items: many },
    { cursor: 2, vaults: [A], items: many.filter((_, i) => i % 2).map((r) => ({ id: r.id, deleted: true })) },
  ]);
  await s.vault.sync();
  const stored = await s.local.entries(CACHE_PREFIX);
  assert.equal(stored.length, 1 + PIECES, "the head and every piece");
  assert.deepEqual(itemIds(await s.make().cache()), many.map((r) => r.id).sort());
  await s.vault.sync();
  assert.deepEqual(itemIds(await s.make().cache()), many.filter((_, i) => i % 2 === 0).map((r) => r.id).sort());
});

test("a cache kept whole by an earlier version is moved to one record per item on first read, unless the session ended", async () => {
  const whole = { cursor: 7, vaults: [vault("A")], items: { a1: item("a1", "A"), a2: item("a2", "A") } };
  for (const endsFirst of [false, true]) {
    const s = service([{ cursor: 8, vaults: [vault("A")], items: [item("a3", "A")] }]);
    await s.local.set("cache", whole);
    const reading = s.vault.cache();
    if (endsFirst) s.vault.endSession();
    const cache = await reading;
    assert.deepEqual(itemIds(cache), ["a1", "a2"], "what was kept reads as before");
    if (endsFirst) {
      assert.equal(await readCache(s.local, () => false).then((c) => c?.cursor), 7, "left where it was");
      assert.equal((await s.local.entries(CACHE_PREFIX)).length, 0, "nothing written for a session that ended");
      continue;
    }
    assert.equal(await s.local.get("cache"), null, "the whole record is gone");
    assert.equal((await s.local.entries(CACHE_PREFIX)).length, 1 + new Set(["a1", "a2"].map(pieceKey)).size);
    await s.vault.sync();
    assert.deepEqual(s.asked, [7], "the next sync goes on from the kept cursor");
    assert.deepEqual(itemIds(await s.make().cache()), ["a1", "a2", "a3"]);
  }
});
