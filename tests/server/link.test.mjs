// Signing a device in: the account pages, the account API behind them, the one-time PKCE code,
// and the handoff the page seals, opened with the app's own crypto module.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, client, accountPost, crypto } from "./harness.mjs";
import { authKey, sealHandoff, sealPrevious, openPrevious, linkAddress } from "../../server/pages/handoff.js";

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

test("account pages and the app's crypto module are served with a strict content policy; nothing else is", async () => {
  const address = `${server.url}/account/link/?challenge=x&state=y&device=Linux&return=app&vault_pk=z&previous=1`;
  for (const [path, status, type] of [
    [address.slice(server.url.length), 200, "text/html"],
    ["/account/assets/link.js", 200, "text/javascript"],
    ["/account/assets/handoff.js", 200, "text/javascript"],
    ["/account/assets/account.css", 200, "text/css"],
    ["/account/lib/crypto.js", 200, "text/javascript"],
    ["/account/settings/", 200, "text/html"],
    ["/account/assets/..%2f..%2fCMakeLists.txt", "refused"],
    ["/account/assets/../../CMakeLists.txt", "refused"],
    ["/account/lib/missing.js", "refused"],
    ["/account/lib/../../CMakeLists.txt", "refused"],
  ]) {
    const r = await fetch(server.url + path, { redirect: "manual" });
    if (status === "refused") assert.ok(r.status === 400 || r.status === 404, `${path}: ${r.status}`);
    else assert.equal(r.status, status, path);
    if (type) {
      assert.ok(r.headers.get("content-type").startsWith(type), path);
      assert.match(r.headers.get("content-security-policy"), /script-src 'self'/);
      assert.equal(r.headers.get("referrer-policy"), "no-referrer");
    }
  }
  const log = server.lines.join("\n");
  assert.ok(!log.includes("vault_pk") && !log.includes("challenge="), "the sign-in query stays out of the log");
});

test("the code exchange: single use, bound to the PKCE verifier, short-lived", async () => {
  const auth = crypto.b64(crypto.random(32));
  let pkce = await crypto.pkcePair();
  const up = await accountPost(server.url, "signup", { email: " Kim@Example.test ", name: "Kim", auth_key: auth, challenge: pkce.challenge });
  assert.equal(up.status, 201);
  assert.equal(up.body.email, "kim@example.test");
  const anon = client(server.url);

  // A wrong verifier burns the code.
  let r = await anon.post("link/exchange", { code: up.body.code, verifier: "x".repeat(64), device: "Linux" });
  assert.deepEqual([r.status, r.body.error], [400, "bad-code"]);
  r = await anon.post("link/exchange", { code: up.body.code, verifier: pkce.verifier, device: "Linux" });
  assert.equal(r.status, 400);

  pkce = await crypto.pkcePair();
  const signin = await accountPost(server.url, "signin", { email: "kim@example.test", auth_key: auth, challenge: pkce.challenge });
  assert.equal(signin.status, 200);
  r = await anon.post("link/exchange", { code: signin.body.code, verifier: pkce.verifier, device: "Work laptop" });
  assert.equal(r.status, 200);
  assert.match(r.body.token, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(r.body.device.name, "Work laptop");
  assert.equal((await client(server.url, r.body.token).get("me")).body.user.email, "kim@example.test");
  r = await anon.post("link/exchange", { code: signin.body.code, verifier: pkce.verifier, device: "Again" });
  assert.equal(r.status, 400, "a code is used once");

  // An expired code is refused even with the right verifier.
  pkce = await crypto.pkcePair();
  const late = await accountPost(server.url, "signin", { email: "kim@example.test", auth_key: auth, challenge: pkce.challenge });
  server.sql("UPDATE link_codes SET expires_ms = 0");
  r = await anon.post("link/exchange", { code: late.body.code, verifier: pkce.verifier, device: "Late" });
  assert.equal(r.status, 400);

  // Sign-in refusals: the same answer for a wrong key and an unknown address.
  for (const body of [
    { email: "kim@example.test", auth_key: crypto.b64(crypto.random(32)) },
    { email: "nobody@example.test", auth_key: auth },
  ]) {
    const res = await accountPost(server.url, "signin", body);
    assert.deepEqual([res.status, res.body.error], [401, "wrong-password"]);
  }
  const dup = await accountPost(server.url, "signup", { email: "KIM@example.test", auth_key: auth });
  assert.deepEqual([dup.status, dup.body.error], [409, "email-taken"]);
  for (const body of [
    { email: "not an address", auth_key: auth },
    { email: "x@example.test", auth_key: "short" },
    { email: "x@example.test", auth_key: auth, challenge: "not-a-challenge" },
  ]) assert.equal((await accountPost(server.url, "signup", body)).status, 400, JSON.stringify(body));
  // An unlock (no challenge) signs in without a code.
  const unlock = await accountPost(server.url, "signin", { email: "kim@example.test", auth_key: auth });
  assert.equal(unlock.body.code, undefined);
});

// What the page does, step by step, and what the app does with the address it ends at.
async function pageSignIn(what, email, password, { previous = false, name } = {}) {
  const pkce = await crypto.pkcePair();
  const handoff = await crypto.handoffStart();
  const state = crypto.b64url(crypto.random(24));
  const { vault } = await crypto.passwordKeys(email, password);
  const res = await accountPost(server.url, what, {
    email: crypto.normalEmail(email), name, auth_key: await authKey(vault), challenge: pkce.challenge, previous,
  });
  if (res.status >= 300) return { res };
  const prev = res.body.previous ? await sealHandoff(await openPrevious(res.body.previous, vault), res.body.email, handoff.vaultPk) : "";
  const address = linkAddress({ state, code: res.body.code, vault: await sealHandoff(vault, res.body.email, handoff.vaultPk), previous: prev });
  // The app's side.
  const url = new URL(address);
  assert.equal(url.protocol + url.host, "zentrapass:link");
  assert.equal(url.searchParams.get("state"), state);
  const frag = crypto.parseHandoffFragment(url.hash);
  const opened = await crypto.handoffOpen(frag.vault, handoff.privateKey);
  const previousKey = frag.previous ? (await crypto.handoffOpen(frag.previous, handoff.privateKey)).vault : null;
  const ex = await client(server.url).post("link/exchange", { code: url.searchParams.get("code"), verifier: pkce.verifier, device: "Linux" });
  return { res, vault, opened, previousKey, token: ex.body.token };
}

test("sign-up and sign-in hand over the account vault key sealed to the app; a password change hands over the previous one", async () => {
  const up = await pageSignIn("signup", "Lena@Example.test", "correct horse battery", { name: "Lena" });
  assert.equal(up.res.status, 201);
  assert.equal(up.opened.email, "lena@example.test");
  assert.deepEqual(up.opened.vault, up.vault);
  assert.equal(up.previousKey, null);
  assert.equal((await client(server.url, up.token).get("me")).status, 200);

  // Change the password (what the settings page sends).
  const old = (await crypto.passwordKeys("lena@example.test", "correct horse battery")).vault;
  const next = (await crypto.passwordKeys("lena@example.test", "a new passphrase here")).vault;
  const wrong = await accountPost(server.url, "change", {
    email: "lena@example.test", auth_key: await authKey(next), new_auth_key: await authKey(next), previous: await sealPrevious(old, next),
  });
  assert.equal(wrong.status, 401, "the current password is checked");
  const changed = await accountPost(server.url, "change", {
    email: "lena@example.test", auth_key: await authKey(old), new_auth_key: await authKey(next), previous: await sealPrevious(old, next),
  });
  assert.equal(changed.status, 200);

  assert.equal((await pageSignIn("signin", "lena@example.test", "correct horse battery")).res.status, 401);
  const withPrevious = await pageSignIn("signin", "lena@example.test", "a new passphrase here", { previous: true });
  assert.deepEqual(withPrevious.opened.vault, next);
  assert.deepEqual(withPrevious.previousKey, old);
  const without = await pageSignIn("signin", "lena@example.test", "a new passphrase here", { previous: false });
  assert.equal(without.previousKey, null);
  // The device signed in before the change stays signed in.
  assert.equal((await client(server.url, up.token).get("me")).status, 200);
});
