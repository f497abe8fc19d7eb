// Account keys are hashed off the main loop: sign-ins being hashed hold nobody else up, a password
// change that lands while another check is being hashed wins, the hashing pool turns work away once
// full, and stopping the server with hashing in flight ends cleanly. Only the order of answers is
// asserted, never how long anything took.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startServer, accountPost, makeAccount, crypto } from "./harness.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

// A request on a connection of its own. `sent` settles once the whole request is handed to the
// system, so a later request is known to be sent after it; `answered` gives {status, body}.
function send(url, path, body) {
  let flushed;
  const sent = new Promise((resolve) => (flushed = resolve));
  const answered = new Promise((resolve, reject) => {
    const req = http.request(new URL(path, url), {
      method: "POST",
      agent: false,
      headers: { "Content-Type": "application/json" },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8").on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : {} }));
      res.on("error", reject);
    });
    req.on("finish", flushed);
    req.on("error", (e) => {
      flushed();
      reject(e);
    });
    req.end(JSON.stringify(body));
  });
  return { sent, answered };
}

const wrongKey = () => crypto.b64(crypto.random(32));

test("sign-ins being hashed hold nobody up: a sync sent after four of them is answered before any", async () => {
  const a = await makeAccount(server.url, "ada@example.test");
  const order = [];
  const keys = [a.authKey, wrongKey(), wrongKey(), wrongKey()];
  const signIns = keys.map((auth_key, i) => {
    const r = send(server.url, "/account/api/signin", { email: a.email, auth_key });
    r.answered.then(() => order.push(`sign-in ${i}`), () => {});
    return r;
  });
  await Promise.all(signIns.map((r) => r.sent));
  const sync = a.api.get("sync?since=0").then((r) => {
    order.push("sync");
    return r;
  });

  const answers = await Promise.all(signIns.map((r) => r.answered));
  assert.equal((await sync).status, 200);
  assert.deepEqual(answers.map((r) => [r.status, r.body.error]), [
    [200, undefined], [401, "wrong-password"], [401, "wrong-password"], [401, "wrong-password"],
  ]);
  assert.equal(answers[0].body.email, a.email);
  assert.equal(order[0], "sync", `answered in this order: ${order.join(", ")}`);
});

test("a sign-in is refused as before: the key is checked before the challenge, the address before the key", async () => {
  const a = await makeAccount(server.url, "bea@example.test");
  const cases = [
    ["wrong key, bad challenge", { email: a.email, auth_key: wrongKey(), challenge: "not-a-challenge" }, 401, "wrong-password"],
    ["right key, bad challenge", { email: a.email, auth_key: a.authKey, challenge: "not-a-challenge" }, 400, "bad-request"],
    ["unknown address", { email: "nobody@example.test", auth_key: a.authKey }, 401, "wrong-password"],
    ["bad address, bad key", { email: "not an address", auth_key: "short" }, 400, "bad-email"],
    ["bad key", { email: a.email, auth_key: "short" }, 400, "bad-request"],
  ];
  for (const [what, body, status, code] of cases) {
    const r = await accountPost(server.url, "signin", body);
    assert.deepEqual([r.status, r.body.error], [status, code], what);
    assert.equal(typeof r.body.message, "string", what);
  }
});

test("password changes racing each other and a sign-in with the old key: one change wins, and only its key works after", async () => {
  const a = await makeAccount(server.url, "cid@example.test");
  const next = [wrongKey(), wrongKey()];
  const previous = crypto.b64(crypto.random(64));
  // Both changes are checked against the same old hash while they are hashed side by side; the
  // one answered second must see that the first replaced it.
  const [first, second, signIn] = await Promise.all([
    accountPost(server.url, "change", { email: a.email, auth_key: a.authKey, new_auth_key: next[0], previous }),
    accountPost(server.url, "change", { email: a.email, auth_key: a.authKey, new_auth_key: next[1], previous }),
    accountPost(server.url, "signin", { email: a.email, auth_key: a.authKey }),
  ]);
  const changes = [first, second];
  const statuses = changes.map((r) => r.status).sort();
  assert.deepEqual(statuses, [200, 401], JSON.stringify(changes.map((r) => r.body)));
  const loser = changes.find((r) => r.status === 401);
  assert.equal(loser.body.error, "wrong-password");
  // The racing sign-in may have come before the change or after it; either answer is fine.
  assert.ok([200, 401].includes(signIn.status), JSON.stringify(signIn.body));

  const winner = next[changes.findIndex((r) => r.status === 200)];
  const loserKey = next[changes.findIndex((r) => r.status === 401)];
  for (const [what, key, status] of [["the winning key", winner, 200], ["the losing key", loserKey, 401], ["the old key", a.authKey, 401]]) {
    const r = await accountPost(server.url, "signin", { email: a.email, auth_key: key });
    assert.equal(r.status, status, what);
  }
});

test("a full hashing pool turns sign-ins away at once with 503 busy, and takes them again once it drains", async () => {
  const narrow = await startServer({ args: ["--auth-hash-test-narrow"] });
  try {
    const a = await makeAccount(narrow.url, "dan@example.test");
    // One thread and one waiting place: of eight sign-ins sent together, all but the first two
    // are refused unless a hash finished before they arrived. The pool is each process's own, so
    // they all go to one (`direct`) when the server is several.
    const burst = Array.from({ length: 8 }, () =>
      send(narrow.direct, "/account/api/signin", { email: a.email, auth_key: wrongKey() }));
    const answers = await Promise.all(burst.map((r) => r.answered));
    const busy = answers.filter((r) => r.status === 503);
    assert.ok(busy.length > 0, `answers: ${answers.map((r) => r.status).join(", ")}`);
    for (const r of busy)
      assert.deepEqual(r.body, { error: "busy", message: "The server is busy. Try again in a moment." });
    for (const r of answers.filter((r) => r.status !== 503))
      assert.deepEqual([r.status, r.body.error], [401, "wrong-password"]);
    assert.ok(answers.filter((r) => r.status === 401).length >= 2, "the first two are hashed");

    const r = await accountPost(narrow.direct, "signin", { email: a.email, auth_key: a.authKey });
    assert.equal(r.status, 200);
    assert.ok(narrow.lines.some((l) => / POST \/account\/api\/signin 503 /.test(l)), "refusals are logged as requests");
  } finally {
    await narrow.close();
  }
});

test("stopping the server while keys are being hashed ends it cleanly", async () => {
  const s = await startServer();
  try {
    const a = await makeAccount(s.url, "eli@example.test");
    const burst = Array.from({ length: 6 }, () =>
      send(s.url, "/account/api/signin", { email: a.email, auth_key: wrongKey() }));
    const answers = Promise.allSettled(burst.map((r) => r.answered));
    await Promise.all(burst.map((r) => r.sent));
    const exited = new Promise((resolve) => s.proc.on("exit", (code, signal) => resolve({ code, signal })));
    s.proc.kill("SIGTERM");
    assert.deepEqual(await exited, { code: 0, signal: null }, s.lines.join("\n"));
    // Requests still waiting were dropped with their connections; none was answered wrongly.
    for (const r of await answers) if (r.status === "fulfilled") assert.equal(r.value.status, 401);
    assert.ok(!s.lines.some((l) => /CRITICAL|WARNING/.test(l)), s.lines.join("\n"));
  } finally {
    if (s.proc.exitCode === null && s.proc.signalCode === null) await s.kill();
    s.cleanup();
  }
});
