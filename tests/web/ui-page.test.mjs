// The vault page's shell with a stand-in for the vault service's message channel: what the item
// view shows, which vaults allow editing, and that the code timer stops when the pane changes.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { PANES, UNLOCKED_STATUS, fakeRuntime, flush, resetBody, settle } from "./ui-env.mjs";

globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const { blankItem } = await import("../../web/src/lib/items.js");
const page = await import("../../web/src/vault/page.js");
const { editItem } = await import("../../web/src/vault/editor.js");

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
  login("d", "p", "🧑‍🚀 שלום space", { username: "رائد" }),
];

let sent;
let totpReplies = 0;

before(async () => {
  resetBody(PANES);
  ({ sent } = fakeRuntime((message) => {
    switch (message.type) {
      case "status":
        return UNLOCKED_STATUS;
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
    assert.equal(detail().querySelector(".ring-holder").title, "4 seconds left");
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

describe("the person's own text", () => {
  it("reads in its own direction, and a title starting with an emoji gets that whole emoji as its avatar", async () => {
    page.select({ kind: "all" });
    page.showItem("d");
    await flush();
    const row = document.querySelector('#list .item-row[data-id="d"]');
    assert.equal(row.querySelector(".avatar").textContent, "🧑‍🚀");
    assert.ok(row.querySelector(".avatar").classList.contains("symbol"));
    assert.equal(detail().querySelector(".detail-top .avatar").textContent, "🧑‍🚀");
    // Every place the title, username or a vault name shows takes its direction from the text.
    const places = [
      row.querySelector(".title"),
      row.querySelector(".sub"),
      detail().querySelector(".detail-top h1"),
      [...detail().querySelectorAll(".detail-field .grow")].find((el) => el.textContent === "رائد"),
      [...document.querySelectorAll("#side .nav .label-text")].find((el) => el.textContent === "Personal"),
    ];
    assert.deepEqual(places.map((el) => el?.getAttribute("dir")), ["auto", "auto", "auto", "auto", "auto"]);
    editItem(page.entryById("d"));
    for (const name of ["title", "notes"]) assert.equal(detail().querySelector(`[name=${name}]`).getAttribute("dir"), "auto", name);
    page.emptyDetail();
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

describe("the windowed list", () => {
  const many = Array.from({ length: 5000 }, (_, i) => login(`m${i}`, "p", `Row ${String(i).padStart(4, "0")}`));
  const key = (target, init) => target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  const body = () => document.querySelector("#list .list-body");
  const rows = () => [...document.querySelectorAll("#list .item-row")];
  const scrollTo = (top) => {
    body().scrollTop = top;
    body().dispatchEvent(new Event("scroll"));
  };
  const withMany = (fn) => () => {
    const kept = page.state.entries;
    page.state.entries = many;
    page.state.query = "";
    try {
      fn();
    } finally {
      page.state.entries = kept;
      page.select({ kind: "all" });
    }
  };

  it("keeps only the rows near the viewport, each telling its place", withMany(() => {
    page.select({ kind: "all" });
    assert.equal(body().getAttribute("aria-rowcount"), "5000");
    assert.equal(page.listedEntries().length, 5000);
    assert.ok(rows().length < 100, `${rows().length} rows exist`);
    assert.equal(rows()[0].getAttribute("aria-rowindex"), "1");
    assert.equal(document.querySelector("#list .list-rows").style.height, `${5000 * page.ROW_HEIGHT}px`);

    scrollTo(2500 * page.ROW_HEIGHT);
    const indexes = rows().map((r) => Number(r.getAttribute("aria-rowindex")));
    assert.ok(indexes.includes(2501) && indexes.length < 100, `rows ${indexes[0]}…${indexes.at(-1)}`);
    assert.deepEqual(indexes, [...indexes].sort((a, b) => a - b), "in reading order");
    for (const row of rows()) {
      const entry = page.listedEntries()[Number(row.getAttribute("aria-rowindex")) - 1];
      assert.equal(row.dataset.id, entry.id);
      assert.equal(row.style.top, `${(Number(row.getAttribute("aria-rowindex")) - 1) * page.ROW_HEIGHT}px`);
    }
  }));

  it("moves the focus by keyboard to rows not yet drawn, and keeps the focused row while scrolled away", withMany(() => {
    page.select({ kind: "all" });
    const first = rows()[0];
    first.focus();
    key(first, { key: "End" });
    assert.equal(document.activeElement.dataset.id, "m4999");
    assert.ok(body().scrollTop > 4900 * page.ROW_HEIGHT);
    key(document.activeElement, { key: "PageUp" });
    const up = Number(document.activeElement.getAttribute("aria-rowindex"));
    assert.ok(up < 5000 && up > 4960, `row ${up}`);
    key(document.activeElement, { key: "Home" });
    assert.equal(document.activeElement.dataset.id, "m0");
    const focused = document.activeElement;
    scrollTo(3000 * page.ROW_HEIGHT);
    assert.equal(document.activeElement, focused, "the focused row is kept");
    assert.ok(focused.isConnected);
    key(focused, { key: "ArrowDown" });
    assert.equal(document.activeElement.dataset.id, "m1");
    key(document.activeElement, { key: "Enter" });
    assert.equal(detail().querySelector(".item-view").dataset.id, "m1");
    assert.equal(document.querySelector('#list .item-row[aria-selected="true"]').dataset.id, "m1");
  }));

  it("remembers each filter's scroll; a search starts at the top and finds rows anywhere", withMany(() => {
    page.select({ kind: "all" });
    scrollTo(1200 * page.ROW_HEIGHT);
    page.select({ kind: "favorites" });
    assert.equal(body().scrollTop, 0);
    page.select({ kind: "all" });
    assert.equal(body().scrollTop, 1200 * page.ROW_HEIGHT);
    const search = document.getElementById("search");
    search.value = "row 4321";
    search.dispatchEvent(new Event("input"));
    assert.equal(body().scrollTop, 0);
    assert.deepEqual(rows().map((r) => r.dataset.id), ["m4321"]);
    assert.equal(body().getAttribute("aria-rowcount"), "1");
    search.value = "";
    search.dispatchEvent(new Event("input"));
    page.state.query = "";
  }));

  it("a search keystroke keeps the rows still listed, moved to their place, in reading order", withMany(() => {
    page.select({ kind: "all" });
    const search = document.getElementById("search");
    const type = (text) => {
      search.value = text;
      search.dispatchEvent(new Event("input"));
      return new Map(rows().map((r) => [r.dataset.id, r]));
    };
    // "Row" lists every row; "Row 1" those with a 1 in them, m1 and m10…m19 among the first, most
    // at another place than before.
    const all = type("Row");
    const ones = type("Row 1");
    assert.deepEqual(page.listedEntries().map((e) => e.id), many.filter((e) => e.item.title.slice(4).includes("1")).map((e) => e.id));
    const kept = [...ones.keys()].filter((id) => all.get(id) === ones.get(id));
    assert.ok(kept.length >= 10 && kept.includes("m19"), `${kept.length} rows kept`);
    const indexes = rows().map((r) => Number(r.getAttribute("aria-rowindex")));
    assert.deepEqual(indexes, indexes.map((_, i) => i + 1), "every row tells its new place, in reading order");
    for (const row of rows()) {
      assert.equal(page.listedEntries()[Number(row.dataset.index)].id, row.dataset.id);
      assert.equal(row.style.top, `${Number(row.dataset.index) * page.ROW_HEIGHT}px`);
    }
    assert.equal(body().getAttribute("aria-rowcount"), String(page.listedEntries().length));
    type("");
    assert.equal(page.listedEntries().length, 5000);
  }));

  it("the whole items taking the list entries' place keep their order; an item changed meanwhile is placed again", withMany(() => {
    const listed = many.map((e) => ({ ...e, partial: true }));
    page.state.entries = listed;
    page.select({ kind: "all" });
    page.state.entries = many;
    page.drawList();
    assert.deepEqual(page.listedEntries().map((e) => e.id), many.map((e) => e.id));
    assert.ok(page.listedEntries().every((e, i) => e === many[i]), "the whole items are what the list holds");

    page.state.entries = listed;
    page.drawList();
    const renamed = many.map((e) => (e.id === "m3" ? { ...e, revision: 2, item: { ...e.item, title: "Row 9999 renamed" } } : e));
    page.state.entries = renamed;
    page.drawList();
    assert.equal(page.listedEntries().at(-1).id, "m3");
    assert.equal(page.listedEntries()[3].id, "m4");
  }));

  it("after a save only the rows that changed are made again; the search box, scroll and focus stay", withMany(() => {
    page.select({ kind: "all" });
    scrollTo(100 * page.ROW_HEIGHT);
    const search = document.getElementById("search");
    const focused = rows().find((r) => r.dataset.id === "m105");
    focused.focus();
    const before = new Map(rows().map((r) => [r.dataset.id, r]));
    // m103 is edited in place; m110 is renamed to sort first; m107's entry is new but unchanged.
    const edited = (entry, title) => ({ ...entry, revision: 2, item: { ...entry.item, title } });
    page.state.entries = many.map((e) => {
      if (e.id === "m103") return edited(e, "Row 0103 edited");
      if (e.id === "m110") return edited(e, "A first row");
      if (e.id === "m107") return { ...e };
      return e;
    });
    page.drawList();
    assert.equal(document.getElementById("search"), search, "the search box stays");
    assert.equal(body().scrollTop, 100 * page.ROW_HEIGHT);
    assert.equal(document.activeElement.dataset.id, "m105");
    const after = new Map(rows().map((r) => [r.dataset.id, r]));
    const remade = [...after].filter(([id, node]) => before.get(id) !== node).map(([id]) => id).sort();
    // Moving m110 to the top shifts the rows above its old place down by one: those are kept and
    // moved, not made again.
    const shifted = [...before.keys()].filter((id) => Number(id.slice(1)) < 110 && id !== "m103" && id !== "m107" && after.has(id));
    assert.ok(remade.includes("m103") && remade.includes("m107"), remade.join(" "));
    assert.ok(shifted.length > 10);
    for (const id of shifted) {
      assert.equal(after.get(id), before.get(id), `${id} is kept`);
      assert.equal(Number(after.get(id).getAttribute("aria-rowindex")), Number(id.slice(1)) + 2, `${id} moved down a row`);
    }
    assert.equal(after.get("m103").querySelector(".title").textContent, "Row 0103 edited");
    assert.equal(page.listedEntries()[0].id, "m110");
    for (const row of rows()) assert.equal(row.style.top, `${(Number(row.getAttribute("aria-rowindex")) - 1) * page.ROW_HEIGHT}px`);

    // The same entries again, only the one edited row changed: only it is made again.
    const edit = page.state.entries.map((e) => (e.id === "m104" ? edited(e, "Row 0104 edited") : e));
    const kept = new Map(rows().map((r) => [r.dataset.id, r]));
    page.state.entries = edit;
    page.drawList();
    const changed = rows().filter((r) => kept.get(r.dataset.id) !== r).map((r) => r.dataset.id);
    assert.ok(kept.has("m104"));
    assert.deepEqual(changed, ["m104"]);
  }));
});

describe("locking", () => {
  it("leaves nothing of the vault in the page: no entries, vaults, rows or health worked out from them", async () => {
    page.state.entries = entries;
    page.state.vaults = [PERSONAL, VIEWER];
    page.select({ kind: "all" });
    await flush();
    assert.ok(page.listedEntries().length > 0);
    page.state.status = { ...UNLOCKED_STATUS, locked: true };
    page.lockedPage();
    assert.deepEqual(page.state.entries, []);
    assert.deepEqual(page.state.vaults, []);
    assert.equal(page.state.partial, false);
    assert.deepEqual(page.listedEntries(), []);
    assert.equal(document.querySelectorAll(".item-row").length, 0);
    assert.equal(document.getElementById("side").textContent.includes("Team"), false);
    assert.equal(document.getElementById("detail").querySelector("h1").textContent, "Zentra Pass is locked");
  });
});
