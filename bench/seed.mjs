// What the window benches share: the bench's account, page messages, a mixed vault's items and
// signing up through the real sign-in window.
import { By } from "selenium-webdriver";
import { launch, until } from "../tests/e2e/harness.mjs";
import { findByArgument } from "./pss.mjs";

export const who = { name: "Bench", email: "bench@example.test", password: "bench password long" };

export function message(driver, body) {
  return driver.executeAsyncScript("const [body, done] = arguments; chrome.runtime.sendMessage(body, done);", body);
}

// The i-th item of a vault with logins, cards, identities and notes in equal parts.
export function mixed(i) {
  switch (i % 4) {
    case 0:
      return { type: "login", title: `Login ${i}`, login: { username: `user${i}`, password: `pw-${i}-x`, urls: [`https://site${i}.example/login`], totp: "" } };
    case 1:
      return { type: "card", title: `Card ${i}`, card: { cardholder: "B. Ench", number: `4111 1111 1111 ${String(i).padStart(4, "0")}`, expMonth: "12", expYear: "2030", cvv: "123" } };
    case 2:
      return { type: "identity", title: `Identity ${i}`, identity: { firstName: "Ben", lastName: `Ch${i}`, email: `b${i}@example.test` } };
    default:
      return { type: "note", title: `Note ${i}`, notes: `Secure note number ${i}\n`.repeat(5) };
  }
}

// Signs `who` up on the server through the sign-in window; gives the open personal vault.
export async function signUp(driver, serverUrl) {
  await message(driver, { type: "set-server", server: serverUrl });
  const main = await driver.getWindowHandle();
  await message(driver, { type: "sign-up" });
  const win = await until(async () => (await driver.getAllWindowHandles()).find((h) => h !== main), { timeout: 20000 });
  await driver.switchTo().window(win);
  await until(async () => (await driver.findElement(By.id("email"))).isDisplayed(), { timeout: 20000 });
  for (const [id, value] of [["name", who.name], ["email", who.email], ["password", who.password], ["confirm", who.password]]) {
    await driver.findElement(By.id(id)).sendKeys(value);
  }
  await driver.findElement(By.id("submit")).click();
  await until(async () => !(await driver.getAllWindowHandles()).includes(win), { timeout: 30000 });
  await driver.switchTo().window(main);
  return until(async () => {
    const { vaults } = await message(driver, { type: "vaults" });
    return vaults.find((v) => v.kind === "personal" && v.open);
  }, { timeout: 30000 });
}

// Our program, started with `env` (and another build's binary if given), its page ready for long scripts.
export async function started(env, program) {
  const app = await launch({ env, program });
  await app.driver.manage().setTimeouts({ script: 600000 });
  await until(() => app.driver.executeScript("return typeof chrome === 'object'"), { timeout: 20000 });
  return app;
}

// Found by its run's tag, whatever the binary is called; memory rows are never left out silently.
export function ourPid(app) {
  const pid = findByArgument(app.tag);
  if (!pid) throw new Error("the program's process was not found: no memory figures");
  return pid;
}

// In a page script after `nextFrame` is defined: `idle`, the times of 60 frames with nothing to
// draw, sorted. The floor of frame times on this machine under its present load.
export const IDLE_FRAMES = `
  const idle = [];
  let was = await nextFrame();
  for (let i = 0; i < 60; i++) {
    const now = await nextFrame();
    idle.push(now - was);
    was = now;
  }
  idle.sort((a, b) => a - b);`;
