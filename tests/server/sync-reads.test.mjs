// Syncs are read off the main loop, each from a snapshot of its own, while writes keep landing on
// the main loop. What must hold however they interleave: the cursor an answer hands out covers
// exactly the rows in it, so every view of the vault at one cursor is the same view, and a device
// that follows the cursors misses nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { startServer, makeAccount, makeVault, makeItem, crypto, ACME } from "./harness.mjs";

let server;
before(async () => {
  server = await startServer({ org: ACME });
});
after(() => server.close());

// A device's view of its items: id → "revision ciphertext", in a stable text for comparing.
const view = (items) => new Map(items.map((i) => [i.id, `${i.revision} ${i.ciphertext}`]));
const text = (m) => JSON.stringify([...m].sort(([a], [b]) => (a < b ? -1 : 1)));

test("syncs read while items are made, changed and deleted: every view at one cursor is the same, and following the cursors misses nothing", async () => {
  const a = await makeAccount(server.url, "reads@acme.test");
  const v = await makeVault(a, "shared", "Busy");
  const sealed = (id, title) => crypto.seal(v.key, crypto.itemAad(v.id, 1, id), { type: "login", title });
  // Enough items that a full sync takes a while to read, and writes land while it does.
  const live = [];
  for (let b = 0; b < 3; b++) {
    const items = await Promise.all(Array.from({ length: 200 }, async () => {
      const id = crypto.uuid();
      return { id, ciphertext: await sealed(id, "x".repeat(200)) };
    }));
    assert.equal((await a.api.post("items/batch", { vault: v.id, key_version: 1, items })).status, 200);
    live.push(...items.map(({ id }) => ({ id, revision: 1 })));
  }

  // Three writers, each on items of its own: they make, change and delete in turn.
  let writing = true;
  const writer = async (w) => {
    const mine = live.filter((_, i) => i % 3 === w);
    for (let n = 0; n < 60; n++) {
      if (n % 3 === 0 || mine.length < 5) {
        const { id, res } = await makeItem(a, v, { type: "login", title: `new ${w} ${n}` });
        assert.equal(res.status, 200);
        mine.push({ id, revision: 1 });
      } else if (n % 3 === 1) {
        const it = mine[(n * 7) % mine.length];
        const r = await a.api.put(`items/${it.id}`, { ciphertext: await sealed(it.id, `changed ${n}`), key_version: 1, revision: it.revision });
        assert.equal(r.status, 200, JSON.stringify(r.body));
        it.revision++;
      } else {
        const [it] = mine.splice((n * 5) % mine.length, 1);
        assert.equal((await a.api.del(`items/${it.id}`, { revision: it.revision })).status, 200);
      }
    }
    return mine;
  };
  const writers = Promise.all([0, 1, 2].map(writer)).then((lists) => {
    writing = false;
    return lists.flat();
  });

  // Every view seen at each cursor: full syncs, and devices that follow the cursors from one.
  const seen = new Map();
  const record = (cursor, m, how) => {
    const t = text(m);
    if (!seen.has(cursor)) seen.set(cursor, { t, how });
    else assert.equal(t, seen.get(cursor).t, `at cursor ${cursor} a ${how} and a ${seen.get(cursor).how} disagree`);
  };
  const full = async () => {
    const r = await a.api.get("sync?since=0");
    assert.equal(r.status, 200);
    assert.equal(r.body.full, true);
    const m = view(r.body.items);
    record(r.body.cursor, m, "full sync");
    return { cursor: r.body.cursor, m };
  };
  const follower = async () => {
    let { cursor, m } = await full();
    let answers = 0;
    while (writing || answers < 2) {
      const r = await a.api.get(`sync?since=${cursor}`);
      assert.equal(r.status, 200);
      assert.equal(r.body.full, false, "a cursor the server handed out is answered with changes");
      assert.ok(r.body.cursor >= cursor, "cursors never go back");
      for (const it of r.body.items) {
        // Whatever changed after the cursor is newer than what the device got with it: an answer
        // that held rows past its cursor would bring them again now.
        assert.notEqual(m.get(it.id), `${it.revision} ${it.ciphertext}`, `item ${it.id} came again since cursor ${cursor}`);
        if (it.deleted) m.delete(it.id);
        else m.set(it.id, `${it.revision} ${it.ciphertext}`);
      }
      cursor = r.body.cursor;
      record(cursor, m, "device following the cursors");
      answers++;
    }
    return { cursor, m };
  };
  const fulls = async () => {
    while (writing) await full();
  };
  const results = await Promise.all([writers, follower(), follower(), follower(), fulls(), fulls()]);
  const kept = results[0];

  // Quiet now: the last full sync is the truth, and every follower reached it.
  const last = await full();
  assert.equal(last.m.size, kept.length);
  for (const it of kept) assert.equal(Number(last.m.get(it.id)?.split(" ")[0]), it.revision, `item ${it.id}`);
  for (const r of results.slice(1, 4)) {
    const caught = await a.api.get(`sync?since=${r.cursor}`);
    for (const it of caught.body.items) {
      if (it.deleted) r.m.delete(it.id);
      else r.m.set(it.id, `${it.revision} ${it.ciphertext}`);
    }
    assert.equal(text(r.m), text(last.m), "a device that followed the cursors has what a full sync has");
  }
  assert.ok(seen.size > 10, `views at ${seen.size} cursors were compared`);
});

test("a sign-out stops the device's syncs, and stopping the server with syncs in flight ends cleanly", async () => {
  const own = await startServer({ org: ACME });
  try {
    const a = await makeAccount(own.url, "stop@acme.test");
    assert.equal((await a.api.get("sync?since=0")).status, 200);
    assert.equal((await a.api.del("devices/current")).status, 200);
    assert.equal((await a.api.get("sync?since=0")).status, 401);

    const b = await makeAccount(own.url, "stop2@acme.test");
    const v = await makeVault(b, "personal");
    const notes = "x".repeat(20000); // large enough answers that several are still being read
    for (let i = 0; i < 20; i++) {
      const { res } = await makeItem(b, v, { type: "note", title: notes });
      assert.equal(res.status, 200);
    }
    const inFlight = Array.from({ length: 24 }, () => b.api.get("sync?since=0").catch(() => null));
    await new Promise((r) => setTimeout(r, 20));
    // The first process (on PostgreSQL the harness ends the second one once the first is gone).
    const exit = new Promise((resolve) => own.proc.on("exit", (code, signal) => resolve({ code, signal })));
    own.proc.kill("SIGTERM");
    assert.deepEqual(await exit, { code: 0, signal: null });
    // Whatever was answered before the end was a whole answer.
    for (const r of await Promise.all(inFlight)) if (r) assert.ok(r.status === 200 || r.status === 503, `status ${r.status}`);
  } finally {
    await own.close();
  }
});

// A sync as a client that asks and then stops reading: its answer stays with the server until the
// client reads it or goes away. Resolves once the answer has begun to arrive.
async function stalledSync(url, token) {
  const { hostname, port } = new URL(url);
  const socket = net.connect(Number(port), hostname);
  await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
  socket.write(`GET /api/v1/sync?since=0 HTTP/1.1\r\nHost: ${hostname}:${port}\r\nAuthorization: Bearer ${token}\r\n\r\n`);
  const head = await new Promise((resolve) => socket.once("data", resolve));
  socket.pause();
  return { socket, head: head.toString("latin1") };
}

test("the answers held at once stay within their budget: past it a sync is turned away to try again, and a slow reader's share comes back when it leaves", async () => {
  const own = await startServer({ args: ["--answer-memory", "4"], org: ACME });
  try {
    const a = await makeAccount(own.direct, "big@acme.test");
    const v = await makeVault(a, "personal");
    // About 16 MB of answer, more than the budget and than the socket buffers between the two.
    for (let i = 0; i < 20; i++) assert.equal((await makeItem(a, v, { type: "note", title: "big", notes: "x".repeat(600000) })).res.status, 200);
    const b = await makeAccount(own.direct, "small@acme.test");

    const slow = await stalledSync(own.direct, a.api.token);
    assert.match(slow.head, /^HTTP\/1\.1 200/, "one answer larger than the whole budget is still given");
    const refused = await a.api.get("sync?since=0");
    assert.equal(refused.status, 503);
    assert.equal(refused.body.error, "busy");
    assert.equal(refused.headers.get("retry-after"), "1");
    assert.equal((await b.api.get("sync?since=0")).status, 200, "a small answer is not held back by the large ones");

    slow.socket.destroy();
    let after;
    for (let i = 0; i < 100; i++) {
      after = await a.api.get("sync?since=0");
      if (after.status !== 503) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(after.status, 200, "the budget came back once the slow reader went away");
    assert.equal(after.body.items.length, 20);
  } finally {
    await own.close();
  }
});

test("one account syncing in a flood gets its share of the reading, and other accounts keep theirs", async () => {
  // Each sync waits on its reading thread, so the flood is all in flight at once.
  const own = await startServer({ args: ["--read-delay-test", "1500"], org: ACME });
  try {
    // Both from the same address, as devices behind one reverse proxy are.
    const a = await makeAccount(own.direct, "flood@acme.test");
    const b = await makeAccount(own.direct, "quiet@acme.test");
    const flood = Array.from({ length: 12 }, () => a.api.get("sync?since=0"));
    await new Promise((r) => setTimeout(r, 100));
    const other = await b.api.get("sync?since=0");
    assert.equal(other.status, 200, "another account's sync is answered beside the flood");
    const answers = await Promise.all(flood);
    const turnedAway = answers.filter((r) => r.status === 503);
    assert.ok(turnedAway.length >= 1, "the flood went past the account's share");
    assert.ok(answers.filter((r) => r.status === 200).length >= 8, "the share itself is answered");
    for (const r of turnedAway) {
      assert.equal(r.body.error, "busy");
      assert.equal(r.headers.get("retry-after"), "1");
    }
    assert.equal((await a.api.get("sync?since=0")).status, 200, "the share comes back once the flood is answered");
  } finally {
    await own.close();
  }
});
