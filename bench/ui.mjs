#!/usr/bin/env node
// Prints how fast the vault window is in the real program with 5,000 entries: drawing the vault
// once the entries have arrived (side bar + list), the whole unlock-to-drawn load, one search
// keystroke (input event to rows replaced and laid out), and choosing an item.
//   cmake --build build-ui --target zentra-pass zentra-pass-server
//   ZENTRA_PASS_BIN=$PWD/build-ui/shell/zentra-pass xvfb-run -a -s "-screen 0 1600x1000x24" \
//     dbus-run-session -- node bench/ui.mjs
import { launch, makeHome, until } from "../tests/e2e/harness.mjs";
import { count, send, signUp, startServer } from "../tests/e2e/ui-helpers.mjs";

const ENTRIES = Number(process.env.BENCH_ENTRIES ?? 5000);
const PASSWORD = "bench password 1";

const words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo", "lima"];
const word = (i) => words[i % words.length];

function items(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const kind = i % 10;
    const title = `${word(i)} ${word(i * 7 + 3)} ${i}`;
    if (kind < 7) {
      out.push({
        type: "login",
        title,
        login: { username: `user${i}@${word(i)}.test`, password: `pw-${i}-x`, urls: [`https://${word(i)}${i % 400}.example.com/login`] },
        favorite: i % 50 === 0,
      });
    } else if (kind === 7) {
      out.push({ type: "card", title, card: { cardholder: `Ann Lee ${i}`, number: `4111 1111 1111 ${String(i).padStart(4, "0")}`, expMonth: "03", expYear: "2030" } });
    } else if (kind === 8) {
      out.push({ type: "identity", title, identity: { firstName: "Ann", lastName: word(i), email: `ann${i}@example.test` } });
    } else {
      out.push({ type: "note", title, notes: `A note about ${word(i)} ${i}\nsecond line` });
    }
  }
  return out;
}

// Runs inside the page: the page's own modules, already loaded, are imported again (the same
// instances) to time their drawing directly.
const MEASURE = `
const done = arguments[arguments.length - 1];
(async () => {
  const page = await import("/src/vault/page.js");
  const layout = () => document.body.offsetHeight;
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const out = {};

  const draws = [];
  for (let i = 0; i < 7; i++) {
    page.state.query = "";
    page.state.entries = [...page.state.entries];
    const t = performance.now();
    page.drawSide();
    page.drawList();
    layout();
    draws.push(performance.now() - t);
  }
  out.draw = { median: median(draws), min: Math.min(...draws) };

  const loads = [];
  for (let i = 0; i < 3; i++) {
    const t = performance.now();
    await page.load();
    layout();
    loads.push(performance.now() - t);
  }
  out.load = { median: median(loads), min: Math.min(...loads) };

  const search = document.getElementById("search");
  const keys = [];
  for (const text of ["a", "al", "alp", "alph", "alpha", "alpha ", "alpha b", "alpha br", "alpha", "alp", "a", "", "e", "ec", "echo", "echo 1", "echo 12", ""]) {
    search.value = text;
    const t = performance.now();
    search.dispatchEvent(new Event("input"));
    layout();
    keys.push(performance.now() - t);
  }
  out.keystroke = { median: median(keys), min: Math.min(...keys), max: Math.max(...keys) };

  const rows = [...document.querySelectorAll("#list .item-row")];
  const picks = [];
  for (let i = 0; i < 15; i++) {
    const row = rows[(i * 331) % rows.length];
    const t = performance.now();
    row.click();
    layout();
    picks.push(performance.now() - t);
  }
  out.choose = { median: median(picks), min: Math.min(...picks), max: Math.max(...picks) };
  out.rows = rows.length;
  done(out);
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
  const started = Date.now();
  for (let i = 0; i < ENTRIES; i += 500) {
    const reply = await send(driver, { type: "import-items", vault, items: items(ENTRIES).slice(i, i + 500) });
    if (reply?.error) throw new Error(`import: ${reply.message}`);
  }
  console.log(`imported ${ENTRIES} entries in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  await send(driver, { type: "lock" });
  await driver.executeAsyncScript("const done = arguments[0]; import('/src/vault/page.js').then((p) => p.load()).then(() => done())");
  const unlockStart = Date.now();
  await driver.executeAsyncScript(
    "const [password, done] = arguments; chrome.runtime.sendMessage({type: 'unlock-password', password}, () => done())",
    PASSWORD,
  );
  await until(() => count(driver, "#list .item-row").then((n) => n >= ENTRIES || n), { timeout: 120000, what: "the list" });
  const drawn = await count(driver, "#list .item-row");
  if (drawn < ENTRIES) console.log(`only ${drawn} rows; entries: ${(await send(driver, { type: "entries" })).entries?.length}`);
  console.log(`unlock to list drawn (wall clock, through WebDriver): ${Date.now() - unlockStart} ms`);

  const r = await driver.executeAsyncScript(MEASURE);
  if (r.error) throw new Error(r.error);
  const f = (x) => x.toFixed(1);
  console.log(`rows in the list: ${r.rows}`);
  console.log(`draw side bar + list from arrived entries: median ${f(r.draw.median)} ms, best ${f(r.draw.min)} ms (goal 300)`);
  console.log(`load() (status, entries, vaults, draw):     median ${f(r.load.median)} ms, best ${f(r.load.min)} ms`);
  console.log(`search keystroke to rows replaced:          median ${f(r.keystroke.median)} ms, best ${f(r.keystroke.min)}, worst ${f(r.keystroke.max)} ms (goal 50)`);
  console.log(`choosing an item:                           median ${f(r.choose.median)} ms, best ${f(r.choose.min)}, worst ${f(r.choose.max)} ms (goal 30)`);
} finally {
  await app.quit();
  home.remove();
  await server.stop();
}
