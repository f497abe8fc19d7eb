// The import page's steps and the tidy-fields section against a stand-in message channel: the
// counted sentences, the vault menu, and the run's outcome.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { PANES, fakeRuntime, flush, resetBody } from "./ui-env.mjs";

globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const { blankItem } = await import("../../web/src/lib/items.js");
const page = await import("../../web/src/vault/page.js");
const { outcomeText, previewSentences, tidyFields } = await import("../../web/src/vault/import.js");

function login(id, vault, username, fields) {
  const item = blankItem("login");
  item.title = id;
  item.login.username = username;
  item.fields = fields.map(([name, value]) => ({ name, value, hidden: false }));
  return { id, vault, revision: 1, item };
}

const PERSONAL = { id: "p", kind: "personal", name: "Personal", open: true, canEdit: true, canManage: true, members: [] };
const TEAM = { id: "t", kind: "shared", name: "Team", open: true, canEdit: true, canManage: false, members: [] };
const VIEWED = { id: "v", kind: "shared", name: "Viewed", open: true, canEdit: false, canManage: false, members: [] };
let vaults = [PERSONAL, TEAM, VIEWED];
const entries = [
  login("a", "p", "", [["Email", "a@x.test"]]),
  login("b", "p", "b@x.test", [["Email", "b@x.test"]]),
  login("c", "t", "other", [["Email", "c@x.test"], ["PIN", "1"]]),
];
let sent;

before(async () => {
  resetBody(PANES);
  ({ sent } = fakeRuntime((message) => {
    switch (message.type) {
      case "status":
        return { signedIn: true, locked: false, needsPrevious: false, platform: "desktop" };
      case "entries":
        return { entries };
      case "vaults":
        return { vaults, me: { id: "me" } };
      case "reconcile-fields":
        return { filled: 1, same: 1, left: 1, updated: 1, changedElsewhere: 1 };
      case "site-icons":
        return { icons: {}, missing: [] };
      default:
        return {};
    }
  }));
  await page.start();
});

describe("tidy-fields sentences", () => {
  it("counts logins in the singular and plural", () => {
    const email = { field: "Email", target: "username", remove: true };
    for (const [result, options, lines] of [
      [{ filled: 1, same: 1, left: 0 }, email, ["1 login without a username will take it from Email.", "1 login already has the same username, so its Email field goes."]],
      [{ filled: 3, same: 2, left: 0 }, { ...email, remove: false }, ["3 logins without a username will take it from Email.", "2 logins already have the same username."]],
      [{ filled: 0, same: 0, left: 1 }, email, ["1 login is left as it is: it has a different username."]],
      [
        { filled: 0, same: 0, left: 2 },
        { field: "Link", target: "website", remove: true },
        ["2 logins are left as they are: they have a different website, or their Link field doesn't hold one."],
      ],
      [{ filled: 0, same: 0, left: 1 }, { field: "OTP", target: "totp" }, ["1 login is left as it is: it has a different verification code, or its OTP field doesn't hold one."]],
    ]) {
      assert.deepEqual(previewSentences(result, options).map(([text]) => text), lines);
    }
    assert.equal(outcomeText({ updated: 1, changedElsewhere: 0 }), "Updated 1 login.");
    assert.equal(
      outcomeText({ updated: 2, changedElsewhere: 1 }),
      "Updated 2 logins. 1 was changed on another device meanwhile and left as it is; run this again to include it.",
    );
    assert.equal(
      outcomeText({ updated: 0, changedElsewhere: 3 }),
      "Updated 0 logins. 3 were changed on another device meanwhile and left as they are; run this again to include them.",
    );
  });
});

describe("the tidy-fields section", () => {
  it("offers the editable vaults after All your vaults, previews across them, and runs with their ids", async () => {
    const section = tidyFields();
    document.getElementById("detail").replaceChildren(section);
    const vaultMenu = section.querySelector('select[aria-label="Vault"]');
    assert.deepEqual([...vaultMenu.options].map((o) => o.textContent), ["All your vaults", "Personal", "Team"]);
    assert.deepEqual([...section.querySelector('select[aria-label="Field"]').options].map((o) => o.textContent), ["Email (3)", "PIN (1)"]);
    assert.equal(section.querySelector('select[aria-label="What it is"]').value, "username");
    assert.deepEqual([...section.querySelectorAll(".preview p")].map((p) => p.textContent), [
      "1 login without a username will take it from Email.",
      "1 login already has the same username, so its Email field goes.",
      "1 login is left as it is: it has a different username.",
    ]);
    const run = section.querySelector(".toolbar button");
    assert.equal(run.textContent, "Update 2 logins");
    run.click();
    await flush(60);
    assert.deepEqual(sent.find((m) => m.type === "reconcile-fields"), {
      type: "reconcile-fields",
      vaults: ["p", "t"],
      options: { field: "Email", target: "username", remove: true },
    });
    assert.equal(
      section.querySelector('.notice[role="status"]').textContent,
      "Updated 1 login. 1 was changed on another device meanwhile and left as it is; run this again to include it.",
    );
    // A vault whose logins have no extra fields says so and offers no run.
    vaultMenu.value = "t";
    vaultMenu.dispatchEvent(new Event("change"));
    assert.equal(section.querySelector('.notice[role="status"]'), null);
    assert.deepEqual([...section.querySelector('select[aria-label="Field"]').options].map((o) => o.textContent), ["Email (1)", "PIN (1)"]);
  });

  it("has no All your vaults with one editable vault, and is left out with none", async () => {
    vaults = [PERSONAL, VIEWED];
    await page.refresh();
    const menu = tidyFields("p").querySelector('select[aria-label="Vault"]');
    assert.deepEqual([...menu.options].map((o) => o.textContent), ["Personal"]);
    vaults = [VIEWED];
    await page.refresh();
    assert.equal(tidyFields(), null);
    vaults = [PERSONAL, TEAM, VIEWED];
    await page.refresh();
  });
});
