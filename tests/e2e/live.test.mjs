// The vault window kept current in the real program: a teammate's change, a changed role, the
// person's own change on another device while the editor is open, and a sign-out from another
// device all show without locking, through the host's background sync and the window's focus.
// Screenshots go to test-screenshots/live-*.png.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { launch, makeHome, until } from "./harness.mjs";
import { clickText, count, joinOrganization, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";
import { makeDevice, signIn, signUp as signUpDevice } from "../fixtures/vault/harness.mjs";

const ANN = { email: "ann@acme.test", password: "ann long password", name: "Ann" };
const BOB = { email: "bob@acme.test", password: "bob long password", name: "Bob" };

let server;
let home;
let app;
let driver;
let annPhone; // Ann's other device
let bob; // a teammate
let team;

// What the host does every 5 minutes, or when the window comes back into focus after a minute.
function backgroundSync({ byFocus = false } = {}) {
  return driver.executeAsyncScript(
    `const [byFocus, done] = arguments;
     import("/host.js").then(async ({ host }) => {
       if (byFocus) {
         host.vault.lastSyncAt = 0;
         await host.onFocus();
       } else {
         await host.backgroundSync();
       }
       done(true);
     }, (error) => done(String(error)));`,
    byFocus,
  );
}

const titles = () => driver.executeScript("return [...document.querySelectorAll('#list .item-row .title')].map((n) => n.textContent)");

describe("a vault window kept current", { timeout: 600000 }, () => {
  before(async () => {
    server = await startServer();
    server.admin("create-org", "Acme", "--domain", "acme.test", "--can-share");
    home = makeHome();
    app = await launch({ env: home.env });
    driver = app.driver;
    await driver.manage().window().setRect({ width: 1280, height: 800 });
    await signUp(driver, server.url, ANN);
    await until(async () => (await send(driver, { type: "vaults" })).vaults?.some((v) => v.kind === "personal" && v.open), {
      timeout: 30000,
      what: "the personal vault",
    });
    annPhone = await makeDevice(server.url);
    await signIn(annPhone, server.url, ANN);
    bob = await makeDevice(server.url);
    await signUpDevice(bob, server.url, BOB);
    server.admin("add-to-org", BOB.email, "Acme");
    await joinOrganization(driver, server, ANN.email);
    ({ id: team } = await bob.send({ type: "create-vault", name: "Ops" }));
    await bob.send({ type: "save-item", entry: { vault: team, item: { type: "login", title: "Runbook", login: { username: "ops" } } } });
    const { people } = await bob.send({ type: "candidates", id: team, q: "ann" });
    await bob.send({ type: "add-member", id: team, person: people[0] });
  });

  after(async () => {
    await app?.quit();
    await server?.stop();
    home?.remove();
  });

  it("a vault shared meanwhile, a teammate's new item and a role taken down show without a reload", async () => {
    assert.equal(await backgroundSync(), true);
    await until(() => titles().then((t) => t.includes("Runbook")), { what: "the shared item in the list" });
    await until(() => driver.executeScript("return [...document.querySelectorAll('#side .nav')].some((n) => n.textContent.includes('Ops'))"), {
      what: "the shared vault in the side bar",
    });
    await clickText(driver, "#list .item-row .title", "Runbook");
    await until(() => text(driver, "#detail .item-view h1").then((t) => t === "Runbook"), { what: "the item view" });
    assert.ok(await driver.executeScript("return [...document.querySelectorAll('#detail button')].some((b) => b.textContent.includes('Edit'))"));

    const annId = (await bob.send({ type: "vaults" })).vaults.find((v) => v.id === team).members.find((m) => m.user.email === ANN.email).user.id;
    await bob.send({ type: "save-item", entry: { vault: team, item: { type: "note", title: "Pager rota" } } });
    await bob.send({ type: "set-role", id: team, userId: annId, role: "viewer" });
    assert.equal(await backgroundSync({ byFocus: true }), true);
    await until(() => titles().then((t) => t.includes("Pager rota")), { what: "the teammate's new item" });
    await until(() => text(driver, "#detail").then((t) => t.includes("You can view this vault but not change it.")), {
      what: "the item view without Edit",
    });
    assert.equal(await text(driver, "#detail .item-view h1"), "Runbook", "the item on show stays");
    assert.equal(await count(driver, '#list .item-row.active[data-id]'), 1, "the selection stays");
    await shot(driver, "live-teammate-change");
  });

  it("an open editor keeps what was typed when its item changes on another device, and says so", async () => {
    await annPhone.send({ type: "sync" });
    const personal = (await annPhone.send({ type: "vaults" })).vaults.find((v) => v.kind === "personal").id;
    await annPhone.send({ type: "save-item", entry: { vault: personal, item: { type: "login", title: "Bank", login: { username: "ann" } } } });
    await backgroundSync();
    await clickText(driver, "#list .item-row .title", "Bank");
    await clickText(driver, "#detail button", "Edit");
    await until(() => text(driver, "#detail h1").then((t) => t === "Edit Bank"), { what: "the editor" });
    const title = await driver.findElement(By.css('#detail form.editor [name="title"]'));
    await title.clear();
    await title.sendKeys("Bank, my version");

    await annPhone.send({ type: "sync" });
    const bank = (await annPhone.send({ type: "entries" })).entries.find((e) => e.item.title === "Bank");
    await annPhone.send({ type: "save-item", entry: { id: bank.id, vault: bank.vault, revision: bank.revision, item: { ...bank.item, title: "Bank (phone)" } } });
    await backgroundSync();
    await until(() => text(driver, "#detail .changed-elsewhere").then(Boolean), { what: "the editor's note" });
    assert.equal(await driver.findElement(By.css('#detail form.editor [name="title"]')).getAttribute("value"), "Bank, my version");
    await until(() => titles().then((t) => t.includes("Bank (phone)")), { what: "the list with the other device's title" });
    await shot(driver, "live-editor-changed-elsewhere");
    await clickText(driver, "#detail form.editor button", "Cancel");
  });

  it("signed out from another device: the next background sync shows the sign-in screen", async () => {
    const other = (await annPhone.send({ type: "devices" })).devices.find((d) => !d.current);
    await annPhone.send({ type: "sign-out-device", keyId: other.key_id });
    await backgroundSync();
    await until(() => text(driver, "#detail h1").then((t) => t === "Sign in to Zentra Pass"), { what: "the sign-in screen" });
    assert.equal(await count(driver, "#list .item-row"), 0, "no item stays on screen");
    await shot(driver, "live-signed-out-remotely");
  });
});
