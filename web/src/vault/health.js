// The "Password health" page: logins whose password is weak, used by more than one login, or
// unchanged for over a year. Each row opens its item.

import { displayTitle, subtitle } from "../lib/items.js";
import { h, icon } from "../ui/dom.js";
import { itemAvatar } from "../ui/site-icons.js";
import { healthOf } from "./helpers.js";
import { registerPage, select, setDetail, showItem, state, vaultName } from "./page.js";

function row(entry, note) {
  const title = displayTitle(entry.item);
  return h(
    "button",
    {
      class: "item-row health-row",
      type: "button",
      dataset: { id: entry.id },
      onclick: () => {
        select({ kind: "all" });
        showItem(entry.id);
      },
    },
    itemAvatar(entry.item, title),
    h("div", { class: "text" }, h("div", { class: "title", dir: "auto" }, title), h("div", { class: "sub", dir: "auto" }, subtitle(entry.item) || vaultName(entry.vault))),
    note ? h("span", { class: "pill" }, note) : null,
  );
}

function section(id, heading, hint, rows) {
  if (rows.length === 0) return null;
  return h(
    "section",
    { class: "health-section", "aria-labelledby": id },
    h("h2", { id }, `${heading} (${rows.length})`),
    h("p", { class: "faint" }, hint),
    h("div", { class: "panel health-list" }, rows),
  );
}

export function healthPage() {
  const health = healthOf(state.entries);
  const weakRows = health.weak.map((entry) => row(entry, null));
  const reusedRows = health.reused.flatMap((group) => group.map((entry) => row(entry, `Used ${group.length} times`)));
  const oldRows = health.old.map((entry) => row(entry, null));
  const parts = [
    h("div", { class: "detail-top" }, h("span", { class: "avatar" }, icon("shield")), h("h1", {}, "Password health")),
  ];
  if (health.count === 0) {
    parts.push(h("p", { class: "muted" }, "Your passwords look healthy: none is weak, used for more than one login, or older than a year."));
  } else {
    parts.push(
      h("p", { class: "muted" }, "Zentra Pass checks your passwords on this device; they aren't sent anywhere for it. Open a login and change its password to clear it from here."),
      section("health-weak", "Weak passwords", "Short or simple enough to be guessed.", weakRows),
      section("health-reused", "Reused passwords", "One leak opens every login that shares the password.", reusedRows),
      section("health-old", "Old passwords", "Not changed for over a year.", oldRows),
    );
  }
  setDetail(h("div", { class: "wrap health" }, parts));
}

registerPage("health", () => healthPage());
