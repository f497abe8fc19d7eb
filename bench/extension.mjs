// The extension in Chromium with 5,000 logins unlocked: the time from a click on a sign-in field
// to our menu showing its rows, and the memory of the extension's process.
//   ZENTRA_SERVER_BIN=build/server/zentra-pass-server node bench/extension.mjs
// Times are taken by WebDriver from outside (click, then polling our frame), so they include a
// few WebDriver round trips; the figure is an upper bound.
import { readFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { performance } from "node:perf_hooks";
import { By, VAULT_PAGE, rpc, signUpThroughAccountPage, startBrowser, waitFor } from "../tests/extension/harness.mjs";
import { startSites } from "../tests/extension/sites.mjs";

const N = 5000;
const sites = await startSites();
const browser = await startBrowser();
const { driver } = browser;
try {
  await driver.get(VAULT_PAGE);
  const vaultTab = await driver.getWindowHandle();
  await signUpThroughAccountPage(driver, browser.server.url, { name: "Bench", email: "bench@example.com", password: "bench password 1" });
  const { vaults } = await rpc(driver, { type: "vaults" });
  const vault = vaults.find((v) => v.kind === "personal").id;
  const items = Array.from({ length: N }, (_, i) => ({
    type: "login",
    title: `Site ${i}`,
    login: { username: `user${i}@example.com`, password: `pw-${i}-secret`, urls: [i === 0 ? sites.at("shop.example.test", "") : `https://app${i}.example${i}.com/login`] },
  }));
  let started = performance.now();
  await driver.manage().setTimeouts({ script: 600000 });
  await rpc(driver, { type: "import-items", vault, items });
  console.log(`imported ${N} logins in ${((performance.now() - started) / 1000).toFixed(1)} s`);
  const { entries } = await rpc(driver, { type: "entries" });
  console.log(`entries unlocked: ${entries.length}`);

  await driver.switchTo().newWindow("tab");
  // The page's menu is made (our frame loaded, its rows drawn hidden) once the page shows a
  // sign-in form. A person's pointer reaches the field and rests before the press; "cold" presses
  // the moment the page has loaded, while that menu is still being made.
  // `crossing`: the pointer rests on the page's heading, then lands on the field and presses.
  async function measure(rest, path = "/plain", crossing = false) {
    const times = [];
    const seen = [];
    for (let run = 0; run < 15; run++) {
      await driver.get(sites.at("shop.example.test", path));
      const field = await waitFor(async () => (await driver.findElements(By.id("user")))[0]);
      // The click's time as the page saw it, and the time our frame's rows were first inside the
      // window (drawn, and placed in view), on the clock every frame shares: no WebDriver round
      // trip in the figure.
      await driver.executeScript(
        "window.clickAt = 0; document.getElementById('user').addEventListener('click', (e) => { window.clickAt = performance.timeOrigin + e.timeStamp; }, { once: true, capture: true });",
      );
      if (rest) {
        await driver.actions().move({ origin: crossing ? await driver.findElement(By.css("h1")) : field }).perform();
        await new Promise((r) => setTimeout(r, rest));
      }
      started = performance.now();
      await field.click();
      const host = await waitFor(async () => (await driver.findElements(By.css("zentra-pass-frame")))[0], { timeout: 20000 });
      const root = await host.getShadowRoot();
      await driver.switchTo().frame(await root.findElement(By.css("iframe")));
      await waitFor(async () => (await driver.findElements(By.css(".login"))).length > 0 && (await driver.findElement(By.id("box")).getAttribute("data-shown-at")), { timeout: 20000 });
      seen.push(performance.now() - started);
      const shownAt = Number(await driver.findElement(By.id("box")).getAttribute("data-shown-at"));
      await driver.switchTo().defaultContent();
      times.push(shownAt - (await driver.executeScript("return window.clickAt")));
    }
    return { times, seen };
  }
  const report = (label, list) => {
    list.sort((a, b) => a - b);
    console.log(`${label}: median ${list[7].toFixed(0)} ms, best ${list[0].toFixed(0)} ms, worst ${list[14].toFixed(0)} ms`);
  };
  // A form a script adds after the page loaded gets its menu made when the pointer moves over the
  // page or reaches one of its fields: a press the moment the pointer first arrives waits for our
  // frame to load.
  for (const [label, rest, path, crossing] of [
    ["pointer rested 300 ms on the field", 300],
    ["cold (pointer lands and presses at once)", 0],
    ["cold, on a form added by script after load", 0, "/late"],
    ["a form added by script, the pointer rested 300 ms on the page, then lands and presses at once", 300, "/late", true],
  ]) {
    const { times, seen } = await measure(rest, path, crossing);
    report(`click to menu drawn with ${N} logins, ${label} (page and frame clocks)`, times);
    report("  the same seen through WebDriver (polling every 100 ms)", seen);
  }

  // The extension's process: Chromium starts it with --extension-process.
  // Only this run's browser: its processes name its own profile folder.
  const pids = execFileSync("pgrep", ["-f", "--", "--extension-process"], { encoding: "utf8" })
    .trim()
    .split("\n")
    .filter((pid) => pid && readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(browser.dir));
  if (!pids.length) console.log("extension process: not found among this browser's processes");
  for (const pid of pids) {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(rollup)?.[1] ?? 0) / 1024;
    console.log(`extension process ${pid}: PSS ${field("Pss").toFixed(0)} MB, RSS ${field("Rss").toFixed(0)} MB`);
  }
  await driver.switchTo().window(vaultTab);
} finally {
  await browser.close();
  await sites.close();
}
