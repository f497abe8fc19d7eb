// Site icon fetching against a fixture on loopback addresses (127.0.0.x, one per case, all on one
// port). The server is started with its test-only switches: loopback allowed and plain http on the
// fixture's port. Nothing here reaches beyond this machine.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startServer, makeAccount } from "./harness.mjs";

const PNG = Buffer.concat([
  Buffer.from("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489", "hex"),
  Buffer.from("0000000d49444154789c6360000002000001e221bc330000000049454e44ae426082", "hex"),
]);
const ICO = Buffer.concat([Buffer.from("0000010001001010000001002000", "hex"), Buffer.alloc(40, 1)]);
const GIF = Buffer.from("GIF89a\x01\x00\x01\x00\x00\x00\x00;", "latin1");

let port = 0;
const hits = new Map(); // local address → requests
const routes = new Map(); // local address → (req, res) => void
const servers = [];

function serve(addr, handler) {
  routes.set(addr, handler);
  return new Promise((resolve, reject) => {
    const s = http.createServer((req, res) => {
      const a = req.socket.localAddress;
      hits.set(a, (hits.get(a) ?? 0) + 1);
      routes.get(a)(req, res);
    });
    s.on("error", reject);
    s.listen(port, addr, () => {
      port = s.address().port;
      servers.push(s);
      resolve();
    });
  });
}
const send = (type, body, status = 200) => (req, res) => {
  res.writeHead(status, type ? { "Content-Type": type } : {});
  res.end(body);
};
const redirect = (to) => (req, res) => {
  res.writeHead(302, { Location: to() });
  res.end();
};

// address → [what it serves, the answer expected]
const cases = {
  "127.0.0.1": [send("image/gif", GIF), `data:image/gif;base64,${GIF.toString("base64")}`],
  "127.0.0.2": [send("image/png", PNG), `data:image/png;base64,${PNG.toString("base64")}`],
  "127.0.0.3": [send("image/vnd.microsoft.icon", ICO), `data:image/x-icon;base64,${ICO.toString("base64")}`],
  "127.0.0.4": [send("image/svg+xml", '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'), null],
  "127.0.0.5": [send("image/png", "<html><body>not a picture</body></html>"), null],
  "127.0.0.6": [send("text/html", PNG), null],
  "127.0.0.7": [send("image/png", Buffer.concat([PNG, Buffer.alloc(200 * 1024)])), null],
  "127.0.0.8": [(req, res) => { // no length given: the limit must hold while reading
    res.writeHead(200, { "Content-Type": "image/png" });
    res.write(PNG);
    const chunk = Buffer.alloc(16 * 1024);
    let sent = 0;
    const more = () => { if (sent++ < 20 && !res.destroyed) res.write(chunk, () => setTimeout(more, 1)); else res.end(); };
    more();
  }, null],
  "127.0.0.9": [send("text/plain", "missing", 404), null],
  "127.0.0.10": [redirect(() => `http://127.0.0.2:${port}/favicon.ico`), `data:image/png;base64,${PNG.toString("base64")}`],
  "127.0.0.11": [redirect(() => `http://10.0.0.1:${port}/favicon.ico`), null],
  "127.0.0.12": [redirect(() => `file:///etc/passwd`), null],
};

// Sites that served a picture and then, at the next fetch, fail in one way or another.
let later = false;
const changing = {
  "127.0.0.13": (req, res) => req.socket.destroy(), // no answer at all
  "127.0.0.14": send("text/plain", "try later", 503),
  "127.0.0.15": send("text/plain", "gone", 404),
};

before(async () => {
  for (const [addr, [handler]] of Object.entries(cases)) await serve(addr, handler);
  for (const [addr, failing] of Object.entries(changing)) {
    await serve(addr, (req, res) => (later ? failing : send("image/png", PNG))(req, res));
  }
});
after(() => servers.forEach((s) => s.close()));

async function until(fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("icons: unknown sites are left out, fetched in the background, and answered with pictures only", async () => {
  const server = await startServer({
    iconFetch: true,
    args: ["--icon-fetch-allow-loopback", "--icon-fetch-test-port", String(port)],
  });
  try {
    const a = await makeAccount(server.url, "ivy@icons.test");
    const domains = Object.keys(cases);
    const first = await a.api.post("icons", { domains });
    assert.equal(first.status, 200);
    assert.deepEqual(first.body.icons, {}, "nothing is known before it is fetched");

    const icons = await until(async () => {
      const r = await a.api.post("icons", { domains });
      return Object.keys(r.body.icons).length === domains.length && r.body.icons;
    });
    for (const [addr, [, want]] of Object.entries(cases)) assert.equal(icons[addr], want, addr);
    // Each site was fetched once (the redirect's target once more), and asking again fetches nothing.
    assert.equal(hits.get("127.0.0.1"), 1);
    assert.equal(hits.get("127.0.0.2"), 2);

    // Stored with the time it was fetched, and answered from the table after a restart without fetching.
    const rows = server.sql("SELECT domain, CASE WHEN icon IS NULL THEN 1 ELSE 0 END, fetched_ms FROM icons ORDER BY domain")
      .trim().split("\n").map((l) => l.split("|"));
    assert.equal(rows.length, domains.length);
    for (const [, , at] of rows) assert.ok(Math.abs(Number(at) - Date.now()) < 60000);
    await server.stop();
    const again = await startServer({ dir: server.dir });
    try {
      const a2 = await makeAccount(again.url, "ivy2@icons.test");
      assert.deepEqual((await a2.api.post("icons", { domains })).body.icons, icons);
    } finally {
      await again.stop();
    }
    // The log names no site.
    assert.ok(server.lines.some((l) => / icon fetch: stored$/.test(l)));
    assert.ok(!server.lines.some((l) => l.includes("127.0.0.2") && l.includes("icon")));
  } finally {
    server.cleanup();
  }
});

test("icons: without the test switch, loopback, private and link-local addresses are never contacted", async () => {
  const server = await startServer({ iconFetch: true, args: ["--icon-fetch-test-port", String(port)] });
  try {
    const a = await makeAccount(server.url, "ike@icons.test");
    const before = [...hits.values()].reduce((x, y) => x + y, 0);
    const domains = ["127.0.0.1", "127.0.0.2", "localhost", "0.0.0.0", "10.0.0.1", "172.16.5.4",
      "192.168.1.1", "169.254.169.254", "100.64.0.1", "224.0.0.1"];
    const icons = await until(async () => {
      const r = await a.api.post("icons", { domains });
      return Object.keys(r.body.icons).length === domains.length && r.body.icons;
    });
    assert.deepEqual(icons, Object.fromEntries(domains.map((d) => [d, null])));
    assert.equal([...hits.values()].reduce((x, y) => x + y, 0), before, "the fixture was never asked");
    assert.equal(server.lines.filter((l) => / icon fetch: non-public address$/.test(l)).length, domains.length);
  } finally {
    await server.close();
  }
});

test("icons: a site that cannot be reached at its monthly refresh keeps its picture and is tried again in a day", async () => {
  const args = ["--icon-fetch-allow-loopback", "--icon-fetch-test-port", String(port)];
  const png = `data:image/png;base64,${PNG.toString("base64")}`;
  const domains = Object.keys(changing);
  const sql = (server, query) => server.sql(query).trim();
  let server = await startServer({ iconFetch: true, args });
  try {
    const a = await makeAccount(server.url, "ida@icons.test");
    const icons = await until(async () => {
      const r = await a.api.post("icons", { domains });
      return Object.keys(r.body.icons).length === domains.length && r.body.icons;
    });
    assert.deepEqual(icons, Object.fromEntries(domains.map((d) => [d, png])));
    await server.stop();

    // A month and a day later the sites fail.
    const monthAgo = Date.now() - 31 * 86400000;
    server.sql(`UPDATE icons SET fetched_ms = ${monthAgo}`);
    later = true;
    server = await startServer({ dir: server.dir, iconFetch: true, args });
    const b = await makeAccount(server.url, "ida2@icons.test");
    assert.deepEqual((await b.api.post("icons", { domains })).body.icons, icons, "the old answer is given at once");
    await until(() => sql(server, "SELECT count(*) FROM icons WHERE fetched_ms > " + monthAgo) === String(domains.length));
    const rows = Object.fromEntries(
      sql(server, "SELECT domain, icon, fetched_ms FROM icons").split("\n").map((l) => l.split("|")).map(([d, icon, at]) => [d, { icon, at: Number(at) }]),
    );
    const dueInADay = Date.now() - 29 * 86400000;
    for (const d of ["127.0.0.13", "127.0.0.14"]) {
      assert.equal(rows[d].icon, png, `${d} keeps its picture`);
      assert.ok(Math.abs(rows[d].at - dueInADay) < 60000, `${d} is due again in a day`);
    }
    // A site that answers it has no icon has none.
    assert.equal(rows["127.0.0.15"].icon, "");
    assert.deepEqual((await b.api.post("icons", { domains })).body.icons, { ...icons, "127.0.0.15": null });
    for (const outcome of ["unreachable", "server error", "no icon"]) {
      assert.ok(server.lines.some((l) => l.endsWith(` icon fetch: ${outcome}`)), outcome);
    }
  } finally {
    later = false;
    await server.close();
  }
});
