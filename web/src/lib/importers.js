// Reading other password managers' and browsers' exports into item records, entirely on the
// device. Everything here is synchronous and pure; failures are ImportErrors whose messages are
// shown to people as they stand. A row that holds nothing we can keep is counted, never an error.

import { blankItemAt } from "./items.js";

export class ImportError extends Error {
  constructor(message) {
    super(message);
    this.name = "ImportError";
  }
}

const MESSAGES = {
  empty: "That file is empty.",
  onePux: "Zentra Pass reads 1Password's CSV export. In 1Password choose File \u2192 Export, then CSV.",
  badJson: "That JSON file can't be read.",
  notBitwarden: "Zentra Pass reads Bitwarden's JSON export, and CSV files from browsers and other password managers.",
  encrypted: "That Bitwarden export is encrypted. Export your vault again as .json, not the encrypted kind, then import that.",
  noRows: "That file has no rows to import.",
  noColumns:
    "Zentra Pass can't find the columns in that file. It reads exports with a header row naming the columns, like url, username and password.",
};

const ROLES = {
  title: ["title", "name", "item name", "entry", "account name"],
  url: ["url", "login uri", "website", "web site", "uri", "login url", "urls", "hostname", "web address"],
  username: [
    "username", "login username", "user name", "login name", "user", "login",
    "username1", "username2", "username3", "email", "e mail", "email address",
  ],
  password: ["password", "login password", "pass", "passwd"],
  totp: [
    "totp", "login totp", "otpauth", "otp", "one time password", "otp secret", "otpsecret", "2fa",
    "authenticator key", "mfa",
  ],
  notes: ["notes", "note", "extra", "comments", "comment"],
  favorite: ["favorite", "fav", "favorite status", "favourite"],
  folder: ["folder", "grouping", "group", "category", "vault"],
  tags: ["tags"],
  type: ["type", "item type"],
  cardholder: ["cardholder", "cardholder name", "cardholdername", "card holder", "name on card"],
  number: ["card number", "cardnumber"],
  cvv: ["cvv", "cvc", "security code", "card cvv", "verification number"],
  expiry: ["expiry date", "expirydate", "expiration date", "expiration", "expiry"],
};

export const FIELD_TARGETS = Object.freeze([
  Object.freeze({ target: "username", label: "Username" }),
  Object.freeze({ target: "password", label: "Password" }),
  Object.freeze({ target: "website", label: "Website" }),
  Object.freeze({ target: "totp", label: "Verification code" }),
]);

const OTP_FIELD = "One-time password";
const NOTE_MARKER = "http://sn"; // how LastPass marks a secure note in the url column
const FAVORITE_VALUES = new Set(["1", "true", "yes", "y", "favorite", "favourite", "starred"]);

function text(value) {
  if (value === undefined || value === null) return "";
  if (typeof value !== "object" && typeof value !== "function") return String(value);
  // A field holding an object whose "toString" is data (a JSON file can say
  // {"toString": 0}) cannot be turned into text; it reads as empty rather
  // than ending the whole import.
  try {
    return String(value);
  } catch {
    return "";
  }
}

export function headerKey(header) {
  return text(header).toLowerCase().replace(/[^a-z0-9]+/g, " ").trim();
}

// ---------------------------------------------------------------------------------------------
// CSV

// Counted over the header row: a line break inside a quoted header cell does not end it, so a
// multi-line column name cannot hide the delimiters that follow it.
function detectDelimiter(source) {
  const counts = { ",": 0, ";": 0, "\t": 0 };
  let quoted = false;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (!quoted && (c === "\n" || c === "\r")) break;
    if (c === '"') quoted = !quoted;
    else if (!quoted && c in counts) counts[c]++;
  }
  let best = ",";
  for (const d of [";", "\t"]) if (counts[d] > counts[best]) best = d;
  return best;
}

export function parseCsv(input) {
  let source = text(input);
  if (source.charCodeAt(0) === 0xfeff) source = source.slice(1);
  const delimiter = detectDelimiter(source);
  const rows = [];
  let row = [];
  let field = "";
  let i = 0;
  const n = source.length;
  while (i < n) {
    const c = source[i];
    if (c === '"') {
      // A quoted stretch, also in the middle of a field; "" inside it stands for one quote.
      i++;
      for (;;) {
        const q = source.indexOf('"', i);
        if (q < 0) {
          field += source.slice(i);
          i = n;
          break;
        }
        field += source.slice(i, q);
        if (source[q + 1] === '"') {
          field += '"';
          i = q + 2;
        } else {
          i = q + 1;
          break;
        }
      }
    } else if (c === delimiter) {
      row.push(field);
      field = "";
      i++;
    } else if (c === "\n" || c === "\r") {
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
      i += c === "\r" && source[i + 1] === "\n" ? 2 : 1;
    } else {
      // Take the plain run up to the next character that means something.
      let j = i + 1;
      while (j < n) {
        const d = source[j];
        if (d === '"' || d === delimiter || d === "\n" || d === "\r") break;
        j++;
      }
      field += source.slice(i, j);
      i = j;
    }
  }
  if (field !== "" || row.length > 0) {
    row.push(field);
    rows.push(row);
  }
  return rows.filter((r) => r.some((value) => value.trim() !== ""));
}

export function csvSource(keys) {
  const has = new Set(keys);
  if (has.has("login uri")) return "Bitwarden";
  if (has.has("grouping") && has.has("extra")) return "LastPass";
  if (has.has("httprealm") || has.has("formactionorigin")) return "Firefox";
  if (has.has("archived") || has.has("archived status")) return "1Password";
  if (has.has("username2")) return "Dashlane";
  if (has.has("createtime") && has.has("vault")) return "Proton Pass";
  if (has.has("cardholdername")) return "NordPass";
  if (has.has("group") && has.has("last modified")) return "KeePass";
  if (has.has("title") && has.has("url") && has.has("otpauth")) return "Safari or Apple Passwords";
  if (["name", "url", "username", "password"].every((k) => has.has(k)) && keys.length <= 5) {
    return "Chrome, Edge or Brave";
  }
  return "a CSV file";
}

function splitUrls(value) {
  const seen = new Set();
  const urls = [];
  for (const part of text(value).split(/[\r\n,]+/)) {
    const url = part.trim();
    if (url === "" || url.toLowerCase() === NOTE_MARKER || seen.has(url)) continue;
    seen.add(url);
    urls.push(url);
  }
  return urls;
}

export function importTotp(value) {
  const raw = text(value);
  const trimmed = raw.trim();
  if (trimmed === "") return { totp: "" };
  if (/^(apple-)?otpauth:\/\/totp\//i.test(trimmed) && /[?&]secret=/i.test(trimmed)) return { totp: trimmed };
  const secret = trimmed.replace(/[\s-]+/g, "").replace(/=+$/, "").toUpperCase();
  if (/^[A-Z2-7]{8,}$/.test(secret)) return { totp: secret };
  // Not a set-up we can use (a one-time code, say): keep it rather than lose it.
  return { totp: "", field: { name: OTP_FIELD, value: raw, hidden: true } };
}

export function splitExpiry(value) {
  const v = text(value).trim();
  let m = /^(\d{1,2})\s*[/.-]\s*(\d{2}|\d{4})$/.exec(v);
  if (m) return { month: m[1].padStart(2, "0"), year: m[2].length === 2 ? "20" + m[2] : m[2] };
  m = /^(\d{4})\s*[/.-]\s*(\d{1,2})$/.exec(v);
  if (m) return { month: m[2].padStart(2, "0"), year: m[1] };
  return { month: "", year: "" };
}

function tagsFrom(folder, tags) {
  const out = [];
  for (const part of [text(folder), ...text(tags).split(/[,;]/)]) {
    const tag = part.trim().replace(/^Root\//, "");
    if (tag === "" || tag === "Root" || out.includes(tag)) continue;
    out.push(tag);
  }
  return out;
}

function roleColumns(header) {
  const keys = header.map(headerKey);
  const columns = {};
  for (const [role, names] of Object.entries(ROLES)) {
    const found = [];
    keys.forEach((key, index) => {
      const rank = names.indexOf(key);
      if (rank >= 0) found.push({ rank, index });
    });
    found.sort((a, b) => a.rank - b.rank || a.index - b.index);
    columns[role] = found.map((f) => f.index);
  }
  return { keys, columns };
}

function roleValue(row, indexes) {
  for (let i = 0; i < indexes.length; i++) {
    const cell = row[indexes[i]];
    if (cell === undefined || cell === "") continue;
    const v = cell.trim();
    if (v !== "") return v;
  }
  return "";
}

function rowType(typeValue, urlValue) {
  if (urlValue.toLowerCase() === NOTE_MARKER) return "note";
  const key = typeValue === "" ? "" : typeValue.toLowerCase().replace(/[^a-z0-9]+/g, "");
  if (["", "login", "password", "1", "alias"].includes(key)) return "login";
  if (["note", "securenote", "2"].includes(key)) return "note";
  if (["card", "creditcard", "3"].includes(key)) return "card";
  return null;
}

function newItem(type, stamp) {
  return blankItemAt(type, stamp);
}

function readCsv(source) {
  const rows = parseCsv(source);
  if (rows.length < 2) throw new ImportError(MESSAGES.noRows);
  const { keys, columns } = roleColumns(rows[0]);
  if (!["password", "url", "username", "number"].some((role) => columns[role].length > 0)) {
    throw new ImportError(MESSAGES.noColumns);
  }
  const stamp = new Date().toISOString();
  const items = [];
  let skipped = 0;
  for (let r = 1; r < rows.length; r++) {
    const row = rows[r];
    const value = (role) => roleValue(row, columns[role]);
    let type = rowType(value("type"), value("url"));
    if (type === null) {
      skipped++;
      continue;
    }
    const notes = value("notes");
    const title = value("title");
    let item;
    if (type === "login") {
      item = newItem("login", stamp);
      const login = item.login;
      login.username = value("username");
      login.password = value("password");
      login.urls = splitUrls(value("url"));
      const code = importTotp(value("totp"));
      login.totp = code.totp;
      if (code.field) item.fields.push(code.field);
      if (!login.username && !login.password && login.urls.length === 0 && !login.totp && !code.field) {
        if (!notes) {
          skipped++;
          continue;
        }
        type = "note";
        item = null;
      }
    }
    if (type === "note") {
      if (!notes && !title) {
        skipped++;
        continue;
      }
      item = newItem("note", stamp);
    } else if (type === "card") {
      const number = value("number").replace(/\s+/g, "");
      if (!number) {
        skipped++;
        continue;
      }
      item = newItem("card", stamp);
      const expiry = splitExpiry(value("expiry"));
      Object.assign(item.card, {
        cardholder: value("cardholder"),
        number,
        cvv: value("cvv"),
        expMonth: expiry.month,
        expYear: expiry.year,
      });
    }
    item.title = title;
    item.notes = notes;
    item.favorite = FAVORITE_VALUES.has(value("favorite").toLowerCase());
    item.tags = tagsFrom(value("folder"), value("tags"));
    items.push(item);
  }
  return { source: csvSource(keys), items, skipped };
}

// ---------------------------------------------------------------------------------------------
// Bitwarden JSON

const ISO_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/;
const HISTORY_KEPT = 10;

// Bitwarden keeps a login's former passwords as [{lastUsedDate, password}], newest first.
function passwordHistory(list, stamp) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const entry of list) {
    if (!entry || typeof entry !== "object") continue;
    const password = text(entry.password);
    if (password === "") continue;
    const when = text(entry.lastUsedDate);
    out.push({ password, changedAt: ISO_TIME.test(when) && !Number.isNaN(Date.parse(when)) ? new Date(when).toISOString() : stamp });
    if (out.length === HISTORY_KEPT) break;
  }
  return out;
}

function readBitwarden(data) {
  const folders = new Map();
  if (Array.isArray(data.folders)) {
    for (const folder of data.folders) {
      if (folder && typeof folder === "object") folders.set(text(folder.id), text(folder.name));
    }
  }
  const stamp = new Date().toISOString();
  const items = [];
  let skipped = 0;
  for (const entry of data.items) {
    if (!entry || typeof entry !== "object") {
      skipped++;
      continue;
    }
    let item;
    switch (entry.type) {
      case 1: {
        item = newItem("login", stamp);
        const source = entry.login && typeof entry.login === "object" ? entry.login : {};
        const uris = Array.isArray(source.uris) ? source.uris : [];
        item.login.username = text(source.username);
        item.login.password = text(source.password);
        item.login.urls = splitUrls(uris.map((u) => text(u?.uri)).join("\n"));
        const code = importTotp(source.totp);
        item.login.totp = code.totp;
        if (code.field) item.fields.push(code.field);
        break;
      }
      case 2:
        item = newItem("note", stamp);
        break;
      case 3: {
        item = newItem("card", stamp);
        const card = entry.card && typeof entry.card === "object" ? entry.card : {};
        const month = text(card.expMonth);
        const year = text(card.expYear);
        Object.assign(item.card, {
          cardholder: text(card.cardholderName),
          number: text(card.number).replace(/\s+/g, ""),
          expMonth: month ? month.padStart(2, "0") : "",
          expYear: year.length === 2 ? "20" + year : year,
          cvv: text(card.code),
          brand: text(card.brand),
        });
        break;
      }
      case 4: {
        item = newItem("identity", stamp);
        const id = entry.identity && typeof entry.identity === "object" ? entry.identity : {};
        for (const key of [
          "firstName", "middleName", "lastName", "email", "phone", "company", "address1", "city",
          "state", "postalCode", "country",
        ]) {
          item.identity[key] = text(id[key]);
        }
        item.identity.address2 = [text(id.address2), text(id.address3)].filter(Boolean).join(", ");
        break;
      }
      default:
        skipped++;
        continue;
    }
    item.title = text(entry.name);
    item.notes = text(entry.notes);
    item.favorite = !!entry.favorite;
    const folder = entry.folderId == null ? "" : folders.get(text(entry.folderId)) ?? "";
    item.tags = folder ? [folder] : [];
    if (Array.isArray(entry.fields)) {
      for (const field of entry.fields) {
        if (!field || typeof field !== "object") continue;
        const name = text(field.name);
        const value = text(field.value);
        if (name || value) item.fields.push({ name, value, hidden: field.type === 1 });
      }
    }
    const history = passwordHistory(entry.passwordHistory, stamp);
    if (item.type === "login" && history.length > 0) item.passwordHistory = history;
    items.push(item);
  }
  return { source: "Bitwarden", items, skipped };
}

// ---------------------------------------------------------------------------------------------

export function parseImport(input, filename = "") {
  let source = text(input);
  if (source.charCodeAt(0) === 0xfeff) source = source.slice(1);
  source = source.trim();
  if (source === "") throw new ImportError(MESSAGES.empty);
  const name = text(filename).toLowerCase();
  if (name.endsWith(".1pux")) throw new ImportError(MESSAGES.onePux);
  if (source.startsWith("{") || name.endsWith(".json")) {
    let data;
    try {
      data = JSON.parse(source);
    } catch {
      throw new ImportError(MESSAGES.badJson);
    }
    const isObject = data !== null && typeof data === "object" && !Array.isArray(data);
    // A password-protected export has no items array at all; it still deserves to be told why.
    if (isObject && data.encrypted) throw new ImportError(MESSAGES.encrypted);
    if (!isObject || !Array.isArray(data.items)) throw new ImportError(MESSAGES.notBitwarden);
    return readBitwarden(data);
  }
  return readCsv(source);
}

// ---------------------------------------------------------------------------------------------
// Duplicates

function bareHost(address) {
  return text(address)
    .trim()
    .toLowerCase()
    .replace(/^[a-z][a-z0-9+.-]*:\/\//, "")
    .replace(/^www\./, "")
    .replace(/[/?#:].*$/s, "");
}

export function duplicateKey(item) {
  switch (item?.type) {
    case "login": {
      const login = item.login ?? {};
      const first = Array.isArray(login.urls) && login.urls.length > 0 ? login.urls[0] : "";
      return ["login", bareHost(first), text(login.username).toLowerCase(), text(login.password)].join("\0");
    }
    case "card":
      return ["card", text(item.card?.number).replace(/\D+/g, "")].join("\0");
    case "identity": {
      const id = item.identity ?? {};
      return ["identity", text(id.firstName), text(id.lastName), text(id.email).toLowerCase()].join("\0");
    }
    default:
      return ["note", text(item?.title), text(item?.notes)].join("\0");
  }
}

// ---------------------------------------------------------------------------------------------
// Tidying custom fields into the login details they really are

const collator = new Intl.Collator();

function fieldKey(name) {
  return text(name).toLowerCase().replace(/[^\p{L}\p{N}]+/gu, "");
}

function isBlank(value) {
  return text(value).trim() === "";
}

export function loginFieldNames(items) {
  const counts = new Map();
  for (const item of items) {
    if (item?.type !== "login" || !Array.isArray(item.fields)) continue;
    const seen = new Set();
    for (const field of item.fields) {
      const key = fieldKey(field?.name);
      if (key === "" || isBlank(field.value) || seen.has(key)) continue;
      seen.add(key);
      const entry = counts.get(key);
      if (entry) entry.count++;
      else counts.set(key, { name: text(field.name).trim(), count: 1 });
    }
  }
  return [...counts.values()].sort((a, b) => b.count - a.count || collator.compare(a.name, b.name));
}

export function guessTarget(name) {
  const key = headerKey(name);
  if (ROLES.password.includes(key)) return "password";
  if (ROLES.url.includes(key)) return "website";
  if (ROLES.totp.includes(key)) return "totp";
  return "username";
}

function place(login, target, raw) {
  const value = raw.trim();
  switch (target) {
    case "username": {
      const current = text(login.username).trim();
      if (current === "") {
        login.username = value;
        return "filled";
      }
      return current.toLowerCase() === value.toLowerCase() ? "same" : "left";
    }
    case "password": {
      const current = text(login.password);
      if (current === "") {
        login.password = raw;
        return "filled";
      }
      return current === raw || current === value ? "same" : "left";
    }
    case "website": {
      const urls = splitUrls(value);
      if (urls.length === 0) return "left";
      const current = Array.isArray(login.urls) ? login.urls : [];
      if (current.length === 0) {
        login.urls = urls;
        return "filled";
      }
      const hosts = new Set(current.map(bareHost));
      return urls.every((url) => hosts.has(bareHost(url))) ? "same" : "left";
    }
    case "totp": {
      const code = importTotp(value).totp;
      if (!code) return "left";
      if (!login.totp) {
        login.totp = code;
        return "filled";
      }
      return importTotp(login.totp).totp === code ? "same" : "left";
    }
  }
  return "left";
}

export function reconcileFields(items, { field, target, remove = true } = {}) {
  const result = { changes: [], filled: 0, same: 0, left: 0 };
  const key = fieldKey(field);
  if (key === "" || !FIELD_TARGETS.some((t) => t.target === target)) return result;
  items.forEach((original, index) => {
    if (original?.type !== "login" || !Array.isArray(original.fields)) return;
    const matches = (f) => fieldKey(f?.name) === key && !isBlank(f?.value);
    if (!original.fields.some(matches)) return;
    const item = structuredClone(original);
    if (!item.login || typeof item.login !== "object") item.login = {};
    const outcomes = new Set();
    const kept = [];
    for (const f of item.fields) {
      if (!matches(f)) {
        kept.push(f);
        continue;
      }
      const outcome = place(item.login, target, text(f.value));
      outcomes.add(outcome);
      if (outcome === "left" || !remove) kept.push(f);
    }
    const lostField = kept.length !== item.fields.length;
    item.fields = kept;
    const overall = outcomes.has("filled") ? "filled" : outcomes.has("same") ? "same" : "left";
    result[overall]++;
    if (overall === "filled" || lostField) result.changes.push({ index, item });
  });
  return result;
}

// ---------------------------------------------------------------------------------------------

const KINDS = [
  ["login", "login", "logins"],
  ["note", "secure note", "secure notes"],
  ["card", "card", "cards"],
  ["identity", "identity", "identities"],
];

export function describeItems(items) {
  const parts = [];
  for (const [type, one, many] of KINDS) {
    const count = items.filter((item) => item?.type === type).length;
    if (count > 0) parts.push(`${count} ${count === 1 ? one : many}`);
  }
  if (parts.length === 0) return "nothing";
  if (parts.length === 1) return parts[0];
  return `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}`;
}
