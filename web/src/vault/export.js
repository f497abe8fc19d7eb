// The Export section of Settings: which vaults, what kind of file, and then either the password
// that seals it or the person's acknowledgement that the file is unprotected. The file is made by
// the vault service and written by the host where the person chooses, never anywhere else.

import { MIN_EXPORT_PASSWORD } from "../lib/exports.js";
import { h, rpc } from "../ui/dom.js";
import { state } from "./page.js";
import { checkbox, controlRow, counted, menu, pageError } from "./parts.js";

export const FORMATS = [
  ["sealed", "Encrypted (.zpx), sealed with a password you choose"],
  ["csv", "CSV, unprotected"],
  ["json", "JSON in Bitwarden's format, unprotected"],
];

export const UNPROTECTED =
  "This file isn't encrypted. Anyone who opens it can read every password in it. Save it only somewhere you trust, and delete it as soon as you no longer need it.";
const CSV_LEAVES_OUT = "CSV keeps logins, notes and cards. Identities, custom fields, passkeys and password history are left out.";
const JSON_LEAVES_OUT = "Passkeys are left out, and each item keeps only its first tag, as a folder.";
const SEALED_NOTE =
  "Zentra Pass can import this file again with its password. Nobody, Zentra included, can open it without the password, so keep it safe.";

export const readableVaults = (vaults = state.vaults) => vaults.filter((vault) => vault.open === true);

export function exportSection() {
  const vaults = readableVaults();
  if (vaults.length === 0) return null;
  const body = h("div", { class: "panel export" });
  // One vault: that one; several: all of them unless the person narrows it.
  const choice = { vault: vaults.length === 1 ? vaults[0].id : "", format: "sealed" };
  const outcome = h("div", { class: "notice hidden", role: "status" });

  function draw() {
    const count = state.entries.filter((e) => choice.vault === "" || e.vault === choice.vault).length;
    const vaultChoices = vaults.map((vault) => [vault.id, vault.name]);
    if (vaults.length > 1) vaultChoices.unshift(["", "All your vaults"]);
    const vaultMenu = menu(vaultChoices, choice.vault, "Vaults to export");
    vaultMenu.addEventListener("change", () => {
      choice.vault = vaultMenu.value;
      draw();
    });
    const formatMenu = menu(FORMATS, choice.format, "File");
    formatMenu.addEventListener("change", () => {
      choice.format = formatMenu.value;
      draw();
    });
    const error = pageError();
    const go = h("button", { class: "btn primary", type: "button", disabled: count === 0 }, `Export ${counted(count, "item", "items")}…`);
    const rows = [controlRow("Vaults", vaultMenu), controlRow("File", formatMenu)];
    let ready;
    let password = null;
    let again = null;
    if (choice.format === "sealed") {
      password = h("input", { class: "input", type: "password", id: "export-password", autocomplete: "new-password", "aria-label": "Export password" });
      again = h("input", { class: "input", type: "password", id: "export-password-again", autocomplete: "new-password", "aria-label": "Export password again" });
      rows.push(
        h("div", { class: "labelled" }, h("label", { class: "label", for: password.id }, "Password for this file"), password),
        h("div", { class: "labelled" }, h("label", { class: "label", for: again.id }, "Same password again"), again),
        h("p", { class: "faint" }, SEALED_NOTE),
      );
      for (const field of [password, again]) field.addEventListener("input", () => error.clear());
      ready = () => {
        if (password.value.length < MIN_EXPORT_PASSWORD) return `Choose a password of at least ${MIN_EXPORT_PASSWORD} characters for the export.`;
        if (password.value !== again.value) return "The two passwords aren't the same.";
        return "";
      };
    } else {
      const understood = checkbox(false, "I understand this file is unprotected");
      rows.push(
        h("div", { class: "notice warn", role: "note" }, UNPROTECTED),
        h("p", { class: "faint" }, choice.format === "csv" ? CSV_LEAVES_OUT : JSON_LEAVES_OUT),
        controlRow("I understand this file is unprotected", understood),
      );
      const sync = () => (go.disabled = count === 0 || !understood.checked);
      understood.addEventListener("change", sync);
      sync();
      ready = () => (understood.checked ? "" : "Tick the box to say you understand the file is unprotected.");
    }
    go.addEventListener("click", async () => {
      const problem = ready();
      error.show(problem);
      if (problem) return;
      go.disabled = true;
      const label = go.textContent;
      go.textContent = choice.format === "sealed" ? "Encrypting…" : "Preparing…";
      outcome.classList.add("hidden");
      try {
        const made = await rpc({
          type: "export-items",
          vaults: choice.vault === "" ? [] : [choice.vault],
          format: choice.format,
          password: password?.value ?? "",
        });
        go.textContent = "Choose where to save…";
        const saved = await rpc({ type: "save-file", name: made.fileName, title: "Save the export", data: made.data });
        if (saved.saved) {
          outcome.textContent = `Saved ${counted(made.count, "item", "items")} to ${saved.name}.`;
          outcome.classList.remove("hidden");
          // The file's password is not kept around on the page once it has served.
          for (const field of [password, again]) if (field) field.value = "";
        }
      } catch (failure) {
        error.show(failure.message);
      } finally {
        go.textContent = label;
        go.disabled = false;
      }
    });
    body.replaceChildren(
      h("p", { class: "muted" }, "Save a copy of your vaults in a file, as a backup or to move to another app."),
      ...rows,
      error.box,
      outcome,
      h("div", { class: "toolbar" }, go),
    );
  }

  draw();
  return [h("h2", {}, "Export"), body];
}
