// Shared vaults against the real server: creating, adding a teammate who then sees the items,
// roles, sharing again after the teammate lost their old identity, removal followed by a new key,
// leaving, deleting, and the new key an owner's sync makes when someone leaves the organisation.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { changeAccount, makeDevice, noServer, reply, signIn, signUp, startServer } from "../fixtures/vault/harness.mjs";
import { readCache } from "../../web/src/lib/vault/cache.js";

let server;
let alice;
let bob;
const ALICE = { email: "alice@acme.test", password: "alice password 1" };
const BOB = { email: "bob@acme.test", password: "bob password 1" };

before(async () => {
  if (noServer) return;
  server = await startServer();
  server.admin("create-org", "Acme", "--domain", "acme.test", "--can-share");
  alice = await makeDevice(server.url);
  await signUp(alice, server.url, { ...ALICE, name: "Alice" });
  bob = await makeDevice(server.url);
  await signUp(bob, server.url, { ...BOB, name: "Bob" });
  // Organizations admit people by the administrator's word, not by their address's domain.
  server.admin("add-to-org", ALICE.email, "Acme");
  server.admin("add-to-org", BOB.email, "Acme");
});
after(async () => {
  await server?.stop();
});

const opts = { skip: noServer, timeout: 120000 };
const cachedVault = async (device, id) => (await readCache(device.local)).vaults.find((v) => v.id === id);

test("a shared vault: teammate added sees its items after one sync, roles, re-share, removal and a new key", opts, async () => {
  const { id } = await alice.send({ type: "create-vault", name: "Team", description: "Our logins" });
  let team = (await alice.send({ type: "vaults" })).vaults.find((v) => v.id === id);
  assert.deepEqual(
    [team.kind, team.name, team.description, team.role, team.open, team.canEdit, team.canManage, team.keyVersion],
    ["shared", "Team", "Our logins", "owner", true, true, true, 1],
  );
  assert.equal((await alice.send({ type: "vaults" })).vaults[0].kind, "personal", "the personal vault comes first");
  await alice.send({ type: "rename-vault", id, name: "Team A", description: "" });
  for (const title of ["one", "two", "three"]) {
    await alice.send({ type: "save-item", entry: { vault: id, item: { type: "note", title } } });
  }

  const { people } = await alice.send({ type: "candidates", id, q: "bob" });
  const person = people.find((p) => p.user.email === BOB.email);
  assert.ok(person, "bob is a candidate");
  assert.deepEqual(await alice.send({ type: "add-member", id, person }), {});
  team = (await alice.send({ type: "vaults" })).vaults.find((v) => v.id === id);
  assert.equal(team.members.find((m) => m.user.email === BOB.email).role, "editor");

  await bob.send({ type: "sync" });
  const bobs = (await bob.send({ type: "vaults" })).vaults.find((v) => v.id === id);
  assert.deepEqual([bobs.name, bobs.open, bobs.role, bobs.canManage], ["Team A", true, "editor", false]);
  assert.deepEqual((await bob.send({ type: "entries" })).entries.filter((e) => e.vault === id).map((e) => e.item.title).sort(), ["one", "three", "two"]);

  await alice.send({ type: "set-role", id, userId: person.user.id, role: "manager" });
  await bob.send({ type: "sync" });
  assert.equal((await bob.send({ type: "vaults" })).vaults.find((v) => v.id === id).role, "manager");

  // Bob loses his old identity (two password changes, then starting over): his copy of the key
  // no longer opens until Alice shares the vault again.
  await changeAccount(server.url, { ...BOB, newPassword: "bob password 2" });
  await changeAccount(server.url, { email: BOB.email, password: "bob password 2", newPassword: "bob password 3" });
  await bob.send({ type: "lock" });
  await assert.rejects(signIn(bob, server.url, { email: BOB.email, password: "bob password 3" }, { type: "unlock-zentra" }), (e) => e.code === "needs-previous");
  await bob.send({ type: "start-over" });
  assert.equal((await bob.send({ type: "vaults" })).vaults.find((v) => v.id === id).open, false);
  await alice.send({ type: "sync" });
  const member = (await cachedVault(alice, id)).members.find((m) => m.user.id === person.user.id);
  assert.equal(member.needs_reshare, true);
  assert.deepEqual(await alice.send({ type: "reshare", id, member }), {});
  await bob.send({ type: "sync" });
  assert.equal((await bob.send({ type: "vaults" })).vaults.find((v) => v.id === id).open, true);
  assert.equal((await bob.send({ type: "entries" })).entries.filter((e) => e.vault === id).length, 3);

  // Removing Bob moves the vault to a new key; every item is sealed again for it.
  assert.deepEqual(await alice.send({ type: "remove-member", id, userId: person.user.id }), {});
  const rotated = await cachedVault(alice, id);
  assert.equal(rotated.key_version, 2);
  const items = Object.values((await readCache(alice.local)).items).filter((r) => r.vault === id);
  assert.equal(items.length, 3);
  assert.ok(items.every((r) => r.key_version === 2));
  assert.equal((await alice.send({ type: "entries" })).entries.filter((e) => e.vault === id).length, 3);
  assert.equal((await alice.send({ type: "vaults" })).vaults.find((v) => v.id === id).name, "Team A", "the name was sealed again");
  await bob.send({ type: "sync" });
  assert.equal(await cachedVault(bob, id), undefined);
  assert.equal((await bob.send({ type: "entries" })).entries.filter((e) => e.vault === id).length, 0);

  assert.deepEqual(await reply(alice, { type: "rotate-vault", id: "6f1c2d9e-0000-4000-8000-000000000000" }), {
    error: "gone",
    message: "That vault is gone.",
  });
});

test("leaving and deleting", opts, async () => {
  const { id } = await alice.send({ type: "create-vault", name: "Side" });
  await alice.send({ type: "save-item", entry: { vault: id, item: { type: "note", title: "side note" } } });
  const { people } = await alice.send({ type: "candidates", id, q: "" });
  await alice.send({ type: "add-member", id, person: people.find((p) => p.user.email === BOB.email), role: "viewer" });
  await bob.send({ type: "sync" });
  assert.equal((await bob.send({ type: "entries" })).entries.filter((e) => e.vault === id).length, 1);
  assert.deepEqual(await bob.send({ type: "leave-vault", id }), {});
  assert.equal(await cachedVault(bob, id), undefined);
  assert.equal(Object.values((await readCache(bob.local)).items).filter((r) => r.vault === id).length, 0);

  assert.deepEqual(await alice.send({ type: "delete-vault", id }), {});
  assert.equal(await cachedVault(alice, id), undefined);
});

test("someone who held the key leaves the organisation: the owner's next sync moves the vault to a new key", opts, async () => {
  const carol = await makeDevice(server.url);
  await signUp(carol, server.url, { email: "carol@acme.test", password: "carol password" });
  server.admin("add-to-org", "carol@acme.test", "Acme");
  const { id } = await alice.send({ type: "create-vault", name: "Ops" });
  await alice.send({ type: "save-item", entry: { vault: id, item: { type: "note", title: "ops" } } });
  const { people } = await alice.send({ type: "candidates", id, q: "carol" });
  await alice.send({ type: "add-member", id, person: people[0] });
  await carol.send({ type: "sync" });
  assert.equal((await carol.send({ type: "vaults" })).vaults.find((v) => v.id === id).open, true);

  server.admin("remove-from-org", "carol@acme.test");
  await alice.send({ type: "sync" });
  const vault = await cachedVault(alice, id);
  assert.equal(vault.key_version, 2);
  assert.equal(vault.rotation_needed, false);
  assert.equal((await alice.send({ type: "entries" })).entries.find((e) => e.vault === id).item.title, "ops");
});
