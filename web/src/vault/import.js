// The import page (choose a file, review what it holds, import into a vault) and its "Advanced"
// section, the tidy-fields tool that moves a custom field an import brought in into the login
// detail it really is. Files are read here with the importers; sealing and uploading is the
// vault service's.

import { isSealedExport, openSealedExport } from "../lib/exports.js";
import { FIELD_TARGETS, describeItems, duplicateKey, guessTarget, loginFieldNames, parseImport, reconcileFields } from "../lib/importers.js";
import { h, rpc, toast } from "../ui/dom.js";
import { refresh, registerPage, select, setDetail, state } from "./page.js";
import { checkbox, controlRow, counted, menu, pageError } from "./parts.js";

const ACCEPT = ".csv,.json,.txt,.zpx,text/csv,application/json";
const SOURCES =
  "a Zentra Pass export, Chrome, Edge, Brave, Safari, Apple Passwords, Firefox, Bitwarden (CSV or unencrypted JSON), 1Password (CSV), LastPass, Dashlane, Proton Pass, NordPass, KeePass, or any CSV file with a header row";

// The vaults one can add to, in the side bar's order (the personal vault first).
export function offeredVaults(vaults = state.vaults) {
  return vaults.filter((vault) => vault.open === true && vault.canEdit === true);
}

const items = (n) => counted(n, "item", "items");
const logins = (n) => counted(n, "login", "logins");

function frame(...children) {
  setDetail(h("div", { class: "wrap import-page" }, h("h1", {}, "Import passwords"), ...children));
}

export function importPage() {
  if (offeredVaults().length === 0) {
    frame(h("p", { class: "muted" }, "There's no vault you can add to."));
    return;
  }
  // An import under way keeps the page: no second file until it has finished or stopped.
  if (running?.view) {
    setDetail(running.view);
    return;
  }
  chooseFile("");
}

function chooseFile(message) {
  const error = pageError();
  error.show(message);
  const input = h("input", { type: "file", id: "import-file", accept: ACCEPT, "aria-label": "Exported file" });
  input.addEventListener("change", async () => {
    const file = input.files?.[0];
    if (!file) return;
    let result;
    try {
      const content = await file.text();
      if (isSealedExport(content)) {
        askPassword(content);
        return;
      }
      result = parseImport(content, file.name);
    } catch (failure) {
      chooseFile(failure?.message || "That file couldn't be read.");
      return;
    }
    review(result, "");
  });
  frame(
    h(
      "p",
      { class: "muted" },
      "Export your passwords from the browser or password manager you used before, then choose the file here. Zentra Pass reads it on this device and encrypts each item before it leaves.",
    ),
    h(
      "div",
      { class: "panel" },
      h("div", { class: "labelled" }, h("label", { class: "label", for: input.id }, "Exported file"), input),
      h("p", { class: "faint" }, "From ", SOURCES, "."),
    ),
    error.box,
    tidyFields(),
  );
}

// One of our own encrypted exports: its password opens it here, on this device.
function askPassword(content) {
  const error = pageError();
  const password = h("input", { class: "input", type: "password", id: "import-password", autocomplete: "off", "aria-label": "The export's password" });
  const go = h("button", { class: "btn primary", type: "submit" }, "Open");
  const form = h(
    "form",
    { class: "panel" },
    h("p", {}, "This is an encrypted Zentra Pass export. Enter the password it was saved with."),
    h("div", { class: "labelled" }, h("label", { class: "label", for: password.id }, "Password"), password),
    error.box,
    h("div", { class: "toolbar" }, go, h("button", { class: "btn ghost", type: "button", onclick: () => chooseFile("") }, "Choose another file")),
  );
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    go.disabled = true;
    go.textContent = "Opening…";
    try {
      const opened = await openSealedExport(content, password.value);
      review(opened, "");
    } catch (failure) {
      error.show(failure?.message || "That file couldn't be read.");
      go.disabled = false;
      go.textContent = "Open";
      password.select();
    }
  });
  frame(form);
  password.focus();
}

// `chosen` is the vault of a failed attempt at this same file; a new file always starts at the
// personal vault, so personal passwords never land in a shared vault by a leftover choice.
function review(result, message, chosen = null) {
  const offered = offeredVaults();
  const list = Array.isArray(result.items) ? result.items : [];
  const skipped = Number(result.skipped) || 0;
  const personal = offered.find((vault) => vault.kind === "personal") ?? offered[0];
  const vaultMenu = menu(
    offered.map((vault) => [vault.id, vault.name]),
    chosen && offered.some((v) => v.id === chosen) ? chosen : personal.id,
    "Vault",
  );
  const error = pageError();
  error.show(message);
  const go = h("button", { class: "btn primary", type: "button", disabled: list.length === 0 }, `Import ${items(list.length)}`);
  const another = h("button", { class: "btn ghost", type: "button", onclick: () => chooseFile("") }, "Choose another file");
  const progress = h("div", { class: "panel import-progress hidden" });
  go.addEventListener("click", async () => {
    const vault = vaultMenu.value;
    go.disabled = true;
    another.disabled = true;
    vaultMenu.disabled = true;
    go.textContent = "Importing…";
    let reply;
    try {
      reply = await importInParts(vault, list, progress);
    } catch (failure) {
      running = null;
      // The person may have gone to another page meanwhile: tell them there, don't pull them back.
      if (progress.isConnected) review(result, failure.message, vault);
      else toast(failure.message);
      return;
    }
    try {
      await refresh();
    } catch {
      // the import itself went through; the next refresh shows it
    }
    running = null;
    if (progress.isConnected) done(vault, reply);
    else toast(`Imported ${items(Number(reply.imported) || 0)}.`);
  });
  frame(
    h(
      "div",
      { class: "panel" },
      h("p", {}, `Found ${describeItems(list)} from ${result.source}.`),
      skipped > 0 ? h("p", { class: "faint" }, `${counted(skipped, "row", "rows")} had nothing Zentra Pass can keep, and will be left out.`) : null,
    ),
    h("div", { class: "panel" }, controlRow("Add them to", vaultMenu, "Items already in that vault aren't added twice.")),
    progress,
    error.box,
    h("div", { class: "toolbar" }, go, another),
  );
}

// A large file goes to the vault service in parts: the bar moves after each, and Stop takes
// effect between two of them. What reached the vault stays there; one sync at the end brings it
// into this device's cache.
export const IMPORT_PART = 250;
let running = null; // the import under way: {view} to show again when the page is opened

async function importInParts(vault, list, box) {
  // Repeats within the file are left out here, as the service leaves them out within one part.
  const seen = new Set();
  const unique = [];
  for (const item of list) {
    const key = duplicateKey(item);
    if (seen.has(key)) continue;
    seen.add(key);
    unique.push(item);
  }
  const total = unique.length;
  const bar = h("progress", { max: String(Math.max(total, 1)), value: "0", "aria-label": "Imported so far" });
  const counts = h("p", { class: "counts", "aria-live": "polite" });
  let stopping = false;
  const stop = h("button", { class: "btn ghost", type: "button" }, "Stop");
  stop.addEventListener("click", () => {
    stopping = true;
    stop.disabled = true;
    stop.textContent = "Stopping…";
  });
  let imported = 0;
  let duplicates = list.length - total;
  let sent = 0;
  const show = () => {
    bar.value = sent;
    counts.textContent = `${sent.toLocaleString("en")} of ${total.toLocaleString("en")} items done`;
  };
  const name = state.vaults.find((v) => v.id === vault)?.name ?? "your vault";
  box.replaceChildren(
    h("p", {}, `Importing into ${name}…`),
    bar,
    counts,
    h("div", { class: "toolbar" }, stop, h("span", { class: "faint" }, "Stopping keeps what's imported so far.")),
  );
  box.classList.remove("hidden");
  running = { view: document.querySelector("#detail")?.firstElementChild ?? null };
  show();
  while (sent < total && !stopping) {
    const part = unique.slice(sent, sent + IMPORT_PART);
    const last = sent + part.length >= total;
    const reply = await rpc({ type: "import-items", vault, items: part, more: !last, before: imported, total });
    imported += Number(reply?.imported) || 0;
    duplicates += Number(reply?.duplicates) || 0;
    sent += part.length;
    show();
  }
  if (sent < total) {
    // Stopped: the parts sent so far are in the vault; this brings them into the cache.
    await rpc({ type: "import-items", vault, items: [] });
  }
  return { imported, duplicates, stopped: sent < total, left: total - sent };
}

function done(vaultId, reply) {
  const imported = Number(reply?.imported) || 0;
  const duplicates = Number(reply?.duplicates) || 0;
  const left = Number(reply?.left) || 0;
  const name = state.vaults.find((vault) => vault.id === vaultId)?.name ?? "your vault";
  frame(
    h(
      "div",
      { class: "panel outcome" },
      h("p", {}, reply?.stopped ? `Stopped. Imported ${items(imported)} into ${name} before that; they stay there.` : `Imported ${items(imported)} into ${name}.`),
      duplicates > 0 ? h("p", { class: "faint" }, `${counted(duplicates, "was", "were")} already there.`) : null,
      left > 0 ? h("p", { class: "faint" }, `${counted(left, "item was", "items were")} not imported. Import the same file again to add them: what's already there isn't added twice.`) : null,
    ),
    h("p", { class: "muted" }, "Delete the exported file now: it isn't encrypted, and anyone who opens it can read your passwords."),
    h(
      "div",
      { class: "toolbar" },
      h(
        "button",
        {
          class: "btn primary",
          type: "button",
          onclick: () => (state.vaults.some((v) => v.id === vaultId) ? select({ vault: vaultId }) : select({ kind: "all" })),
        },
        "Show them",
      ),
      h("button", { class: "btn ghost", type: "button", onclick: () => chooseFile("") }, "Import another file"),
    ),
    tidyFields(vaultId),
  );
}

// ---------------------------------------------------------------------------------------------
// Tidying fields

const targetLabel = (target) => FIELD_TARGETS.find((t) => t.target === target)?.label ?? "";

// The preview's sentences for a reconcileFields result, as [text, muted] pairs.
export function previewSentences(result, { field, target, remove }) {
  const what = targetLabel(target).toLowerCase();
  const lines = [];
  if (result.filled > 0) lines.push([`${logins(result.filled)} without a ${what} will take it from ${field}.`, false]);
  if (result.same > 0) {
    const one = result.same === 1;
    let text = `${result.same} ${one ? "login already has" : "logins already have"} the same ${what}`;
    if (remove) text += `, so ${one ? "its" : "their"} ${field} field goes`;
    lines.push([text + ".", true]);
  }
  if (result.left > 0) {
    const one = result.left === 1;
    let text = one
      ? `1 login is left as it is: it has a different ${what}`
      : `${result.left} logins are left as they are: they have a different ${what}`;
    if (target === "website" || target === "totp") text += `, or ${one ? "its" : "their"} ${field} field doesn't hold one`;
    lines.push([text + ".", true]);
  }
  return lines;
}

export function outcomeText({ updated = 0, changedElsewhere = 0 } = {}) {
  let text = `Updated ${logins(updated)}.`;
  if (changedElsewhere > 0) {
    const one = changedElsewhere === 1;
    text += ` ${one ? "1 was" : `${changedElsewhere} were`} changed on another device meanwhile and left as ${one ? "it is" : "they are"}; run this again to include ${one ? "it" : "them"}.`;
  }
  return text;
}

export function tidyFields(preferredVault) {
  const offered = offeredVaults();
  if (offered.length === 0) return null;
  const tidy = {
    vault: offered.length > 1 ? "" : offered[0].id,
    field: "",
    target: "username",
    remove: true,
    outcome: "",
    error: "",
  };
  if (preferredVault && offered.some((vault) => vault.id === preferredVault)) tidy.vault = preferredVault;
  const body = h("div", { class: "tidy" });
  const section = h("details", { class: "advanced" }, h("summary", {}, "Advanced"), body);

  const chosenIds = () => (tidy.vault === "" ? offered.map((vault) => vault.id) : [tidy.vault]);
  const chosenItems = () => {
    const ids = new Set(chosenIds());
    return state.entries.filter((entry) => ids.has(entry.vault)).map((entry) => entry.item);
  };
  const options = () => ({ field: tidy.field, target: tidy.target, remove: tidy.remove });

  function draw() {
    const names = loginFieldNames(chosenItems());
    if (!names.some((n) => n.name === tidy.field)) {
      const next = names[0]?.name ?? "";
      if (next !== tidy.field) {
        tidy.field = next;
        tidy.target = guessTarget(next);
      }
    }
    const vaultChoices = offered.map((vault) => [vault.id, vault.name]);
    if (offered.length > 1) vaultChoices.unshift(["", "All your vaults"]);
    const vaultMenu = menu(vaultChoices, tidy.vault, "Vault");
    vaultMenu.addEventListener("change", () => {
      tidy.vault = vaultMenu.value;
      tidy.outcome = "";
      tidy.error = "";
      draw();
    });
    const rows = [controlRow("In", vaultMenu)];
    const preview = h("div", { class: "preview" });
    const button = h("button", { class: "btn primary", type: "button" });
    if (names.length === 0) {
      rows.push(h("p", { class: "faint" }, "No logins here have extra fields."));
    } else {
      const fieldMenu = menu(names.map((n) => [n.name, `${n.name} (${n.count})`]), tidy.field, "Field");
      const targetMenu = menu(FIELD_TARGETS.map((t) => [t.target, t.label]), tidy.target, "What it is");
      const removeBox = checkbox(tidy.remove, "Remove the field once it's moved");
      fieldMenu.addEventListener("change", () => {
        tidy.field = fieldMenu.value;
        tidy.target = guessTarget(tidy.field);
        targetMenu.value = tidy.target;
        drawPreview();
      });
      targetMenu.addEventListener("change", () => {
        tidy.target = targetMenu.value;
        drawPreview();
      });
      removeBox.addEventListener("change", () => {
        tidy.remove = removeBox.checked;
        drawPreview();
      });
      rows.push(
        controlRow("The field", fieldMenu),
        controlRow("Is the login's", targetMenu),
        controlRow("Remove the field once it's moved", removeBox, "And where the login already has the same. A field with something different is kept."),
      );
    }
    function drawPreview() {
      const result = reconcileFields(chosenItems(), options());
      preview.replaceChildren(
        ...previewSentences(result, options()).map(([text, muted]) => h("p", { class: muted ? "muted" : "" }, text)),
      );
      const changes = result.changes.length;
      button.disabled = changes === 0;
      button.textContent = changes === 0 ? "Nothing to update" : `Update ${logins(changes)}`;
    }
    button.addEventListener("click", async () => {
      button.disabled = true;
      button.textContent = "Updating…";
      try {
        const reply = await rpc({ type: "reconcile-fields", vaults: chosenIds(), options: options() });
        tidy.outcome = outcomeText(reply);
        tidy.error = "";
      } catch (failure) {
        tidy.error = failure.message;
      }
      try {
        await refresh();
      } catch {
        // the preview is drawn from what we have
      }
      draw();
    });
    const error = pageError();
    error.show(tidy.error);
    body.replaceChildren(
      h("h2", {}, "Tidy up imported fields"),
      h(
        "p",
        { class: "muted" },
        "Some apps export the username as a separate field, like Email, so it comes in as an extra field and the login has no username. Choose the field and what it really is, and Zentra Pass fills it in on every login that's missing it, on this device.",
      ),
      h("div", { class: "panel" }, rows),
      ...(tidy.outcome ? [h("div", { class: "notice", role: "status" }, tidy.outcome)] : []),
      error.box,
      ...(names.length > 0 ? [preview, h("div", { class: "toolbar" }, button)] : []),
    );
    if (names.length > 0) drawPreview();
  }

  draw();
  return section;
}

registerPage("import", () => importPage());
