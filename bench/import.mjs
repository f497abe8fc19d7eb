#!/usr/bin/env node
// Prints how long importing 5,000 CSV rows takes against the real server on a loopback port:
// parsing, then sealing and saving every item and the one sync that brings them into the cache,
// sent in parts the way the import page sends them (so it can show progress). Each round imports
// into a fresh account, so no round finds the last one's items.
//   ZENTRA_SERVER_BIN=build/server/zentra-pass-server node bench/import.mjs [rows] [rounds]
import { parseImport } from "../web/src/lib/importers.js";
import { makeDevice, noServer, signUp, startServer } from "../tests/fixtures/vault/harness.mjs";

const ROWS = Number(process.argv[2] ?? 5000);
const ROUNDS = Number(process.argv[3] ?? 3);
const PART = 250; // the import page's IMPORT_PART
const GOAL_MS = 3000;

if (noServer) {
  console.log(`bench/import: ${noServer}`);
  process.exit(1);
}

const words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo", "lima"];
const pick = (i, n = 1) => Array.from({ length: n }, (_, k) => words[(i * 7 + k * 3) % words.length]).join(" ");
const header = "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp";
const lines = [header];
for (let i = 0; i < ROWS; i++) {
  const notes = `"${pick(i)}, ""quoted""\n${pick(i + 2)}"`;
  lines.push(`Folder ${i % 20},${i % 9 === 0 ? 1 : ""},login,${pick(i, 2)} ${i},${notes},,0,"https://www.site${i}.example/login",user${i}@mail.example,P@ss-${i}-${pick(i)},${i % 4 === 0 ? "JBSWY3DPEHPK3PXP" : ""}`);
}
const csv = lines.join("\r\n") + "\r\n";

const stats = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], min: sorted[0], max: sorted.at(-1) };
};
const ms = (n) => `${Math.round(n).toLocaleString("en")} ms`;

const server = await startServer();
try {
  const parse = [];
  const whole = [];
  const parts = [];
  for (let round = 0; round < ROUNDS; round++) {
    let start = performance.now();
    const { items } = parseImport(csv, "bench.csv");
    parse.push(performance.now() - start);

    // In parts, as the page sends them.
    let device = await makeDevice(server.url);
    await signUp(device, server.url, { email: `parts${round}@bench.test`, password: "bench password one" });
    let vault = (await device.send({ type: "vaults" })).vaults[0].id;
    start = performance.now();
    let imported = 0;
    for (let sent = 0; sent < items.length; sent += PART) {
      const part = items.slice(sent, sent + PART);
      const more = sent + PART < items.length;
      imported += (await device.send({ type: "import-items", vault, items: part, more, before: imported, total: items.length })).imported;
    }
    parts.push(performance.now() - start);
    const listed = (await device.send({ type: "entries" })).entries.length;
    if (imported !== ROWS || listed !== ROWS) throw new Error(`imported ${imported}, listed ${listed} of ${ROWS}`);

    // All at once (one page message).
    device = await makeDevice(server.url);
    await signUp(device, server.url, { email: `whole${round}@bench.test`, password: "bench password one" });
    vault = (await device.send({ type: "vaults" })).vaults[0].id;
    start = performance.now();
    const reply = await device.send({ type: "import-items", vault, items });
    whole.push(performance.now() - start);
    if (reply.imported !== ROWS) throw new Error(`imported ${reply.imported} of ${ROWS}`);
  }
  const show = (label, times, goal) => {
    const s = stats(times);
    console.log(`${label}: median ${ms(s.median)} (${ms(s.min)}–${ms(s.max)})${goal ? `  goal ≤ ${ms(goal)}` : ""}`);
  };
  console.log(`import of ${ROWS.toLocaleString("en")} CSV rows into a fresh account, ${ROUNDS} rounds (node, real server, temporary SQLite):`);
  show("  parse", parse);
  show(`  seal + save + sync, in parts of ${PART} (the import page)`, parts, GOAL_MS);
  show("  seal + save + sync, one message", whole, GOAL_MS);
} finally {
  await server.stop();
}
