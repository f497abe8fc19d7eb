// Small pieces the settings, shared-vault and import pages draw with: an error box that waits
// hidden until something fails, a labelled row with a control at its end, and counted nouns.

import { h } from "../ui/dom.js";

// An error box (role "alert") hidden while it has nothing to say.
export function pageError() {
  const box = h("div", { class: "error hidden", role: "alert" });
  return {
    box,
    show(message) {
      box.textContent = String(message ?? "");
      box.classList.toggle("hidden", box.textContent === "");
    },
    clear() {
      box.textContent = "";
      box.classList.add("hidden");
    },
  };
}

// A settings-like row: a label with an optional hint under it, and a control at the right end.
export function controlRow(label, control, hint) {
  return h(
    "label",
    { class: "switch" },
    h("div", {}, h("div", {}, label), hint ? h("div", { class: "faint" }, hint) : null),
    control,
  );
}

export function checkbox(checked, label) {
  return h("input", { type: "checkbox", checked: !!checked, "aria-label": label });
}

export function menu(choices, chosen, label) {
  const select = h(
    "select",
    { class: "menu", "aria-label": label },
    choices.map(([value, text]) => h("option", { value: String(value) }, text)),
  );
  select.value = String(chosen);
  return select;
}

// "1 item", "3 items".
export function counted(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}
