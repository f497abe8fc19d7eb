// The vault window in the real program against the real server: signing up through the sign-in
// window, the editor's cases, the item view, the list, locking. Screenshots go to test-screenshots/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import { launch, makeHome, until } from "./harness.mjs";
import { click, clickText, count, joinOrganization, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "ui@example.test";

let server;
let home;
let app;
let driver;

async function entries() {
  const reply = await send(driver, { type: "entries" });
  return reply.entries;
}

async function entryTitled(title) {
  return (await entries()).find((entry) => entry.item.title === title);
}

async function field(name) {
  return driver.findElement(By.css(`#detail form.editor [name="${name}"]`));
}

async function type(name, value) {
  const el = await field(name);
  await el.clear();
  await el.sendKeys(value);
}

async function openNew(kind = "Login") {
  await clickText(driver, "#list .list-head button", "New");
  await until(() => text(driver, "#detail h1").then((t) => t === "New item"), { what: "the editor" });
  if (kind !== "Login") {
    const menu = await field("kind");
    await driver.executeScript(
      "const m = arguments[0]; m.value = [...m.options].find((o) => o.text === arguments[1]).value; m.dispatchEvent(new Event('change'))",
      menu,
      kind,
    );
  }
}

async function save(expectTitle) {
  await clickText(driver, "#detail form.editor button", "Save");
  await until(() => text(driver, "#detail .item-view h1").then((t) => t === expectTitle), { what: `the saved item ${expectTitle}` });
}

function clipboard() {
  try {
    return execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
}

describe("the vault window", { timeout: 600000 }, () => {
  before(async () => {
    server = await startServer();
    // The account joins an organisation that may share vaults (the administrator adds it after sign-up).
    server.admin("create-org", "Acme", "--domain", "example.test", "--can-share");
    home = makeHome();
    app = await launch({ env: home.env });
    driver = app.driver;
    await driver.manage().window().setRect({ width: 1280, height: 800 });
  });

  after(async () => {
    await app?.quit();
    home?.remove();
    await server?.stop();
  });

  it("first shows the sign-in screen, and signing up in the sign-in window lands in the vault", async () => {
    await until(() => text(driver, "#detail h1").then((t) => t === "Sign in to Zentra Pass"), { what: "the sign-in screen" });
    assert.equal(await count(driver, "#side .nav"), 0, "only the brand in the side bar");
    await shot(driver, "sign-in");
    await signUp(driver, server.url, { email: EMAIL, password: PASSWORD });
    await joinOrganization(driver, server, EMAIL);
    const labels = await driver.executeScript("return [...document.querySelectorAll('#side .nav .label-text')].map((e) => e.textContent)");
    assert.deepEqual(labels.slice(0, 6), ["All items", "Favorites", "Logins", "Cards", "Identities", "Secure notes"]);
    assert.ok(labels.includes("Lock"));
    await until(() => text(driver, "#detail .empty-state").then((t) => t === "Choose an item, or make a new one."), { what: "empty detail" });
  });

  it("saves a bare setup key as a link named after the title, and the code ticks in groups of three", async () => {
    await openNew();
    await type("title", "Example");
    await type("username", "ann@example.com");
    await type("password", "first password");
    await driver.findElement(By.css('#detail .urls input')).sendKeys("example.com");
    await type("totp", "jbsw y3dp ehpk 3pxp");
    await shot(driver, "editor");
    await save("Example");
    const saved = await entryTitled("Example");
    assert.equal(saved.item.login.totp, "otpauth://totp/Example%3A?secret=JBSWY3DPEHPK3PXP&issuer=Example");
    assert.deepEqual(saved.item.login.urls, ["example.com"]);

    const code = await until(() => text(driver, "#detail .code").then((t) => /^\d{3} \d{3}$/.test(t ?? "") && t), { what: "a 6-digit code" });
    assert.match(code, /^\d{3} \d{3}$/);
    const dash = () => driver.executeScript("return document.querySelector('#detail .ring .ring-arc')?.getAttribute('stroke-dasharray')");
    const first = await dash();
    await until(async () => (await dash()) !== first, { timeout: 3000, what: "the ring to count down" });
    const href = await driver.executeScript("return document.querySelector('#detail .detail-field a')?.getAttribute('href')");
    assert.equal(href, "https://example.com");
    await shot(driver, "vault-login-light");
  });

  it("shows and copies a password, and clears the clipboard later", async () => {
    const row = async () => {
      for (const el of await driver.findElements(By.css("#detail .detail-field"))) {
        if ((await el.findElement(By.css(".label")).getText()).toLowerCase() === "password") return el;
      }
    };
    const password = await row();
    assert.equal(await password.findElement(By.css(".grow")).getText(), "\u2022".repeat(12));
    await password.findElement(By.css('button[title="Show"]')).click();
    assert.equal(await password.findElement(By.css(".grow")).getText(), "first password");
    // Shorten the page's clearing delay, leaving every other timer alone.
    await driver.executeScript(
      "const real = window.setTimeout; window.realSetTimeout = real; window.setTimeout = (fn, ms, ...rest) => real.call(window, fn, ms === 90000 ? 400 : ms, ...rest);",
    );
    await password.findElement(By.css('button[aria-label="Copy password"]')).click();
    await until(() => text(driver, ".toast").then((t) => t === "Password copied"), { what: "the toast" });
    await driver.executeScript("window.setTimeout = window.realSetTimeout");
    assert.equal(clipboard(), "first password");
    await until(() => clipboard() === "", { timeout: 5000, what: "the clipboard to be cleared" });
  });

  it("keeps the password history for an unchanged password and adds to it for a new one", async () => {
    await clickText(driver, "#detail .toolbar button", "Edit");
    await type("username", "ann2@example.com");
    await save("Example");
    let saved = await entryTitled("Example");
    assert.equal(saved.item.login.username, "ann2@example.com");
    assert.deepEqual(saved.item.passwordHistory ?? [], []);
    await clickText(driver, "#detail .toolbar button", "Edit");
    await type("password", "second password");
    await save("Example");
    saved = await entryTitled("Example");
    assert.equal(saved.item.passwordHistory[0].password, "first password");
  });

  it("shows an 8-digit code whole", async () => {
    await openNew();
    await type("title", "Eight");
    await type("totp", "otpauth://totp/Eight:ann?secret=JBSWY3DPEHPK3PXP&digits=8");
    await save("Eight");
    const code = await until(() => text(driver, "#detail .code").then((t) => /^\d{8}$/.test(t ?? "") && t), { what: "an 8-digit code" });
    assert.match(code, /^\d{8}$/);
  });

  it("refuses an invalid setup and keeps the form", async () => {
    const before = (await entries()).length;
    await openNew();
    await type("title", "Broken");
    await type("totp", "not a key!");
    await clickText(driver, "#detail form.editor button", "Save");
    await until(
      () =>
        text(driver, "#detail .error:not(.hidden)").then(
          (t) => t === "That verification code setup isn't valid. Paste the otpauth:// link or the setup key.",
        ),
      { what: "the error box" },
    );
    assert.equal(await (await field("title")).getAttribute("value").then(() => driver.executeScript("return document.querySelector('#detail [name=title]').value")), "Broken");
    assert.equal((await entries()).length, before);
  });

  it("switching a new login to a card keeps only the title; a card's month and year are completed", async () => {
    await openNew();
    await type("title", "Visa card");
    await type("username", "dropped@example.com");
    await openNewKind("Card");
    assert.equal(await driver.executeScript("return document.querySelector('#detail [name=title]').value"), "Visa card");
    assert.equal(await count(driver, '#detail [name="username"]'), 0);
    await type("number", "4111  1111   1111 1111");
    await type("month", "3");
    await type("year", "27");
    await save("Visa card");
    const card = (await entryTitled("Visa card")).item.card;
    assert.deepEqual([card.number, card.expMonth, card.expYear, card.brand], ["4111 1111 1111 1111", "03", "2027", "Visa"]);
    assert.equal((await entryTitled("Visa card")).item.login, undefined);
  });

  it("saves custom-field rows: a name with an empty value, spaces kept, empty rows dropped", async () => {
    await openNew("Secure note");
    await type("title", "With fields");
    for (let i = 0; i < 3; i++) await clickText(driver, "#detail form.editor button", "Add field");
    const rows = await driver.findElements(By.css("#detail .custom"));
    await rows[0].findElement(By.css('[aria-label="Name"]')).sendKeys("PIN");
    await rows[1].findElement(By.css('[aria-label="Name"]')).sendKeys("Spaces");
    await rows[1].findElement(By.css('[aria-label="Value"]')).sendKeys("   ");
    await save("With fields");
    assert.deepEqual((await entryTitled("With fields")).item.fields, [
      { name: "PIN", value: "", hidden: false },
      { name: "Spaces", value: "   ", hidden: false },
    ]);
  });

  it("a conflict keeps what was typed, and saving again puts this version on top", async () => {
    await clickListRow("Example");
    await clickText(driver, "#detail .toolbar button", "Edit");
    await type("username", "mine@example.com");
    // Meanwhile the item changes on the server under another revision.
    const theirs = await entryTitled("Example");
    const changed = { ...theirs.item, notes: "changed elsewhere" };
    const reply = await send(driver, { type: "save-item", entry: { id: theirs.id, vault: theirs.vault, revision: theirs.revision, item: changed } });
    assert.equal(reply.error, undefined);
    await clickText(driver, "#detail form.editor button", "Save");
    await until(
      () => text(driver, "#detail .error:not(.hidden)").then((t) => t === "This item changed on another device. Save again to keep your version."),
      { what: "the conflict message" },
    );
    assert.equal(await driver.executeScript("return document.querySelector('#detail [name=username]').value"), "mine@example.com");
    await save("Example");
    assert.equal((await entryTitled("Example")).item.login.username, "mine@example.com");
  });

  it("moving an item to another vault gives it a new id there", async () => {
    const created = await send(driver, { type: "create-vault", name: "Team", description: "" });
    assert.equal(created.error, undefined, created.message);
    const before = await entryTitled("Example");
    // Any save refreshes the page's vaults.
    await clickListRow("Example");
    await clickText(driver, "#detail .toolbar button", "Edit");
    await save("Example");
    await clickText(driver, "#detail .toolbar button", "Edit");
    const menu = await field("vault");
    await driver.executeScript(
      "const m = arguments[0]; m.value = [...m.options].find((o) => o.text === 'Team').value; m.dispatchEvent(new Event('change'))",
      menu,
    );
    await save("Example");
    const after = await entryTitled("Example");
    assert.equal(after.vault, created.id);
    assert.notEqual(after.id, before.id);
    assert.equal(await text(driver, "#detail .item-view p.faint"), "Login in Team \u00b7 last changed by Test Person");
    assert.ok(
      await driver.executeScript("return [...document.querySelectorAll('#side .nav .label-text')].some((e) => e.textContent === 'New shared vault')"),
    );
  });

  it("delete asks first; cancelling changes nothing", async () => {
    await clickListRow("With fields");
    await clickText(driver, "#detail .toolbar button", "Edit");
    const vaultName = await personalName();
    await clickText(driver, "#detail form.editor button", "Delete");
    await until(() => count(driver, "dialog.ask[open]").then((n) => n === 1), { what: "the confirmation" });
    assert.equal(await text(driver, "dialog.ask h2"), "Delete With fields?");
    assert.equal(await text(driver, "dialog.ask p"), `Everyone with access to ${vaultName} loses it too.`);
    await clickText(driver, "dialog.ask button", "Cancel");
    assert.ok(await entryTitled("With fields"));
    await clickText(driver, "#detail form.editor button", "Delete");
    await clickText(driver, "dialog.ask button", "Delete");
    await until(() => text(driver, ".toast .toast-text").then((t) => t === "Deleted"), { what: "Deleted" });
    assert.equal(await entryTitled("With fields"), undefined);
  });

  it("searching changes the list but not the side-bar counts; choosing an item keeps the scroll", async () => {
    const current = await entries();
    const vault = current[0].vault;
    for (let i = 0; i < 40; i++) {
      const item = { v: 1, type: "note", title: `Filler ${String(i).padStart(2, "0")}`, notes: "", favorite: false, fields: [], tags: [] };
      const reply = await send(driver, { type: "save-item", entry: { vault, item } });
      assert.equal(reply.error, undefined);
    }
    // A save through the editor refreshes the page's data.
    await openNew("Secure note");
    await type("title", "Zulu");
    await save("Zulu");
    const counts = () => driver.executeScript("return [...document.querySelectorAll('#side .nav .count')].map((e) => e.textContent).join(',')");
    const rows = () => count(driver, "#list .item-row");
    // The list draws only the rows near its viewport; it tells how many it holds.
    const listed = () => driver.executeScript("return Number(document.querySelector('#list .list-body').getAttribute('aria-rowcount'))");
    const before = await counts();
    const allRows = await listed();
    await shot(driver, "vault-many");
    assert.ok(allRows >= 44, `${allRows} rows`);
    const search = await driver.findElement(By.css("#search"));
    await search.sendKeys("filler 1");
    const expected = Array.from({ length: 40 }, (_, i) => String(i).padStart(2, "0")).filter((n) => n.includes("1")).length;
    await until(async () => (await rows()) === expected, { what: `${expected} rows` });
    assert.equal(await counts(), before);
    await search.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await until(async () => (await listed()) === allRows, { what: "all rows again" });

    await driver.executeScript("document.querySelector('#list .list-body').scrollTop = 600");
    const scrolled = await driver.executeScript("return document.querySelector('#list .list-body').scrollTop");
    assert.ok(scrolled > 0);
    const row = await driver.executeScript(
      "const body = document.querySelector('#list .list-body'); return [...body.querySelectorAll('.item-row')].find((r) => r.offsetTop > body.scrollTop + 40)",
    );
    await row.click();
    await until(() => driver.executeScript("return document.querySelector('#list .item-row.active') !== null"), { what: "an active row" });
    assert.equal(await driver.executeScript("return document.querySelector('#list .list-body').scrollTop"), scrolled);
    await clickText(driver, "#side .nav .label-text", "Secure notes");
    assert.equal(await driver.executeScript("return document.querySelector('#list .list-body').scrollTop"), 0);
  });

  it("follows the fragments: a new login with a setup, and Settings", async () => {
    const setup = "otpauth://totp/Frag:ann?secret=JBSWY3DPEHPK3PXP&issuer=Frag";
    await driver.executeScript("location.hash = arguments[0]", `#new&totp=${encodeURIComponent(setup)}`);
    await until(() => text(driver, "#detail h1").then((t) => t === "New item"), { what: "the editor" });
    assert.equal(await driver.executeScript("return document.querySelector('#detail [name=totp]').value"), setup);
    await driver.executeScript("location.hash = '#settings'");
    await until(() => text(driver, "#side .nav.active .label-text").then((t) => t === "Settings"), { what: "Settings chosen" });
    assert.equal(await count(driver, "#list *"), 0);
    await driver.executeScript("history.replaceState(null, '', location.pathname)");
  });

  it("narrow window keeps the icons only", async () => {
    await clickText(driver, "#side .nav .label-text", "All items");
    await clickListRow("Example");
    await driver.manage().window().setRect({ width: 880, height: 700 });
    await until(() => driver.executeScript("return innerWidth <= 900"), { what: "a narrow window" });
    // The labels are out of sight; they stay in the page to name the icons.
    assert.ok((await driver.executeScript("return document.querySelector('#side .nav .label-text').getBoundingClientRect().width")) <= 1);
    await shot(driver, "vault-880");
    await driver.manage().window().setRect({ width: 1280, height: 800 });
  });

  it("Lock shows the lock screen and the password unlocks", async () => {
    await clickText(driver, "#side .nav .label-text", "Lock");
    await until(() => text(driver, "#detail h1").then((t) => t === "Zentra Pass is locked"), { what: "the lock screen" });
    assert.equal(await text(driver, "#detail .entrance p"), EMAIL);
    await shot(driver, "lock");
    const input = await driver.findElement(By.css('#detail input[type="password"]'));
    await input.sendKeys("wrong password");
    await clickText(driver, "#detail form button", "Unlock");
    await until(() => text(driver, '#detail .error[role="alert"]'), { what: "the error box" });
    await driver.findElement(By.css('#detail input[type="password"]')).sendKeys(PASSWORD);
    await clickText(driver, "#detail form button", "Unlock");
    await until(() => count(driver, "#side .nav").then((n) => n > 0), { timeout: 30000, what: "the vault again" });
  });

  it("follows a dark system scheme", async () => {
    // A new start on the same data begins locked; the dark GTK theme asks the page for dark.
    await app.quit();
    app = await launch({ env: { ...home.env, GTK_THEME: "Adwaita:dark" } });
    driver = app.driver;
    await driver.manage().window().setRect({ width: 1280, height: 800 });
    await until(() => text(driver, "#detail h1").then((t) => t === "Zentra Pass is locked"), { what: "the lock screen" });
    assert.equal(await driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
    assert.equal(await driver.executeScript("return getComputedStyle(document.body).backgroundColor"), "rgb(0, 0, 0)");
    await driver.findElement(By.css('#detail input[type="password"]')).sendKeys(PASSWORD);
    await clickText(driver, "#detail form button", "Unlock");
    await until(() => count(driver, "#side .nav").then((n) => n > 0), { timeout: 30000, what: "the vault" });
    await clickListRow("Example");
    await until(() => text(driver, "#detail .code"), { what: "the code" });
    await shot(driver, "vault-login-dark");
  });
});

async function openNewKind(kind) {
  const menu = await field("kind");
  await driver.executeScript(
    "const m = arguments[0]; m.value = [...m.options].find((o) => o.text === arguments[1]).value; m.dispatchEvent(new Event('change'))",
    menu,
    kind,
  );
}

async function clickListRow(title) {
  await clickText(driver, "#list .item-row .title", title);
  await until(() => text(driver, "#detail .item-view h1").then((t) => t === title), { what: `the item ${title}` });
}

async function personalName() {
  const reply = await send(driver, { type: "vaults" });
  return reply.vaults.find((vault) => vault.kind === "personal").name;
}
