#!/usr/bin/env node
// Where the list's time goes in the real page with 5,000 entries, each step alone in the page:
//   - opening what the first screen needs (the list index) against opening every item, each from
//     cold (nothing opened, the cache in memory), rounds alternating, and the longest frame while
//     every item is opened in the background;
//   - the page's pure steps (password health, side-bar counts, sorting, a broad search) for records
//     seen before and for fresh ones;
// and the first screen after unlocking, photographed (test-screenshots/unlocked-5000.png).
//   ZENTRA_PASS_BIN=… ZENTRA_SERVER_BIN=… xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/page-costs.mjs
import { launch, makeHome, until } from "../tests/e2e/harness.mjs";
import { send, shot, signUp, startServer } from "../tests/e2e/ui-helpers.mjs";

const ENTRIES = Number(process.env.BENCH_ENTRIES ?? 5000);
const PASSWORD = "bench password 1";
const words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo", "lima"];
const word = (i) => words[i % words.length];
const items = Array.from({ length: ENTRIES }, (_, i) => ({
  type: "login",
  title: `${word(i)} ${word(i * 7 + 3)} ${i}`,
  tags: i % 9 === 0 ? [word(i)] : [],
  login: { username: `user${i}@${word(i)}.test`, password: i % 5 === 0 ? "short" : `pw-${i}-Xy!long-enough`, urls: [`https://${word(i)}${i % 400}.example.com/login`] },
}));

const COSTS = `
const done = arguments[arguments.length - 1];
(async () => {
  const page = await import("/src/vault/page.js");
  const helpers = await import("/src/vault/helpers.js");
  const { passwordHealth } = await import("/src/lib/health.js");
  const { search, sortEntries } = await import("/src/lib/items.js");
  const time = (f) => { const t = performance.now(); f(); return performance.now() - t; };
  const median = (f) => { const xs = [0, 1, 2, 3, 4].map(f).sort((a, b) => a - b); return xs[2]; };
  const { host } = await import("/host.js");
  const v = host.vault;
  const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
  const cold = async (f) => {
    v.forgetOpened();
    v.forgetEntries();
    await nextFrame();
    const frames = [];
    let watching = true;
    const watch = (t) => { frames.push(t); if (watching) requestAnimationFrame(watch); };
    requestAnimationFrame(watch);
    const t = performance.now();
    const got = await f();
    const took = performance.now() - t;
    await nextFrame();
    watching = false;
    let longest = 0;
    for (let i = 1; i < frames.length; i++) longest = Math.max(longest, frames[i] - frames[i - 1]);
    return { took, longest, n: got.length };
  };
  const rounds = { indexOpen: [], allOpen: [], allOpenLongestFrame: [] };
  for (let i = 0; i < 5; i++) {
    const a = await cold(() => v.listEntries());
    const b = await cold(() => v.entries());
    if (a.n !== b.n) return done({ error: "the index listed " + a.n + " of " + b.n });
    rounds.indexOpen.push(a.took);
    rounds.allOpen.push(b.took);
    rounds.allOpenLongestFrame.push(b.longest);
  }
  const entries = page.state.entries;
  const fresh = () => entries.map((e) => ({ ...e, item: structuredClone(e.item) }));
  const out = {};
  out.healthSeen = median(() => time(() => passwordHealth(entries)));
  out.healthFresh = median(() => { const f = fresh(); return time(() => passwordHealth(f)); });
  out.counts = median(() => time(() => helpers.sideCounts(entries)));
  out.sortSeen = median(() => time(() => sortEntries(entries)));
  out.sortFresh = median(() => { const f = fresh(); return time(() => sortEntries(f)); });
  out.sortOneNew = median(() => { const f = [...entries]; f[7] = { ...f[7], item: { ...f[7].item, title: "zz new " + Math.random() } }; return time(() => sortEntries(f)); });
  out.searchBroad = median(() => time(() => sortEntries(search(entries, "a"))));
  out.searchBroadFresh = median(() => { const f = fresh(); return time(() => sortEntries(search(f, "a"))); });
  done({ ...out, rounds });
})().catch((e) => done({ error: String(e) }));
`;

const server = await startServer();
const home = makeHome();
const app = await launch({ env: home.env });
const { driver } = app;
try {
  await driver.manage().window().setRect({ width: 1280, height: 800 });
  await driver.manage().setTimeouts({ script: 600000 });
  await signUp(driver, server.url, { email: "bench@example.test", password: PASSWORD });
  const { vaults } = await send(driver, { type: "vaults" });
  const vault = vaults.find((v) => v.kind === "personal").id;
  for (let i = 0; i < ENTRIES; i += 500) {
    const reply = await send(driver, { type: "import-items", vault, items: items.slice(i, i + 500) });
    if (reply?.error) throw new Error(`import: ${reply.message}`);
  }
  await send(driver, { type: "lock" });
  await driver.executeAsyncScript(`const done = arguments[0]; import("/src/vault/page.js").then((p) => p.load()).then(() => done(), done)`);
  await until(() => driver.executeScript(`return !!document.querySelector("#detail .entrance form input[type=password]")`), { what: "the lock screen" });
  await driver.executeScript(`const f = document.querySelector("#detail .entrance form input[type=password]"); f.value = arguments[0]; f.form.requestSubmit();`, PASSWORD);
  await until(() => driver.executeScript(`return document.querySelectorAll("#list .item-row").length > 0`), { what: "the first rows" });
  await shot(driver, "unlocked-5000");
  await new Promise((r) => setTimeout(r, 3000));
  const costs = await driver.executeAsyncScript(COSTS);
  if (costs.error) throw new Error(costs.error);
  const f = (x) => x.toFixed(1);
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  for (const [name, xs] of Object.entries(costs.rounds)) {
    console.log(`${name.padEnd(22)} median ${f(median(xs))} ms (${f(Math.min(...xs))}–${f(Math.max(...xs))})`);
  }
  console.log("goal: opening what the first screen needs ≤ 60 ms; no frame held beyond 16.7 + 8 ms while the rest opens");
  for (const [name, ms] of Object.entries(costs)) if (name !== "rounds") console.log(`${name.padEnd(22)} ${f(ms)} ms (median of 5)`);
} finally {
  await app.quit();
  await server.stop();
  home.remove();
}
