// What the vault service does on its own, against the real server: it tells the page when the
// server signed the device out or a sync brought changes made elsewhere; what it writes always
// belongs to the session that started it; it copes with a server that never answers or a
// gateway standing in for one that is down; and its multi-step operations can be repeated.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { Api, ApiError } from "../../web/src/lib/api.js";
import { createHost } from "../../web/host.js";
import { changeAccount, makeDevice, noServer, reply, signIn, signUp, startServer } from "../fixtures/vault/harness.mjs";
import { readCache } from "../../web/src/lib/vault/cache.js";

let server;
before(async () => {
  if (noServer) return;
  server = await startServer();
  server.admin("create-org", "Acme", "--domain", "acme.test", "--can-share");
});
after(async () => {
  await server?.stop();
});

const opts = { skip: noServer, timeout: 180000 };

// The desktop host over a test device's service, with what it tells the page recorded.
function hostFor(device) {
  const host = createHost({
    vault: device.vault,
    local: device.local,
    session: device.session,
    bridge: null,
    doc: null,
    win: {},
    setRepeating: () => {},
    setTimer: () => {},
    log: { error: () => {} },
  });
  const heard = [];
  host.chrome.storage.onChanged.addListener((change, area) => {
    const [name] = Object.keys(change);
    heard.push(name === "keys" ? [area, name, change.keys.oldValue, change.keys.newValue] : [area, name]);
  });
  return { host, heard };
}

const LOCKED = ["session", "keys", {}, undefined];
const DATA = ["local", "cache"];

// Loopback listeners standing in for a broken network: one that takes connections and never
// answers, one that answers every request with `status` as a gateway does.
async function listen(server) {
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return `http://127.0.0.1:${server.address().port}`;
}

test("signed out from another device: the next background sync locks and tells the page at once", opts, async () => {
  const who = { email: "gus@example.test", password: "gus password one" };
  const laptop = await makeDevice(server.url);
  await signUp(laptop, server.url, who);
  const desktop = await makeDevice(server.url);
  await signIn(desktop, server.url, who);
  const { host, heard } = hostFor(desktop);
  assert.equal((await host.handle({ type: "status" })).locked, false);

  const other = (await laptop.send({ type: "devices" })).devices.find((d) => !d.current);
  await laptop.send({ type: "sign-out-device", keyId: other.key_id });
  await host.backgroundSync();
  assert.deepEqual(heard, [LOCKED]);
  const status = await host.handle({ type: "status" });
  assert.deepEqual([status.signedIn, status.locked], [false, true]);
  assert.equal((await reply(desktop, { type: "entries" })).error, "locked");
});

test("a teammate's changes reach the page after a background sync: item, role, removal, a vault shared, the sharing right", opts, async () => {
  const ann = await makeDevice(server.url);
  await signUp(ann, server.url, { email: "ann@acme.test", password: "ann password one", name: "Ann" });
  const ben = await makeDevice(server.url);
  await signUp(ben, server.url, { email: "ben@acme.test", password: "ben password one", name: "Ben" });
  // Organisations admit people by the administrator's word, not by their address's domain.
  server.admin("add-to-org", "ann@acme.test", "Acme");
  server.admin("add-to-org", "ben@acme.test", "Acme");
  const { host, heard } = hostFor(ben);

  // The first round brings the organisation Ben was just added to; the second brings nothing.
  await host.backgroundSync();
  assert.deepEqual(heard.slice(0, 1), [DATA], "joined the organization");
  heard.length = 0;
  await host.backgroundSync();
  assert.deepEqual(heard, [], "nothing new, nothing said");

  const { id } = await ann.send({ type: "create-vault", name: "Ops" });
  const { people } = await ann.send({ type: "candidates", id, q: "ben" });
  await ann.send({ type: "add-member", id, person: people[0] });
  const steps = [
    ["a vault newly shared", async () => {}, async () => (await host.handle({ type: "vaults" })).vaults.find((v) => v.id === id)?.open === true],
    [
      "a teammate's new item",
      () => ann.send({ type: "save-item", entry: { vault: id, item: { type: "note", title: "from Ann" } } }),
      async () => (await host.handle({ type: "entries" })).entries.some((e) => e.item.title === "from Ann"),
    ],
    [
      "a changed role",
      () => ann.send({ type: "set-role", id, userId: people[0].user.id, role: "viewer" }),
      async () => (await host.handle({ type: "vaults" })).vaults.find((v) => v.id === id).canEdit === false,
    ],
    [
      "the organization's sharing right",
      async () => server.sql("UPDATE organizations SET can_share = 0"),
      async () => (await host.handle({ type: "status" })).organization?.can_share === false,
    ],
    [
      "a removal",
      () => ann.send({ type: "remove-member", id, userId: people[0].user.id }),
      async () => !(await host.handle({ type: "vaults" })).vaults.some((v) => v.id === id),
    ],
  ];
  for (const [name, change, shows] of steps) {
    heard.length = 0;
    await change();
    await host.backgroundSync();
    assert.deepEqual(heard.slice(0, 1), [DATA], name);
    assert.ok(await shows(), name);
  }
  server.sql("UPDATE organizations SET can_share = 1");
});

test("signing out while a sync or an icon request is on its way leaves nothing of the account; the next account's first sync is full", opts, async () => {
  const who = { email: "hal@example.test", password: "hal password one" };
  const next = { email: "ivy@example.test", password: "ivy password one" };
  // Ivy's item exists before this device ever sees her.
  const ivyElsewhere = await makeDevice(server.url);
  await signUp(ivyElsewhere, server.url, next);
  const ivyVault = (await ivyElsewhere.send({ type: "vaults" })).vaults[0].id;
  await ivyElsewhere.send({ type: "save-item", entry: { vault: ivyVault, item: { type: "note", title: "older item" } } });

  const device = await makeDevice(server.url);
  await signUp(device, server.url, who);
  const personal = (await device.send({ type: "vaults" })).vaults[0].id;
  await device.send({ type: "save-item", entry: { vault: personal, item: { type: "login", title: "site", login: { urls: ["https://bank.example"] } } } });

  // Hold the server's answers to a sync and an icon request until sign-out has finished.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const asked = [];
  device.wrap = (api) => {
    for (const name of ["sync", "siteIcons", "me"]) {
      const real = api[name].bind(api);
      api[name] = async (...args) => {
        asked.push([name, ...args]);
        const answer = await real(...args);
        if (name !== "me") await held;
        return answer;
      };
    }
    return api;
  };
  const syncing = device.vault.sync().then(() => "kept", (e) => e.code);
  const icons = device.vault.siteIcons(["bank.example"]);
  await new Promise((resolve) => setTimeout(resolve, 200));
  await device.send({ type: "sign-out" });
  release();
  assert.equal(await syncing, "signed-out");
  await icons;
  for (const key of ["device", "account", "identity"]) assert.equal(await device.local.get(key), null, key);
  assert.equal(await readCache(device.local), null, "cache");
  assert.deepEqual(Object.keys(await device.vault.icons.getMany(["bank.example"])), [], "the site of the login is not kept");

  asked.length = 0;
  device.wrap = (api) => {
    const real = api.sync.bind(api);
    api.sync = (since) => {
      asked.push(["sync", since]);
      return real(since);
    };
    return api;
  };
  await signIn(device, server.url, next);
  assert.equal(asked[0][1], 0, "the first sync of the new session starts from nothing");
  assert.deepEqual((await device.send({ type: "entries" })).entries.map((e) => e.item.title), ["older item"]);
});

test("turning icons off while an icon request is on its way keeps nothing", opts, async () => {
  const device = await makeDevice(server.url);
  await signUp(device, server.url, { email: "jon@example.test", password: "jon password one" });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  device.wrap = (api) => {
    const real = api.siteIcons.bind(api);
    api.siteIcons = async (sites) => {
      const answer = await real(sites);
      await held;
      return answer;
    };
    return api;
  };
  const icons = device.vault.siteIcons(["shop.example"]);
  await new Promise((resolve) => setTimeout(resolve, 100));
  await device.send({ type: "update-settings", changes: { siteIcons: false } });
  release();
  await icons;
  assert.deepEqual(Object.keys(await device.vault.icons.getMany(["shop.example"])), []);
});

test("a server that accepts and never answers: unlocking opens the device's copy within the read deadline; a save fails offline", opts, async () => {
  const who = { email: "kim@example.test", password: "kim password one" };
  const device = await makeDevice(server.url);
  await signUp(device, server.url, who);
  const personal = (await device.send({ type: "vaults" })).vaults[0].id;
  await device.send({ type: "save-item", entry: { vault: personal, item: { type: "note", title: "kept here" } } });
  await device.send({ type: "lock" });

  const sockets = [];
  const hole = net.createServer((socket) => sockets.push(socket));
  const address = await listen(hole);
  try {
    let accountReads = 0;
    device.wrap = (api) => {
      const silent = new Api(address, api.token, { readMs: 500, writeMs: 1000 });
      const me = silent.me.bind(silent);
      silent.me = () => {
        accountReads++;
        return me();
      };
      return silent;
    };
    const started = Date.now();
    const status = await device.send({ type: "unlock-password", password: who.password });
    const took = Date.now() - started;
    assert.equal(status.locked, false);
    assert.ok(sockets.length > 0, "the requests went to the silent listener");
    assert.ok(took < 10000, `unlocked in ${took} ms`);
    assert.equal(accountReads, 1, "the unlock waits for the silent server once, not once per step");
    assert.deepEqual((await device.send({ type: "entries" })).entries.map((e) => e.item.title), ["kept here"]);
    assert.equal((await reply(device, { type: "save-item", entry: { vault: personal, item: { type: "note", title: "new" } } })).error, "offline");
    assert.equal((await reply(device, { type: "sync" })).error, "offline");
  } finally {
    for (const socket of sockets) socket.destroy();
    await new Promise((resolve) => hole.close(resolve));
  }
});

test("a gateway answering 502, 503 or 504 while the server is down: the password still opens the device's copy", opts, async () => {
  const who = { email: "lea@example.test", password: "lea password one" };
  const device = await makeDevice(server.url);
  await signUp(device, server.url, who);
  const personal = (await device.send({ type: "vaults" })).vaults[0].id;
  await device.send({ type: "save-item", entry: { vault: personal, item: { type: "note", title: "sealed copy" } } });
  await device.send({ type: "lock" });

  let status = 502;
  const gateway = http.createServer((req, res) => {
    res.writeHead(status, { "Content-Type": "text/html" });
    res.end("<h1>Bad Gateway</h1>");
  });
  const address = await listen(gateway);
  try {
    device.wrap = (api) => new Api(address, api.token);
    for (const code of [502, 503, 504]) {
      status = code;
      assert.equal((await device.send({ type: "unlock-password", password: who.password })).locked, false, `status ${code}`);
      assert.deepEqual((await device.send({ type: "entries" })).entries.map((e) => e.item.title), ["sealed copy"]);
      await device.send({ type: "lock" });
    }
    // A wrong password is still wrong, and other refusals are not taken for silence.
    status = 502;
    assert.equal((await reply(device, { type: "unlock-password", password: "not it" })).error, "wrong-password");
    status = 500;
    assert.equal((await reply(device, { type: "unlock-password", password: who.password })).error, "error");
  } finally {
    await new Promise((resolve) => gateway.close(resolve));
  }
});

test("start over interrupted at any step can be asked again until it is done", opts, async () => {
  const who = { email: "max@example.test", password: "max password one" };
  const device = await makeDevice(server.url);
  await signUp(device, server.url, who);
  const oldPersonal = (await device.send({ type: "vaults" })).vaults[0].id;
  await device.send({ type: "lock" });
  await changeAccount(server.url, { ...who, newPassword: "max password two" });
  await changeAccount(server.url, { email: who.email, password: "max password two", newPassword: "max password three" });
  await assert.rejects(signIn(device, server.url, { email: who.email, password: "max password three" }, { type: "unlock-zentra" }));

  // The connection drops as the old personal vault is deleted, then as the new one is made.
  for (const breaks of ["deleteVault", "createVault"]) {
    device.wrap = (api) => {
      api[breaks] = async () => {
        throw new ApiError(0, "offline", "Zentra Pass can't reach its server. Check your connection.");
      };
      return api;
    };
    assert.equal((await reply(device, { type: "start-over" })).error, "offline", breaks);
    assert.equal((await device.send({ type: "status" })).needsPrevious, true, `${breaks}: start-over is still on offer`);
  }
  device.wrap = undefined;
  const done = await device.send({ type: "start-over" });
  assert.deepEqual([done.locked, done.needsPrevious], [false, false]);
  const { vaults } = await device.send({ type: "vaults" });
  assert.equal(vaults.length, 1);
  assert.notEqual(vaults[0].id, oldPersonal);
  assert.equal(vaults[0].open, true);
  assert.equal((await device.local.get("identity")).version, 2, "one new identity, not one per attempt");
});

test("an unlock through a former username whose early sync is still out opens the vaults at once", opts, async () => {
  const who = { email: "ned@example.test", password: "ned password one" };
  const device = await makeDevice(server.url);
  await signUp(device, server.url, who);
  const personal = (await device.send({ type: "vaults" })).vaults[0].id;
  await device.send({ type: "save-item", entry: { vault: personal, item: { type: "note", title: "mine" } } });
  await device.send({ type: "lock" });
  await changeAccount(server.url, { ...who, newEmail: "ned.new@example.test" });

  // The first sync's answer arrives only after the new identity is registered.
  let first = true;
  let registered;
  const registering = new Promise((resolve) => (registered = resolve));
  device.wrap = (api) => {
    const sync = api.sync.bind(api);
    api.sync = async (since) => {
      const slow = first;
      first = false;
      const answer = await sync(since);
      if (slow) await registering;
      return answer;
    };
    const register = api.registerIdentity.bind(api);
    api.registerIdentity = async (...args) => {
      const answer = await register(...args);
      setTimeout(registered, 50);
      return answer;
    };
    return api;
  };
  assert.equal((await device.send({ type: "unlock-password", password: who.password })).locked, false);
  assert.equal((await device.local.get("identity")).version, 2);
  assert.equal((await device.send({ type: "vaults" })).vaults.find((v) => v.id === personal).open, true);
  assert.deepEqual((await device.send({ type: "entries" })).entries.map((e) => e.item.title), ["mine"]);
});

test("a username change unlock derives each username's key once", opts, async (t) => {
  const who = { email: "ola@example.test", password: "ola password one" };
  const device = await makeDevice(server.url);
  await signUp(device, server.url, who);
  await device.send({ type: "lock" });
  await changeAccount(server.url, { ...who, newEmail: "ola.new@example.test" });
  const subtle = globalThis.crypto.subtle;
  const derive = subtle.deriveBits.bind(subtle);
  let slow = 0;
  t.mock.method(subtle, "deriveBits", (algorithm, ...rest) => {
    if (algorithm?.name === "PBKDF2") slow++;
    return derive(algorithm, ...rest);
  });
  assert.equal((await device.send({ type: "unlock-password", password: who.password })).locked, false);
  assert.equal(slow, 2, "the stored and the current username, nothing twice");
});

test("a new item in a vault moved to a new key on another device syncs and goes in; a rotation asked for runs once", opts, async () => {
  const who = { email: "pia@acme.test", password: "pia password one" };
  const one = await makeDevice(server.url);
  await signUp(one, server.url, who);
  server.admin("add-to-org", who.email, "Acme");
  const two = await makeDevice(server.url);
  await signIn(two, server.url, who);
  const { id } = await one.send({ type: "create-vault", name: "Keys" });
  await two.send({ type: "sync" });
  await one.send({ type: "rotate-vault", id });
  const saved = await two.send({ type: "save-item", entry: { vault: id, item: { type: "note", title: "after the move" } } });
  assert.ok(saved.id);
  assert.equal((await two.send({ type: "entries" })).entries.find((e) => e.id === saved.id).keyVersion, 2);

  // Someone who held the key leaves; the owner asks for the rotation before any sync of its own.
  const quinn = await makeDevice(server.url);
  await signUp(quinn, server.url, { email: "quinn@acme.test", password: "quinn password" });
  server.admin("add-to-org", "quinn@acme.test", "Acme");
  const { people } = await one.send({ type: "candidates", id, q: "quinn" });
  await one.send({ type: "add-member", id, person: people[0] });
  server.admin("remove-from-org", "quinn@acme.test");
  let rotations = 0;
  one.wrap = (api) => {
    const rotate = api.rotate.bind(api);
    api.rotate = (...args) => {
      rotations++;
      return rotate(...args);
    };
    return api;
  };
  await one.send({ type: "rotate-vault", id });
  assert.equal(rotations, 1);
  assert.equal((await readCache(one.local)).vaults.find((v) => v.id === id).key_version, 3);
});

test("tidying fields with no vaults chosen while locked fails locked", opts, async () => {
  const device = await makeDevice(server.url);
  await signUp(device, server.url, { email: "rex@example.test", password: "rex password one" });
  await device.send({ type: "lock" });
  assert.equal((await reply(device, { type: "reconcile-fields", vaults: [], options: {} })).error, "locked");
});
