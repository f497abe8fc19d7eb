#!/usr/bin/env node
// Saving one edited item in a 5,000-item vault in the real program, as the editor does it: the
// "save-item" message, then the page fetches the list and the vaults and draws the side bar and
// the list again. Prints the whole (save → list drawn and painted) and where the time goes: the
// server's round trips, the cache write, the sync's own work, opening the list again, and the
// page's redraw.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/save.mjs
//   (ZENTRA_PASS_BIN and ZENTRA_SERVER_BIN pick the binaries; ITEMS=n the count, ROUNDS=n the saves)
import os from "node:os";
import { makeHome, until } from "../tests/e2e/harness.mjs";
import { startServer } from "../tests/fixtures/vault/harness.mjs";
import { message, mixed, signUp, started, who } from "./seed.mjs";

const COUNT = Number(process.env.ITEMS ?? 5000);
const ROUNDS = Number(process.env.ROUNDS ?? 7);

// Times every call of the service's and the store's steps (inclusive: a sync's time holds its
// cache write), each round alone. Installed once.
const INSTRUMENT = `
const done = arguments[arguments.length - 1];
(async () => {
  const { host } = await import("/host.js");
  const v = host.vault;
  const t = (globalThis.benchTimes = {});
  const wrap = (obj, name, label) => {
    const f = obj[name];
    obj[name] = function (...args) {
      const start = performance.now();
      const out = f.apply(this, args);
      const stop = () => { t[label] = (t[label] ?? 0) + performance.now() - start; };
      if (out && typeof out.then === "function") out.then(stop, stop);
      else stop();
      return out;
    };
  };
  for (const name of ["saveItem", "sync", "storeCache", "unwrapVaultKeys", "rotatePending", "openEntries", "listEntries", "vaults"]) wrap(v, name, name);
  wrap(v.local, "change", "cache write");
  const makeApi = v.makeApi;
  v.makeApi = (...args) => {
    const api = makeApi(...args);
    for (const name of ["updateItem", "createItem", "sync"]) wrap(api, name, "network " + name);
    return api;
  };
  done({});
})().catch((e) => done({ error: String(e) }));
`;

const SAVE = `
const [round, done] = arguments;
(async () => {
  const page = await import("/src/vault/page.js");
  const { rpc } = await import("/src/ui/dom.js");
  const t = globalThis.benchTimes;
  for (const k of Object.keys(t)) delete t[k];
  const entry = page.state.entries.find((e) => e.item.type === "login" && !e.partial);
  if (!entry) return done({ error: "no whole login in the page" });
  const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));
  const t0 = performance.now();
  const saved = await rpc({ type: "save-item", entry: { id: entry.id, vault: entry.vault, revision: entry.revision,
                                                         item: { ...entry.item, title: entry.item.title + " " + round } } });
  const t1 = performance.now();
  // What the editor does next: fetch the list and the vaults, draw the side bar and the list.
  const [entries, vaults] = await Promise.all([rpc({ type: "entries" }), rpc({ type: "vaults" })]);
  const t2 = performance.now();
  page.state.entries = entries.entries;
  page.state.vaults = vaults.vaults;
  page.drawSide();
  const t3 = performance.now();
  page.drawList();
  const t4 = performance.now();
  const t5 = await painted();
  const row = entries.entries.some((e) => e.id === entry.id && e.item.title === entry.item.title + " " + round);
  done({ id: saved.id, count: entries.entries.length, shown: row, whole: t5 - t0, save: t1 - t0, fetch: t2 - t1,
         side: t3 - t2, list: t4 - t3, paint: t5 - t4, parts: { ...t } });
})().catch((e) => done({ error: String(e) }));
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${median(xs).toFixed(1)} ms (${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)})`;

const server = await startServer();
const home = makeHome();
const app = await started({ ...home.env, ZENTRA_AUTOMATION_COMPOSITING: "off" });
const { driver } = app;
try {
  const personal = await signUp(driver, server.url);
  const items = Array.from({ length: COUNT }, (_, i) => mixed(i));
  const seeded = await message(driver, { type: "import-items", vault: personal.id, items });
  if (seeded?.error) throw new Error(`import: ${seeded.message}`);
  // Locked and unlocked through the lock screen, as a person starts; then the items open.
  await message(driver, { type: "lock" });
  await driver.executeAsyncScript(`const done = arguments[0]; import("/src/vault/page.js").then((p) => p.load()).then(() => done(), done)`);
  await until(() => driver.executeScript(`return !!document.querySelector("#detail .entrance form input[type=password]")`), { timeout: 20000 });
  await driver.executeScript(`const f = document.querySelector("#detail .entrance form input[type=password]"); f.value = arguments[0]; f.form.requestSubmit();`, who.password);
  await until(() => driver.executeScript(`return document.querySelectorAll("#list .item-row").length > 0`), { timeout: 60000 });
  await until(() => driver.executeAsyncScript(`const done = arguments[0]; import("/src/vault/page.js").then((p) => done(!p.state.partial && p.state.entries.length === arguments[1]))`.replace("arguments[1]", String(COUNT))), { timeout: 60000 });
  await new Promise((r) => setTimeout(r, 3000));
  const setup = await driver.executeAsyncScript(INSTRUMENT);
  if (setup.error) throw new Error(setup.error);
  const runs = [];
  for (let i = 0; i < ROUNDS; i++) {
    await new Promise((r) => setTimeout(r, 1500));
    const r = await driver.executeAsyncScript(SAVE, i);
    if (r.error || r.count !== COUNT || !r.shown) throw new Error(JSON.stringify(r));
    runs.push(r);
  }
  const load = os.loadavg().map((x) => x.toFixed(2)).join(" ");
  console.log(`${COUNT} items, ${ROUNDS} saves, load average ${load}; medians (min–max)`);
  const row = (label, xs) => console.log(`  ${label.padEnd(44)} ${spread(xs)}`);
  const network = runs.map((r) => Object.entries(r.parts).filter(([k]) => k.startsWith("network")).reduce((s, [, x]) => s + x, 0));
  row("save → list drawn and painted", runs.map((r) => r.whole));
  row("  the same less the network round trips", runs.map((r, i) => r.whole - network[i]));
  row("  save-item message", runs.map((r) => r.save));
  row("  entries + vaults messages", runs.map((r) => r.fetch));
  row("  side bar drawn", runs.map((r) => r.side));
  row("  list drawn", runs.map((r) => r.list));
  row("  to the next paint", runs.map((r) => r.paint));
  const names = [...new Set(runs.flatMap((r) => Object.keys(r.parts)))].sort();
  console.log("  inside the service (inclusive; a sync holds its cache write and round trip):");
  for (const name of names) row(`    ${name}`, runs.map((r) => r.parts[name] ?? 0));
  console.log("goal: save → list answers again ≤ 50 ms beyond the network round trips");
} finally {
  await app.quit();
  await server.stop();
  home.remove();
}
