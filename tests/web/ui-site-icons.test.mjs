import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it, mock } from "node:test";
import { fakeRuntime, flush, resetBody } from "./ui-env.mjs";
import { clearSiteIcons, itemAvatar, loadSiteIcons } from "../../web/src/ui/site-icons.js";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const login = (urls, passkeys = []) => ({ type: "login", title: "", login: { urls, passkeys } });

describe("site icons", () => {
  beforeEach(() => {
    resetBody();
    clearSiteIcons();
  });
  afterEach(() => mock.timers.reset());

  it("gives letters to items without a site", () => {
    const cases = [
      [{ type: "card", card: {} }, "Visa"],
      [{ type: "note" }, "notes"],
      [login([]), "bare"],
      [login(["http://localhost:8080"]), "local"],
    ];
    for (const [item, title] of cases) {
      const square = itemAvatar(item, title);
      assert.equal(square.textContent, title[0].toUpperCase());
      assert.equal(square.dataset.site, undefined);
    }
    assert.equal(itemAvatar(login([], [{ rpId: "example.com" }]), "x").dataset.site, "example.com");
    assert.equal(itemAvatar(login(["https://gist.github.com/a"]), "x").dataset.site, "github.com");
  });

  it("paints answered icons, keeps letters for sites without one, and never shows an address", async () => {
    const { sent } = fakeRuntime(() => ({
      icons: { "example.com": PNG, "none.test": null, "remote.test": "https://remote.test/favicon.ico" },
      missing: [],
    }));
    const items = [login(["example.com"]), login(["none.test"]), login(["remote.test"]), login(["https://www.example.com"])];
    const squares = items.map((item) => itemAvatar(item, "t"));
    document.body.append(...squares);
    await loadSiteIcons(items);
    assert.deepEqual(sent, [{ type: "site-icons", domains: ["example.com", "none.test", "remote.test"] }]);
    assert.ok(squares[0].classList.contains("site"));
    assert.equal(squares[0].querySelector("img").getAttribute("src"), PNG);
    assert.equal(squares[0].querySelector("img").getAttribute("alt"), "");
    assert.ok(squares[3].classList.contains("site"));
    for (const square of [squares[1], squares[2]]) {
      assert.equal(square.querySelector("img"), null);
      assert.equal(square.textContent, "T");
    }
    // Known now: a new square shows the icon at once, and the page doesn't ask again.
    assert.ok(itemAvatar(items[0], "t").classList.contains("site"));
    await loadSiteIcons(items);
    assert.equal(sent.length, 1);

    clearSiteIcons();
    assert.equal(document.querySelectorAll(".avatar.site").length, 0);
    assert.equal(squares[0].textContent, "T");
  });

  it("a picture that fails to draw gives the letter back", async () => {
    fakeRuntime(() => ({ icons: { "broken.test": PNG }, missing: [] }));
    const item = login(["broken.test"]);
    const square = itemAvatar(item, "Broken");
    document.body.append(square);
    await loadSiteIcons([item]);
    const img = square.querySelector("img");
    assert.ok(img);
    img.dispatchEvent(new window.Event("error"));
    assert.equal(square.classList.contains("site"), false);
    assert.equal(square.textContent, "B");
  });

  it("waits 3, 6 and 9 seconds while nothing new comes, then stops", async () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    const { sent } = fakeRuntime((message) => ({ icons: {}, missing: message.domains }));
    const done = loadSiteIcons([login(["slow.test"])]);
    const expectAsks = async (n) => {
      await flush();
      assert.equal(sent.length, n);
    };
    await expectAsks(1);
    for (const [wait, asks] of [[3000, 2], [6000, 3], [9000, 4]]) {
      mock.timers.tick(wait - 1);
      await expectAsks(asks - 1);
      mock.timers.tick(1);
      await expectAsks(asks);
    }
    await done;
    mock.timers.tick(60000);
    await expectAsks(4);
    // The site isn't marked as being asked for any more: a later load asks again.
    const again = loadSiteIcons([login(["slow.test"])]);
    await expectAsks(5);
    mock.timers.tick(20000);
    await flush();
    mock.timers.tick(20000);
    await flush();
    mock.timers.tick(20000);
    await again;
  });

  it("asks again for what is still missing, and a failed message ends quietly", async () => {
    const sites = Array.from({ length: 120 }, (_, i) => `s${i}.test`);
    const { sent } = fakeRuntime((message) => {
      const batch = message.domains.slice(0, 50);
      return { icons: Object.fromEntries(batch.map((d) => [d, null])), missing: message.domains.slice(50) };
    });
    await loadSiteIcons(sites.map((s) => login([s])));
    assert.deepEqual(sent.map((m) => m.domains.length), [120, 70, 20]);

    fakeRuntime(() => ({ error: "failed", message: "Something went wrong. Try again." }));
    const square = itemAvatar(login(["fail.test"]), "Fail");
    document.body.append(square);
    await loadSiteIcons([login(["fail.test"])]);
    assert.equal(square.textContent, "F");
  });
});
