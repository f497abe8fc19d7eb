// Items against the real server: saving with revisions and conflicts, deleting, moving, bulk
// import in groups, tidying fields, verification codes and site icons.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { ApiError } from "../../web/src/lib/api.js";
import { VaultService } from "../../web/src/lib/vault.js";
import { CACHE_PREFIX, pieceKey, readCache, writeCache } from "../../web/src/lib/vault/cache.js";
import { crypto, makeDevice, noServer, reply, signIn, signUp, startServer } from "../fixtures/vault/harness.mjs";

let server;
let ann;
let personal;
before(async () => {
  if (noServer) return;
  server = await startServer();
  server.admin("create-org", "Items Org", "--domain", "items.test", "--can-share");
  ann = await makeDevice(server.url);
  await signUp(ann, server.url, { email: "ann@items.test", password: "ann password one" });
  server.admin("add-to-org", "ann@items.test", "Items Org");
  personal = (await ann.send({ type: "vaults" })).vaults[0].id;
});
after(async () => {
  await server?.stop();
});

const opts = { skip: noServer, timeout: 120000 };
const login = (title, username = "u", password = "p", url = "https://example.com") => ({
  type: "login", title, login: { username, password, urls: [url] },
});

test("save, edit, conflict with the server's revision, save again wins; delete; move", opts, async () => {
  const { id } = await ann.send({ type: "save-item", entry: { vault: personal, item: login("Mail") } });
  let entry = (await ann.send({ type: "entries" })).entries.find((e) => e.id === id);
  assert.equal(entry.item.title, "Mail");
  assert.equal(entry.vault, personal);
  assert.match(entry.item.updatedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

  // A second device edits the same item.
  const other = await makeDevice(server.url);
  await signIn(other, server.url, { email: "ann@items.test", password: "ann password one" });
  const theirs = (await other.send({ type: "entries" })).entries.find((e) => e.id === id);
  await other.send({ type: "save-item", entry: { ...theirs, item: { ...theirs.item, title: "Mail (theirs)" } } });

  const stale = await reply(ann, { type: "save-item", entry: { ...entry, item: { ...entry.item, title: "Mail (mine)" } } });
  assert.equal(stale.error, "conflict");
  assert.equal(stale.message, "This item changed on another device. Save again to keep your version.");
  const serverRevision = (await other.send({ type: "entries" })).entries.find((e) => e.id === id).revision;
  assert.deepEqual(stale.details, { revision: serverRevision });
  assert.equal((await ann.send({ type: "entries" })).entries.find((e) => e.id === id).item.title, "Mail (theirs)", "the conflict synced");

  await ann.send({ type: "save-item", entry: { ...entry, revision: stale.details.revision, item: { ...entry.item, title: "Mail (mine)" } } });
  await other.send({ type: "sync" });
  assert.equal((await other.send({ type: "entries" })).entries.find((e) => e.id === id).item.title, "Mail (mine)");

  // Move to a shared vault: a new id there, gone here.
  const { id: shared } = await ann.send({ type: "create-vault", name: "Team", description: "d" });
  const { id: moved } = await ann.send({ type: "move-item", id, vault: shared });
  assert.notEqual(moved, id);
  const after = (await ann.send({ type: "entries" })).entries;
  assert.equal(after.find((e) => e.id === id), undefined);
  assert.equal(after.find((e) => e.id === moved).vault, shared);
  assert.equal(after.find((e) => e.id === moved).item.title, "Mail (mine)");
  assert.deepEqual(await ann.send({ type: "move-item", id: moved, vault: shared }), { id: moved });

  assert.deepEqual(await ann.send({ type: "delete-item", id: moved }), {});
  assert.equal((await ann.send({ type: "entries" })).entries.find((e) => e.id === moved), undefined);
  await other.send({ type: "sync" });
  assert.equal((await other.send({ type: "entries" })).entries.find((e) => e.id === moved), undefined);
  assert.deepEqual(await ann.send({ type: "delete-item", id: "no-such-item" }), {});
});

test("a deleted item comes back whole once, not after a lock and not after the time is up", opts, async () => {
  const item = {
    ...login("Bank", "ann", "third"),
    favorite: true,
    tags: ["money"],
    fields: [{ name: "PIN", value: "1234", hidden: true }],
    passwordHistory: [{ password: "second", changedAt: "2025-01-02T03:04:05.000Z" }, { password: "first", changedAt: "2024-01-02T03:04:05.000Z" }],
    fromNewerClient: { kept: true },
  };
  const { id } = await ann.send({ type: "save-item", entry: { vault: personal, item } });
  const before = (await ann.send({ type: "entries" })).entries.find((e) => e.id === id);
  await ann.send({ type: "delete-item", id });
  const { id: back } = await ann.send({ type: "restore-item", id });
  assert.notEqual(back, id);
  const restored = (await ann.send({ type: "entries" })).entries.find((e) => e.id === back);
  assert.equal(restored.vault, personal);
  const { updatedAt: _a, ...was } = before.item;
  const { updatedAt: _b, ...now } = restored.item;
  assert.deepEqual(now, was, "the record, history and unknown keys included");

  // Once only: a second Undo has nothing to bring back.
  const twice = await reply(ann, { type: "restore-item", id });
  assert.equal(twice.error, "not-found");
  assert.equal(twice.message, "This item can no longer be brought back.");
  assert.equal((await ann.send({ type: "entries" })).entries.filter((e) => e.item.title === "Bank").length, 1);

  // Locking forgets what was deleted.
  await ann.send({ type: "delete-item", id: back });
  await ann.send({ type: "lock" });
  await ann.send({ type: "unlock-password", password: "ann password one" });
  assert.equal((await reply(ann, { type: "restore-item", id: back })).error, "not-found");

  // So does time: a minute later it is gone for good.
  const { id: late } = await ann.send({ type: "save-item", entry: { vault: personal, item: login("Late") } });
  await ann.send({ type: "delete-item", id: late });
  ann.vault.deleted.get(late).at -= 60000;
  assert.equal((await reply(ann, { type: "restore-item", id: late })).error, "not-found");
  assert.equal((await ann.send({ type: "entries" })).entries.find((e) => e.item.title === "Late"), undefined);
});

test("an item that does not open is left out; the others stay", opts, async () => {
  const { id } = await ann.send({ type: "save-item", entry: { vault: personal, item: { type: "note", title: "fine" } } });
  const cache = await readCache(ann.local);
  const broken = Object.values(cache.items).find((r) => r.id !== id && r.vault === personal) ?? { ...cache.items[id], id: crypto.uuid() };
  const planted = { ...broken, ciphertext: cache.items[id].ciphertext }; // sealed for another id
  await writeCache(ann.local, { ...cache, items: { ...cache.items, [planted.id]: planted } }, { put: [planted] });
  // Written behind the service's back: as a page starting again over the same storage.
  ann.vault = new VaultService({ local: ann.local, session: ann.session, keyStore: ann.keyStore, makeApi: ann.vault.makeApi });
  const titles = (await ann.send({ type: "entries" })).entries.map((e) => e.id);
  assert.ok(titles.includes(id));
  assert.ok(!titles.includes(broken.id));
  await ann.send({ type: "sync" });
});

// A server from before batched creation answers the batch address as a method it doesn't allow;
// imports then upload one item per request.
const olderServer = async () => {
  throw new ApiError(405, "not-allowed", "That method isn't allowed here.");
};

test("import: duplicates left out, uploads in groups of 6, the same file again adds nothing", opts, async () => {
  const { id: vault } = await ann.send({ type: "create-vault", name: "Imports" });
  const items = Array.from({ length: 13 }, (_, i) => login(`Site ${i}`, `user${i}`, `pw${i}`, `https://s${i}.example`));
  const groups = [];
  let running = 0;
  ann.wrap = (api) => {
    api.createItems = olderServer;
    const create = api.createItem.bind(api);
    api.createItem = async (body) => {
      if (running === 0) groups.push(0);
      running++;
      groups[groups.length - 1]++;
      try {
        return await create(body);
      } finally {
        running--;
      }
    };
    return api;
  };
  try {
    const result = await ann.send({ type: "import-items", vault, items: [...items, items[3]] });
    assert.deepEqual(result, { imported: 13, duplicates: 1 });
    assert.deepEqual(groups, [6, 6, 1]);
    assert.deepEqual(await ann.send({ type: "import-items", vault, items }), { imported: 0, duplicates: 13 });
  } finally {
    ann.wrap = undefined;
  }
  const titles = (await ann.send({ type: "entries" })).entries.filter((e) => e.vault === vault).map((e) => e.item.title);
  assert.equal(titles.length, 13);
});

test("an import whose 8th upload fails reports what reached the vault and sends no later group", opts, async () => {
  const { id: vault } = await ann.send({ type: "create-vault", name: "Broken import" });
  const items = Array.from({ length: 13 }, (_, i) => login(`Broken ${i}`, `b${i}`, `x${i}`));
  let calls = 0;
  ann.wrap = (api) => {
    api.createItems = olderServer;
    const create = api.createItem.bind(api);
    api.createItem = async (body) => {
      calls++;
      if (calls === 8) throw new ApiError(503, "error", "Something went wrong on our side. Try again in a moment.");
      return create(body);
    };
    return api;
  };
  let failed;
  try {
    failed = await reply(ann, { type: "import-items", vault, items });
  } finally {
    ann.wrap = undefined;
  }
  const stored = (await ann.send({ type: "entries" })).entries.filter((e) => e.vault === vault).length;
  assert.equal(calls, 12, "the third group is not sent");
  assert.equal(stored, 11, "the first group and the rest of the failing group arrived");
  assert.deepEqual(failed, {
    error: "error",
    message: `Imported ${stored} of 13 before this went wrong: Something went wrong on our side. Try again in a moment.`,
  });
  // Importing the same file again adds only what is missing.
  assert.deepEqual(await ann.send({ type: "import-items", vault, items }), { imported: 2, duplicates: 11 });
});

test("import in batches: many items per request; a refused batch keeps none of its items and stops the rest", opts, async () => {
  const { id: vault } = await ann.send({ type: "create-vault", name: "Batched" });
  const items = Array.from({ length: 300 }, (_, i) => login(`Batch ${i}`, `u${i}`, `p${i}`, `https://b${i}.example`));
  const batches = [];
  let one = 0;
  let failOn = 0;
  ann.wrap = (api) => {
    const createItems = api.createItems.bind(api);
    api.createItems = async (body) => {
      batches.push(body.items.length);
      if (batches.length === failOn) throw new ApiError(503, "error", "Something went wrong on our side. Try again in a moment.");
      return createItems(body);
    };
    const createItem = api.createItem.bind(api);
    api.createItem = async (body) => {
      one++;
      return createItem(body);
    };
    return api;
  };
  let failed;
  try {
    failOn = 2;
    failed = await reply(ann, { type: "import-items", vault, items });
    assert.deepEqual(batches, [125, 125], "the third batch is not sent");
    batches.length = 0;
    failOn = 0;
    // The rest, sent as the page sends a large file: parts with `more`, the sync with the last.
    const first = await ann.send({ type: "import-items", vault, items: items.slice(0, 150), more: true, before: 0, total: 300 });
    const second = await ann.send({ type: "import-items", vault, items: items.slice(150), before: 150, total: 300 });
    assert.deepEqual([first, second], [{ imported: 25, duplicates: 125 }, { imported: 150, duplicates: 0 }]);
  } finally {
    ann.wrap = undefined;
  }
  assert.deepEqual(failed, {
    error: "error",
    message: "Imported 125 of 300 before this went wrong: Something went wrong on our side. Try again in a moment.",
  });
  assert.deepEqual(batches, [25, 125, 25]);
  assert.equal(one, 0, "no item went on its own");
  const stored = (await ann.send({ type: "entries" })).entries.filter((e) => e.vault === vault);
  assert.equal(stored.length, 300);
  assert.equal(new Set(stored.map((e) => e.item.title)).size, 300);
});

test("tidying a field: filled and changed elsewhere counted, the change stored", opts, async () => {
  const { id: vault } = await ann.send({ type: "create-vault", name: "Tidy" });
  const withField = (title, value) => ({ type: "login", title, login: { username: "", password: `pw ${title}`, urls: [] }, fields: [{ name: "Email", value, hidden: false }] });
  await ann.send({ type: "import-items", vault, items: [withField("A", "a@x.test"), withField("B", "b@x.test")] });
  assert.deepEqual(await ann.send({ type: "reconcile-fields", vaults: [], options: { field: "Email", target: "username" } }), {
    filled: 0, same: 0, left: 0, updated: 0, changedElsewhere: 0,
  });
  // Someone else changes B; this device has not synced since.
  const entries = (await ann.send({ type: "entries" })).entries.filter((e) => e.vault === vault);
  const b = entries.find((e) => e.item.title === "B");
  const other = await makeDevice(server.url);
  await signIn(other, server.url, { email: "ann@items.test", password: "ann password one" });
  await other.send({ type: "save-item", entry: { ...b, item: { ...b.item, notes: "edited" } } });

  const result = await ann.send({ type: "reconcile-fields", vaults: [vault], options: { field: "Email", target: "username" } });
  assert.deepEqual(result, { filled: 2, same: 0, left: 0, updated: 1, changedElsewhere: 1 });
  const now = (await ann.send({ type: "entries" })).entries.filter((e) => e.vault === vault);
  assert.equal(now.find((e) => e.item.title === "A").item.login.username, "a@x.test");
  assert.deepEqual(now.find((e) => e.item.title === "A").item.fields, []);
  assert.equal(now.find((e) => e.item.title === "B").item.login.username, "", "the other device's version stays");
});

test("totp, copy and generate answer from the router", opts, async () => {
  const secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const { id } = await ann.send({ type: "save-item", entry: { vault: personal, item: { type: "login", title: "2fa", login: { totp: secret } } } });
  const { id: plain } = await ann.send({ type: "save-item", entry: { vault: personal, item: login("no code") } });
  const { code } = await ann.send({ type: "totp", id });
  assert.match(code.code, /^\d{6}$/);
  assert.equal(code.period, 30);
  assert.ok(code.remaining >= 1 && code.remaining <= 30);
  assert.deepEqual(await ann.send({ type: "totp", id: plain }), { code: null });
  assert.deepEqual(await ann.send({ type: "totp", id: "nothing" }), {});
  assert.deepEqual(await ann.send({ type: "copy" }), {});
  assert.deepEqual(ann.copied.at(-1), "");
  assert.equal((await ann.send({ type: "generate", options: { length: 31 } })).password.length, 31);
  assert.equal((await ann.send({ type: "generate" })).password.length, 20);
});

test("site icons: kept answers with their times, the server asked in batches of 50, ask:false stays local", opts, async () => {
  const icon = "data:image/png;base64,iVBORw0KGgo=";
  server.sql(`INSERT INTO icons(domain, icon, fetched_ms) VALUES ('site0.example', '${icon}', ${Date.now()}), ('site1.example', 'https://evil.example/x.png', ${Date.now()})`);
  const asked = [];
  ann.wrap = (api) => {
    const original = api.siteIcons.bind(api);
    api.siteIcons = async (domains) => {
      asked.push(domains.length);
      return original(domains);
    };
    return api;
  };
  try {
    const domains = Array.from({ length: 120 }, (_, i) => `site${i}.example`);
    const local = await ann.send({ type: "site-icons", domains, ask: false });
    assert.deepEqual(local, { icons: {}, missing: domains });
    assert.deepEqual(asked, []);

    const before = Date.now();
    const first = await ann.send({ type: "site-icons", domains: [...domains, "Bad Site", 7, "site0.example"] });
    assert.deepEqual(asked, [50]);
    assert.equal(first.icons["site0.example"], icon);
    assert.equal(first.icons["site1.example"], null, "an address is not a picture");
    assert.equal(first.missing.length, 70);
    const kept = await ann.vault.icons.getMany(["site0.example", "site49.example", "site50.example"]);
    assert.equal(kept["site0.example"].icon, icon);
    assert.ok(kept["site0.example"].at >= before && kept["site0.example"].at <= Date.now());
    assert.equal(kept["site49.example"].icon, null);
    assert.equal(kept["site50.example"], undefined);

    const second = await ann.send({ type: "site-icons", domains: first.missing });
    const third = await ann.send({ type: "site-icons", domains: second.missing });
    assert.deepEqual(asked, [50, 50, 20]);
    assert.deepEqual(third.missing, []);
    // Everything is fresh now: nothing more to ask.
    assert.equal((await ann.send({ type: "site-icons", domains })).icons["site0.example"], icon);
    assert.deepEqual(asked, [50, 50, 20]);

    await ann.send({ type: "update-settings", changes: { siteIcons: false } });
    assert.deepEqual(await ann.send({ type: "site-icons", domains }), { icons: {}, missing: [] });
    assert.deepEqual(Object.keys(await ann.vault.icons.getMany(["site0.example"])), []);
    await ann.send({ type: "update-settings", changes: { siteIcons: true } });
  } finally {
    ann.wrap = undefined;
  }
});

test("saving one item writes that item's record alone and opens only it again; locking forgets every opened item", opts, async () => {
  const ids = [];
  for (const title of ["Kept one", "Kept two", "Edited"]) {
    ids.push((await ann.send({ type: "save-item", entry: { vault: personal, item: login(title) } })).id);
  }
  const byId = (list) => new Map(list.map((e) => [e.id, e]));
  await settled(ann);
  const before = byId(await ann.vault.entries());
  const edited = before.get(ids[2]);
  const writes = [];
  const backend = ann.local.backend;
  backend.change = async function (change) {
    writes.push(change);
    return Object.getPrototypeOf(this).change.call(this, change);
  };
  try {
    await ann.send({ type: "save-item", entry: { ...edited, item: { ...edited.item, title: "Edited again" } } });
    assert.equal(writes.filter((w) => Object.keys(w.set).some((key) => key.startsWith(CACHE_PREFIX))).length, 1, "one write for the save");
    // The sync the save started brings the server's record of it back: only the cursor moves.
    await settled(ann);
  } finally {
    delete backend.change;
  }
  const cacheWrites = writes.filter((w) => Object.keys(w.set).some((key) => key.startsWith(CACHE_PREFIX)));
  assert.equal(cacheWrites.length, 2, "the save's write, then its sync's");
  assert.deepEqual(cacheWrites.map((w) => Object.keys(w.set).sort()), [[CACHE_PREFIX, pieceKey(ids[2])], [CACHE_PREFIX]], "the head and the saved item's piece, then the head");
  for (const write of cacheWrites) assert.deepEqual([write.remove, write.removePrefix], [[], null], "nothing else removed or rewritten");
  assert.equal(cacheWrites[0].set[pieceKey(ids[2])][ids[2]].revision, edited.revision + 1);
  const after = byId(await ann.vault.entries());
  assert.equal(after.size, before.size);
  for (const id of ids.slice(0, 2)) assert.equal(after.get(id).item, before.get(id).item, "an unchanged item is not opened again");
  assert.equal(after.get(ids[2]).item.title, "Edited again");
  assert.equal(after.get(ids[2]).revision, edited.revision + 1);

  await ann.send({ type: "lock" });
  assert.equal(ann.vault.openedItems, null, "nothing opened is kept while locked");
  await ann.send({ type: "unlock-password", password: "ann password one" });
  const again = byId(await ann.vault.entries());
  assert.notEqual(again.get(ids[0]).item, after.get(ids[0]).item, "opened anew after unlocking");
  assert.deepEqual(again.get(ids[0]).item, after.get(ids[0]).item);
});

test("a device whose cache an earlier version kept as one record opens the same items and syncs on from its cursor", opts, async () => {
  const { id } = await ann.send({ type: "save-item", entry: { vault: personal, item: login("Before the update") } });
  await settled(ann);
  // List indexes written now, not by the service replaced below once the store is set back.
  await ann.vault.saveIndexes();
  // Earlier versions kept no list index.
  const { indexes, ...kept } = await readCache(ann.local);
  const titles = (await ann.vault.entries()).map((e) => e.item.title).sort();
  // The store as the earlier version left it.
  await ann.local.change({ removePrefix: CACHE_PREFIX, set: { cache: kept } });
  const asked = [];
  ann.vault = new VaultService({ local: ann.local, session: ann.session, keyStore: ann.keyStore, makeApi: ann.vault.makeApi });
  ann.wrap = (api) => {
    const sync = api.sync.bind(api);
    api.sync = (since) => {
      asked.push(since);
      return sync(since);
    };
    return api;
  };
  try {
    assert.deepEqual((await ann.send({ type: "entries" })).entries.map((e) => e.item.title).sort(), titles);
    assert.equal(await ann.local.get("cache"), null, "moved, not copied");
    assert.deepEqual(await readCache(ann.local), { ...kept, indexes: {} });
    const { id: next } = await ann.send({ type: "save-item", entry: { vault: personal, item: login("After the update") } });
    await settled(ann);
    assert.equal(asked[0], kept.cursor, "the first sync goes on from the kept cursor");
    const ids = Object.keys((await readCache(ann.local)).items);
    assert.ok(ids.includes(id) && ids.includes(next));
  } finally {
    ann.wrap = null;
  }
});

// Holds the answers of the device's syncs from now on, each (the server has answered it already)
// until `release(n)` for the n-th (from 0); `asked(n)` resolves once the n-th has its answer.
function holdSyncs(device) {
  const slots = [];
  const slot = (n) =>
    (slots[n] ??= (() => {
      const s = {};
      s.gate = new Promise((resolve) => (s.release = resolve));
      s.asked = new Promise((resolve) => (s.answered = resolve));
      return s;
    })());
  let calls = 0;
  let open = false;
  device.wrap = (api) => {
    const sync = api.sync.bind(api);
    api.sync = async (since) => {
      if (open) return sync(since);
      const mine = slot(calls++);
      const answer = await sync(since);
      mine.answered();
      await mine.gate;
      return answer;
    };
    return api;
  };
  return {
    asked: (n) => slot(n).asked,
    release: (n) => slot(n).release(),
    releaseAll() {
      open = true;
      for (let n = 0; n < calls; n++) slot(n).release();
      device.wrap = undefined;
    },
  };
}

// Until no sync runs and none is due to follow.
async function settled(device) {
  while (device.vault.syncing || device.vault.soonAfter) {
    await device.vault.syncing?.catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

test("a save answers after its one round trip: the list has it at once, the server's record follows without news", opts, async () => {
  const { id } = await ann.send({ type: "save-item", entry: { vault: personal, item: login("Quick") } });
  await settled(ann);
  const entry = (await ann.send({ type: "entries" })).entries.find((e) => e.id === id);
  const news = [];
  const stop = ann.vault.onChange((what) => news.push(what));
  const held = holdSyncs(ann);
  try {
    await ann.send({ type: "save-item", entry: { ...entry, item: { ...entry.item, title: "Quick again" } } });
    await held.asked(0);
    // The sync the save started is still out: the list and the stored cache have the save anyway.
    const listed = (await ann.send({ type: "entries" })).entries.find((e) => e.id === id);
    assert.equal(listed.item.title, "Quick again");
    assert.equal(listed.revision, entry.revision + 1);
    assert.equal((await readCache(ann.local)).items[id].revision, entry.revision + 1);
    held.releaseAll();
    await settled(ann);
    const stored = (await readCache(ann.local)).items[id];
    const onServer = (await (await ann.vault.api()).sync(0)).items.find((r) => r.id === id);
    const sealed = ({ id, vault, revision, key_version, ciphertext, updated_by }) => ({ id, vault, revision, key_version, ciphertext, updated_by });
    assert.deepEqual(sealed(stored), sealed(onServer), "the record kept at the save is the server's");
    assert.equal((await ann.vault.cache()).cursor, (await (await ann.vault.api()).sync(0)).cursor, "and the cursor moved past it");
    const after = (await ann.send({ type: "entries" })).entries.find((e) => e.id === id);
    assert.equal(after.item, listed.item, "not opened again");
    assert.deepEqual(news, [], "this device's own save is no news to the page");
    // The list after the save, put together from what was open, is the list opened anew.
    const kept = await ann.vault.entries();
    ann.vault.forgetOpened();
    ann.vault.forgetEntries();
    assert.deepEqual(await ann.vault.entries(), kept);
  } finally {
    stop();
    held.releaseAll();
  }
});

test("a sync that asked before a save lands does not take the save back, and a change right after a save is synced", opts, async () => {
  let held = holdSyncs(ann);
  try {
    // The sync the first save starts has the item at its first revision; its answer arrives only
    // after the item was saved again.
    const { id } = await ann.send({ type: "save-item", entry: { vault: personal, item: login("Raced") } });
    await held.asked(0);
    const entry = (await ann.send({ type: "entries" })).entries.find((e) => e.id === id);
    await ann.send({ type: "save-item", entry: { ...entry, item: { ...entry.item, title: "Raced, saved" } } });
    held.release(0);
    await held.asked(1);
    // The sync that follows for the second save is held: this is what the early answer left.
    assert.equal((await ann.vault.cache()).items[id].revision, entry.revision + 1);
    assert.equal((await readCache(ann.local)).items[id].revision, entry.revision + 1);
    const listed = (await ann.send({ type: "entries" })).entries.find((e) => e.id === id);
    assert.equal(listed.item.title, "Raced, saved");
  } finally {
    held.releaseAll();
  }
  await settled(ann);
  // Deleted while the save's own sync is still out (its answer, from before the deletion, held
  // until the server has taken the deletion): the deletion's sync is a new one.
  held = holdSyncs(ann);
  const holding = ann.wrap;
  ann.wrap = (api) => {
    api = holding(api);
    const remove = api.deleteItem.bind(api);
    api.deleteItem = async (...args) => {
      const answer = await remove(...args);
      setTimeout(() => held.releaseAll(), 5);
      return answer;
    };
    return api;
  };
  try {
    const { id: gone } = await ann.send({ type: "save-item", entry: { vault: personal, item: login("Gone soon") } });
    await held.asked(0);
    await ann.send({ type: "delete-item", id: gone });
    assert.equal((await ann.send({ type: "entries" })).entries.find((e) => e.id === gone), undefined);
  } finally {
    held.releaseAll();
  }
});
