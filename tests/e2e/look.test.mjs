// How the windows look and behave at the default size, in the real program against the real server,
// in the light and the dark scheme: the account pages in the app's style (centred over the vault
// window, the cursor in the first field, the address known when unlocking, the warning and the
// invitation code on sign-up), screens without a list using its width, the editor's Save on screen,
// custom-field headings, rows, avatars and right-to-left titles. Screenshots go to test-screenshots/.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { launch, makeHome, until } from "./harness.mjs";
import { click, clickText, count, refreshPage, send, shot, startServer, text } from "./ui-helpers.mjs";

const PASSWORD = "correct horse battery";

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

const rectOf = (driver, css) =>
  driver.executeScript(
    "const el = document.querySelector(arguments[0]); if (!el) return null; const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };",
    css,
  );
const styleOf = (driver, css, property) =>
  driver.executeScript("const el = document.querySelector(arguments[0]); return el ? getComputedStyle(el)[arguments[1]] : null", css, property);

for (const theme of ["light", "dark"]) {
  describe(`the windows' look (${theme})`, { timeout: 600000 }, () => {
    let app;
    let driver;
    let main;
    const email = `look-${theme}@example.test`;
    const org = `Look ${theme}`;

    // The sign-in window once it is open and its form shows.
    const signInWindow = async () => {
      const handle = await until(async () => (await driver.getAllWindowHandles()).find((h) => h !== main), { timeout: 20000, what: "the sign-in window" });
      await driver.switchTo().window(handle);
      await until(() => driver.findElement(By.id("form")).then((el) => el.isDisplayed()), { timeout: 20000, what: "the account form" });
      return handle;
    };
    const activeId = () => driver.executeScript("return document.activeElement?.id ?? null");

    before(async () => {
      const home = makeHome();
      // The default window size: what a person sees first.
      app = await launch({ env: { ...home.env, ...(theme === "dark" ? { GTK_THEME: "Adwaita:dark" } : {}) } });
      driver = app.driver;
      main = await driver.getWindowHandle();
    });
    after(async () => {
      await app?.quit();
    });

    it("sign-up: the app's look, centred over the vault window, the cursor in the first field, the warning, and an invitation code", async () => {
      server.admin("create-org", org);
      const code = server.admin("invite", org).trim();
      await until(() => text(driver, "#detail h1").then((t) => t === "Sign in to Zentra Pass"), { what: "the sign-in screen" });
      await click(driver, "#detail details.server summary");
      const address = await driver.findElement(By.css("#server-address"));
      await address.clear();
      await address.sendKeys(server.url);
      await clickText(driver, "#detail details.server button", "Save");
      await until(() => text(driver, ".toast").then((t) => t === "Server saved"), { what: "Server saved" });
      const mainRect = await driver.manage().window().getRect();
      await clickText(driver, "#detail button", "Create a Zentra account");
      await signInWindow();

      const rect = await driver.manage().window().getRect();
      const centre = (r) => [r.x + r.width / 2, r.y + r.height / 2];
      const [dx, dy] = centre(rect).map((v, i) => Math.abs(v - centre(mainRect)[i]));
      assert.ok(dx <= 2 && dy <= 2, `the sign-in window ${JSON.stringify(rect)} is not centred over ${JSON.stringify(mainRect)}`);

      assert.equal(await activeId(), "name");
      // The app's own stylesheet and mark, in this theme.
      assert.match(await styleOf(driver, "body", "fontFamily"), /Inter/);
      assert.equal(await styleOf(driver, "body", "backgroundColor"), theme === "dark" ? "rgb(10, 10, 10)" : "rgb(247, 247, 247)");
      assert.ok(await driver.executeScript("return document.querySelector('.brand .mark').naturalWidth > 0"), "the mark did not load");
      const warning = await driver.findElement(By.id("warning"));
      assert.ok(await warning.isDisplayed());
      assert.match(await warning.getText(), /No one can recover this password.*personal vault are lost for good/s);
      // The invitation code is one click away, and the Create button on screen without scrolling.
      assert.equal(await driver.findElement(By.id("invitation")).isDisplayed(), false);
      const submit = await rectOf(driver, "#submit");
      assert.ok(submit.bottom <= (await driver.executeScript("return innerHeight")), `Create account at ${submit.top}-${submit.bottom}`);
      await shot(driver, `account-signup-${theme}`);

      await driver.findElement(By.id("name")).sendKeys("Look Person");
      await driver.findElement(By.id("email")).sendKeys(email);
      await driver.findElement(By.id("password")).sendKeys(PASSWORD);
      await driver.findElement(By.id("confirm")).sendKeys(PASSWORD);
      // A wrong code is told on the page, which keeps what was typed; the right one then goes through.
      await click(driver, "#invitation-row summary");
      const invitation = await driver.findElement(By.id("invitation"));
      assert.ok(await invitation.isDisplayed());
      await invitation.sendKeys("not-a-code");
      await driver.findElement(By.id("submit")).click();
      await until(() => text(driver, "#problem").then((t) => t === "That invitation code isn't valid any more. Ask your administrator for a new one."), { timeout: 20000, what: "the refusal" });
      assert.equal(await driver.executeScript("return document.getElementById('email').value"), email);
      await invitation.clear();
      await invitation.sendKeys(` ${code} `);
      await driver.findElement(By.id("submit")).click();
      await driver.switchTo().window(main);
      await until(() => count(driver, "#side .nav").then((n) => n > 0), { timeout: 30000, what: "the vault after signing up" });
      assert.equal((await send(driver, { type: "status" })).organization?.name, org);
    });

    it("unlocking a known account: its address filled in and the cursor in the password", async () => {
      await clickText(driver, "#side .nav .label-text", "Lock");
      await until(() => text(driver, "#detail h1").then((t) => t === "Zentra Pass is locked"), { what: "the lock screen" });
      // The lock screen has no list either: its column is the page's.
      assert.equal(await styleOf(driver, "#list", "display"), "none");
      await shot(driver, `screens-lock-${theme}`);
      await clickText(driver, "#detail button", "Unlock with Zentra");
      await signInWindow();
      assert.equal(await driver.executeScript("return document.getElementById('email').value"), email);
      assert.equal(await activeId(), "password");
      assert.equal(await text(driver, "#title"), "Unlock Zentra Pass");
      assert.equal(await count(driver, "#warning:not([hidden]), #invitation-row:not([hidden])"), 0);
      await shot(driver, `account-unlock-${theme}`);
      await driver.findElement(By.id("password")).sendKeys(PASSWORD);
      await driver.findElement(By.id("submit")).click();
      await driver.switchTo().window(main);
      await until(() => count(driver, "#side .nav").then((n) => n > 0), { timeout: 30000, what: "the vault after unlocking" });
    });

    it("screens without a list give its column to the page", async () => {
      for (const [label, name] of [["Settings", "settings"], ["Devices", "devices"], ["Import", "import"]]) {
        await clickText(driver, "#side .nav .label-text", label);
        await until(() => count(driver, "#list > *").then((n) => n === 0), { what: `the ${label} page` });
        const side = await rectOf(driver, "#side");
        const detail = await rectOf(driver, "#detail");
        assert.equal(await styleOf(driver, "#list", "display"), "none", label);
        assert.ok(Math.abs(detail.left - side.right) < 1, `${label}: the page starts at ${detail.left}, the side bar ends at ${side.right}`);
        await shot(driver, `screens-${name}-${theme}`);
      }
      // And the list takes its column back.
      await clickText(driver, "#side .nav .label-text", "All items");
      await until(() => styleOf(driver, "#list", "display").then((d) => d !== "none"), { what: "the list back" });
      const [list, detail] = [await rectOf(driver, "#list"), await rectOf(driver, "#detail")];
      assert.ok(list.width >= 300 && Math.abs(detail.left - list.right) < 1, `the list ${JSON.stringify(list)}, the page ${JSON.stringify(detail)}`);
    });

    it("a new login at the default size: Save on screen without scrolling, custom fields with headings and a labelled Hidden switch", async () => {
      await clickText(driver, "#list .list-head button", "New");
      await until(() => text(driver, "#detail form.editor h1").then((t) => t === "New item"), { what: "the editor" });
      await clickText(driver, "#detail form.editor button", "Add field");
      const pane = await driver.executeScript("const p = document.getElementById('detail'); return [p.scrollHeight, p.clientHeight, innerHeight]");
      assert.ok(pane[0] > pane[1], "the form fits the pane, so this proves nothing about scrolling");
      const saveOnScreen = async () => {
        const save = await driver.executeScript(
          "const b = [...document.querySelectorAll('#detail form.editor .toolbar button')].find((b) => b.textContent === 'Save'); const r = b.getBoundingClientRect(); return [r.top, r.bottom, document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b]",
        );
        assert.ok(save[0] >= 0 && save[1] <= pane[2], `Save at ${save[0]}-${save[1]} of ${pane[2]}`);
        assert.ok(save[2], "something covers Save");
      };
      await saveOnScreen();
      const headings = () => driver.executeScript("return [...document.querySelectorAll('#detail .custom-head span')].filter((s) => s.offsetParent !== null).map((s) => s.textContent)");
      assert.deepEqual(await headings(), ["Name", "Value"]);
      const hidden = await driver.findElement(By.css("#detail .custom .custom-hidden"));
      assert.equal(await hidden.getText(), "Hidden");
      assert.equal(await driver.executeScript("return document.querySelector('#detail .custom .custom-hidden input').labels[0].textContent"), "Hidden");
      await shot(driver, `editor-new-login-${theme}`);
      // Without rows, no headings.
      await click(driver, '#detail .custom [aria-label="Remove"]');
      assert.deepEqual(await headings(), []);
      await clickText(driver, "#detail form.editor button", "Add field");
      assert.deepEqual(await headings(), ["Name", "Value"]);

      // A toast keeps clear of the control just used: here the focused Save at the bottom.
      await driver.executeScript("[...document.querySelectorAll('#detail form.editor .toolbar button')].find((b) => b.textContent === 'Save').focus()");
      await driver.executeAsyncScript("const done = arguments[0]; import('/src/ui/dom.js').then((m) => { m.toast('Copied'); done(); })");
      const [toastRect, saveRect] = [await rectOf(driver, ".toast"), await rectOf(driver, "#detail form.editor .toolbar .btn.primary")];
      const overlap = toastRect.left < saveRect.right && saveRect.left < toastRect.right && toastRect.top < saveRect.bottom && saveRect.top < toastRect.bottom;
      assert.ok(!overlap, `the toast ${JSON.stringify(toastRect)} covers Save ${JSON.stringify(saveRect)}`);

      await driver.executeScript("document.getElementById('detail').scrollTop = 1e6");
      await saveOnScreen();
      await shot(driver, `editor-new-login-end-${theme}`);
      await clickText(driver, "#detail form.editor .toolbar button", "Cancel");
    });

    it("rows: the selected one and the one under the pointer differ; an emoji's whole avatar; a right-to-left title reads right to left", async () => {
      const vault = (await send(driver, { type: "vaults" })).vaults[0].id;
      const items = [
        { type: "login", title: "🧑‍🚀 Mission control", login: { username: "ann", password: "x", urls: [], totp: "JBSWY3DPEHPK3PXP" } },
        { type: "login", title: "שלום עולם", login: { username: "דנה", password: "y", urls: [] } },
        { type: "note", title: "Plain note" },
      ];
      for (const item of items) await send(driver, { type: "save-item", entry: { vault, item } });
      await refreshPage(driver);
      await clickText(driver, "#list .item-row .title", "🧑‍🚀 Mission control");
      await until(() => text(driver, "#detail .item-view h1").then((t) => t === "🧑‍🚀 Mission control"), { what: "the item" });
      assert.equal(await text(driver, "#detail .detail-top .avatar"), "🧑‍🚀");
      const ringTitle = await until(() => driver.executeScript("return document.querySelector('#detail .ring-holder')?.title"), { what: "the ring's title" });
      assert.match(ringTitle, /^([2-9]|[1-9]\d) seconds left$|^1 second left$/);

      const other = await driver.findElement(By.xpath("//*[@id='list']//div[contains(@class,'item-row')][.//div[@class='title' and text()='Plain note']]"));
      await driver.actions().move({ origin: other }).perform();
      const backgrounds = await driver.executeScript(
        "return [document.querySelector('#list .item-row.active'), arguments[0]].map((el) => getComputedStyle(el).backgroundColor)",
        other,
      );
      assert.notEqual(backgrounds[0], backgrounds[1], "the selected row and the pointed one look alike");
      await shot(driver, `list-rows-${theme}`);

      await clickText(driver, "#list .item-row .title", "שלום עולם");
      await until(() => text(driver, "#detail .item-view h1").then((t) => t === "שלום עולם"), { what: "the right-to-left item" });
      assert.equal(await styleOf(driver, "#detail .item-view h1", "direction"), "rtl");
      assert.equal(await styleOf(driver, "#list .item-row.active .title", "direction"), "rtl");
      await shot(driver, `item-rtl-${theme}`);
    });
  });
}
