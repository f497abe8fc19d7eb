// Export and import back, against the real server: a sealed export, the Bitwarden-shaped JSON
// and the CSV of one account's vaults, imported into a fresh account, give back the same items.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { EXPORT_MESSAGES, isSealedExport, openSealedExport } from "../../web/src/lib/exports.js";
import { parseImport } from "../../web/src/lib/importers.js";
import { makeDevice, noServer, reply, signUp, startServer } from "../fixtures/vault/harness.mjs";

let server;
let ann;
let personal;
let team;
before(async () => {
  if (noServer) return;
  server = await startServer();
  server.admin("create-org", "Export Org", "--domain", "export.test", "--can-share");
  ann = await makeDevice(server.url);
  await signUp(ann, server.url, { email: "ann@export.test", password: "ann password one" });
  server.admin("add-to-org", "ann@export.test", "Export Org");
  await ann.send({ type: "sync" });
  personal = (await ann.send({ type: "vaults" })).vaults.find((v) => v.kind === "personal").id;
  team = (await ann.send({ type: "create-vault", name: "Team", description: "" })).id;
  await ann.send({ type: "import-items", vault: personal, items: RECORDS });
  await ann.send({ type: "import-items", vault: team, items: [TEAM_RECORD] });
});
after(async () => {
  await server?.stop();
});

const opts = { skip: noServer, timeout: 180000 };
const T = "2025-03-04T05:06:07.890Z";

// Everything a person keeps: custom fields (hidden and not), a verification code, former
// passwords with their dates, favourites, tags, every item type, text that needs CSV quoting.
const RECORDS = [
  {
    type: "login", title: "Mail, \"work\"", favorite: true, notes: "line one\nline two", tags: ["Work", "Mail"], createdAt: T,
    login: { username: "ann@mail.test", password: "=1+2 \"quoted\", comma", urls: ["https://mail.test/login", "https://m.mail.test"], totp: "otpauth://totp/Mail:ann?secret=JBSWY3DPEHPK3PXP&issuer=Mail" },
    fields: [{ name: "PIN", value: "0042", hidden: true }, { name: "Recovery e-mail", value: "r@mail.test", hidden: false }],
    passwordHistory: [{ password: "older", changedAt: "2025-02-01T00:00:00.000Z" }, { password: "oldest", changedAt: "2024-01-01T00:00:00.000Z" }],
  },
  { type: "login", title: "Bank", login: { username: "ann", password: "b4nk", urls: [], totp: "JBSWY3DPEHPK3PXP" }, createdAt: T },
  { type: "note", title: "Wi-Fi", notes: "ssid: home\npass: ünïcødé 🔑", favorite: true, createdAt: T },
  { type: "card", title: "Visa", createdAt: T, card: { cardholder: "Ann Example", number: "4111111111111111", expMonth: "07", expYear: "2029", cvv: "123", brand: "Visa" } },
  { type: "identity", title: "Me", createdAt: T, identity: { firstName: "Ann", lastName: "Example", email: "ann@export.test", city: "Oslo", address2: "Flat 2" } },
];
const TEAM_RECORD = { type: "login", title: "Team wiki", login: { username: "team", password: "w1k1", urls: ["https://wiki.test"] }, createdAt: T };

async function freshAccount(name) {
  const device = await makeDevice(server.url);
  await signUp(device, server.url, { email: `${name}@elsewhere.test`, password: `${name} password one` });
  const vault = (await device.send({ type: "vaults" })).vaults[0].id;
  return { device, vault };
}

// Items as a person sees them: without the time of the import that stored them.
const itemsOf = async (device, vault) =>
  (await device.send({ type: "entries" })).entries
    .filter((e) => vault === undefined || e.vault === vault)
    .map(({ item }) => {
      const { updatedAt, ...rest } = item;
      return rest;
    })
    .sort((a, b) => a.title.localeCompare(b.title));

test("a sealed export of every vault opens with its password and imports as the very same items", opts, async () => {
  const all = await ann.send({ type: "export-items", vaults: [], format: "sealed", password: "export secret 1" });
  assert.equal(all.count, RECORDS.length + 1);
  assert.match(all.fileName, /^Zentra Pass export \d{4}-\d\d-\d\d\.zpx$/);
  assert.ok(isSealedExport(all.data));
  const header = JSON.parse(all.data);
  assert.deepEqual(Object.keys(header).sort(), ["cipher", "data", "format", "kdf", "version"]);
  assert.deepEqual({ ...header.kdf, salt: typeof header.kdf.salt }, { name: "PBKDF2-SHA256", iterations: 600000, salt: "string" });
  assert.ok(!all.data.includes("b4nk") && !all.data.includes("Team wiki"), "nothing readable without the password");

  const opened = await openSealedExport(all.data, "export secret 1");
  assert.deepEqual(opened.vaults, ["Personal", "Team"]);
  const { device: bob, vault } = await freshAccount("bob");
  assert.deepEqual(await bob.send({ type: "import-items", vault, items: opened.items }), { imported: RECORDS.length + 1, duplicates: 0 });
  const mine = [...(await itemsOf(ann, personal)), ...(await itemsOf(ann, team))].sort((a, b) => a.title.localeCompare(b.title));
  assert.deepEqual(await itemsOf(bob, vault), mine);
});

test("a sealed export refuses a wrong password, a changed header, a newer version and a short password", opts, async () => {
  const { data } = await ann.send({ type: "export-items", vaults: [team], format: "sealed", password: "team export 22" });
  const header = JSON.parse(data);
  const changed = (patch) => JSON.stringify({ ...header, ...patch });
  const cases = [
    ["wrong password", data, "team export 23", EXPORT_MESSAGES.wrongPassword],
    ["no password", data, "", EXPORT_MESSAGES.noPassword],
    ["fewer rounds than sealed", changed({ kdf: { ...header.kdf, iterations: 600001 } }), "team export 22", EXPORT_MESSAGES.wrongPassword],
    ["rounds meant to stall", changed({ kdf: { ...header.kdf, iterations: 2 ** 31 } }), "team export 22", EXPORT_MESSAGES.damaged],
    ["a newer version", changed({ version: 2 }), "team export 22", EXPORT_MESSAGES.newer],
    ["cut short", changed({ data: header.data.slice(0, 40) }), "team export 22", EXPORT_MESSAGES.wrongPassword],
  ];
  for (const [what, text, password, message] of cases) {
    await assert.rejects(openSealedExport(text, password), { name: "ImportError", message }, what);
  }
  assert.equal((await openSealedExport(data, "team export 22")).items.length, 1, "one vault only");
  assert.deepEqual(await reply(ann, { type: "export-items", vaults: [team], format: "sealed", password: "short" }), {
    error: "export-password",
    message: EXPORT_MESSAGES.shortPassword,
  });
  assert.equal((await reply(ann, { type: "export-items", vaults: ["not-a-vault"], format: "csv" })).error, "no-vault");
  assert.equal((await reply(ann, { type: "export-items", vaults: [], format: "pdf" })).error, "bad-format");
});

test("the unprotected JSON reads back through the Bitwarden importer with fields, codes, history and favourites", opts, async () => {
  const { data, fileName, count } = await ann.send({ type: "export-items", vaults: [personal], format: "json" });
  assert.match(fileName, /^Zentra Pass export Personal \d{4}-\d\d-\d\d \(unprotected\)\.json$/);
  assert.equal(count, RECORDS.length);
  const parsed = parseImport(data, fileName);
  assert.equal(parsed.source, "Bitwarden");
  assert.equal(parsed.skipped, 0);
  const { device: cat, vault } = await freshAccount("cat");
  await cat.send({ type: "import-items", vault, items: parsed.items });
  const theirs = await itemsOf(cat, vault);
  const mine = await itemsOf(ann, personal);
  // Bitwarden keeps one folder per item: the first tag travels.
  const comparable = (item) => ({ ...item, tags: item.tags.slice(0, 1), createdAt: undefined });
  assert.deepEqual(theirs.map(comparable), mine.map(comparable));
});

test("the unprotected CSV reads back as the same logins, notes and cards", opts, async () => {
  const { data, count } = await ann.send({ type: "export-items", vaults: [personal], format: "csv" });
  assert.equal(count, RECORDS.length);
  const parsed = parseImport(data, "export.csv");
  const core = (item) => ({
    type: item.type,
    title: item.title,
    favorite: item.favorite,
    notes: item.notes,
    tags: item.tags,
    login: item.login && { username: item.login.username, password: item.login.password, urls: item.login.urls, totp: item.login.totp },
    card: item.card && { ...item.card, brand: "" },
  });
  const mine = (await itemsOf(ann, personal)).filter((item) => item.type !== "identity");
  assert.deepEqual(
    parsed.items.map(core).sort((a, b) => a.title.localeCompare(b.title)),
    mine.map(core),
  );
});
