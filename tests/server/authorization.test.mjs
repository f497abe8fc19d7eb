// Who may do what in a shared vault, as one table: each row runs one action in a fresh vault as
// each kind of account and expects the status the server answers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, makeAccount, makeVault, makeItem, addMember, envelope, crypto, ACME } from "./harness.mjs";

let server;
const people = {};
before(async () => {
  server = await startServer({ org: ACME });
  for (const who of ["owner", "manager", "editor", "viewer", "outsider", "newcomer"])
    people[who] = await makeAccount(server.url, `${who}@acme.test`);
  people.stranger = await makeAccount(server.url, "stranger@other.test");
});
after(() => server.close());

// A vault with one member of each role and one item.
async function fixture() {
  const v = await makeVault(people.owner);
  for (const role of ["manager", "editor", "viewer"]) await addMember(people.owner, people[role], v, role);
  const item = await makeItem(people.owner, v);
  return { v, item };
}

async function rotateAs(actor, v, item) {
  const key = crypto.newVaultKey();
  const envelopes = [];
  for (const who of ["owner", "manager", "editor", "viewer"])
    envelopes.push(await envelope(actor, people[who], v.id, key, 2));
  const meta = await crypto.seal(key, crypto.metaAad(v.id, 2), { name: "Team", description: "" });
  const ciphertext = await crypto.seal(key, crypto.itemAad(v.id, 2, item.id), { title: "x" });
  return actor.api.post(`vaults/${v.id}/rotate`, { key_version: 2, meta, envelopes, items: [{ id: item.id, revision: 1, ciphertext }] });
}

const actors = ["owner", "manager", "editor", "viewer", "outsider"];
// Expected status per actor, in the order of `actors`.
const table = [
  ["read the vault in sync", [200, 200, 200, 200, 404], async (a, { v }) => {
    const s = (await a.api.get("sync?since=0")).body;
    return s.vaults.some((x) => x.id === v.id) ? { status: 200 } : { status: 404 };
  }],
  ["create an item", [200, 200, 200, 403, 404], (a, { v }) => makeItem(a, v).then((r) => r.res)],
  ["update an item", [200, 200, 200, 403, 404], async (a, { v, item }) =>
    a.api.put(`items/${item.id}`, { ciphertext: item.ciphertext, key_version: 1, revision: 1 })],
  ["delete an item", [200, 200, 200, 403, 404], (a, { item }) => a.api.del(`items/${item.id}`, { revision: 1 })],
  ["rename the vault", [200, 200, 403, 403, 404], (a, { v }) => a.api.patch(`vaults/${v.id}`, { meta: "AAAA" })],
  ["list candidates", [200, 200, 403, 403, 404], (a, { v }) => a.api.get(`vaults/${v.id}/candidates?q=`)],
  ["add a member", [200, 200, 403, 403, 404], (a, { v }) => addMember(a, people.newcomer, v, "editor")],
  ["make the editor an owner", [200, 403, 403, 403, 404], (a, { v }) => a.api.put(`vaults/${v.id}/members/${people.editor.id}`, { role: "owner" })],
  ["make the viewer an editor", [200, 200, 403, 403, 404], (a, { v }) => a.api.put(`vaults/${v.id}/members/${people.viewer.id}`, { role: "editor" })],
  ["change the owner's role", [403, 403, 403, 403, 404], (a, { v }) => a.api.put(`vaults/${v.id}/members/${people.owner.id}`, { role: "viewer" })],
  // For the editor this is leaving, which every member but an owner may do.
  ["remove the editor", [200, 200, 200, 403, 404], (a, { v }) => a.api.del(`vaults/${v.id}/members/${people.editor.id}`)],
  ["remove the owner", [403, 403, 403, 403, 404], (a, { v }) => a.api.del(`vaults/${v.id}/members/${people.owner.id}`)],
  ["leave", [403, 200, 200, 200, 404], (a, { v }) => a.api.del(`vaults/${v.id}/members/${a.id}`)],
  ["change the key", [200, 200, 403, 403, 404], (a, { v, item }) => rotateAs(a, v, item)],
  ["delete the vault", [200, 403, 403, 403, 404], (a, { v }) => a.api.del(`vaults/${v.id}`)],
];

for (const [action, expected, run] of table) {
  test(`authorization: ${action}`, async () => {
    for (const [i, who] of actors.entries()) {
      const ctx = await fixture();
      const res = await run(people[who], ctx);
      assert.equal(res.status, expected[i], `${who} may${expected[i] === 200 ? "" : " not"} ${action}: ${JSON.stringify(res.body)}`);
      if (res.status >= 400 && res.body) assert.ok(res.body.error && res.body.message, "refusal shape");
    }
  });
}

test("authorization: nobody changes their own role; outside the organization nobody is added; an item of another account is not found", async () => {
  const { v, item } = await fixture();
  for (const who of ["owner", "manager"]) {
    const r = await people[who].api.put(`vaults/${v.id}/members/${people[who].id}`, { role: "editor" });
    assert.equal(r.status, 403);
    assert.equal(r.body.error, "own-role");
  }
  const r = await addMember(people.owner, people.stranger, v, "editor");
  assert.equal(r.status, 404);
  const cands = (await people.owner.api.get(`vaults/${v.id}/candidates?q=`)).body.people.map((p) => p.user.email);
  assert.ok(cands.includes("outsider@acme.test") && !cands.includes("stranger@other.test") && !cands.includes("editor@acme.test"));
  const q = (await people.owner.api.get(`vaults/${v.id}/candidates?q=${encodeURIComponent("OUTS")}`)).body.people;
  assert.deepEqual(q.map((p) => p.user.email), ["outsider@acme.test"]);
  assert.equal(q[0].identity.version, 1);
  for (const [method, path, body] of [
    ["get", "sync?since=0"],
    ["put", `items/${item.id}`, { ciphertext: item.ciphertext, key_version: 1, revision: 1 }],
    ["del", `items/${item.id}`, { revision: 1 }],
    ["del", `vaults/${v.id}`],
    ["get", `vaults/${v.id}/candidates?q=`],
  ]) {
    const res = await people.stranger.api[method](path, body);
    if (method === "get" && path.startsWith("sync")) assert.ok(!res.body.vaults.some((x) => x.id === v.id));
    else assert.equal(res.status, 404, `${method} ${path}`);
  }
  // Removing a member who held the key asks for a new key.
  const removed = await people.owner.api.del(`vaults/${v.id}/members/${people.viewer.id}`);
  assert.deepEqual(removed.body, { rotate: true });
});
