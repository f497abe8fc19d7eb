// The API contract: reply shapes, refusals, identities, items and revisions, sync cursors, devices,
// CORS, and what never reaches the log or the database in the clear.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync } from "node:fs";
import http from "node:http";
import { gunzipSync } from "node:zlib";
import { startServer, client, makeAccount, makeVault, makeItem, addMember, envelope, crypto, ACME } from "./harness.mjs";

let server;
before(async () => {
  server = await startServer({ org: ACME });
});
after(() => server.close());

test("me and identity versions: each new identity is the previous plus one, envelopes replaced in the same request", async () => {
  const a = await makeAccount(server.url, "ann@acme.test", { name: "Ann", identity: false });
  let me = await a.api.get("me");
  assert.equal(me.status, 200);
  assert.deepEqual(me.body.user, { id: a.id, name: "Ann", email: "ann@acme.test" });
  assert.equal(me.body.organization.name, "Acme");
  assert.equal(me.body.identity, null);

  await a.setIdentity(a.vaultKey);
  assert.equal(a.identity.version, 1);
  const personal = await makeVault(a, "personal");
  const shared = await makeVault(a, "shared");
  const first = a.identity;

  // A second identity (a new password) with the envelopes re-wrapped to it, in one request.
  const nextKey = crypto.random(32);
  const next = await crypto.deriveIdentity(nextKey);
  const nextKeys = await crypto.importIdentity(next.pkcs8);
  const rewrap = async (v) => ({
    vault: v.id,
    envelope: await crypto.wrapEnvelope({
      vaultKey: v.key, vaultId: v.id, version: 1, recipient: a.id, recipientIdv: 2,
      recipientEcdh: next.ecdh, wrapper: a.id, wrapperIdv: 2, signKey: nextKeys.sign,
    }),
  });

  // One bad envelope refuses the whole request: no new version, no envelope changed.
  const bad = await rewrap(shared);
  bad.envelope.recipient_identity_version = 3;
  let res = await a.api.post("identity", { ecdh: next.ecdh, sign: next.sign, envelopes: [await rewrap(personal), bad] });
  assert.equal(res.status, 409);
  assert.equal((await a.api.get("me")).body.identity.version, 1);
  let sync = (await a.api.get("sync?since=0")).body;
  assert.ok(sync.vaults.every((v) => v.envelope.recipient_identity_version === 1));

  res = await a.api.post("identity", { ecdh: next.ecdh, sign: next.sign, envelopes: [await rewrap(personal), await rewrap(shared)] });
  assert.equal(res.status, 200);
  assert.deepEqual(res.body.identity, { ecdh: next.ecdh, sign: next.sign, version: 2 });
  sync = (await a.api.get("sync?since=0")).body;
  assert.equal(sync.identity.version, 2);
  for (const v of sync.vaults) {
    assert.equal(v.envelope.recipient_identity_version, 2);
    assert.equal(v.wrapper_identity.version, 2);
    assert.equal(v.members[0].needs_reshare, false);
    // The envelope comes back byte for byte, so the app's signature check works on it.
    const key = await crypto.unwrapEnvelope({
      envelope: v.envelope, vaultId: v.id, me: a.id, myEcdh: nextKeys.ecdh, wrapperSign: v.wrapper_identity.sign,
    });
    assert.deepEqual(key, v.id === personal.id ? personal.key : shared.key);
  }
  assert.notEqual(first.ecdh, next.ecdh);

  // An envelope for a vault the account is not in is refused.
  const b = await makeAccount(server.url, "bob@elsewhere.test");
  const bp = await makeVault(b, "personal");
  const foreign = { vault: bp.id, envelope: (await rewrap({ id: bp.id, key: bp.key })).envelope };
  res = await a.api.post("identity", { ecdh: first.ecdh, sign: first.sign, envelopes: [foreign] });
  assert.equal(res.status, 404);
  assert.equal((await a.api.get("me")).body.identity.version, 2);
});

test("older identity versions stay readable: a member's envelope names its wrapper's identity at the version it was made", async () => {
  const owner = await makeAccount(server.url, "olga@acme.test");
  const member = await makeAccount(server.url, "mia@acme.test");
  const v = await makeVault(owner);
  assert.equal((await addMember(owner, member, v, "editor")).status, 200);
  const wrapperV1 = owner.identity;
  await owner.setIdentity(crypto.random(32)); // the owner's password changed; no envelopes moved
  const vault = (await member.api.get("sync?since=0")).body.vaults.find((x) => x.id === v.id);
  assert.equal(vault.wrapper_identity.version, 1);
  assert.equal(vault.wrapper_identity.sign, wrapperV1.sign);
  const ownerRow = vault.members.find((m) => m.user.id === owner.id);
  assert.equal(ownerRow.identity.version, 2);
  assert.equal(ownerRow.needs_reshare, true);
  assert.equal(vault.members.find((m) => m.user.id === member.id).needs_reshare, false);
});

test("vault creation rules", async () => {
  const a = await makeAccount(server.url, "vic@acme.test");
  const solo = await makeAccount(server.url, "sam@solo.test");
  await makeVault(a, "personal");
  const again = makeVault(a, "personal");
  await assert.rejects(again, /personal-exists/);
  await assert.rejects(makeVault(solo, "shared"), /no-sharing/);
  const noIdentity = await makeAccount(server.url, "nia@acme.test", { identity: false });
  const res = await noIdentity.api.post("vaults", {
    id: crypto.uuid(), kind: "personal", meta: "",
    envelope: { version: 1, recipient: noIdentity.id, recipient_identity_version: 1, wrapper: noIdentity.id, wrapper_identity_version: 1, epk: "AA==", iv: "AA==", wrapped: "AA==", signature: "AA==" },
  });
  assert.equal(res.status, 409);
  assert.equal(res.body.error, "no-identity");
  const dup = await a.api.post("vaults", { id: "not-a-uuid", kind: "shared", meta: "", envelope: {} });
  assert.equal(dup.status, 400);
});

test("items: revisions rise with every change; stale revisions and stale key versions are refused", async () => {
  const a = await makeAccount(server.url, "ivy@acme.test");
  const v = await makeVault(a, "personal");
  const { id, res } = await makeItem(a, v);
  assert.equal(res.status, 200);
  assert.equal(res.body.revision, 1);
  assert.equal((await a.api.post("items", { id, vault: v.id, key_version: 1, ciphertext: "AAAA" })).status, 409);

  const ct = await crypto.seal(v.key, crypto.itemAad(v.id, 1, id), { title: "y" });
  let up = await a.api.put(`items/${id}`, { ciphertext: ct, key_version: 1, revision: 1 });
  assert.equal(up.status, 200);
  assert.equal(up.body.revision, 2);

  for (const [what, body, status, code] of [
    ["stale revision", { ciphertext: ct, key_version: 1, revision: 1 }, 409, "conflict"],
    ["future key version", { ciphertext: ct, key_version: 2, revision: 2 }, 409, "stale-key"],
    ["no revision", { ciphertext: ct, key_version: 1 }, 400, "bad-request"],
    ["ciphertext not base64", { ciphertext: "%%%", key_version: 1, revision: 2 }, 400, "bad-request"],
  ]) {
    const r = await a.api.put(`items/${id}`, body);
    assert.equal(r.status, status, what);
    assert.equal(r.body.error, code, what);
    assert.equal(typeof r.body.message, "string", what);
    if (code === "conflict") assert.deepEqual(r.body.item, { revision: 2 });
  }
  const del = await a.api.del(`items/${id}`, { revision: 1 });
  assert.equal(del.status, 409);
  assert.deepEqual(del.body.item, { revision: 2 });
  assert.equal((await a.api.del(`items/${id}`, { revision: 2 })).status, 200);
  // Whoever read the item before it was deleted hears of a conflict; naming the tombstone's revision, of its end.
  const stale = await a.api.put(`items/${id}`, { ciphertext: ct, key_version: 1, revision: 2 });
  assert.deepEqual([stale.status, stale.body.item], [409, { revision: 3 }]);
  const gone = await a.api.put(`items/${id}`, { ciphertext: ct, key_version: 1, revision: 3 });
  assert.deepEqual([gone.status, gone.body.error], [404, "gone"]);
  assert.equal((await a.api.put(`items/${crypto.uuid()}`, { ciphertext: ct, key_version: 1, revision: 1 })).status, 404);
});

test("items in a batch: all stored with revision 1 in one request, or none when one is refused", async () => {
  const a = await makeAccount(server.url, "bay@acme.test");
  const viewer = await makeAccount(server.url, "bee@acme.test");
  const v = await makeVault(a, "shared");
  assert.equal((await addMember(a, viewer, v, "viewer")).status, 200);
  const sealed = async (title) => {
    const id = crypto.uuid();
    return { id, ciphertext: await crypto.seal(v.key, crypto.itemAad(v.id, 1, id), { type: "note", title }) };
  };
  const three = await Promise.all(["A", "B", "C"].map(sealed));
  const ok = await a.api.post("items/batch", { vault: v.id, key_version: 1, items: three });
  assert.equal(ok.status, 200);
  assert.deepEqual(ok.body.items, three.map(({ id }) => ({ id, revision: 1 })));
  const synced = (await a.api.get("sync?since=0")).body.items.filter((i) => i.vault === v.id);
  assert.deepEqual(synced.map((i) => [i.id, i.ciphertext, i.revision]).sort(), three.map(({ id, ciphertext }) => [id, ciphertext, 1]).sort());

  const fresh = await sealed("D");
  // An id taken in a vault the caller isn't in is answered as an unknown item, whichever comes first.
  const theirs = await makeItem(viewer, await makeVault(viewer, "personal"));
  const tooMany = Array.from({ length: 501 }, () => ({ ...fresh, id: crypto.uuid() }));
  for (const [what, who, body, status, code] of [
    ["an id already stored", a, { vault: v.id, key_version: 1, items: [fresh, three[0]] }, 409, "exists"],
    ["an id of someone else's vault, then one stored", a, { vault: v.id, key_version: 1, items: [fresh, { ...fresh, id: theirs.id }, three[1]] }, 404, "not-found"],
    ["an id stored, then one of someone else's vault", a, { vault: v.id, key_version: 1, items: [three[2], { ...fresh, id: theirs.id }] }, 409, "exists"],
    ["one id twice", a, { vault: v.id, key_version: 1, items: [fresh, fresh] }, 400, "bad-request"],
    ["an empty list", a, { vault: v.id, key_version: 1, items: [] }, 400, "bad-request"],
    ["more than 500", a, { vault: v.id, key_version: 1, items: tooMany }, 400, "bad-request"],
    ["a stale key version", a, { vault: v.id, key_version: 2, items: [fresh] }, 409, "stale-key"],
    ["a viewer", viewer, { vault: v.id, key_version: 1, items: [fresh] }, 403, "forbidden"],
    ["a bad ciphertext", a, { vault: v.id, key_version: 1, items: [fresh, { id: crypto.uuid(), ciphertext: "%%%" }] }, 400, "bad-request"],
  ]) {
    const r = await who.api.post("items/batch", body);
    assert.deepEqual([r.status, r.body.error], [status, code], what);
  }
  // Nothing of a refused batch was kept: the fresh item is still new.
  assert.equal((await a.api.post("items/batch", { vault: v.id, key_version: 1, items: [fresh] })).status, 200);
  const count = (await a.api.get("sync?since=0")).body.items.filter((i) => i.vault === v.id).length;
  assert.equal(count, 4);
});

test("sync: cursors move forward, deletions come as tombstones, a newly shared vault brings all its items", async () => {
  const a = await makeAccount(server.url, "cora@acme.test");
  const b = await makeAccount(server.url, "dan@acme.test");
  const v = await makeVault(a, "personal");
  const i1 = await makeItem(a, v);
  const i2 = await makeItem(a, v);

  const full = (await a.api.get("sync?since=0")).body;
  assert.equal(full.full, true);
  assert.deepEqual(full.items.map((i) => i.id), [i1.id, i2.id]);
  const it = full.items[0];
  assert.deepEqual(Object.keys(it).sort(), ["ciphertext", "id", "key_version", "revision", "updated_at", "updated_by", "vault"]);
  assert.equal(it.updated_by, "cora"); // no name given at sign-up: the address before the @
  assert.match(it.updated_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const vault = full.vaults[0];
  for (const k of ["id", "kind", "meta", "key_version", "role", "organization", "members", "envelope", "wrapper_identity", "rotation_needed"])
    assert.ok(k in vault, k);
  assert.equal(full.identity.version, 1);

  const nothing = (await a.api.get(`sync?since=${full.cursor}`)).body;
  assert.equal(nothing.full, false);
  assert.deepEqual(nothing.items, []);
  assert.equal(nothing.cursor, full.cursor);

  await a.api.del(`items/${i1.id}`, { revision: 1 });
  const i3 = await makeItem(a, v);
  const inc = (await a.api.get(`sync?since=${full.cursor}`)).body;
  assert.equal(inc.full, false);
  assert.ok(inc.cursor > full.cursor);
  assert.deepEqual(inc.items.map((i) => [i.id, i.deleted]), [[i1.id, true], [i3.id, false]]);

  // A cursor this server never gave is answered in full.
  const future = (await a.api.get(`sync?since=${inc.cursor + 1000}`)).body;
  assert.equal(future.full, true);
  assert.deepEqual(future.items.map((i) => i.id).sort(), [i2.id, i3.id].sort());
  assert.equal((await a.api.get("sync?since=abc")).status, 400);

  // b's cursor predates the shared vault's items; being added brings all of them.
  const s = await makeVault(a, "shared");
  const s1 = await makeItem(a, s);
  const s2 = await makeItem(a, s);
  const bCursor = (await b.api.get("sync?since=0")).body.cursor;
  assert.ok(bCursor >= (await a.api.get("sync?since=0")).body.cursor);
  assert.equal((await addMember(a, b, s, "viewer")).status, 200);
  const bInc = (await b.api.get(`sync?since=${bCursor}`)).body;
  assert.equal(bInc.full, false);
  assert.deepEqual(bInc.items.map((i) => i.id).sort(), [s1.id, s2.id].sort());
  assert.equal(bInc.vaults.find((x) => x.id === s.id).role, "viewer");
  // ...and nothing of a's personal vault.
  assert.ok(!bInc.vaults.some((x) => x.id === v.id));
});

test("sync: each vault comes with its own members in the order they joined, its own organization and its own wrapper's identity", async () => {
  const me = await makeAccount(server.url, "mira@acme.test", { name: "Mira" });
  const ann = await makeAccount(server.url, "anders@acme.test", { name: "Anders" });
  const bo = await makeAccount(server.url, "bo@acme.test", { name: "Bo" });
  const mine = await makeVault(me, "personal");
  // Two shared vaults the caller joins from different people, the others joining in other orders.
  const first = await makeVault(ann, "shared", "First");
  assert.equal((await addMember(ann, bo, first, "viewer")).status, 200);
  assert.equal((await addMember(ann, me, first, "editor")).status, 200);
  const second = await makeVault(bo, "shared", "Second");
  assert.equal((await addMember(bo, me, second, "manager")).status, 200);
  assert.equal((await addMember(bo, ann, second, "viewer")).status, 200);
  // A later identity of Bo's: the envelope he wrapped for the caller names the one it was made with.
  await bo.setIdentity(crypto.random(32));

  const { vaults } = (await me.api.get("sync?since=0")).body;
  const got = Object.fromEntries(vaults.map((v) => [v.id, v]));
  assert.deepEqual(vaults.map((v) => v.id), [mine.id, first.id, second.id], "the vaults in the order they were made");
  for (const [name, v, role, members, wrapper, organization] of [
    ["personal", mine, "owner", [[me, "owner"]], me, null],
    ["first", first, "editor", [[ann, "owner"], [bo, "viewer"], [me, "editor"]], ann, "Acme"],
    ["second", second, "manager", [[bo, "owner"], [me, "manager"], [ann, "viewer"]], bo, "Acme"],
  ]) {
    const listed = got[v.id];
    assert.equal(listed.role, role, name);
    assert.deepEqual(listed.members.map((m) => [m.user.email, m.role]), members.map(([a, r]) => [a.email, r]), `${name}: members`);
    assert.equal(listed.organization?.name ?? null, organization, `${name}: organization`);
    // Each envelope names its wrapper's identity at the version it was made, and that is the one sent.
    assert.equal(listed.envelope.wrapper, wrapper.id, `${name}: wrapper`);
    assert.equal(listed.wrapper_identity.version, listed.envelope.wrapper_identity_version, `${name}: wrapper version`);
    const key = await crypto.unwrapEnvelope({ envelope: listed.envelope, vaultId: v.id, me: me.id, myEcdh: me.keys.ecdh, wrapperSign: listed.wrapper_identity.sign });
    assert.deepEqual(key, v.key, `${name}: the key opens with the identity sent`);
  }
  // Bo's new identity shows on his member records, not on the wrapper of what he wrapped before.
  const boHere = got[second.id].members.find((m) => m.user.id === bo.id);
  assert.equal(boHere.identity.version, 2);
  assert.equal(got[second.id].wrapper_identity.version, 1);
});

test("a large sync goes out gzipped to a client that accepts it, and is the same answer unpacked", async () => {
  const a = await makeAccount(server.url, "zip@example.test");
  const v = await makeVault(a, "personal");
  for (let i = 0; i < 24; i++)
    assert.equal((await a.api.post("items", { id: crypto.uuid(), vault: v.id, key_version: 1, ciphertext: crypto.b64(crypto.random(4096)) })).status, 200);
  const get = (encoding) => new Promise((resolve, reject) => {
    const { hostname, port } = new URL(server.url);
    const headers = { Authorization: `Bearer ${a.api.token}`, ...(encoding ? { "Accept-Encoding": encoding } : {}) };
    http.get({ host: hostname, port, path: "/api/v1/sync?since=0", headers, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ headers: res.headers, body: Buffer.concat(chunks) }));
    }).on("error", reject);
  });
  const plain = await get(null);
  const zipped = await get("gzip, deflate");
  assert.equal(plain.headers["content-encoding"], undefined);
  assert.equal(zipped.headers["content-encoding"], "gzip");
  assert.match(zipped.headers.vary, /Accept-Encoding/);
  assert.ok(zipped.body.length < plain.body.length * 0.9, `${zipped.body.length} of ${plain.body.length} bytes`);
  assert.deepEqual(JSON.parse(gunzipSync(zipped.body)), JSON.parse(plain.body));
  // A small answer is sent as it is (fetch asks for gzip by itself).
  const me = await a.api.get("me");
  assert.equal(me.headers.get("content-encoding"), null);
});

test("devices: list, sign out another device and the current one; a signed-out token gets 401", async () => {
  const a = await makeAccount(server.url, "eve@acme.test", { device: "Laptop" });
  const { verifier, challenge } = await crypto.pkcePair();
  const signin = await fetch(`${server.url}/account/api/signin`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: a.email, auth_key: a.authKey, challenge }),
  }).then((r) => r.json());
  const ex = await client(server.url).post("link/exchange", { code: signin.code, verifier, device: "Desktop" });
  const second = client(server.url, ex.body.token);
  const list = (await a.api.get("devices")).body.devices;
  assert.deepEqual(list.map((d) => [d.name, d.current]), [["Laptop", true], ["Desktop", false]]);
  assert.ok(list[0].last_seen_at === null || typeof list[0].last_seen_at === "string");

  assert.equal((await a.api.del(`devices/${ex.body.device.key_id}`)).status, 200);
  assert.equal((await second.get("me")).status, 401);
  assert.equal((await second.get("sync?since=0")).status, 401);
  const other = await makeAccount(server.url, "fay@acme.test");
  assert.equal((await other.api.del(`devices/${a.keyId}`)).status, 404, "another account's device");
  assert.equal((await a.api.del("devices/current")).status, 200);
  assert.equal((await a.api.get("me")).status, 401);
  for (const auth of ["", "Bearer ", "Bearer nonsense", "Basic abc"]) {
    const r = await fetch(`${server.url}/api/v1/me`, { headers: auth ? { Authorization: auth } : {} });
    assert.equal(r.status, 401, auth);
    assert.equal((await r.json()).error, "unauthorized");
  }
});

test("CORS: the app's origin is preflighted and allowed, other origins are not", async () => {
  const pre = await fetch(`${server.url}/api/v1/sync?since=0`, {
    method: "OPTIONS",
    headers: { Origin: "zentra://localhost", "Access-Control-Request-Method": "GET", "Access-Control-Request-Headers": "authorization,content-type" },
  });
  assert.ok(pre.status >= 200 && pre.status < 300);
  assert.equal(pre.headers.get("access-control-allow-origin"), "zentra://localhost");
  assert.match(pre.headers.get("access-control-allow-headers"), /Authorization/);
  assert.match(pre.headers.get("access-control-allow-headers"), /Content-Type/);
  assert.match(pre.headers.get("access-control-allow-methods"), /DELETE/);
  assert.equal(pre.headers.get("access-control-allow-credentials"), null);
  const real = await fetch(`${server.url}/api/v1/me`, { headers: { Origin: "zentra://localhost" } });
  assert.equal(real.headers.get("access-control-allow-origin"), "zentra://localhost");
  const evil = await fetch(`${server.url}/api/v1/me`, { method: "OPTIONS", headers: { Origin: "https://evil.test", "Access-Control-Request-Method": "GET" } });
  assert.equal(evil.headers.get("access-control-allow-origin"), null);
});

test("refusals are {error, message} records", async () => {
  const a = await makeAccount(server.url, "gus@acme.test");
  const cases = [
    ["GET", "nowhere", undefined, 404, "not-found"],
    ["DELETE", "me", undefined, 405, "method-not-allowed"],
    ["POST", "items", "not json", 400, "bad-request"],
    ["POST", "vaults", { id: crypto.uuid(), kind: "family", meta: "", envelope: {} }, 400, "bad-request"],
    ["PATCH", `vaults/${crypto.uuid()}`, { meta: "" }, 404, "not-found"],
  ];
  for (const [method, path, body, status, code] of cases) {
    const r = await fetch(`${server.url}/api/v1/${path}`, {
      method, headers: { Authorization: `Bearer ${a.api.token}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
    });
    const j = await r.json();
    assert.equal(r.status, status, `${method} ${path}`);
    assert.equal(j.error, code, `${method} ${path}`);
    assert.ok(j.message.length > 0);
  }
});

test("secrets: no token, authentication key or ciphertext in the log or in the database file in clear", async () => {
  const a = await makeAccount(server.url, "hal@acme.test");
  const v = await makeVault(a, "personal");
  const item = await makeItem(a, v);
  await a.api.get(`sync?since=0`);
  const log = server.lines.join("\n");
  assert.ok(log.includes("/api/v1/sync"), "the log has request lines");
  for (const secret of [a.api.token, a.authKey, item.ciphertext.slice(0, 40)])
    assert.ok(!log.includes(secret), "log leaks a secret");
  // On PostgreSQL, every stored row as text stands in for the file.
  const files = server.postgres
    ? ["users", "devices", "link_codes"].map((t) => server.sql(`SELECT r::text FROM ${t} r`))
    : [server.data, `${server.data}-wal`].filter(existsSync).map((f) => readFileSync(f).toString("latin1"));
  for (const secret of [a.api.token, a.authKey])
    assert.ok(!files.some((f) => f.includes(secret)), "database holds a secret in clear");
  assert.ok(files.some((f) => f.includes("$argon2id$")), "auth keys are stored as Argon2id hashes");
});

test("icons: at most 50 sites; sites the server has no icon for are answered with null", async () => {
  const a = await makeAccount(server.url, "ian@acme.test");
  const r = await a.api.post("icons", { domains: ["example.com", "Not A Domain", 7, "github.com"] });
  assert.equal(r.status, 200);
  assert.deepEqual(r.body.icons, { "example.com": null, "github.com": null });
  const many = await a.api.post("icons", { domains: Array.from({ length: 51 }, (_, i) => `s${i}.test`) });
  assert.equal(many.status, 400);
  assert.equal((await client(server.url).post("icons", { domains: [] })).status, 401);
});

test("admin: deleting an account ends its memberships, deletes vaults nobody else is in, and marks the rest for a new key", async () => {
  const owner = await makeAccount(server.url, "ola@acme.test");
  const gone = await makeAccount(server.url, "gone@acme.test");
  const mine = await makeVault(gone, "personal");
  const team = await makeVault(owner);
  await addMember(owner, gone, team, "manager");
  const item = await makeItem(gone, team);
  server.admin("delete-account", "gone@acme.test");
  assert.equal((await gone.api.get("me")).status, 401);
  const s = (await owner.api.get("sync?since=0")).body;
  const v = s.vaults.find((x) => x.id === team.id);
  assert.equal(v.rotation_needed, true);
  assert.deepEqual(v.members.map((m) => m.user.id), [owner.id]);
  assert.equal(s.items.find((i) => i.id === item.id).updated_by, "");
  assert.ok(!server.admin("list-accounts").includes("gone@acme.test"));
  const left = server.sql(`SELECT COUNT(*) FROM vaults WHERE id = '${mine.id}'`);
  assert.equal(left.trim(), "0", "the personal vault went with the account");
});
