// Exporting items: a file sealed with a password the person chooses (our own format, read back
// by our importer), and two unprotected files other managers read too: CSV and Bitwarden-shaped
// JSON (which our Bitwarden importer reads). Pure apart from WebCrypto and the clock.
//
// The sealed file is one JSON object:
//   {"format": "zentra-pass-export", "version": 1,
//    "kdf": {"name": "PBKDF2-SHA256", "iterations": 600000, "salt": base64 of 16 bytes},
//    "cipher": "AES-256-GCM", "data": base64 of nonce (12) | ciphertext | tag (16)}
// The data opens to {exportedAt, vaults: [{name, kind, items: [item records]}]}; its associated
// data names the format, version, iteration count and salt, so a header changed after sealing
// does not open.

import { PBKDF2_ITERATIONS, b64, open, random, seal, unb64 } from "./crypto.js";
import { ImportError } from "./importers.js";
import { normalize } from "./items.js";

export const EXPORT_FORMAT = "zentra-pass-export";
export const EXPORT_VERSION = 1;
const KDF = "PBKDF2-SHA256";
const CIPHER = "AES-256-GCM";
const SALT_BYTES = 16;
// A file decides how long opening it takes: more rounds than this is a file made to stall us.
const MOST_ITERATIONS = 10_000_000;
const FEWEST_ITERATIONS = 100_000;

export const EXPORT_MESSAGES = {
  noPassword: "Enter the password this export was sealed with.",
  wrongPassword: "That password doesn't open this export. Check it and try again.",
  newer: "This export was made by a newer version of Zentra Pass. Update Zentra Pass, then import it.",
  damaged: "This export is damaged and can't be opened.",
  shortPassword: "Choose a password of at least 8 characters for the export.",
};
export const MIN_EXPORT_PASSWORD = 8;

const subtle = globalThis.crypto.subtle;

function aad(version, iterations, salt) {
  return [EXPORT_FORMAT, version, KDF, iterations, salt].join("|");
}

async function fileKey(password, salt, iterations) {
  const secret = new TextEncoder().encode(String(password ?? "").normalize("NFKC"));
  try {
    const base = await subtle.importKey("raw", secret, "PBKDF2", false, ["deriveBits"]);
    return new Uint8Array(await subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations }, base, 256));
  } finally {
    secret.fill(0);
  }
}

// `vaults`: [{name, kind, items: [item records]}].
export async function sealExport(vaults, password, { iterations = PBKDF2_ITERATIONS, at = new Date() } = {}) {
  if (String(password ?? "").length < MIN_EXPORT_PASSWORD) throw new ImportError(EXPORT_MESSAGES.shortPassword);
  const salt = random(SALT_BYTES);
  const saltText = b64(salt);
  const key = await fileKey(password, salt, iterations);
  try {
    const payload = {
      exportedAt: at.toISOString(),
      vaults: vaults.map((v) => ({ name: String(v.name ?? ""), kind: String(v.kind ?? ""), items: v.items })),
    };
    const data = await seal(key, aad(EXPORT_VERSION, iterations, saltText), payload);
    const file = { format: EXPORT_FORMAT, version: EXPORT_VERSION, kdf: { name: KDF, iterations, salt: saltText }, cipher: CIPHER, data };
    return JSON.stringify(file, null, 1) + "\n";
  } finally {
    key.fill(0);
  }
}

function parsedHeader(text) {
  const source = String(text ?? "").replace(/^\ufeff/, "").trim();
  if (!source.startsWith("{")) return null;
  let file;
  try {
    file = JSON.parse(source);
  } catch {
    return null;
  }
  return file !== null && typeof file === "object" && file.format === EXPORT_FORMAT ? file : null;
}

// Whether a file's text is one of our sealed exports (which needs its password before import).
export function isSealedExport(text) {
  return parsedHeader(text) !== null;
}

// Gives what parseImport gives: {source, items, skipped}, plus the vaults' names.
export async function openSealedExport(text, password) {
  const file = parsedHeader(text);
  if (!file) throw new ImportError(EXPORT_MESSAGES.damaged);
  if (!Number.isInteger(file.version) || file.version < 1) throw new ImportError(EXPORT_MESSAGES.damaged);
  if (file.version > EXPORT_VERSION) throw new ImportError(EXPORT_MESSAGES.newer);
  const kdf = file.kdf;
  const iterations = kdf?.iterations;
  if (
    kdf?.name !== KDF ||
    file.cipher !== CIPHER ||
    !Number.isInteger(iterations) ||
    iterations < FEWEST_ITERATIONS ||
    iterations > MOST_ITERATIONS ||
    typeof kdf.salt !== "string" ||
    typeof file.data !== "string"
  ) {
    throw new ImportError(EXPORT_MESSAGES.damaged);
  }
  if (String(password ?? "") === "") throw new ImportError(EXPORT_MESSAGES.noPassword);
  let salt;
  try {
    salt = unb64(kdf.salt);
  } catch {
    throw new ImportError(EXPORT_MESSAGES.damaged);
  }
  const key = await fileKey(password, salt, iterations);
  let payload;
  try {
    payload = await open(key, aad(file.version, iterations, kdf.salt), file.data);
  } catch {
    // AES-GCM cannot tell a wrong password from a changed file; a wrong password is far likelier.
    throw new ImportError(EXPORT_MESSAGES.wrongPassword);
  } finally {
    key.fill(0);
  }
  const vaults = Array.isArray(payload?.vaults) ? payload.vaults : [];
  const items = [];
  let skipped = 0;
  for (const vault of vaults) {
    for (const record of Array.isArray(vault?.items) ? vault.items : []) {
      if (record !== null && typeof record === "object" && !Array.isArray(record)) items.push(normalize(record));
      else skipped++;
    }
  }
  return {
    source: "a Zentra Pass export",
    items,
    skipped,
    vaults: vaults.map((v) => String(v?.name ?? "")),
    exportedAt: typeof payload?.exportedAt === "string" ? payload.exportedAt : "",
  };
}

// ---------------------------------------------------------------------------------------------
// CSV: logins, notes and cards, one row each, with the columns our CSV importer and most
// managers recognise. Identities, custom fields, passkeys and password history have no column.

const CSV_COLUMNS = ["type", "name", "url", "username", "password", "totp", "notes", "favorite", "tags", "cardholder", "card number", "expiry date", "cvv"];

function csvCell(value) {
  const text = String(value ?? "");
  return /[",\r\n]|^\s|\s$/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

export function csvRowsSkipped(items) {
  return items.filter((item) => !["login", "note", "card"].includes(item?.type)).length;
}

export function exportCsv(items) {
  const lines = [CSV_COLUMNS.join(",")];
  for (const raw of items) {
    const item = normalize(raw);
    if (!["login", "note", "card"].includes(item.type)) continue;
    const login = item.type === "login" ? item.login : null;
    const card = item.type === "card" ? item.card : null;
    const expiry = card && card.expMonth && card.expYear ? `${card.expMonth}/${card.expYear}` : "";
    const row = [
      item.type,
      item.title,
      login ? login.urls.join("\n") : "",
      login?.username ?? "",
      login?.password ?? "",
      login?.totp ?? "",
      item.notes,
      item.favorite ? "1" : "",
      item.tags.join(", "),
      card?.cardholder ?? "",
      card?.number ?? "",
      expiry,
      card?.cvv ?? "",
    ];
    lines.push(row.map(csvCell).join(","));
  }
  return lines.join("\r\n") + "\r\n";
}

// ---------------------------------------------------------------------------------------------
// Bitwarden-shaped JSON (unencrypted): types 1 login, 2 note, 3 card, 4 identity; a folder for an
// item's first tag; password history as Bitwarden writes it.

const BITWARDEN_TYPES = { login: 1, note: 2, card: 3, identity: 4 };
const orNull = (value) => (value === "" || value === undefined ? null : value);

export function exportBitwardenJson(items, { uuid = () => globalThis.crypto.randomUUID() } = {}) {
  const folders = new Map();
  const out = [];
  for (const raw of items) {
    const item = normalize(raw);
    const type = BITWARDEN_TYPES[item.type];
    if (!type) continue;
    const tag = item.tags.find((t) => typeof t === "string" && t !== "");
    if (tag && !folders.has(tag)) folders.set(tag, uuid());
    const entry = {
      id: uuid(),
      organizationId: null,
      folderId: tag ? folders.get(tag) : null,
      type,
      reprompt: 0,
      name: item.title,
      notes: orNull(item.notes),
      favorite: item.favorite === true,
      fields: item.fields.map((f) => ({ name: String(f?.name ?? ""), value: String(f?.value ?? ""), type: f?.hidden ? 1 : 0, linkedId: null })),
      creationDate: item.createdAt,
      revisionDate: item.updatedAt,
      passwordHistory: Array.isArray(item.passwordHistory)
        ? item.passwordHistory.map((h) => ({ lastUsedDate: h?.changedAt ?? null, password: String(h?.password ?? "") }))
        : null,
      collectionIds: null,
    };
    if (item.type === "login") {
      entry.login = {
        uris: item.login.urls.map((uri) => ({ match: null, uri })),
        username: orNull(item.login.username),
        password: orNull(item.login.password),
        totp: orNull(item.login.totp),
      };
    } else if (item.type === "note") {
      entry.secureNote = { type: 0 };
    } else if (item.type === "card") {
      const c = item.card;
      entry.card = {
        cardholderName: orNull(c.cardholder),
        brand: orNull(c.brand),
        number: orNull(c.number),
        expMonth: orNull(c.expMonth),
        expYear: orNull(c.expYear),
        code: orNull(c.cvv),
      };
    } else {
      const id = item.identity;
      entry.identity = { title: null, ...Object.fromEntries(Object.entries(id).map(([k, v]) => [k, orNull(v)])), address3: null };
    }
    out.push(entry);
  }
  const file = {
    encrypted: false,
    folders: [...folders].map(([name, id]) => ({ id, name })),
    items: out,
  };
  return JSON.stringify(file, null, 2) + "\n";
}
