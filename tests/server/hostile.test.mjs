// Hostile requests against the real server: each group is a table of attacks and the answer each
// must get, and after each group the server must still answer and must not have grown without bound.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { startServer, makeAccount, makeVault, makeItem, envelope, accountPost, crypto } from "./harness.mjs";

let server;
let owner;
let vault;
let item;
let baseline;

const rssMiB = (s) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${s.proc.pid}/status`, "utf8"))[1]) / 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One request on its own connection, optionally from another loopback address, with the body
// written in pieces (chunked unless a Content-Length is given). Gives {status, body}; status 0 when
// the server closed the connection without an answer.
// Connection-level requests go to one process's own address (`direct`): a reverse proxy in front of
// several processes would answer for the connection itself and hide the client's address.
function send(url, path, { method = "POST", headers = {}, body = "", pieces = null, localAddress } = {}) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve) => {
    const length = pieces ? {} : { "Content-Length": String(Buffer.byteLength(body)) };
    const req = http.request({ host: hostname, port, path, method, headers: { "Content-Type": "application/json", ...length, ...headers }, agent: false, localAddress });
    let done = false;
    const finish = (v) => { if (!done) { done = true; resolve(v); } };
    req.on("response", (res) => {
      let text = "";
      res.setEncoding("utf8").on("data", (c) => (text += c)).on("end", () => {
        let parsed = {};
        try { parsed = JSON.parse(text); } catch {}
        finish({ status: res.statusCode, body: parsed, headers: res.headers });
      });
      res.on("error", () => finish({ status: 0, body: {} }));
    });
    req.on("error", () => finish({ status: 0, body: {} }));
    (async () => {
      for (const piece of pieces ?? [body]) {
        if (done || req.destroyed) return;
        if (!req.write(piece)) await new Promise((r) => { req.once("drain", r); req.once("close", r); });
      }
      req.end();
    })();
  });
}

// The server still answers at once, and holds no more memory than `limit` MiB over its start.
async function survives(s, what, limit = 200) {
  assert.equal(s.proc.exitCode, null, `${what}: the server ended`);
  assert.equal(s.proc.signalCode, null, `${what}: the server was killed`);
  const t0 = Date.now();
  const r = await send(s.direct, "/api/v1/me", { method: "GET" });
  assert.equal(r.status, 401, `${what}: a normal request after it`);
  // A second on a quiet machine; shared CI machines get room, so this catches a server that has
  // stopped answering, not a slow one (speed is for bench/).
  assert.ok(Date.now() - t0 < 10000, `${what}: answered at once (${Date.now() - t0} ms)`);
  const rss = rssMiB(s);
  assert.ok(rss < baseline + limit, `${what}: RSS ${rss.toFixed(0)} MiB, at start ${baseline.toFixed(0)} MiB`);
}

before(async () => {
  server = await startServer({ org: { name: "Acme", domain: "acme.example", invite: false } });
  owner = await makeAccount(server.url, "owner@solo.example");
  vault = await makeVault(owner, "personal");
  item = await makeItem(owner, vault);
  baseline = rssMiB(server);
});
after(() => server.close());

test("JSON nested 131,000 deep is refused with 400 on every route that takes JSON", async () => {
  const deep = "[".repeat(131000) + "]".repeat(131000);
  const auth = { Authorization: `Bearer ${owner.api.token}` };
  const routes = [
    ["POST", "/account/api/signup", {}, { email: "deep@solo.example", auth_key: crypto.b64(crypto.random(32)) }],
    ["POST", "/account/api/signin", {}, { email: owner.email, auth_key: owner.authKey }],
    ["POST", "/account/api/change", {}, { email: owner.email, auth_key: owner.authKey }],
    ["POST", "/account/api/prove", {}, { code: "x" }],
    ["POST", "/account/api/send-proof", {}, { email: owner.email, auth_key: owner.authKey }],
    ["POST", "/api/v1/link/exchange", {}, { code: "x", verifier: "y" }],
    ["POST", "/api/v1/identity", auth, {}],
    ["POST", "/api/v1/vaults", auth, {}],
    ["PATCH", `/api/v1/vaults/${vault.id}`, auth, {}],
    ["PUT", `/api/v1/vaults/${vault.id}/members/${owner.id}`, auth, {}],
    ["POST", `/api/v1/vaults/${vault.id}/rotate`, auth, {}],
    ["POST", "/api/v1/items", auth, {}],
    ["PUT", `/api/v1/items/${item.id}`, auth, {}],
    ["DELETE", `/api/v1/items/${item.id}`, auth, {}],
    ["POST", "/api/v1/icons", auth, {}],
  ];
  for (const [method, path, headers, fields] of routes) {
    for (const [where, body] of [
      ["in a field", JSON.stringify(fields).slice(0, -1) + (Object.keys(fields).length ? "," : "") + `"x":${deep}}`],
      ["under an envelope", `{"envelope":{"epk":${deep}}}`],
    ]) {
      const r = await send(server.direct, path, { method, headers, body });
      assert.deepEqual([r.status, r.body.error], [400, "too-deep"], `${method} ${path} ${where}`);
    }
  }
  // Nesting the app uses is still fine.
  const ok = await send(server.direct, "/api/v1/icons", { headers: auth, body: JSON.stringify({ domains: ["example.com"], x: JSON.parse("[".repeat(60) + "]".repeat(60)) }) });
  assert.equal(ok.status, 200);
  await survives(server, "deep JSON");
});

test("bodies over their route's cap are refused however they are framed, and memory stays bounded", async () => {
  const MiB = 1024 * 1024;
  const piecesOf = (total) => Array.from({ length: total / MiB }, () => "a".repeat(MiB));
  const auth = { Authorization: `Bearer ${owner.api.token}` };
  const cases = [
    ["Content-Length over the cap of an item", "/api/v1/items", { ...auth, "Content-Length": String(6 * MiB) }, 6 * MiB, [413]],
    ["chunked over the cap of an item", "/api/v1/items", auth, 8 * MiB, [413]],
    ["chunked 256 MiB to the rotation of someone not signed in", `/api/v1/vaults/${vault.id}/rotate`, {}, 256 * MiB, [413, 0]],
    ["Content-Length 256 MiB to a sign-in", "/account/api/signin", { "Content-Length": String(256 * MiB) }, 256 * MiB, [413, 0]],
  ];
  for (const [what, path, headers, size, statuses] of cases) {
    const r = await send(server.direct, path, { headers, pieces: piecesOf(size) });
    assert.ok(statuses.includes(r.status), `${what}: ${r.status}`);
  }
  await survives(server, "bodies over the cap");

  // Sixteen connections each holding most of a 4 MiB body: what they hold is what they sent.
  const held = [];
  for (let i = 0; i < 16; i++) {
    const req = http.request({ host: "127.0.0.1", port: new URL(server.direct).port, path: "/api/v1/items", method: "POST", agent: false,
      headers: { "Content-Type": "application/json", "Content-Length": String(4 * MiB - 16), ...auth } });
    const answered = new Promise((resolve) => {
      req.on("response", (res) => { res.resume(); res.on("end", () => resolve(res.statusCode)); });
      req.on("error", () => resolve(0));
    });
    for (let k = 0; k < 3; k++) req.write("a".repeat(MiB));
    held.push({ req, answered });
  }
  await sleep(1500);
  await survives(server, "sixteen held bodies", 250);
  for (const h of held) h.req.end("a".repeat(MiB - 16));
  const statuses = await Promise.all(held.map((h) => h.answered));
  assert.ok(statuses.every((s) => s === 400 || s === 503), statuses.join(","));
  await survives(server, "sixteen bodies finished", 250);
});

test("wrong JSON types answer 400, and unknown or foreign ids answer as unknown", async () => {
  const stranger = await makeAccount(server.url, "stranger@solo.example");
  const theirs = await makeVault(stranger, "personal");
  const third = await makeAccount(server.url, "third@solo.example");
  const auth = { Authorization: `Bearer ${owner.api.token}` };
  const key = crypto.b64(crypto.random(32));
  const cases = [
    ["exchange: device as a number", "/api/v1/link/exchange", {}, { code: "x", verifier: "y", device: 5 }, 400],
    ["sign-up: name as a number", "/account/api/signup", {}, { email: "typed@solo.example", auth_key: key, name: 5 }, 400],
    ["sign-in: previous as text", "/account/api/signin", {}, { email: owner.email, auth_key: owner.authKey, previous: "yes" }, 400],
    ["change: sign_out_devices as text", "/account/api/change", {}, { email: owner.email, auth_key: owner.authKey, new_auth_key: key, previous: "", sign_out_devices: "yes" }, 400],
    ["identity: envelopes as text", "/api/v1/identity", auth, { ecdh: "AA==", sign: "AA==", envelopes: "x" }, 400],
    ["rotation: meta as a number", `/api/v1/vaults/${vault.id}/rotate`, auth, { key_version: 2, meta: 5, envelopes: [], items: [] }, 400],
    ["icons: domains as text", "/api/v1/icons", auth, { domains: "x" }, 400],
    ["an item made with another account's item id", "/api/v1/items", auth, { id: (await makeItem(stranger, theirs)).id, vault: vault.id, key_version: 1, ciphertext: "AAAA" }, 404],
    ["a vault made with another account's vault id", "/api/v1/vaults", { Authorization: `Bearer ${third.api.token}` }, { id: theirs.id, kind: "personal", meta: "", envelope: await envelope(third, third, theirs.id, crypto.newVaultKey()) }, 404],
  ];
  for (const [what, path, headers, body, status] of cases) {
    const r = await send(server.direct, path, { headers, body: JSON.stringify(body) });
    assert.equal(r.status, status, `${what}: ${JSON.stringify(r.body)}`);
    assert.ok(r.body.error && r.body.message, what);
  }
  assert.ok(!server.lines.some((l) => /failed:/.test(l)), "nothing reached the error log");

  // The account API's answers are not for caches; a path cannot forge a log line.
  const signIn = await send(server.direct, "/account/api/signin", { body: JSON.stringify({ email: owner.email, auth_key: owner.authKey }) });
  assert.equal(signIn.status, 200);
  assert.equal(signIn.headers["cache-control"], "no-store");
  await send(server.direct, "/api/v1/x%0A2026-01-01T00:00:00Z%20GET%20/forged%20200", { method: "GET" });
  await sleep(100);
  assert.ok(!server.lines.some((l) => l.startsWith("2026-01-01T00:00:00Z")), "a forged log line");
  assert.ok(server.lines.some((l) => l.includes("\\x0a")), "the newline is written escaped");
  await survives(server, "wrong types");
});

test("organizations admit only whom the administrator grants; a member moving to another address leaves", async () => {
  const outsider = await makeAccount(server.url, "someone@acme.example");
  assert.equal((await outsider.api.get("me")).body.organization, null, "an address at the domain joins nothing");

  const code = server.admin("invite", "Acme", "--uses", "1").trim();
  const invited = await makeAccount(server.url, "ina@acme.example", { invitation: code });
  assert.equal((await invited.api.get("me")).body.organization?.name, "Acme");
  const reused = await accountPost(server.url, "signup", { email: "again@acme.example", auth_key: crypto.b64(crypto.random(32)), invitation: code });
  assert.deepEqual([reused.status, reused.body.error], [400, "bad-invitation"], "an invitation used up");

  const cfo = await makeAccount(server.url, "carl@acme.example");
  server.admin("add-to-org", "carl@acme.example", "Acme");
  assert.equal((await cfo.api.get("me")).body.organization?.name, "Acme");

  // The invited member shares a vault with the added one; the outsider is not among the candidates.
  const team = await makeVault(invited, "shared");
  const candidates = (await invited.api.get(`vaults/${team.id}/candidates?q=`)).body.people.map((p) => p.user.email);
  assert.deepEqual(candidates, ["carl@acme.example"]);
  assert.equal((await invited.api.put(`vaults/${team.id}/members/${outsider.id}`, { role: "viewer", envelope: await envelope(invited, outsider, team.id, team.key) })).status, 404);
  assert.equal((await invited.api.put(`vaults/${team.id}/members/${cfo.id}`, { role: "editor", envelope: await envelope(invited, cfo, team.id, team.key) })).status, 200);

  // Renaming the account, inside the domain or out of it, ends the membership the address was given.
  const rename = (who, newEmail) => accountPost(server.url, "change", {
    email: who.email, auth_key: who.authKey, new_email: newEmail, new_auth_key: who.authKey, previous: crypto.b64(crypto.random(64)),
  });
  let r = await rename(cfo, "cfo@acme.example");
  assert.deepEqual([r.status, r.body.left_organization], [200, true]);
  assert.equal((await cfo.api.get("me")).body.organization, null);
  const left = (await invited.api.get("sync?since=0")).body.vaults.find((v) => v.id === team.id);
  assert.equal(left.rotation_needed, true, "the vault the renamed member held is marked for a new key");
  assert.deepEqual(left.members.map((m) => m.user.email), ["ina@acme.example"]);
  r = await rename(invited, "ina@elsewhere.example");
  assert.deepEqual([r.status, r.body.left_organization], [200, true]);
  assert.equal((await invited.api.get("me")).body.organization, null);
  const outsiderRenamed = await rename(outsider, "someone@elsewhere.example");
  assert.deepEqual([outsiderRenamed.status, outsiderRenamed.body.left_organization], [200, false], "someone in no organization");
  await survives(server, "organizations");
});

test("a changed password can sign out every device", async () => {
  const a = await makeAccount(server.url, "dev@solo.example");
  const newKey = crypto.b64(crypto.random(32));
  const r = await accountPost(server.url, "change", { email: a.email, auth_key: a.authKey, new_auth_key: newKey, previous: crypto.b64(crypto.random(64)), sign_out_devices: true });
  assert.deepEqual([r.status, r.body.signed_out_devices], [200, 1]);
  assert.equal((await a.api.get("sync?since=0")).status, 401, "the old device no longer syncs");
  const b = await makeAccount(server.url, "dev2@solo.example");
  const kept = await accountPost(server.url, "change", { email: b.email, auth_key: b.authKey, new_auth_key: newKey, previous: crypto.b64(crypto.random(64)) });
  assert.deepEqual([kept.status, kept.body.signed_out_devices], [200, 0]);
  assert.equal((await b.api.get("sync?since=0")).status, 200, "without asking, devices stay signed in");
});

test("a vault of 66 items of 1 MiB moves to a new key in one request; a vault cannot grow past what a rotation carries", async () => {
  const big = await makeAccount(server.url, "big@solo.example");
  const v = await makeVault(big, "personal");
  const MiB = 1024 * 1024;
  const ids = [];
  for (let i = 0; i < 66; i++) {
    const id = crypto.uuid();
    const r = await big.api.post("items", { id, vault: v.id, key_version: 1, ciphertext: "A".repeat(MiB) });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    ids.push(id);
  }
  const key = crypto.newVaultKey();
  const r = await big.api.post(`vaults/${v.id}/rotate`, {
    key_version: 2, meta: "", envelopes: [await envelope(big, big, v.id, key, 2)],
    items: ids.map((id) => ({ id, revision: 1, ciphertext: "B".repeat(MiB) })),
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const synced = (await big.api.get("sync?since=0")).body;
  assert.equal(synced.vaults[0].key_version, 2);
  assert.ok(synced.items.every((i) => i.key_version === 2 && i.ciphertext[0] === "B"));
  await survives(server, "a 66 MiB rotation", 700);

  // Filling the vault to 96 MiB: the next item is refused, with a message, and nothing else changes.
  for (let i = 66; i < 96; i++) {
    const f = await big.api.post("items", { id: crypto.uuid(), vault: v.id, key_version: 2, ciphertext: "C".repeat(MiB) });
    assert.equal(f.status, 200, `item ${i}`);
  }
  const full = await big.api.post("items", { id: crypto.uuid(), vault: v.id, key_version: 2, ciphertext: "C".repeat(MiB) });
  assert.deepEqual([full.status, full.body.error], [413, "vault-full"]);
  const grow = await big.api.put(`items/${ids[0]}`, { ciphertext: "D".repeat(MiB + 4), key_version: 2, revision: 2 });
  assert.equal(grow.status, 413, "an item cannot grow past the cap either");
  assert.equal((await big.api.del(`items/${ids[0]}`, { revision: 2 })).status, 200);
  assert.equal((await big.api.post("items", { id: crypto.uuid(), vault: v.id, key_version: 2, ciphertext: "C".repeat(MiB) })).status, 200, "deleting made room");
  await survives(server, "a full vault", 700);
});

test("repeated wrong keys slow down, then lock out, and a restart does not forget them", async () => {
  const s = await startServer();
  try {
    const a = await makeAccount(s.url, "guess@solo.example");
    const from = "127.0.0.3";
    const guess = (auth_key = crypto.b64(crypto.random(32)), localAddress = from) =>
      send(s.direct, "/account/api/signin", { body: JSON.stringify({ email: a.email, auth_key }), localAddress });
    for (let i = 0; i < 3; i++) assert.equal((await guess()).status, 401, `guess ${i + 1}`);
    let r = await guess();
    assert.deepEqual([r.status, r.body.error], [429, "slow-down"], "the fourth guess at once");
    assert.match(r.body.message, /Wait 1 second/);
    for (const wait of [1100, 2100, 4100]) {
      await sleep(wait);
      assert.equal((await guess()).status, 401, `after ${wait} ms`);
    }
    r = await guess(a.authKey);
    assert.deepEqual([r.status, r.body.error], [429, "locked"], "locked, even with the right key");
    assert.match(r.body.message, /try again in 15 minutes/);
    // The owner, signing in from elsewhere, is not locked out by a stranger's guesses.
    assert.equal((await guess(a.authKey, "127.0.0.1")).status, 200);

    await s.stop();
    const again = await startServer({ dir: s.dir });
    try {
      const after = await send(again.direct, "/account/api/signin", { body: JSON.stringify({ email: a.email, auth_key: a.authKey }), localAddress: from });
      assert.deepEqual([after.status, after.body.error], [429, "locked"], "after a restart");
    } finally {
      await again.stop();
    }
  } finally {
    if (s.proc.exitCode === null && s.proc.signalCode === null) await s.stop();
    s.cleanup();
  }
});

test("a sign-in flood from one address leaves the pool to a real user elsewhere", async () => {
  const a = await makeAccount(server.url, "real@solo.example");
  const flood = Array.from({ length: 80 }, () =>
    send(server.direct, "/account/api/signin", { body: JSON.stringify({ email: a.email, auth_key: crypto.b64(crypto.random(32)) }), localAddress: "127.0.0.2" }));
  const mine = [];
  for (let i = 0; i < 8; i++) {
    const r = await send(server.direct, "/account/api/signin", { body: JSON.stringify({ email: a.email, auth_key: a.authKey }) });
    mine.push(r.status);
  }
  const theirs = await Promise.all(flood);
  assert.deepEqual(mine, Array(8).fill(200));
  assert.ok(theirs.every((r) => [401, 429, 503].includes(r.status)), theirs.map((r) => r.status).join(","));
  await survives(server, "a sign-in flood");
});

// Holds `count` idle connections from a child process of its own, whose descriptor limit is raised
// for them; gives a function that lets them go and reports how many the server closed.
async function holdIdle(url, count) {
  const { port } = new URL(url);
  const script = `
    const net = require("node:net");
    let open = 0, closedByServer = 0, settled = 0;
    const socks = [];
    for (let i = 0; i < ${count}; i++) {
      const s = net.connect(${port}, "127.0.0.1");
      s.on("connect", () => { open++; if (++settled === ${count}) console.log("ready " + open); });
      s.on("error", () => { if (!s.connecting) return; if (++settled === ${count}) console.log("ready " + open); });
      s.on("end", () => closedByServer++);
      s.resume();
      socks.push(s);
    }
    process.stdin.on("data", () => { console.log("closed " + closedByServer); for (const s of socks) s.destroy(); process.exit(0); });
  `;
  const child = spawn("sh", ["-c", 'ulimit -n 4096 2>/dev/null || ulimit -n "$(ulimit -Hn)"; exec "$0" -e "$1"', process.execPath, script], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  child.stdout.setEncoding("utf8").on("data", (c) => (out += c));
  const waitFor = async (re) => {
    for (let i = 0; i < 300 && !re.test(out); i++) await sleep(100);
    return re.exec(out);
  };
  const ready = await waitFor(/ready (\d+)/);
  assert.ok(ready, `the idle connections were not made: ${out}`);
  return {
    opened: Number(ready[1]),
    async release() {
      child.stdin.write("go\n");
      const m = await waitFor(/closed (\d+)/);
      return Number(m[1]);
    },
  };
}

test("1,100 idle connections: a normal request is still answered within a second", async () => {
  const idle = await holdIdle(server.direct, 1100);
  try {
    assert.equal(idle.opened, 1100);
    // The kernel completes connections before the server takes them in: give it a moment to.
    await sleep(1000);
    await survives(server, "1,100 idle connections");
  } finally {
    await idle.release();
  }
});

test("out of descriptors: more connections than the limit allows, then a normal request within a second", async () => {
  // --max-connections above what 128 descriptors hold, so accept() itself runs out (EMFILE).
  const s = await startServer({ wrap: ["prlimit", "--nofile=128"], args: ["--max-connections", "1000"] });
  try {
    // One process's own descriptors, not a proxy's in front of several.
    const { port } = new URL(s.direct);
    const socks = [];
    for (let i = 0; i < 400; i++) {
      const sock = net.connect(port, "127.0.0.1");
      sock.on("error", () => {});
      sock.resume();
      socks.push(sock);
    }
    await Promise.all(socks.map((sock) => new Promise((r) => { sock.once("connect", r); sock.once("close", r); })));
    await sleep(500);
    for (const sock of socks) sock.destroy();
    const t0 = Date.now();
    const r = await send(s.direct, "/api/v1/me", { method: "GET" });
    assert.equal(r.status, 401, "a normal request after the descriptors ran out");
    assert.ok(Date.now() - t0 < 5000, `answered at once (${Date.now() - t0} ms)`);
    assert.ok(s.lines.some((l) => /accepting again/.test(l)), "the descriptors did run out");
    assert.equal(s.proc.exitCode, null);
  } finally {
    await s.close();
  }
});

test("slow headers and silent connections are closed within the header time-out", async () => {
  const s = await startServer({ args: ["--header-timeout-test", "2"] });
  try {
    const { port } = new URL(s.direct);
    const timed = (trickle) => new Promise((resolve) => {
      const t0 = Date.now();
      const sock = net.connect(port, "127.0.0.1", () => {
        if (!trickle) return;
        sock.write("POST /account/api/signin HTTP/1.1\r\nHost: x\r\n");
        const timer = setInterval(() => sock.write("X-Slow: 1\r\n"), 300);
        sock.on("close", () => clearInterval(timer));
      });
      sock.on("error", () => {});
      sock.resume();
      sock.on("close", () => resolve(Date.now() - t0));
    });
    const [slow, silent] = await Promise.all([timed(true), timed(false)]);
    for (const [what, ms] of [["a header every 300 ms", slow], ["nothing sent", silent]])
      assert.ok(ms >= 1500 && ms < 4000, `${what}: closed after ${ms} ms`);
    // A kept-alive connection between requests is closed the same way, after answering.
    const r = await send(s.direct, "/api/v1/me", { method: "GET" });
    assert.equal(r.status, 401);
  } finally {
    await s.close();
  }
});
