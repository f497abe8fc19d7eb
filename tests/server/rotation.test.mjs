// Moving a vault to a new key: all or nothing, and the marks it clears.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, makeAccount, makeVault, makeItem, addMember, envelope, crypto, ACME } from "./harness.mjs";

let server;
before(async () => {
  server = await startServer({ org: ACME });
});
after(() => server.close());

test("a rotation missing an envelope or an item changes nothing; a complete one applies whole", async () => {
  const owner = await makeAccount(server.url, "rose@acme.test");
  const member = await makeAccount(server.url, "ravi@acme.test");
  const leaver = await makeAccount(server.url, "lee@acme.test");
  const v = await makeVault(owner);
  await addMember(owner, member, v, "editor");
  await addMember(owner, leaver, v, "viewer");
  const items = [await makeItem(owner, v), await makeItem(member, v)];

  // Someone who held the key leaves the organization: the vault must move to a new key.
  server.admin("remove-from-org", "lee@acme.test");
  let vault = (await owner.api.get("sync?since=0")).body.vaults.find((x) => x.id === v.id);
  assert.equal(vault.rotation_needed, true);
  assert.deepEqual(vault.members.map((m) => m.user.email).sort(), ["ravi@acme.test", "rose@acme.test"]);

  // The member changes password: the key must be shared again.
  await member.setIdentity(crypto.random(32));
  vault = (await owner.api.get("sync?since=0")).body.vaults.find((x) => x.id === v.id);
  assert.equal(vault.members.find((m) => m.user.id === member.id).needs_reshare, true);

  const key = crypto.newVaultKey();
  const envelopes = [await envelope(owner, owner, v.id, key, 2), await envelope(owner, member, v.id, key, 2)];
  const sealed = await Promise.all(items.map(async (i) => ({
    id: i.id, revision: 1, ciphertext: await crypto.seal(key, crypto.itemAad(v.id, 2, i.id), { title: "again" }),
  })));
  const meta = await crypto.seal(key, crypto.metaAad(v.id, 2), { name: "Team", description: "" });
  const cursor = (await owner.api.get("sync?since=0")).body.cursor;

  for (const [what, body, status] of [
    ["an envelope missing", { key_version: 2, meta, envelopes: envelopes.slice(0, 1), items: sealed }, 409],
    ["an item missing", { key_version: 2, meta, envelopes, items: sealed.slice(1) }, 409],
    ["a stale item revision", { key_version: 2, meta, envelopes, items: [sealed[0], { ...sealed[1], revision: 7 }] }, 409],
    ["skipping a version", { key_version: 3, meta, envelopes, items: sealed }, 409],
    ["the name left behind", { key_version: 2, meta: null, envelopes, items: sealed }, 400],
  ]) {
    const r = await owner.api.post(`vaults/${v.id}/rotate`, body);
    assert.equal(r.status, status, what);
    assert.ok(r.body.error && r.body.message, what);
  }
  let s = (await owner.api.get(`sync?since=${cursor}`)).body;
  assert.deepEqual(s.items, [], "a refused rotation changed nothing");
  assert.equal(s.vaults.find((x) => x.id === v.id).key_version, 1);

  assert.equal((await owner.api.post(`vaults/${v.id}/rotate`, { key_version: 2, meta, envelopes, items: sealed })).status, 200);
  s = (await member.api.get(`sync?since=${cursor}`)).body;
  vault = s.vaults.find((x) => x.id === v.id);
  assert.equal(vault.key_version, 2);
  assert.equal(vault.meta, meta);
  assert.equal(vault.rotation_needed, false);
  assert.ok(vault.members.every((m) => !m.needs_reshare));
  assert.deepEqual(s.items.map((i) => [i.key_version, i.revision]).sort(), [[2, 2], [2, 2]]);
  const got = await crypto.unwrapEnvelope({ envelope: vault.envelope, vaultId: v.id, me: member.id, myEcdh: member.keys.ecdh, wrapperSign: vault.wrapper_identity.sign });
  assert.deepEqual(got, key);

  // A second device that raced with the same version loses.
  const again = await owner.api.post(`vaults/${v.id}/rotate`, { key_version: 2, meta, envelopes, items: sealed });
  assert.equal(again.status, 409);
  // And an item saved under the old key is refused.
  const old = await makeItem(owner, v);
  assert.equal(old.res.status, 409);
  assert.equal(old.res.body.error, "stale-key");
});
