// KeePassXC unlocking a 5,000-entry database, for comparison with our unlock:
// from pressing Return on its password field until its window title loses
// "[Locked]". The database is made by `keepassxc-cli import` with its defaults
// (AES key derivation, 1,000,000 rounds). Needs Xvfb, a session bus and a
// window manager (openbox is started here), like bench/unlock.mjs.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { pss } from "./pss.mjs";

const PASSWORD = "bench password";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.now();
const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();

function makeDatabase(dir, count) {
  const entries = [];
  for (let i = 0; i < count; i++) {
    const uuid = Buffer.from(randomUUID().replaceAll("-", ""), "hex").toString("base64");
    const fields = [["Title", `Entry ${i}`], ["UserName", `user${i}`], ["Password", `pw-${i}-secret`], ["URL", i % 4 === 3 ? "" : `https://site${i}.example/login`], ["Notes", i % 4 === 3 ? "a secure note" : ""]];
    entries.push(`<Entry><UUID>${uuid}</UUID>${fields.map(([k, v]) => `<String><Key>${k}</Key><Value>${v}</Value></String>`).join("")}</Entry>`);
  }
  const root = Buffer.from(randomUUID().replaceAll("-", ""), "hex").toString("base64");
  const xml = path.join(dir, "bench.xml");
  writeFileSync(xml, `<?xml version="1.0" encoding="UTF-8"?><KeePassFile><Meta><DatabaseName>bench</DatabaseName></Meta><Root><Group><UUID>${root}</UUID><Name>Root</Name>${entries.join("")}</Group></Root></KeePassFile>`);
  const db = path.join(dir, "bench.kdbx");
  execFileSync("keepassxc-cli", ["import", "-q", "-p", xml, db], { input: `${PASSWORD}\n${PASSWORD}\n` });
  return db;
}

async function until(fn, timeout = 30000) {
  const end = now() + timeout;
  while (now() < end) {
    const value = fn();
    if (value) return value;
    await sleep(5);
  }
  throw new Error("timed out");
}

function visibleWindow(pid) {
  try {
    return xdotool("search", "--onlyvisible", "--pid", String(pid)).split("\n").filter(Boolean).at(-1);
  } catch {
    return null;
  }
}

function title(id) {
  try {
    return xdotool("getwindowname", id);
  } catch {
    return "";
  }
}

// One run: open the database, unlock it. Seconds from Return to unlocked, and the PSS of the
// program (MB) `settle` ms after its locked window appeared and again after unlocking.
async function oneRun(db, { settle = 0 } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "kpxc-bench-"));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: `${home}/config`, XDG_CACHE_HOME: `${home}/cache`, XDG_DATA_HOME: `${home}/data` };
  const child = spawn("keepassxc", [db], { env, stdio: "ignore" });
  try {
    const id = await until(() => {
      const w = visibleWindow(child.pid);
      return w && title(w).includes("[Locked]") ? w : null;
    });
    await sleep(Math.max(500, settle));
    const locked = settle ? pss(child.pid).total : null;
    xdotool("windowactivate", "--sync", id);
    xdotool("type", "--delay", "0", PASSWORD);
    const start = now();
    xdotool("key", "Return");
    await until(() => {
      const t = title(id);
      return t && !t.includes("[Locked]");
    });
    const seconds = (now() - start) / 1000;
    let unlocked = null;
    if (settle) {
      await sleep(settle);
      unlocked = pss(child.pid).total;
    }
    return { seconds, locked, unlocked };
  } finally {
    child.kill("SIGKILL");
    await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

// A database of `count` entries and a window manager, for runs paired with ours one by one.
export async function keepassxcRounds({ count = 5000 } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "kpxc-db-"));
  const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  await sleep(500);
  const db = makeDatabase(dir, count);
  return {
    run: (options) => oneRun(db, options),
    close() {
      wm.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Median seconds from Return to unlocked, over `runs` runs.
export async function keepassxcUnlock({ count = 5000, runs = 3 } = {}) {
  const rounds = await keepassxcRounds({ count });
  try {
    const times = [];
    for (let i = 0; i < runs; i++) times.push((await rounds.run()).seconds);
    times.sort((a, b) => a - b);
    return { median: times[Math.floor(times.length / 2)], times };
  } finally {
    rounds.close();
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const { median, times } = await keepassxcUnlock();
  console.log(`KeePassXC unlock of 5000 entries (AES-KDF 1,000,000 rounds): median ${median.toFixed(3)} s (runs: ${times.map((t) => t.toFixed(3)).join(", ")})`);
}
