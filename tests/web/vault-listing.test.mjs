// The list index against the real server: the list drawn from it without opening items, kept in
// step with changes from elsewhere, built for a cache that has none, sealed on disk and forgotten
// on locking.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { displayTitle, subtitle } from "../../web/src/lib/items.js";
import { VaultService } from "../../web/src/lib/vault.js";
import { CACHE_PREFIX, readCache, writeIndex } from "../../web/src/lib/vault/cache.js";
import { openInSlices } from "../../web/src/lib/vault/listing.js";
import { makeDevice, noServer, signIn, signUp, startServer } from "../fixtures/vault/harness.mjs";

let server;
let ann;
let personal;
const PASSWORD = "ann password one";
before(async () => {
  if (noServer) return;
  server = await startServer();
  ann = await makeDevice(server.url);
  await signUp(ann, server.url, { email: "ann@listing.test", password: PASSWORD });
  personal = (await ann.send({ type: "vaults" })).vaults[0].id;
});
after(async () => {
  await server?.stop();
});

const opts = { skip: noServer, timeout: 120000 };

const ITEMS = [
  { type: "login", title: "Mailbox", tags: ["work"], favorite: true, notes: "first line\nsecond line mentions zebra",
    login: { username: "ann", password: "hunter2-secret", urls: ["https://mail.example"], totp: "JBSWY3DPEHPK3PXP" },
    fields: [{ name: "PIN", value: "9911-hidden", hidden: true }, { name: "Room", value: "B12" }] },
  { type: "card", title: "", card: { cardholder: "Ann A", number: "4111 1111 1111 4242", expMonth: "04", expYear: "2031", cvv: "777" } },
  { type: "identity", title: "Me", identity: { firstName: "Ann", lastName: "Able", email: "ann@home.example", phone: "555" } },
  { type: "note", title: "Plans", notes: "Secure note line one\nline two" },
];

// What the list, the side bar and a search over listed fields see of an entry.
function shown(entry) {
  const { id, vault, revision, keyVersion } = entry;
  const item = entry.item;
  return {
    id, vault, revision, keyVersion,
    type: item.type, title: displayTitle(item), sub: subtitle(item), favorite: item.favorite, tags: item.tags,
    urls: item.login?.urls, username: item.login?.username,
    card: item.type === "card" ? [item.card.brand, item.card.number.slice(-4), item.card.expMonth, item.card.expYear] : null,
    email: item.identity?.email ?? null,
    note: String(item.notes ?? "").split("\n")[0],
  };
}
const byId = (list) => new Map(list.map((e) => [e.id, e]));

// Every stored item's sealed body replaced: whatever still lists them did not open them.
async function spoilBodies(device) {
  const rows = await device.local.entries(`${CACHE_PREFIX}piece/`);
  const set = {};
  for (const [key, piece] of rows) {
    set[key] = Object.fromEntries(Object.entries(piece).map(([id, record]) => [id, { ...record, ciphertext: "AAAA" + record.ciphertext.slice(4) }]));
  }
  await device.local.change({ set });
}

async function freshService(device) {
  device.vault = new VaultService({ local: device.local, session: device.session, keyStore: device.keyStore, makeApi: device.vault.makeApi });
}

test("the list comes from the sealed index without opening items, holds no secret, and matches the whole items", opts, async () => {
  for (const item of ITEMS) await ann.send({ type: "save-item", entry: { vault: personal, item } });
  const whole = (await ann.send({ type: "entries" })).entries;
  // A cache without an index (as an earlier version left it) lists at once and gets one.
  assert.deepEqual(Object.keys((await readCache(ann.local)).indexes), []);
  const listed = (await ann.send({ type: "entries", list: true })).entries;
  assert.equal(listed.length, ITEMS.length);
  assert.ok(listed.every((e) => e.partial === true));
  assert.ok(whole.every((e) => e.partial === undefined));
  const wholeById = byId(whole);
  for (const entry of listed) assert.deepEqual(shown(entry), shown(wholeById.get(entry.id)));

  const mail = listed.find((e) => e.item.title === "Mailbox");
  assert.equal(mail.item.login.password, undefined, "no password in the list");
  assert.equal(mail.item.login.totp, undefined);
  assert.deepEqual(mail.item.fields, [{ name: "Room", value: "B12" }], "a hidden field stays out");
  const card = listed.find((e) => e.item.type === "card");
  assert.deepEqual([card.item.card.number, card.item.card.cvv], ["4242", undefined]);

  await ann.vault.saveIndexes();
  const stored = (await readCache(ann.local)).indexes[personal];
  assert.equal(typeof stored.c, "string");
  const onDisk = JSON.stringify(await ann.local.entries(CACHE_PREFIX));
  for (const clear of ["Mailbox", "mail.example", "4242", "ann@home.example", "Secure note", "hunter2"]) {
    assert.ok(!onDisk.includes(clear), `${clear} is not on disk in the clear`);
  }

  // After a restart, with every item's body spoilt, the list is still whole: nothing was opened.
  await spoilBodies(ann);
  await freshService(ann);
  const again = (await ann.send({ type: "entries", list: true })).entries;
  assert.deepEqual(again.map(shown).sort((a, b) => a.id.localeCompare(b.id)), listed.map(shown).sort((a, b) => a.id.localeCompare(b.id)));
  assert.equal((await ann.send({ type: "entries" })).entries.length, 0, "the spoilt bodies themselves do not open");
  // The real bodies back for the test after this one.
  await ann.vault.sync({ full: true });
});

test("an item changed or removed elsewhere is listed as it now is, and the index follows; locking forgets it", opts, async () => {
  const other = await makeDevice(server.url);
  await signIn(other, server.url, { email: "ann@listing.test", password: PASSWORD });
  const first = byId((await ann.send({ type: "entries", list: true })).entries);
  const theirs = (await other.send({ type: "entries" })).entries;
  const plans = theirs.find((e) => e.item.title === "Plans");
  const me = theirs.find((e) => e.item.title === "Me");
  await other.send({ type: "save-item", entry: { ...plans, item: { ...plans.item, title: "Plans B", favorite: true } } });
  await other.send({ type: "delete-item", id: me.id });

  await ann.send({ type: "sync" });
  const listed = byId((await ann.send({ type: "entries", list: true })).entries);
  assert.equal(listed.get(plans.id).item.title, "Plans B");
  assert.equal(listed.get(plans.id).item.favorite, true);
  assert.equal(listed.get(plans.id).revision, first.get(plans.id).revision + 1);
  assert.equal(listed.has(me.id), false);
  const unchanged = [...first.keys()].filter((id) => id !== plans.id && id !== me.id);
  for (const id of unchanged) assert.deepEqual(shown(listed.get(id)), shown(first.get(id)), "an unchanged entry lists the same");

  // Written, and read back by a new service with spoilt bodies: the index itself holds the change.
  await ann.vault.saveIndexes();
  await spoilBodies(ann);
  await freshService(ann);
  const restarted = byId((await ann.send({ type: "entries", list: true })).entries);
  assert.deepEqual([...restarted.keys()].sort(), [...listed.keys()].sort());
  assert.equal(restarted.get(plans.id).item.title, "Plans B");

  await ann.send({ type: "lock" });
  assert.equal(ann.vault.listed, null, "nothing of the index is kept while locked");
  await assert.rejects(ann.send({ type: "entries", list: true }), { code: "locked" });
});

test("two callers at once share the index being opened: neither opens the items", opts, async () => {
  await ann.send({ type: "unlock-password", password: PASSWORD });
  // Whole items or the index's entries: the same titles as the list shows them.
  const shownTitles = (entries) => entries.map((e) => displayTitle(e.item)).sort();
  const titles = shownTitles((await ann.send({ type: "entries", list: true })).entries);
  await ann.vault.saveIndexes();
  await spoilBodies(ann);
  await freshService(ann);
  const [one, two] = await Promise.all([ann.vault.listEntries(), ann.send({ type: "entries", list: true })]);
  assert.deepEqual(shownTitles(one), titles);
  assert.deepEqual(shownTitles(two.entries), titles);
});

// Every string reachable from `root` (settled promises included), each object visited once.
async function reachableStrings(root) {
  const seen = new Set();
  const strings = [];
  const stack = [root];
  while (stack.length > 0) {
    let value = stack.pop();
    if (typeof value === "string") {
      strings.push(value);
      continue;
    }
    if (value === null || (typeof value !== "object" && typeof value !== "function") || seen.has(value)) continue;
    seen.add(value);
    if (typeof value === "function" || ArrayBuffer.isView(value) || value instanceof WeakMap || value instanceof WeakSet) continue;
    if (value instanceof Promise) {
      stack.push(await Promise.race([value.catch(() => null), new Promise((r) => setTimeout(() => r(null), 200))]));
      continue;
    }
    if (value instanceof Map) for (const [k, v] of value) stack.push(k, v);
    if (value instanceof Set) for (const v of value) stack.push(v);
    for (const name of Object.getOwnPropertyNames(value)) {
      const descriptor = Object.getOwnPropertyDescriptor(value, name);
      if ("value" in descriptor) stack.push(descriptor.value);
    }
  }
  return strings;
}

test("locking leaves no opened item or index entry in the service, also when it comes while they are being opened", opts, async () => {
  // Texts of the items only an opened item or index entry holds (the sealed cache holds none).
  const secrets = ["Mailbox", "hunter2-secret", "9911-hidden", "Secure note line one", "Ann A"];
  const held = async () => {
    const strings = await reachableStrings(ann.vault);
    return secrets.filter((secret) => strings.some((s) => s.includes(secret)));
  };
  const ways = [
    ["after the list and the whole items were opened", async () => {
      await ann.send({ type: "entries", list: true });
      await ann.send({ type: "entries" });
      assert.deepEqual(await held(), secrets, "unlocked, the service holds them all (what the search below would find)");
      await ann.send({ type: "lock" });
    }],
    ["while the index is being opened", async () => {
      // The lock lands once the list has read the cache, before it opens the index.
      const cache = ann.vault.cache;
      ann.vault.cache = async function () {
        const read = await cache.call(this);
        delete this.cache;
        await this.lock();
        return read;
      };
      await Promise.allSettled([ann.vault.listEntries()]);
    }],
    ["while the whole items are being opened", async () => {
      const listing = ann.vault.listEntries();
      const whole = ann.vault.entries();
      await ann.send({ type: "lock" });
      await Promise.allSettled([listing, whole]);
    }],
  ];
  // Sealed bodies as the server has them (an earlier test spoilt the cached ones).
  await ann.send({ type: "unlock-password", password: PASSWORD });
  await ann.vault.sync({ full: true });
  for (const [when, run] of ways) {
    // A new service each time: nothing is open yet.
    await freshService(ann);
    await ann.send({ type: "unlock-password", password: PASSWORD });
    await run();
    // Writes the service put off (the index) have had their turn.
    await new Promise((r) => setTimeout(r, 1200));
    assert.deepEqual(await held(), [], `locked ${when}: nothing decrypted is kept`);
  }
});

test("without an index on the device, every caller of the list shares one opening of the whole items", opts, async () => {
  await ann.send({ type: "unlock-password", password: PASSWORD });
  const whole = (await ann.send({ type: "entries" })).entries;
  await writeIndex(ann.local, personal, null);
  await ann.send({ type: "lock" });
  await freshService(ann);
  // Which items are decrypted, and how often, from the unlock on (its own start of the list
  // included).
  const subtle = globalThis.crypto.subtle;
  const decrypt = subtle.decrypt;
  const opened = new Map();
  subtle.decrypt = function (algorithm, key, data) {
    const aad = new TextDecoder().decode(algorithm.additionalData ?? new Uint8Array());
    if (aad.startsWith("zentra-pass/item/")) opened.set(aad, (opened.get(aad) ?? 0) + 1);
    return decrypt.call(this, algorithm, key, data);
  };
  let lists;
  try {
    await ann.send({ type: "unlock-password", password: PASSWORD });
    lists = await Promise.all([
      ann.send({ type: "entries", list: true }).then((r) => r.entries),
      ann.vault.listEntries(),
      ann.send({ type: "entries" }).then((r) => r.entries),
    ]);
  } finally {
    subtle.decrypt = decrypt;
  }
  assert.equal(opened.size, whole.length);
  assert.deepEqual([...new Set(opened.values())], [1], "each item decrypted once");
  for (const list of lists) {
    assert.equal(list.length, whole.length);
    // The whole items, so nothing is drawn again when they would have followed.
    assert.ok(list.every((e) => e.partial === undefined && e.item.login?.password === whole.find((w) => w.id === e.id).item.login?.password));
  }
  // And the index is made from them.
  await ann.vault.saveIndexes();
  assert.equal(typeof (await readCache(ann.local)).indexes[personal]?.c, "string");
});

test("opening in slices reads each result once and in order, a failed one as null, and yields once a slice's time is used", async () => {
  let clock = 0;
  let sinceTurn = 0;
  let most = 0;
  let turns = 0;
  const reads = [];
  await openInSlices(
    12,
    (n) => {
      if (n === 4) throw new Error("bad record");
      if (n === 7) return Promise.reject(new Error("tag mismatch"));
      // Later ones arrive first. An arrival is a task: the event loop had its turn before it.
      return new Promise((resolve) =>
        setTimeout(() => {
          sinceTurn = 0;
          resolve(new Uint8Array([n]));
        }, 12 - n),
      );
    },
    (n, bytes) => {
      reads.push([n, bytes === null ? null : bytes[0]]);
      // Each read takes 2 ms of a 5 ms slice.
      clock += 2;
      most = Math.max(most, ++sinceTurn);
    },
    { sliceMs: 5, now: () => clock, turn: async () => { turns++; sinceTurn = 0; } },
  );
  assert.deepEqual(reads, Array.from({ length: 12 }, (_, n) => [n, n === 4 || n === 7 ? null : n]));
  assert.equal(most, 3, "at most the reads that fit a slice (and the one that passes its end) run between turns");
  assert.ok(turns >= 3);
});
