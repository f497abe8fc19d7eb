// How the editor's inputs become an item record. Pure: the editor collects the texts, these
// functions decide what is stored.

import { cardBrand, withPasswordChange } from "../lib/items.js";
import { otpauthUri, totpFromInput } from "../lib/totp.js";

export const INVALID_TOTP = "That verification code setup isn't valid. Paste the otpauth:// link or the setup key.";

// A failure that stops a save before anything is sent; its message is for people.
export class FormError extends Error {}

// `values`: {username, password, urls: [text], totp, title}. The password is kept exactly as typed
// (spaces are legal in passwords) and a changed one enters the history.
export function loginRecord(working, values) {
  const setup = String(values.totp ?? "").trim();
  const config = setup === "" ? null : totpFromInput(setup);
  if (setup !== "" && config === null) throw new FormError(INVALID_TOTP);
  const out = withPasswordChange(working, String(values.password ?? ""));
  let totp = "";
  if (setup.startsWith("otpauth")) {
    totp = setup;
  } else if (config) {
    // A bare key, or a link in another spelling, is stored as a standard link named after the item.
    totp = otpauthUri({ ...config, issuer: String(values.title ?? "").trim() });
  }
  out.login = {
    ...out.login,
    username: String(values.username ?? "").trim(),
    urls: (values.urls ?? []).map((url) => String(url).trim()).filter(Boolean),
    totp,
  };
  return out;
}

// `values`: {cardholder, number, month, year, cvv}.
export function cardSection(values) {
  const number = String(values.number ?? "").replace(/\s+/g, " ").trim();
  const month = String(values.month ?? "").trim();
  const year = String(values.year ?? "").trim();
  return {
    cardholder: String(values.cardholder ?? "").trim(),
    number,
    expMonth: month === "" ? "" : month.padStart(2, "0"),
    expYear: year.length === 2 ? "20" + year : year,
    cvv: String(values.cvv ?? "").trim(),
    brand: cardBrand(number),
  };
}

export const IDENTITY_KEYS = Object.freeze([
  "firstName", "middleName", "lastName", "email", "phone", "company",
  "address1", "address2", "city", "state", "postalCode", "country",
]);

export function identitySection(values) {
  const out = {};
  for (const key of IDENTITY_KEYS) out[key] = String(values[key] ?? "").trim();
  return out;
}

// Rows of {name, value, hidden}: names trimmed, values exactly as typed, empty rows dropped.
export function customFields(rows) {
  const out = [];
  for (const row of rows) {
    const name = String(row.name ?? "").trim();
    const value = String(row.value ?? "");
    if (name === "" && value === "") continue;
    out.push({ name, value, hidden: row.hidden === true });
  }
  return out;
}

// The new login's one address: the origin (scheme, host and port) of what was given. Throws for
// text that isn't an address.
export function originOf(address) {
  return new URL(address).origin;
}
