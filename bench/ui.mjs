#!/usr/bin/env node
// How the vault window feels in the real program with 5,000 entries, timed to what a person sees:
//   - unlock: the password submitted → the first rows painted, and → all 5,000 reachable (the list
//     knows every row and its last row can be scrolled to and painted);
//   - a whole scroll from the first row to the last, one step per frame: frame times measured with
//     requestAnimationFrame in the page (median, p95, worst);
//   - a search keystroke → the list painted again, for narrow and broad queries;
//   - drawing the side bar and list from arrived entries, and choosing an item;
//   - saving one edited item → its row painted with the new title.
// Every figure is a median over ROUNDS rounds with min–max, beside its goal.
//   scripts/build
//   ZENTRA_PASS_BIN=$PWD/build/shell/zentra-pass ZENTRA_SERVER_BIN=$PWD/build/server/zentra-pass-server \
//     xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/ui.mjs
//   (BENCH_ENTRIES=n changes the count, ROUNDS=n the rounds, SCROLL_STEP=px the scroll per frame)
import { launch, makeHome, until } from "../tests/e2e/harness.mjs";
import { count, send, signUp, startServer } from "../tests/e2e/ui-helpers.mjs";
import { IDLE_FRAMES } from "./seed.mjs";

// People's windows draw without the compositor; so does ours here (WebDriver's screenshots, which
// need it, are not taken). COMPOSITING=on measures with it, as automation runs by default.
const drawing = process.env.COMPOSITING === "on" ? {} : { ZENTRA_AUTOMATION_COMPOSITING: "off" };
console.log(`compositing ${process.env.COMPOSITING === "on" ? "on (automation's default)" : "off (as people's windows)"}`);

const ENTRIES = Number(process.env.BENCH_ENTRIES ?? 5000);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const SCROLL_STEP = Number(process.env.SCROLL_STEP ?? 240);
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

// Page-side helpers every script below starts with: the time after the next frame has been
// painted (a rAF callback runs before a frame's paint; a task queued from it runs after it).
const PAINTED = `
const painted = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0)));
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
`;

// Locks, then submits the password through the lock screen's own form and watches each frame
// for the first rows and for all of them being reachable.
const UNLOCK = `
const [password, entries, done] = arguments;
${PAINTED}
(async () => {
  const send = (m) => new Promise((r) => chrome.runtime.sendMessage(m, r));
  await send({ type: "lock" });
  const page = await import("/src/vault/page.js");
  await page.load();
  await painted();
  const field = document.querySelector("#detail .entrance form input[type=password]");
  field.value = password;
  const t0 = performance.now();
  field.form.requestSubmit();
  let first = null;
  for (;;) {
    await nextFrame();
    const body = document.querySelector("#list .list-body");
    if (first === null && document.querySelector("#list .item-row")) first = await painted();
    if (body && Number(body.getAttribute("aria-rowcount") ?? document.querySelectorAll("#list .item-row").length) >= entries) break;
    if (performance.now() - t0 > 120000) return done({ error: "the list never held every entry" });
  }
  const body = document.querySelector("#list .list-body");
  body.scrollTop = body.scrollHeight;
  body.dispatchEvent(new Event("scroll"));
  const last = [...document.querySelectorAll("#list .item-row")].at(-1);
  const reachable = await painted();
  const index = Number(last?.getAttribute("aria-rowindex") ?? document.querySelectorAll("#list .item-row").length);
  body.scrollTop = 0;
  done({ first: first - t0, all: reachable - t0, lastRow: index });
})().catch((e) => done({ error: String(e) }));
`;

// One whole scroll, top to bottom, SCROLL_STEP pixels a frame; frame times from rAF timestamps.
const SCROLL = `
const [step, done] = arguments;
${PAINTED}
(async () => {
  const body = document.querySelector("#list .list-body");
  body.scrollTop = 0;
  await painted();
  // The floor.
  ${IDLE_FRAMES}
  // Our own script per scroll (drawing the rows the viewport reaches): from the first listener
  // (capturing, on the document) to the last (added after the page's own).
  const scripts = [];
  let began = 0;
  const start = () => { began = performance.now(); };
  const end = () => scripts.push(performance.now() - began);
  document.addEventListener("scroll", start, { capture: true, passive: true });
  body.addEventListener("scroll", end, { passive: true });
  const frames = [];
  let last = await nextFrame();
  while (body.scrollTop + body.clientHeight < body.scrollHeight - 1) {
    body.scrollTop += step;
    const now = await nextFrame();
    frames.push(now - last);
    last = now;
  }
  document.removeEventListener("scroll", start, { capture: true });
  body.removeEventListener("scroll", end);
  frames.sort((a, b) => a - b);
  scripts.sort((a, b) => a - b);
  const at = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
  done({ frames: frames.length, median: at(0.5), p95: at(0.95), worst: frames.at(-1), rows: document.querySelectorAll("#list .item-row").length,
    idle: idle[Math.floor(idle.length / 2)], idle95: idle[Math.floor(idle.length * 0.95)],
    script95: scripts[Math.floor(scripts.length * 0.95)] ?? 0 });
})().catch((e) => done({ error: String(e) }));
`;

// Keystrokes into the search box, each timed from the input event to the list painted again.
const KEYS = `
const done = arguments[arguments.length - 1];
${PAINTED}
(async () => {
  const search = document.getElementById("search");
  const narrow = [];
  const broad = [];
  // Our own script per keystroke (the input handler: filtering and the rows), apart from painting.
  const script = [];
  const texts = [["a", broad], ["al", broad], ["alp", broad], ["alph", broad], ["alpha", broad], ["alpha ", broad],
    ["alpha b", broad], ["alpha br", narrow], ["alpha", broad], ["alp", broad], ["a", broad], ["", broad],
    ["e", broad], ["ec", broad], ["echo", broad], ["echo 1", broad], ["echo 12", narrow], ["echo 123", narrow],
    ["zz", narrow], ["", broad]];
  for (const [text, kind] of texts) {
    await painted();
    search.value = text;
    const t = performance.now();
    search.dispatchEvent(new Event("input"));
    script.push(performance.now() - t);
    kind.push((await painted()) - t);
  }
  done({ narrow, broad, script });
})().catch((e) => done({ error: String(e) }));
`;

// Saving one edited item through the editor's own form: Save pressed → the list's row shows the
// new title, painted (the round trips to the server included; a sync round trip alone is timed
// beside it for the floor).
const SAVE = `
const done = arguments[arguments.length - 1];
${PAINTED}
(async () => {
  const page = await import("/src/vault/page.js");
  const { editItem } = await import("/src/vault/editor.js");
  const send = (m) => new Promise((r) => chrome.runtime.sendMessage(m, r));
  const saves = [];
  const trips = [];
  for (let i = 0; i < 5; i++) {
    await painted();
    let t = performance.now();
    await send({ type: "sync" });
    trips.push(performance.now() - t);
    const row = document.querySelector("#list .item-row");
    const entry = page.entryById(row.dataset.id);
    editItem(entry);
    await painted();
    const title = document.querySelector("#detail form.editor input[name=title]");
    const wanted = entry.item.title.replace(/ · saved \\d+$/, "") + " · saved " + i;
    title.value = wanted;
    const form = title.form;
    t = performance.now();
    form.requestSubmit();
    for (;;) {
      await nextFrame();
      const shown = document.querySelector('#list .item-row[data-id="' + entry.id + '"] .title');
      if (shown && shown.textContent === wanted) break;
      if (performance.now() - t > 30000) return done({ error: "the saved title never showed in the list" });
    }
    saves.push((await painted()) - t);
  }
  done({ saves, trips });
})().catch((e) => done({ error: String(e) }));
`;

// The page's own modules, already loaded, are imported again (the same instances) to time their
// drawing and choosing an item, each until painted.
const DRAW = `
const done = arguments[arguments.length - 1];
${PAINTED}
(async () => {
  const page = await import("/src/vault/page.js");
  const draws = [];
  for (let i = 0; i < 5; i++) {
    await painted();
    page.state.query = "";
    page.state.entries = [...page.state.entries];
    const t = performance.now();
    page.drawSide();
    page.drawList();
    draws.push((await painted()) - t);
  }
  const picks = [];
  const body = document.querySelector("#list .list-body");
  for (let i = 0; i < 9; i++) {
    body.scrollTop = (i * 331 * 46) % body.scrollHeight;
    body.dispatchEvent(new Event("scroll"));
    await painted();
    const rows = [...document.querySelectorAll("#list .item-row")];
    const row = rows[Math.floor(rows.length / 2)];
    const t = performance.now();
    row.click();
    picks.push((await painted()) - t);
  }
  done({ draws, picks });
})().catch((e) => done({ error: String(e) }));
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));
const spread = (xs) => `median ${f(median(xs))} ms (${f(Math.min(...xs))}–${f(Math.max(...xs))})`;
const line = (label, figure, goal) => console.log(`${label.padEnd(44)} ${figure.padEnd(34)} goal ${goal}`);

const server = await startServer();
const home = makeHome();
const app = await launch({ env: { ...home.env, ...drawing } });
const { driver } = app;
try {
  await driver.manage().window().setRect({ width: 1280, height: 800 });
  await driver.manage().setTimeouts({ script: 600000 });
  await signUp(driver, server.url, { email: "bench@example.test", password: PASSWORD });
  const { vaults } = await send(driver, { type: "vaults" });
  const vault = vaults.find((v) => v.kind === "personal").id;
  const started = Date.now();
  const all = items(ENTRIES);
  for (let i = 0; i < ENTRIES; i += 500) {
    const reply = await send(driver, { type: "import-items", vault, items: all.slice(i, i + 500) });
    if (reply?.error) throw new Error(`import: ${reply.message}`);
  }
  console.log(`${ENTRIES} entries imported in ${((Date.now() - started) / 1000).toFixed(1)} s; ${ROUNDS} rounds each`);

  const unlock = { first: [], all: [] };
  const scroll = { median: [], p95: [], worst: [], rows: [], idle: [], idle95: [], script95: [] };
  const keys = { narrow: [], broad: [], script: [] };
  const draw = { draws: [], picks: [] };
  const save = { saves: [], trips: [] };
  for (let round = 0; round < ROUNDS; round++) {
    const u = await driver.executeAsyncScript(UNLOCK, PASSWORD, ENTRIES);
    if (u.error) throw new Error(u.error);
    if (u.lastRow < ENTRIES) throw new Error(`the last row painted is ${u.lastRow}, not ${ENTRIES}`);
    unlock.first.push(u.first);
    unlock.all.push(u.all);
    await until(() => count(driver, "#search"), { what: "the search box" });
    const s = await driver.executeAsyncScript(SCROLL, SCROLL_STEP);
    if (s.error) throw new Error(s.error);
    for (const name of Object.keys(scroll)) scroll[name].push(s[name]);
    const k = await driver.executeAsyncScript(KEYS);
    if (k.error) throw new Error(k.error);
    keys.narrow.push(...k.narrow);
    keys.broad.push(...k.broad);
    keys.script.push(...k.script);
    const d = await driver.executeAsyncScript(DRAW);
    if (d.error) throw new Error(d.error);
    draw.draws.push(...d.draws);
    draw.picks.push(...d.picks);
    const v = await driver.executeAsyncScript(SAVE);
    if (v.error) throw new Error(v.error);
    save.saves.push(...v.saves);
    save.trips.push(...v.trips);
  }
  line("unlock: submit → first rows painted", spread(unlock.first), "≤ 0.8× KeePassXC (bench/unlock.mjs pairs it)");
  line(`unlock: submit → all ${ENTRIES} rows reachable`, spread(unlock.all), "all rows reachable at once");
  line(`whole scroll, ${SCROLL_STEP} px a frame: frame median`, spread(scroll.median), "16.7 ms (60 Hz)");
  line("whole scroll: frame p95", spread(scroll.p95), "≤ 16.7 ms");
  line("whole scroll: worst frame", spread(scroll.worst), "—");
  line("floor: idle frames, nothing drawn (median)", spread(scroll.idle), "the machine's own frame time now");
  line("floor: idle frames, nothing drawn (p95)", spread(scroll.idle95), "");
  line("whole scroll: our script per scroll, p95", spread(scroll.script95), "the part of a frame that is ours");
  line("rows in the document while scrolling", `${median(scroll.rows)} of ${ENTRIES}`, "only those near the viewport");
  line("search keystroke → painted, broad query", `${spread(keys.broad)}, worst ${f(Math.max(...keys.broad))}`, "≤ 16 ms median, ≤ 33 ms worst");
  line("search keystroke: our script alone", `${spread(keys.script)}, worst ${f(Math.max(...keys.script))}`, "the part of it that is ours");
  line("search keystroke → painted, narrow query", `${spread(keys.narrow)}, worst ${f(Math.max(...keys.narrow))}`, "≤ 16 ms median, ≤ 33 ms worst");
  line("draw side bar + list from arrived entries", spread(draw.draws), "—");
  line("choosing an item → painted", spread(draw.picks), "—");
  line("save one item → its row painted", spread(save.saves), "≤ 50 ms beyond the round trips");
  line("floor: one sync round trip, nothing new", spread(save.trips), "");
} finally {
  await app.quit();
  home.remove();
  await server.stop();
}
