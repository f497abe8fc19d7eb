// What a crash or a race must not lose: every write answered with success survives SIGKILL, and
// two writers of the same item revision get exactly one success.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startServer, makeAccount, makeVault, makeItem, client, crypto } from "./harness.mjs";

test("two devices saving the same item revision at once: exactly one wins, the other gets the conflict", async () => {
  const server = await startServer();
  try {
    const a = await makeAccount(server.url, "race@solo.test");
    const v = await makeVault(a, "personal");
    const second = client(server.url, a.api.token);
    for (let round = 0; round < 20; round++) {
      const { id } = await makeItem(a, v);
      const body = { ciphertext: await crypto.seal(v.key, crypto.itemAad(v.id, 1, id), { n: round }), key_version: 1, revision: 1 };
      const results = await Promise.all([a.api.put(`items/${id}`, body), second.put(`items/${id}`, body),
        a.api.del(`items/${id}`, { revision: 1 })]);
      const statuses = results.map((r) => r.status).sort();
      assert.deepEqual(statuses, [200, 409, 409], `round ${round}`);
      for (const r of results.filter((r) => r.status === 409)) assert.deepEqual(r.body.item, { revision: 2 });
    }
  } finally {
    await server.close();
  }
});

test("SIGKILL in the middle of a burst of writes keeps every write that was answered", async () => {
  let server = await startServer();
  const a = await makeAccount(server.url, "crash@solo.test");
  const v = await makeVault(a, "personal");
  const answered = [];
  let stop = false;
  const writer = async () => {
    while (!stop) {
      const id = crypto.uuid();
      try {
        const r = await a.api.post("items", { id, vault: v.id, key_version: 1, ciphertext: "AAAA" });
        if (r.status === 200) answered.push(id);
      } catch {
        return; // the connection died with the server
      }
    }
  };
  const writers = Array.from({ length: 8 }, writer);
  while (answered.length < 150) await new Promise((r) => setTimeout(r, 5));
  await server.kill();
  stop = true;
  await Promise.all(writers);

  const restarted = await startServer({ dir: server.dir });
  try {
    const api = client(restarted.url, a.api.token);
    const s = (await api.get("sync?since=0")).body;
    const have = new Set(s.items.map((i) => i.id));
    const lost = answered.filter((id) => !have.has(id));
    assert.deepEqual(lost, [], `${lost.length} of ${answered.length} answered writes were lost`);
  } finally {
    await restarted.close();
  }
});
