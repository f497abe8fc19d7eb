// The vault page's shell with a stand-in for the vault service's message channel: what the item
// view shows, which vaults allow editing, and that the code timer stops when the pane changes.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { fakeRuntime, flush, resetBody, settle } from "./ui-env.mjs";

globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const { blankItem } = await import("../../web/src/lib/items.js");
const page = await import("../../web/src/vault/page.js");

const PERSONAL = { id: "p", kind: "personal", name: "Personal", open: true, canEdit: true, canManage: true, members: [] };
const VIEWER = { id: "v", kind: "shared", name: "Team", open: true, canEdit: false, canManage: false, members: [] };

function login(id, vault, title, extra = {}) {
  const item = blankItem("login");
  item.title = title;
  Object.assign(item.login, extra);
  return { id, vault, revision: 1, item, updatedBy: "Ann" };
}

const entries = [
  login("a", "p", "Six", { totp: "otpauth://totp/Six?secret=JBSWY3DPEHPK3PXP", urls: ["example.com", "javascript://x%0Aalert(1)"] }),
  login("b", "v", "Team login"),
  login("c", "gone", "Orphan"),
];

let sent;
let totpReplies = 0;

before(async () => {
  resetBody('<aside id="side"></aside><section id="list"></section><section id="detail"></section>');
  ({ sent } = fakeRuntime((message) => {
    switch (message.type) {
      case "status":
        return { signedIn: true, locked: false, needsPrevious: false, email: "ann@example.test", platform: "desktop", hello: { available: false, on: false } };
      case "entries":
        return { entries };
      case "vaults":
        return { vaults: [PERSONAL, VIEWER], me: { id: "u" } };
      case "totp":
        totpReplies++;
        return { code: { code: "123456", remaining: 4, period: 30 } };
      case "site-icons":
        return { icons: {}, missing: [] };
      default:
        return { error: "unknown" };
    }
  }));
  await page.start();
});

const detail = () => document.getElementById("detail");

describe("the item view", () => {
  it("shows a login's code in groups of three with a ring, and links web addresses only", async () => {
    page.showItem("a");
    await flush();
    assert.equal(detail().querySelector(".code").textContent, "123 456");
    assert.match(detail().querySelector(".ring .ring-arc").getAttribute("style"), /--danger/);
    const links = [...detail().querySelectorAll(".detail-field a")].map((a) => a.getAttribute("href"));
    assert.deepEqual(links, ["https://example.com"]);
    assert.ok(detail().textContent.includes("javascript://x%0Aalert(1)"), "the other address shows as text");
    assert.equal(detail().querySelector(".faint").textContent, "Login in Personal \u00b7 last changed by Ann");
    assert.ok(document.querySelector('#list .item-row.active[data-id="a"]'));
  });

  it("stops asking for the code once the pane shows something else", async () => {
    page.showItem("a");
    await settle(1100);
    const asked = totpReplies;
    assert.ok(asked >= 2);
    page.select({ page: "settings" });
    await settle(2200);
    assert.equal(totpReplies, asked);
    assert.equal(document.getElementById("list").childNodes.length, 0);
  });

  it("an item in a vault that isn't listed is in Vault, and has no Edit button", () => {
    page.select({ kind: "all" });
    page.showItem("c");
    assert.equal(detail().querySelector(".faint").textContent, "Login in Vault \u00b7 last changed by Ann");
    assert.equal([...detail().querySelectorAll("button")].some((b) => b.textContent === "Edit"), false);
  });

  it("edit= of an item in a view-only vault shows the item without the editor", async () => {
    location.hash = "#edit=b";
    await page.route();
    assert.equal(detail().querySelector("form.editor"), null);
    assert.equal(detail().querySelector("h1").textContent, "Team login");
    assert.ok(detail().textContent.includes("You can view this vault but not change it."));
    location.hash = "#edit=a";
    await page.route();
    assert.ok(detail().querySelector("form.editor"));
    assert.equal(sent.filter((m) => m.type === "save-item").length, 0);
  });
});

describe("keyboard", () => {
  const key = (target, init) => target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));

  it("Ctrl+F searches, arrows move between rows, Ctrl+N opens the editor and Escape leaves it", () => {
    page.select({ kind: "all" });
    key(document, { key: "f", ctrlKey: true });
    assert.equal(document.activeElement?.id, "search");
    const rows = [...document.querySelectorAll("#list .item-row")];
    rows[0].focus();
    key(rows[0], { key: "ArrowDown" });
    assert.equal(document.activeElement, rows[1]);
    key(rows[1], { key: "ArrowUp" });
    assert.equal(document.activeElement, rows[0]);
    key(rows[0], { key: "Enter" });
    assert.equal(detail().querySelector(".item-view").dataset.id, rows[0].dataset.id);

    key(document, { key: "n", ctrlKey: true });
    const form = detail().querySelector("form.editor");
    assert.ok(form);
    assert.equal(document.activeElement?.getAttribute("name"), "title");
    key(document.activeElement, { key: "Escape" });
    assert.equal(detail().querySelector("form.editor"), null);
  });

  it("every input of the editor has a label", () => {
    for (const type of ["login", "card", "identity", "note"]) {
      page.select({ kind: "all" });
      document.getElementById("detail").replaceChildren();
      key(document, { key: "n", ctrlKey: true });
      const kind = detail().querySelector('[name="kind"]');
      kind.value = type;
      kind.dispatchEvent(new Event("change"));
      for (const el of detail().querySelectorAll("input:not([type=file]), select, textarea")) {
        const named = el.getAttribute("aria-label") || (el.id && detail().querySelector(`label[for="${el.id}"]`));
        assert.ok(named, `${type}: ${el.outerHTML} has a label`);
      }
    }
  });
});
