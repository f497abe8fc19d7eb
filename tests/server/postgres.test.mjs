// Several server processes on one PostgreSQL database, with a cluster these tests start themselves:
// sync cursors under concurrent writers, one winner per race, a process killed or the database
// restarted in the middle of a burst, and moving a server from SQLite with admin copy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawnServer, startServer, makeAccount, makeVault, addMember, envelope, client, crypto, addOrg } from "./harness.mjs";
import { postgresBin, startPostgres } from "./postgres.mjs";

const BIN = process.env.ZENTRA_SERVER_BIN;
// The whole suite's run on PostgreSQL runs these once already, in its SQLite pass.
const skip = !postgresBin() ? "PostgreSQL is not installed" : process.env.ZENTRA_TEST_PG ? "run once, in the SQLite pass" : false;

let pg;
let dbs = 0;
before(() => {
  if (!skip) pg = startPostgres();
});
after(() => pg?.stop());

// Two server processes on a new database: `urls[i]` reaches process i.
// `extra[i]`: more arguments for process i.
async function twoServers(extra = [[], []]) {
  const name = `t${++dbs}`;
  pg.createDatabase(name);
  const database = pg.url(name);
  const lines = [];
  const argv = ["--listen", "127.0.0.1:0", "--database", database, "--no-icon-fetch"];
  const processes = [await spawnServer([...argv, ...extra[0]], [], lines), await spawnServer([...argv, ...extra[1]], [], lines)];
  const servers = {
    database,
    lines,
    processes,
    urls: processes.map((p) => p.url),
    url: processes[0].url,
    admin: (...a) => execFileSync(BIN, ["--database", database, "admin", ...a], { encoding: "utf8" }),
    async stop() {
      for (const p of processes) p.proc.kill("SIGKILL");
      await Promise.all(processes.map((p) => p.exited));
    },
  };
  return servers;
}

const randomCiphertext = () => crypto.b64(crypto.random(48));
const on = (acct, url) => client(url, acct.api.token);

test("incremental syncs against two processes under concurrent writers miss nothing and see nothing twice", { skip, timeout: 120000 }, async () => {
  const s = await twoServers();
  try {
    addOrg(s, { name: "Acme", domain: "cursor.test" });
    const a = await makeAccount(s.url, "ann@cursor.test");
    // Two vaults: writers to one vault queue on its totals, writers to two commit side by side.
    const vaults = [await makeVault(a, "personal"), await makeVault(a)];
    const writers = s.urls.map((u) => on(a, u));
    let writing = true;
    const acked = new Map(); // item id -> revision the server acknowledged last

    // Eight writers, four on each process: new items, then changes and deletions of their own.
    const writer = async (w) => {
      const api = writers[w % 2];
      const mine = [];
      for (let n = 0; n < 25; n++) {
        if (mine.length && n % 3 === 0) {
          const it = mine[n % mine.length];
          if (it.gone) continue;
          if (n % 7 === 0) {
            const r = await api.del(`items/${it.id}`, { revision: it.revision });
            assert.equal(r.status, 200, JSON.stringify(r.body));
            it.gone = true;
            acked.set(it.id, { revision: it.revision + 1, deleted: true });
          } else {
            const r = await api.put(`items/${it.id}`, { key_version: 1, revision: it.revision, ciphertext: randomCiphertext() });
            assert.equal(r.status, 200, JSON.stringify(r.body));
            it.revision = r.body.revision;
            acked.set(it.id, { revision: it.revision, deleted: false });
          }
        } else {
          const id = crypto.uuid();
          const r = await api.post("items", { id, vault: vaults[(w >> 1) % 2].id, key_version: 1, ciphertext: randomCiphertext() });
          assert.equal(r.status, 200, JSON.stringify(r.body));
          mine.push({ id, revision: 1 });
          acked.set(id, { revision: 1, deleted: false });
        }
      }
    };

    // Three devices syncing incrementally, each request to the other process in turn.
    const device = async (d) => {
      const seen = new Map();
      const pairs = new Set();
      let cursor = 0;
      let turn = d;
      const once = async () => {
        const api = on(a, s.urls[turn++ % 2]);
        const r = await api.get(`sync?since=${cursor}`);
        assert.equal(r.status, 200);
        assert.ok(r.body.cursor >= cursor, "a cursor never goes back");
        if (r.body.full) seen.clear();
        for (const it of r.body.items) {
          const pair = `${it.id}@${it.revision}`;
          if (!r.body.full) {
            assert.ok(!pairs.has(pair), `${pair} came twice`);
            pairs.add(pair);
          }
          if (it.deleted) seen.delete(it.id);
          else seen.set(it.id, it.revision);
        }
        cursor = r.body.cursor;
      };
      while (writing) await once();
      await once();
      return seen;
    };

    const devices = [0, 1, 2].map(device);
    await Promise.all(Array.from({ length: 8 }, (_, w) => writer(w)));
    writing = false;
    const views = await Promise.all(devices);

    const full = (await on(a, s.urls[1]).get("sync?since=0")).body;
    const truth = new Map(full.items.map((it) => [it.id, it.revision]));
    const live = [...acked].filter(([, x]) => !x.deleted);
    assert.equal(truth.size, live.length, "every acknowledged item is stored once");
    for (const [id, x] of live) assert.equal(truth.get(id), x.revision, `${id}: the acknowledged revision`);
    for (const seen of views) assert.deepEqual([...seen].sort(), [...truth].sort(), "a device's incremental view equals a full sync");
  } finally {
    await s.stop();
  }
});

test("a save held open inside its transaction while later saves commit around it is neither missed nor sent twice", { skip, timeout: 120000 }, async () => {
  // Process 0 holds each item write open for a while after writing; process 1 writes and answers
  // syncs meanwhile. A cursor handed out above the open write would make the device miss it.
  const s = await twoServers([["--write-delay-test", "1500"], []]);
  try {
    addOrg(s, { name: "Acme", domain: "held.test" });
    const a = await makeAccount(s.url, "ann@held.test");
    // Writers to one vault queue on its totals, so the held write and the later ones go to two.
    const vaults = [await makeVault(a, "personal"), await makeVault(a)];
    const slow = on(a, s.urls[0]);
    const fast = on(a, s.urls[1]);
    const item = async (api) => {
      const id = crypto.uuid();
      const vault = vaults[api === slow ? 0 : 1].id;
      const r = await api.post("items", { id, vault, key_version: 1, ciphertext: randomCiphertext() });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      return id;
    };
    const seen = new Map();
    const pairs = new Set();
    let cursor = 0;
    const sync = async () => {
      const r = await fast.get(`sync?since=${cursor}`);
      assert.equal(r.status, 200);
      for (const it of r.body.items) {
        const pair = `${it.id}@${it.revision}`;
        if (!r.body.full) assert.ok(!pairs.has(pair), `${pair} came twice`);
        pairs.add(pair);
        if (it.deleted) seen.delete(it.id);
        else seen.set(it.id, it.revision);
      }
      cursor = r.body.cursor;
    };
    const first = await item(fast);
    await sync();

    // Three rounds: a write held open on process 0, then writes committed and synced on process 1
    // before it ends (the held one is known to have written once process 0 says it is holding).
    const held = [];
    for (let round = 0; round < 3; round++) {
      const holding = s.lines.filter((l) => /holding an item write open/.test(l)).length;
      const pending = item(slow);
      while (s.lines.filter((l) => /holding an item write open/.test(l)).length === holding)
        await new Promise((r) => setTimeout(r, 10));
      const later = [await item(fast), await item(fast)];
      await sync();
      await sync();
      held.push(await pending, ...later);
    }
    await sync();
    const full = (await fast.get("sync?since=0")).body;
    assert.deepEqual([...seen.keys()].sort(), [first, ...held].sort(), "the device has every item");
    assert.deepEqual(full.items.map((it) => it.id).sort(), [first, ...held].sort());
  } finally {
    await s.stop();
  }
});

// A psql session of our own on `database`: run() sends statements and waits until psql has run
// them; end() closes it, which ends whatever it still holds.
function psqlSession(database) {
  const proc = spawn("sh", ["-c", 'exec "$@"', "sh", ...pg.psqlArgv(database)], { stdio: ["pipe", "pipe", "inherit"] });
  let marks = 0;
  return {
    run(sql) {
      const mark = `done ${++marks}`;
      const done = new Promise((resolve) => proc.stdout.on("data", (d) => String(d).includes(mark) && resolve()));
      proc.stdin.write(`${sql}\n\\echo ${mark}\n`);
      return done;
    },
    send: (sql) => proc.stdin.write(`${sql}\n`),
    end: () => proc.stdin.end(),
  };
}

// A device as the app keeps one: items by id, the vaults listed, and the items of a vault no longer
// listed dropped.
function syncingDevice(api) {
  const dev = { cursor: 0, vaults: new Map(), items: new Map(), pairs: new Set() };
  // A busy server's answer changes nothing on the device, as in the app.
  dev.sync = async ({ busy = false } = {}) => {
    const r = await api.get(`sync?since=${dev.cursor}`);
    if (busy && r.status === 503) return null;
    assert.equal(r.status, 200, JSON.stringify(r.body));
    if (r.body.full) dev.items.clear();
    for (const it of r.body.items) {
      const pair = `${it.id}@${it.revision}`;
      if (!r.body.full) assert.ok(!dev.pairs.has(pair), `${pair} came twice`);
      dev.pairs.add(pair);
      if (it.deleted) dev.items.delete(it.id);
      else dev.items.set(it.id, it);
    }
    dev.vaults = new Map(r.body.vaults.map((v) => [v.id, v.key_version]));
    for (const [id, it] of dev.items) if (!dev.vaults.has(it.vault)) dev.items.delete(id);
    dev.cursor = r.body.cursor;
    return r.body;
  };
  // Every vault listed comes with every one of its items, sealed with the key version listed.
  dev.check = (vault, ids, what) => {
    if (!dev.vaults.has(vault)) return false;
    const held = [...dev.items.values()].filter((it) => it.vault === vault);
    assert.deepEqual(held.map((it) => it.id).sort(), [...ids].sort(), `${what}: the device has every item of the vault listed`);
    for (const it of held) assert.equal(it.key_version, dev.vaults.get(vault), `${what}: ${it.id} is sealed with the key listed`);
    return true;
  };
  return dev;
}

test("after a rotation, a sync never lists a key version whose items it has not sent, while an older transaction is open", { skip, timeout: 120000 }, async () => {
  // A transaction in another database of the cluster that took its id before the rotation and is
  // still open keeps every cursor below the rotation's stamp until it ends.
  const s = await twoServers();
  const holder = psqlSession("postgres");
  try {
    addOrg(s, { name: "Acme", domain: "window.test" });
    const owner = await makeAccount(s.urls[0], "owner@window.test");
    const member = await makeAccount(s.urls[0], "member@window.test");
    const v = await makeVault(owner);
    assert.equal((await addMember(owner, member, v, "editor")).status, 200);
    const ids = [];
    for (let i = 0; i < 3; i++) {
      const item = newItem(v);
      assert.equal((await on(owner, s.urls[0]).post("items", item)).status, 200);
      ids.push(item.id);
    }
    const device = syncingDevice(on(member, s.urls[1]));
    await device.sync();
    assert.ok(device.check(v.id, ids, "before"));
    const rotate = async (version) => {
      const key = crypto.newVaultKey();
      const r = await on(owner, s.urls[0]).post(`vaults/${v.id}/rotate`, {
        key_version: version,
        meta: await crypto.seal(key, crypto.metaAad(v.id, version), { name: "Team", description: "" }),
        envelopes: [await envelope(owner, owner, v.id, key, version), await envelope(owner, member, v.id, key, version)],
        items: ids.map((id) => ({ id, revision: version - 1, ciphertext: randomCiphertext() })),
      });
      assert.equal(r.status, 200, JSON.stringify(r.body));
    };

    // Held past the server's waits: the sync is answered as busy, and the device keeps the vault
    // as it was, every item with the key it holds.
    await holder.run("BEGIN; SELECT pg_current_xact_id();");
    await rotate(2);
    const fresh = syncingDevice(on(member, s.urls[0]));
    for (const [what, dev] of [["incremental", device], ["full", fresh]]) {
      assert.equal(await dev.sync({ busy: true }), null, `${what}: answered as busy`);
    }
    assert.ok(device.check(v.id, ids, "while the older transaction is open"));
    assert.equal(device.vaults.get(v.id), 1);

    await holder.run("COMMIT;");
    for (const [what, dev] of [["incremental", device], ["full", fresh]]) {
      await dev.sync();
      assert.ok(dev.check(v.id, ids, `${what}, after it ended`), `${what}: the vault is listed`);
      assert.equal(dev.vaults.get(v.id), 2, `${what}: at the new key version`);
    }

    // Ended while the sync waits: the same sync brings the new key with its items.
    await holder.run("BEGIN; SELECT pg_current_xact_id();");
    await rotate(3);
    const waiting = device.sync();
    holder.send("COMMIT;");
    await waiting;
    assert.ok(device.check(v.id, ids, "after a short wait"));
    assert.equal(device.vaults.get(v.id), 3, "the same sync gives the new key version");
  } finally {
    holder.end();
    await s.stop();
  }
});

test("races across processes: one winner per item revision, rotation all or nothing, a vault keeps an owner", { skip, timeout: 120000 }, async () => {
  const s = await twoServers();
  try {
    addOrg(s, { name: "Acme", domain: "race.test" });
    const owner = await makeAccount(s.urls[0], "owner@race.test");
    const other = await makeAccount(s.urls[0], "other@race.test");

    // Eight saves of one item at one revision, four to each process: one wins.
    const v = await makeVault(owner);
    const id = crypto.uuid();
    assert.equal((await on(owner, s.urls[0]).post("items", { id, vault: v.id, key_version: 1, ciphertext: randomCiphertext() })).status, 200);
    for (let revision = 1; revision <= 5; revision++) {
      const answers = await Promise.all(Array.from({ length: 8 }, (_, i) =>
        on(owner, s.urls[i % 2]).put(`items/${id}`, { key_version: 1, revision, ciphertext: randomCiphertext() })));
      assert.deepEqual(answers.map((r) => r.status).filter((x) => x === 200), [200], `revision ${revision}`);
      assert.ok(answers.every((r) => r.status === 200 || (r.status === 409 && r.body.error === "conflict")));
    }

    // A rotation racing saves of the item: either it moved every item to the new key, or it was refused.
    await addMember(owner, other, v, "editor");
    const key = crypto.newVaultKey();
    const envelopes = [await envelope(owner, owner, v.id, key, 2), await envelope(owner, other, v.id, key, 2)];
    const meta = await crypto.seal(key, crypto.metaAad(v.id, 2), { name: "Team", description: "" });
    const [rotated, ...saves] = await Promise.all([
      on(owner, s.urls[0]).post(`vaults/${v.id}/rotate`, { key_version: 2, meta, envelopes, items: [{ id, revision: 6, ciphertext: randomCiphertext() }] }),
      ...Array.from({ length: 4 }, () => on(other, s.urls[1]).put(`items/${id}`, { key_version: 1, revision: 6, ciphertext: randomCiphertext() })),
    ]);
    const after = (await on(owner, s.urls[1]).get("sync?since=0")).body;
    const vault = after.vaults.find((x) => x.id === v.id);
    const item = after.items.find((x) => x.id === id);
    if (rotated.status === 200) {
      assert.ok(saves.every((r) => r.status === 409));
      assert.deepEqual([vault.key_version, item.key_version, item.revision], [2, 2, 7]);
    } else {
      assert.equal(saves.filter((r) => r.status === 200).length, 1);
      assert.deepEqual([vault.key_version, item.key_version, item.revision], [1, 1, 7]);
    }

    // Two owners removing each other at once, through different processes: one of them stays owner.
    const w = await makeVault(owner);
    await addMember(owner, other, w, "owner");
    await Promise.all([
      on(owner, s.urls[0]).del(`vaults/${w.id}/members/${other.id}`),
      on(other, s.urls[1]).del(`vaults/${w.id}/members/${owner.id}`),
    ]);
    const views = await Promise.all([owner, other].map(async (p) => (await on(p, s.urls[0]).get("sync?since=0")).body.vaults.find((x) => x.id === w.id)));
    const left = views.filter(Boolean);
    assert.equal(left.length, 1, "exactly one of them is still in the vault");
    assert.deepEqual(left[0].members.map((m) => m.role), ["owner"]);
  } finally {
    await s.stop();
  }
});

test("creates of one id on two processes at once: the first is kept, the others are told it exists and leave nothing behind", { skip, timeout: 120000 }, async () => {
  // Process 0 holds each item write open just before its commit, so that process 1's creates of the
  // same id look for it while it is not there yet, and fail only when they commit.
  const s = await twoServers([["--write-delay-test", "700"], []]);
  const name = s.database.match(/\/\/\/(\w+)/)[1];
  try {
    const a = await makeAccount(s.urls[1], "twice@example.test");
    const v = await makeVault(a, "personal");
    const slow = on(a, s.urls[0]);
    const fast = on(a, s.urls[1]);
    const totals = () => pg.psql(name, `SELECT item_count || ' ' || item_bytes FROM vaults WHERE id = '${v.id}'`).trim();
    const before = totals();
    const single = { id: crypto.uuid(), ciphertext: randomCiphertext() };
    const spare = { id: crypto.uuid(), ciphertext: randomCiphertext() };
    const held = slow.post("items", { ...single, vault: v.id, key_version: 1 });
    while (!s.lines.some((l) => /holding an item write open/.test(l))) await new Promise((r) => setTimeout(r, 10));
    const [one, batch] = await Promise.all([
      fast.post("items", { id: single.id, vault: v.id, key_version: 1, ciphertext: randomCiphertext() }),
      fast.post("items/batch", { vault: v.id, key_version: 1, items: [spare, { id: single.id, ciphertext: randomCiphertext() }] }),
    ]);
    assert.equal((await held).status, 200);
    for (const r of [one, batch]) assert.deepEqual([r.status, r.body.error], [409, "exists"], JSON.stringify(r.body));
    assert.ok(!s.lines.some((l) => /failed:/.test(l)), s.lines.filter((l) => /failed:/.test(l)).join("\n"));

    // Only the first create is stored, once counted; the batch kept nothing.
    const items = (await fast.get("sync?since=0")).body.items;
    assert.deepEqual(items.map((it) => [it.id, it.ciphertext]), [[single.id, single.ciphertext]]);
    const [count, bytes] = before.split(" ").map(Number);
    assert.equal(totals(), `${count + 1} ${bytes + single.ciphertext.length}`);
    // The process whose commits failed goes on writing.
    const next = await fast.post("items", { ...spare, vault: v.id, key_version: 1 });
    assert.equal(next.status, 200, JSON.stringify(next.body));
  } finally {
    await s.stop();
  }
});

// Item creations sent to both processes while something fails; gives the ids acknowledged, and the
// statuses of the answers that were not.
async function burst(acct, vault, urls, count, during) {
  const acked = [];
  const refused = [];
  let failures = 0;
  let sent = 0;
  const one = async (i) => {
    while (sent < count) {
      sent++;
      const id = crypto.uuid();
      try {
        const r = await on(acct, urls[i % urls.length]).post("items", { id, vault: vault.id, key_version: 1, ciphertext: randomCiphertext() });
        if (r.status === 200) acked.push(id);
        else {
          failures++;
          refused.push({ status: r.status, error: r.body.error, retryAfter: r.headers.get("retry-after") });
        }
      } catch {
        failures++; // the connection went away with its process
      }
    }
  };
  const workers = Array.from({ length: 8 }, (_, i) => one(i));
  await during();
  await Promise.all(workers);
  return { acked, failures, refused };
}

const newItem = (v) => ({ id: crypto.uuid(), vault: v.id, key_version: 1, ciphertext: randomCiphertext() });

// What a client is told while the database is out of reach: try again shortly, never a fault.
function assertUnavailable(r, what) {
  assert.equal(r.status, 503, `${what}: ${JSON.stringify(r.body ?? r.error)}`);
  assert.equal(r.error ?? r.body.error, "database-unavailable", what);
  assert.match(String(r.retryAfter ?? r.headers.get("retry-after")), /^\d+$/, `${what}: Retry-After`);
}

test("kill -9 of one process mid-burst loses no acknowledged write, and the other serves on", { skip, timeout: 120000 }, async () => {
  const s = await twoServers();
  try {
    const a = await makeAccount(s.urls[0], "kill@example.test");
    const v = await makeVault(a, "personal");
    const { acked, failures } = await burst(a, v, s.urls, 400, async () => {
      await new Promise((r) => setTimeout(r, 300));
      s.processes[0].proc.kill("SIGKILL");
    });
    assert.ok(failures > 0, "requests to the killed process failed");
    const items = (await on(a, s.urls[1]).get("sync?since=0")).body.items.map((it) => it.id);
    assert.deepEqual(acked.filter((id) => !items.includes(id)), [], "acknowledged writes missing");
    const r = await on(a, s.urls[1]).post("items", { id: crypto.uuid(), vault: v.id, key_version: 1, ciphertext: randomCiphertext() });
    assert.equal(r.status, 200);
  } finally {
    await s.stop();
  }
});

test("PostgreSQL restarted mid-burst, then down a while: refusals are 503 to retry, the first request after it is back succeeds, nothing acknowledged is lost", { skip, timeout: 120000 }, async () => {
  const s = await twoServers();
  try {
    const a = await makeAccount(s.urls[0], "restart@example.test");
    const v = await makeVault(a, "personal");
    const { acked, failures, refused } = await burst(a, v, s.urls, 300, async () => {
      await new Promise((r) => setTimeout(r, 300));
      pg.restart("immediate");
    });
    // A restart this quick may pass unseen: each process opens a new connection and runs a request
    // that met the old one again. Whatever was refused was told to come back.
    assert.equal(refused.length, failures);
    for (const r of refused) assertUnavailable(r, "a save refused while the database restarted");
    for (const url of s.urls) {
      const items = (await on(a, url).get("sync?since=0")).body.items.map((it) => it.id);
      assert.deepEqual(acked.filter((id) => !items.includes(id)), [], "acknowledged writes missing");
      const health = await fetch(`${url}/healthz`);
      assert.equal(health.status, 200);
    }

    // Down for a while: every kind of request is told to come back, and nothing is half written.
    pg.stopOnly("fast");
    let pendingId;
    try {
      for (const url of s.urls) {
        const save = newItem(v);
        pendingId ??= save.id;
        assertUnavailable(await on(a, url).post("items", save), "a save while the database is down");
        assertUnavailable(await on(a, url).get("sync?since=0"), "a sync while the database is down");
        const health = await fetch(`${url}/healthz`);
        assert.equal(health.status, 503);
        assert.ok(health.headers.get("retry-after"), "/healthz: Retry-After");
      }
    } finally {
      pg.start();
    }
    assert.ok(s.lines.some((l) => /failed: database/.test(l)), "the failures were logged");
    // Back: the very first request to each process succeeds, on its main connection (a save) and
    // on its reading connections (a sync), both left over from before the restart.
    const saved = [];
    for (const url of s.urls) {
      const item = newItem(v);
      const r = await on(a, url).post("items", item);
      assert.equal(r.status, 200, `first save after the restart: ${JSON.stringify(r.body)}`);
      saved.push(item.id);
      const sync = await on(a, url).get("sync?since=0");
      assert.equal(sync.status, 200, `first sync after the restart: ${JSON.stringify(sync.body)}`);
      const ids = sync.body.items.map((it) => it.id);
      assert.deepEqual(acked.concat(saved).filter((id) => !ids.includes(id)), [], "acknowledged writes missing");
      assert.ok(!ids.includes(pendingId), "a save refused while the database was down was not kept");
    }
  } finally {
    await s.stop();
  }
});

test("a write that waits too long for the lock is refused, changes nothing, and the process writes on", { skip, timeout: 120000 }, async () => {
  const s = await twoServers();
  const name = s.database.match(/\/\/\/(\w+)/)[1];
  // Another session holds the lock every writing transaction takes, past the server's lock timeout.
  const holder = psqlSession(name);
  try {
    const a = await makeAccount(s.urls[0], "waits@example.test");
    const v = await makeVault(a, "personal");
    const api = on(a, s.urls[0]);
    const kept = { id: crypto.uuid(), vault: v.id, key_version: 1, ciphertext: randomCiphertext() };
    assert.equal((await api.post("items", kept)).status, 200);
    await holder.run("SELECT pg_advisory_lock(7321001);");

    const created = { id: crypto.uuid(), vault: v.id, key_version: 1, ciphertext: randomCiphertext() };
    const refused = await Promise.all([
      api.post("items", created),
      api.put(`items/${kept.id}`, { key_version: 1, revision: 1, ciphertext: randomCiphertext() }),
      api.del(`items/${kept.id}`, { revision: 1 }),
    ]);
    for (const r of refused) assert.ok(r.status >= 500, JSON.stringify(r.body));
    assert.ok(s.lines.some((l) => /lock timeout/.test(l)), "the lock timeout was logged");
    holder.send("SELECT pg_advisory_unlock(7321001);");

    // The same connection serves the next writes, and none of the refused ones took effect.
    const items = (await api.get("sync?since=0")).body.items;
    assert.deepEqual(items.map((it) => [it.id, it.revision, it.ciphertext]), [[kept.id, 1, kept.ciphertext]]);
    assert.equal((await api.post("items", created)).status, 200);
    const saved = await api.put(`items/${kept.id}`, { key_version: 1, revision: 1, ciphertext: randomCiphertext() });
    assert.deepEqual([saved.status, saved.body.revision], [200, 2]);
  } finally {
    holder.end();
    await s.stop();
  }
});

test("a connection cut in the middle of a request is opened again and the request runs once, with success", { skip, timeout: 120000 }, async () => {
  const s = await twoServers();
  const name = s.database.match(/\/\/\/(\w+)/)[1];
  // Another session holds the lock every writing transaction takes, so a save waits inside its
  // transaction; that session of the server's is then ended, as a failover or an administrator would.
  const holder = psqlSession(name);
  try {
    const a = await makeAccount(s.urls[0], "cut@example.test");
    const v = await makeVault(a, "personal");
    await holder.run("SELECT pg_advisory_lock(7321001);");
    const item = newItem(v);
    const saving = on(a, s.urls[0]).post("items", item);
    let ended = "";
    for (let i = 0; i < 100 && ended !== "t"; i++) {
      await new Promise((r) => setTimeout(r, 30));
      ended = pg.psql(name, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid <> pg_backend_pid() AND query LIKE '%pg_advisory_xact_lock%'").trim();
    }
    assert.equal(ended, "t", "the waiting session was found and ended");
    holder.send("SELECT pg_advisory_unlock(7321001);");
    const r = await saving;
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(r.body.revision, 1);
    const items = (await on(a, s.urls[1]).get("sync?since=0")).body.items.filter((it) => it.id === item.id);
    assert.equal(items.length, 1);
  } finally {
    holder.end();
    await s.stop();
  }
});

test("admin copy moves a SQLite server to PostgreSQL: devices stay signed in and their next incremental sync is right", { skip, timeout: 120000 }, async () => {
  const old = await startServer();
  let s;
  try {
    addOrg(old, { name: "Acme", domain: "move.test" });
    const a = await makeAccount(old.url, "ann@move.test");
    const b = await makeAccount(old.url, "ben@move.test");
    const v = await makeVault(a);
    await addMember(a, b, v, "editor");
    const ids = [];
    for (let i = 0; i < 5; i++) {
      const id = crypto.uuid();
      await a.api.post("items", { id, vault: v.id, key_version: 1, ciphertext: randomCiphertext() });
      ids.push(id);
    }
    assert.equal((await a.api.del(`items/${ids[0]}`, { revision: 1 })).status, 200);
    const before = (await b.api.get("sync?since=0")).body;
    await old.stop();

    pg.createDatabase("moved");
    const to = pg.url("moved");
    const copy = spawnSync(BIN, ["admin", "copy", "--from", `sqlite:${old.data}`, "--to", to], { encoding: "utf8" });
    assert.equal(copy.status, 0, copy.stderr);
    assert.match(copy.stdout, /items: 5 rows/);
    // Never into a database that holds anything.
    const again = spawnSync(BIN, ["admin", "copy", "--from", `sqlite:${old.data}`, "--to", to], { encoding: "utf8" });
    assert.equal(again.status, 1);
    assert.match(again.stderr, /not empty/);

    const argv = ["--listen", "127.0.0.1:0", "--database", to, "--no-icon-fetch"];
    s = await spawnServer(argv);
    const A = on(a, s.url);
    const B = on(b, s.url);
    // Changes on the new database after the move: a new item, a change, a deletion.
    const added = crypto.uuid();
    assert.equal((await A.post("items", { id: added, vault: v.id, key_version: 1, ciphertext: randomCiphertext() })).status, 200);
    assert.equal((await A.put(`items/${ids[1]}`, { key_version: 1, revision: 1, ciphertext: randomCiphertext() })).status, 200);
    assert.equal((await A.del(`items/${ids[2]}`, { revision: 1 })).status, 200);

    const next = await B.get(`sync?since=${before.cursor}`);
    assert.equal(next.status, 200, "the device is still signed in");
    assert.equal(next.body.full, false);
    const changed = Object.fromEntries(next.body.items.map((it) => [it.id, it]));
    assert.deepEqual(Object.keys(changed).sort(), [added, ids[1], ids[2]].sort(), "only what changed after the move");
    assert.equal(changed[added].revision, 1);
    assert.equal(changed[ids[1]].revision, 2);
    assert.equal(changed[ids[2]].deleted, true);
    const full = (await B.get("sync?since=0")).body;
    assert.deepEqual(full.items.map((it) => it.id).sort(), [added, ids[1], ids[3], ids[4]].sort());
    assert.deepEqual(full.vaults.map((x) => [x.id, x.members.map((m) => [m.user.id, m.role])]),
      before.vaults.map((x) => [x.id, x.members.map((m) => [m.user.id, m.role])]));
    // The account's password still signs in.
    const r = await fetch(`${s.url}/account/api/signin`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email: a.email, auth_key: a.authKey }) });
    assert.equal(r.status, 200);
  } finally {
    if (s) {
      s.proc.kill("SIGKILL");
      await s.exited;
    }
    old.cleanup();
  }
});

test("admin copy back from PostgreSQL to SQLite: a device's next incremental sync brings only what changed", { skip, timeout: 120000 }, async () => {
  const s = await twoServers();
  const dir = mkdtempSync(join(tmpdir(), "zps-copy-back-"));
  let back;
  try {
    const a = await makeAccount(s.url, "back@example.test");
    const v = await makeVault(a, "personal");
    const ids = [];
    for (let i = 0; i < 4; i++) {
      const id = crypto.uuid();
      assert.equal((await on(a, s.urls[i % 2]).post("items", { id, vault: v.id, key_version: 1, ciphertext: randomCiphertext() })).status, 200);
      ids.push(id);
    }
    const before = (await on(a, s.urls[1]).get("sync?since=0")).body;
    await s.stop();

    const data = join(dir, "back.db");
    const copy = spawnSync(BIN, ["admin", "copy", "--from", s.database, "--to", `sqlite:${data}`], { encoding: "utf8" });
    assert.equal(copy.status, 0, copy.stderr);
    back = await spawnServer(["--listen", "127.0.0.1:0", "--data", data, "--no-icon-fetch"]);
    const A = on(a, back.url);
    const added = crypto.uuid();
    assert.equal((await A.post("items", { id: added, vault: v.id, key_version: 1, ciphertext: randomCiphertext() })).status, 200);
    assert.equal((await A.put(`items/${ids[1]}`, { key_version: 1, revision: 1, ciphertext: randomCiphertext() })).status, 200);
    assert.equal((await A.del(`items/${ids[2]}`, { revision: 1 })).status, 200);
    const next = (await A.get(`sync?since=${before.cursor}`)).body;
    assert.equal(next.full, false, "the cursor from PostgreSQL is one the copy knows");
    assert.deepEqual(next.items.map((it) => `${it.id}@${it.revision}${it.deleted ? "-" : ""}`).sort(),
      [`${added}@1`, `${ids[1]}@2`, `${ids[2]}@2-`].sort());
  } finally {
    if (back) {
      back.proc.kill("SIGKILL");
      await back.exited;
    }
    rmSync(dir, { recursive: true, force: true });
  }
});
