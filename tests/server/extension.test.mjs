// The server's side of the browser extension: which extensions a sign-in may return to, and the
// API's CORS for their pages.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { startServer } from "./harness.mjs";

const CHROMIUM = "daejghhamlnbgemboeajhacicnachpem";
const FIREFOX = "0b7c0bfa-5b8e-4c57-9a1e-0d1c2b3a4f5e";
let server;

before(async () => {
  server = await startServer({ args: ["--allow-extension", CHROMIUM, "--allow-extension", FIREFOX] });
});
after(() => server.close());

const link = (query) => fetch(`${server.url}/account/link/?state=s&vault_pk=k&challenge=c&${query}`);

test("the sign-in page is served for an allowed extension only", async () => {
  for (const [query, status] of [
    [`return=extension&ext=${CHROMIUM}`, 200],
    [`return=extension&ext=${FIREFOX}`, 200],
    ["return=app", 200],
    ["return=extension&ext=abcdefghijklmnopabcdefghijklmnop", 400],
    ["return=extension", 400],
    [`return=extension&ext=${CHROMIUM}/../x`, 400],
  ]) {
    const res = await link(query);
    assert.equal(res.status, status, query);
  }
});

test("API preflights and answers carry CORS for the allowed extensions' origins only", async () => {
  for (const [origin, allowed] of [
    [`chrome-extension://${CHROMIUM}`, true],
    [`moz-extension://${FIREFOX}`, true],
    ["chrome-extension://abcdefghijklmnopabcdefghijklmnop", false],
    ["https://evil.example", false],
  ]) {
    const pre = await fetch(`${server.url}/api/v1/me`, {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Method": "GET", "Access-Control-Request-Headers": "authorization" },
    });
    assert.equal(pre.headers.get("access-control-allow-origin"), allowed ? origin : null, origin);
    const res = await fetch(`${server.url}/api/v1/me`, { headers: { Origin: origin } });
    assert.equal(res.headers.get("access-control-allow-origin"), allowed ? origin : null, origin);
  }
});

test("an --allow-extension value that is not an extension id stops the server", () => {
  for (const bad of ["*", "abc", "https://x.example", `${CHROMIUM}x`, "../etc"]) {
    const run = spawnSync(process.env.ZENTRA_SERVER_BIN, ["--listen", "127.0.0.1:0", "--data", `${server.dir}/other.db`, "--allow-extension", bad], { encoding: "utf8", timeout: 5000 });
    assert.equal(run.status, 2, bad);
    assert.match(run.stderr, /is not an extension id/);
  }
});
