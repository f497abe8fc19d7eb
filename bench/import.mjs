#!/usr/bin/env node
// Prints how long importing 5,000 CSV rows takes against the real server on a loopback port:
// parsing, then sealing and saving every item and keeping them in the cache, sent in parts the way
// the import page sends them (so it can show progress), and until the list holds every item. Each round imports
// into a fresh account, so no round finds the last one's items.
//   ZENTRA_SERVER_BIN=build/server/zentra-pass-server node bench/import.mjs [rows] [rounds]
// With --webview (under xvfb-run and dbus-run-session, ZENTRA_PASS_BIN set), the same parts are
// also sent from the real program's page, timed in the page: WebKit's WebCrypto and fetch.
import { parseImport } from "../web/src/lib/importers.js";
import { makeDevice, noServer, signUp, startServer } from "../tests/fixtures/vault/harness.mjs";

const webview = process.argv.includes("--webview");
const numbers = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const ROWS = Number(numbers[0] ?? 5000);
const ROUNDS = Number(numbers[1] ?? 3);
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

// Until the device's service has no sync running and none due to follow.
async function settled(device) {
  while (device.vault.syncing || device.vault.soonAfter) {
    await device.vault.syncing?.catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

const server = await startServer();
try {
  const parse = [];
  const whole = [];
  const parts = [];
  const listReady = [];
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
    listReady.push(performance.now() - start);
    // The sync the import started brings the server's copy back in the background: it ends before
    // the next round is timed.
    await settled(device);
    if (imported !== ROWS || listed !== ROWS) throw new Error(`imported ${imported}, listed ${listed} of ${ROWS}`);

    // All at once (one page message).
    device = await makeDevice(server.url);
    await signUp(device, server.url, { email: `whole${round}@bench.test`, password: "bench password one" });
    vault = (await device.send({ type: "vaults" })).vaults[0].id;
    start = performance.now();
    const reply = await device.send({ type: "import-items", vault, items });
    whole.push(performance.now() - start);
    if (reply.imported !== ROWS) throw new Error(`imported ${reply.imported} of ${ROWS}`);
    await settled(device);
  }
  const show = (label, times, goal) => {
    const s = stats(times);
    console.log(`${label}: median ${ms(s.median)} (${ms(s.min)}–${ms(s.max)})${goal ? `  goal ≤ ${ms(goal)}` : ""}`);
  };
  console.log(`import of ${ROWS.toLocaleString("en")} CSV rows into a fresh account, ${ROUNDS} rounds (node, real server, temporary SQLite):`);
  show("  parse", parse);
  show(`  seal + save, kept in the cache, in parts of ${PART} (the import page)`, parts, GOAL_MS);
  show(`  the same, until the list has every item`, listReady);
  show("  seal + save, kept in the cache, one message", whole, GOAL_MS);
  if (webview) {
    const { launch, makeHome } = await import("../tests/e2e/harness.mjs");
    const { signUp } = await import("../tests/e2e/ui-helpers.mjs");
    const times = [];
    for (let round = 0; round < ROUNDS; round++) {
      const home = makeHome();
      const app = await launch({ env: home.env });
      try {
        await signUp(app.driver, server.url, { email: `webview${round}@bench.test`, password: "bench password one" });
        await app.driver.manage().setTimeouts({ script: 300000 });
        const result = await app.driver.executeAsyncScript(
          `const [csv, part, done] = arguments;
           const send = (m) => new Promise((resolve) => chrome.runtime.sendMessage(m, resolve));
           (async () => {
             const { parseImport } = await import("/src/lib/importers.js");
             const { items } = parseImport(csv, "bench.csv");
             const vault = (await send({ type: "vaults" })).vaults[0].id;
             const start = performance.now();
             let imported = 0;
             for (let sent = 0; sent < items.length; sent += part) {
               const reply = await send({ type: "import-items", vault, items: items.slice(sent, sent + part), more: sent + part < items.length, before: imported, total: items.length });
               if (reply.error) throw new Error(reply.message);
               imported += reply.imported;
             }
             done({ ms: performance.now() - start, imported });
           })().catch((e) => done({ error: String(e) }));`,
          csv,
          PART,
        );
        if (result.error || result.imported !== ROWS) throw new Error(JSON.stringify(result));
        times.push(result.ms);
      } finally {
        await app.quit();
        await home.remove();
      }
    }
    show(`  seal + save + sync in the real program's page, in parts of ${PART}`, times, GOAL_MS);
  }
} finally {
  await server.stop();
}
