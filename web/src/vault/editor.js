// The item editor: a form in the detail pane for a new item or a change to one. It works on its own
// copy of the record, so nothing in the page changes until a save succeeds, and a failed save
// keeps everything typed.

import { blankItem, displayTitle } from "../lib/items.js";
import { totpFromInput } from "../lib/totp.js";
import { h, icon, readQr, rpc, toast } from "../ui/dom.js";
import { KIND_LABELS, parseTags } from "./helpers.js";
import { emptyDetail, entryById, guardUnsaved, mayLeave, refresh, setDetail, showItem, state, stopCode, wholeEntries } from "./page.js";
import { generatorTools, strengthMeter } from "./generator-options.js";
import { deleteEntry } from "./item-actions.js";
import { FormError, cardSection, customFields, identitySection, loginRecord, originOf } from "./records.js";

let ids = 0;
function fieldId() {
  ids += 1;
  return `f${ids}`;
}

export function input(value, attrs = {}) {
  return h("input", { class: "input", ...attrs, value: value ?? "" });
}

// A label above the node; it names the node's input for assistive technology.
export function labelled(label, node) {
  const control = node.matches("input, select, textarea") ? node : node.querySelector("input, select, textarea");
  let forId = null;
  if (control) {
    if (!control.id) control.id = fieldId();
    forId = control.id;
  }
  return h("div", { class: "labelled" }, h("label", { class: "label", for: forId }, label), node);
}

const iconButton = (name, title, onclick) =>
  h("button", { class: "icon-btn", type: "button", title, "aria-label": title, onclick }, icon(name));

// ---------------------------------------------------------------------------------------------
// The kinds' fields. Each gives its nodes and a reader from the inputs to a record.

function loginPart(working, titleInput) {
  const login = working.login ?? {};
  const username = input(login.username, { autocomplete: "off", name: "username" });
  const password = input(login.password, { type: "password", class: "input mono", autocomplete: "new-password", name: "password" });
  const { node: meter, update: updateMeter } = strengthMeter(password);
  const show = iconButton("eye", "Show", () => {
    const hidden = password.type === "password";
    password.type = hidden ? "text" : "password";
    show.replaceChildren(icon(hidden ? "eyeOff" : "eye"));
  });
  const { generate, toggle: generatorToggle, panel: generatorPanel } = generatorTools(password, (text) => {
    password.value = text;
    password.type = "text";
    show.replaceChildren(icon("eyeOff"));
    updateMeter();
  });

  const urlRows = h("div", { class: "urls" });
  const addUrl = (value) => {
    const field = input(value, { placeholder: "https://example.com", "aria-label": "Website", type: "text" });
    const row = h("div", { class: "field-row url-row" }, field);
    row.append(iconButton("trash", "Remove", () => row.remove()));
    urlRows.append(row);
    return field;
  };
  const urls = Array.isArray(login.urls) ? login.urls : [];
  if (urls.length === 0) addUrl("");
  for (const url of urls) addUrl(url);

  const totp = input(login.totp, {
    class: "input mono",
    placeholder: "otpauth://… or setup key",
    autocomplete: "off",
    spellcheck: "false",
    name: "totp",
  });
  const file = h("input", { type: "file", accept: "image/*", class: "hidden", "aria-label": "Setup QR code image" });
  file.addEventListener("change", async () => {
    const chosen = file.files?.[0];
    file.value = "";
    if (!chosen) return;
    let text = "";
    try {
      text = await readQr(chosen);
    } catch {
      text = "";
    }
    if (text && totpFromInput(text)) {
      totp.value = text;
      toast("Setup code read");
    } else {
      toast("No setup QR code in that image.");
    }
  });
  const qr = h(
    "button",
    { class: "btn", type: "button", title: "Read a setup QR code from an image", onclick: () => file.click() },
    icon("qr"),
    "QR image",
  );

  const passkeyRows = h("div", { class: "passkeys" });
  const drawPasskeys = () => {
    const passkeys = working.login?.passkeys ?? [];
    if (passkeys.length === 0) {
      passkeyRows.replaceChildren();
      return;
    }
    const rows = passkeys.map((passkey, index) =>
      h(
        "div",
        { class: "member" },
        h("span", { class: "text" }, `${passkey?.userName || "Passkey"} \u00b7 ${passkey?.rpId ?? ""}`),
        h(
          "button",
          {
            class: "btn danger",
            type: "button",
            onclick: () => {
              if (!confirm("Remove this passkey? You won't be able to sign in with it.")) return;
              working.login = { ...working.login, passkeys: passkeys.filter((_, i) => i !== index) };
              drawPasskeys();
            },
          },
          "Remove",
        ),
      ),
    );
    passkeyRows.replaceChildren(h("div", { class: "label" }, "Passkeys"), h("div", { class: "panel" }, rows));
  };
  drawPasskeys();

  const nodes = [
    labelled("Username or email", username),
    labelled("Password", h("div", {}, h("div", { class: "field-row" }, password, show, generate, generatorToggle), meter, generatorPanel)),
    labelled("Websites", urlRows),
    h("button", { class: "btn ghost", type: "button", style: "margin-top: 6px", onclick: () => addUrl("").focus() }, icon("plus"), "Add website"),
    labelled("Verification code (TOTP)", h("div", { class: "field-row" }, totp, qr, file)),
    passkeyRows,
  ];
  const read = (record) =>
    loginRecord(record, {
      username: username.value,
      password: password.value,
      urls: [...urlRows.querySelectorAll("input")].map((el) => el.value),
      totp: totp.value,
      title: titleInput.value,
    });
  return { nodes, read };
}

function cardPart(working) {
  const card = working.card ?? {};
  const cardholder = input(card.cardholder, { autocomplete: "off", name: "cardholder" });
  const number = input(card.number, { class: "input mono", inputmode: "numeric", autocomplete: "off", name: "number" });
  const month = input(card.expMonth, { placeholder: "MM", inputmode: "numeric", maxlength: 2, name: "month" });
  const year = input(card.expYear, { placeholder: "YYYY", inputmode: "numeric", maxlength: 4, name: "year" });
  const cvv = input(card.cvv, { type: "password", inputmode: "numeric", maxlength: 4, autocomplete: "off", name: "cvv" });
  const nodes = [
    labelled("Cardholder name", cardholder),
    labelled("Card number", number),
    h("div", { class: "grid3" }, labelled("Month", month), labelled("Year", year), labelled("Security code", cvv)),
  ];
  const read = (record) => ({
    ...record,
    card: cardSection({ cardholder: cardholder.value, number: number.value, month: month.value, year: year.value, cvv: cvv.value }),
  });
  return { nodes, read };
}

function identityPart(working) {
  const id = working.identity ?? {};
  const inputs = {};
  const one = (key, label, attrs = {}) => {
    inputs[key] = input(id[key], { name: key, ...attrs });
    return labelled(label, inputs[key]);
  };
  const nodes = [
    h("div", { class: "grid3" }, one("firstName", "First name"), one("middleName", "Middle name"), one("lastName", "Last name")),
    h("div", { class: "grid2" }, one("email", "Email", { type: "email" }), one("phone", "Phone", { type: "tel" })),
    one("company", "Company"),
    one("address1", "Address"),
    one("address2", "Apartment, suite, etc."),
    h("div", { class: "grid3" }, one("city", "City"), one("state", "State or region"), one("postalCode", "Postal code")),
    one("country", "Country"),
  ];
  const read = (record) => {
    const values = {};
    for (const [key, el] of Object.entries(inputs)) values[key] = el.value;
    return { ...record, identity: identitySection(values) };
  };
  return { nodes, read };
}

function kindPart(working, titleInput) {
  switch (working.type) {
    case "login":
      return loginPart(working, titleInput);
    case "card":
      return cardPart(working);
    case "identity":
      return identityPart(working);
    default:
      return { nodes: [], read: (record) => record };
  }
}

function customPart(working) {
  const rows = h("div", { class: "custom-rows" });
  const addRow = ({ name = "", value = "", hidden = false } = {}) => {
    const nameInput = input(name, { placeholder: "Name", "aria-label": "Name", dir: "auto" });
    const valueInput = input(value, { placeholder: "Value", "aria-label": "Value", type: hidden ? "password" : "text", dir: "auto" });
    const hiddenBox = h("input", { type: "checkbox", role: "switch", checked: hidden });
    hiddenBox.addEventListener("change", () => {
      valueInput.type = hiddenBox.checked ? "password" : "text";
    });
    // The switch's own word stays beside it: the column heading alone leaves a lone toggle.
    const hiddenSwitch = h(
      "label",
      { class: "switch custom-hidden", title: "Hide the value, as a password is hidden" },
      hiddenBox,
      h("span", {}, "Hidden"),
    );
    const row = h("div", { class: "custom" }, nameInput, valueInput, hiddenSwitch);
    row.append(
      iconButton("trash", "Remove", () => {
        row.remove();
        headings();
      }),
    );
    rows.append(row);
    headings();
    return nameInput;
  };
  // Column headings over the rows, while there are any.
  const head = h(
    "div",
    { class: "custom-head hidden", "aria-hidden": "true" },
    h("span", {}, "Name"),
    h("span", {}, "Value"),
  );
  const headings = () => head.classList.toggle("hidden", rows.childElementCount === 0);
  for (const field of Array.isArray(working.fields) ? working.fields : []) addRow(field ?? {});
  const nodes = [
    h("div", { class: "label" }, "More fields"),
    head,
    rows,
    h("button", { class: "btn ghost", type: "button", onclick: () => addRow().focus() }, icon("plus"), "Add field"),
  ];
  const read = () =>
    customFields(
      [...rows.querySelectorAll(".custom")].map((row) => {
        const [name, value, hidden] = row.querySelectorAll("input");
        return { name: name.value, value: value.value, hidden: hidden.checked };
      }),
    );
  return { nodes, read };
}

// Everything the form holds, as one text: what was typed, chosen and generated, the rows added or
// removed, and the working record's passkeys (removing one changes no input).
function formSnapshot(form, working) {
  const controls = [...form.querySelectorAll("input, select, textarea")]
    .filter((el) => el.type !== "file" && !el.closest(".generator"))
    .map((el) => (el.type === "checkbox" ? el.checked : el.value));
  return JSON.stringify([controls, working.type, working.login?.passkeys ?? null]);
}

// ---------------------------------------------------------------------------------------------

export function editItem(entry, preset = {}) {
  stopCode();
  if (entry?.partial) {
    // A list entry holds only what the list shows: the form is filled from the whole item, or a
    // save would drop everything else.
    wholeEntries().then(
      () => {
        const whole = entryById(entry.id);
        if (whole && !whole.partial) editItem(whole, preset);
      },
      () => {},
    );
    return;
  }
  const editable = state.vaults.filter((vault) => vault.open && vault.canEdit);
  if (editable.length === 0) {
    toast("There's no vault you can add to.");
    return;
  }
  // The editor's own copies: the page's entry and record stay as they are until a save.
  let current = entry ? { id: entry.id, vault: entry.vault, revision: entry.revision } : null;
  let working = entry ? structuredClone(entry.item) : blankItem(preset.type || "login");
  if (!entry) {
    if (preset.totp) working.login = { ...working.login, totp: preset.totp };
    if (preset.url) working.login = { ...working.login, urls: [originOf(preset.url)] };
  }
  let vaultId;
  if (entry) vaultId = entry.vault;
  else if (editable.some((vault) => vault.id === state.filter.vault)) vaultId = state.filter.vault;
  else vaultId = editable[0].id;

  const errorEl = h("div", { class: "error hidden", role: "alert" });
  const showError = (message) => {
    errorEl.textContent = message;
    errorEl.classList.remove("hidden");
  };

  const title = input(working.title, { placeholder: "Title", name: "title", autocomplete: "off", dir: "auto" });
  const notes = h("textarea", { class: "input", placeholder: "Notes", name: "notes", dir: "auto" }, working.notes ?? "");
  const favorite = h("input", { type: "checkbox", name: "favorite", id: fieldId(), checked: working.favorite === true });
  const tagsOpened = (Array.isArray(working.tags) ? working.tags : []).filter((tag) => typeof tag === "string").join(", ");
  const tags = input(tagsOpened, { name: "tags", placeholder: "work, finance", autocomplete: "off", dir: "auto", "aria-describedby": "tags-hint" });

  const vaultMenu = h(
    "select",
    { class: "input", name: "vault", onchange: (event) => (vaultId = event.target.value) },
    editable.map((vault) => h("option", { value: vault.id, selected: vault.id === vaultId }, vault.name)),
  );

  const kindHolder = h("div", { class: "kind-fields" });
  const customHolder = h("div", { class: "custom-fields" });
  let kind;
  let custom;
  const drawParts = () => {
    kind = kindPart(working, title);
    custom = customPart(working);
    kindHolder.replaceChildren(...kind.nodes);
    customHolder.replaceChildren(...custom.nodes);
  };
  drawParts();

  let kindMenu = null;
  if (!entry) {
    kindMenu = h(
      "select",
      { class: "input", name: "kind" },
      Object.entries(KIND_LABELS).map(([type, label]) => h("option", { value: type, selected: type === working.type }, label)),
    );
    kindMenu.addEventListener("change", () => {
      const next = blankItem(kindMenu.value);
      next.title = title.value;
      working = next;
      drawParts();
    });
  }

  const cancel = () => (current ? showItem(current.id) : emptyDetail());

  const save = async (button) => {
    errorEl.classList.add("hidden");
    let record;
    try {
      record = kind.read(working);
    } catch (error) {
      if (error instanceof FormError) {
        showError(error.message);
        return;
      }
      throw error;
    }
    record.title = title.value.trim();
    record.favorite = favorite.checked;
    record.notes = notes.value;
    record.fields = custom.read();
    // Tags are written back only when the box was changed, so a tag holding a comma (from an
    // import) stays whole.
    if (tags.value !== tagsOpened) record.tags = parseTags(tags.value);
    button.disabled = true;
    try {
      let id;
      if (current && vaultId !== current.vault) {
        await rpc({ type: "save-item", entry: { ...current, item: record } });
        await refresh();
        ({ id } = await rpc({ type: "move-item", id: current.id, vault: vaultId }));
      } else {
        const sent = current ? { ...current, vault: vaultId, item: record } : { vault: vaultId, item: record };
        ({ id } = await rpc({ type: "save-item", entry: sent }));
      }
      // Saving synced already.
      await refresh({ sync: false });
      toast("Saved");
      showItem(id);
    } catch (error) {
      showError(error.message);
      if (error.code === "conflict") {
        // Take the server's revision, so the next Save puts this version on top.
        if (Number.isInteger(error.details?.revision)) current = { ...current, revision: error.details.revision };
        refresh().catch(() => {});
      }
    } finally {
      button.disabled = false;
    }
  };

  // What was typed is dropped with the item; Undo brings back the item as it was saved.
  const remove = () => deleteEntry(entry);

  const saveButton = h("button", { class: "btn primary", type: "submit" }, "Save");
  const form = h(
    "form",
    {
      class: "wrap editor",
      novalidate: true,
      onsubmit: (event) => {
        event.preventDefault();
        save(saveButton);
      },
      onkeydown: (event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          if (mayLeave()) cancel();
        }
      },
    },
    h("h1", {}, entry ? `Edit ${displayTitle(entry.item)}` : "New item"),
    errorEl,
    h("div", { class: "grid2" }, kindMenu ? labelled("Kind", kindMenu) : null, labelled("Vault", vaultMenu)),
    labelled("Title", title),
    kindHolder,
    customHolder,
    labelled("Notes", notes),
    labelled("Tags", tags),
    h("p", { class: "faint hint", id: "tags-hint" }, "Separate tags with commas."),
    h("label", { class: "switch", for: favorite.id }, h("span", {}, "Favorite"), favorite),
    h(
      "div",
      { class: "toolbar" },
      saveButton,
      h("button", { class: "btn", type: "button", onclick: cancel }, "Cancel"),
      entry ? h("button", { class: "btn danger", type: "button", onclick: remove }, icon("trash"), "Delete") : null,
    ),
  );
  setDetail(form);
  const opened = formSnapshot(form, working);
  guardUnsaved(() => formSnapshot(form, working) !== opened);
  title.focus();
}
