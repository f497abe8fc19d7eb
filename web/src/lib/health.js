// Password health: which logins hold a weak password, a password also used by another login, or a
// password unchanged for over a year. Worked out where the items are open; passwords are compared
// here and never leave the device for it.

import { estimateBits, strength } from "./generator.js";

export const OLD_AFTER_MS = 365 * 24 * 60 * 60 * 1000;

// When the login's password was last set: the newest history entry says when the one before was
// replaced; a login without history has had its password since it was made.
export function passwordSetAt(item) {
  const history = Array.isArray(item?.passwordHistory) ? item.passwordHistory : [];
  const times = history.map((entry) => Date.parse(entry?.changedAt)).filter((t) => Number.isFinite(t));
  if (times.length > 0) return Math.max(...times);
  const created = Date.parse(item?.createdAt);
  return Number.isFinite(created) ? created : null;
}

// Judging a password is the slow part, and the health is asked for again whenever the list
// changes, mostly with the same item records: what was found is kept with each record (and goes
// with it), and used while the record still holds the password it was found for.
const judged = new WeakMap();

function judgedOf(item) {
  const password = item.login.password;
  let known = judged.get(item);
  if (known === undefined || known.password !== password || known.history !== item.passwordHistory || known.createdAt !== item.createdAt) {
    known = {
      password,
      history: item.passwordHistory,
      createdAt: item.createdAt,
      weak: strength(estimateBits(password))?.level === "weak",
      setAt: passwordSetAt(item),
    };
    judged.set(item, known);
  }
  return known;
}

// Judges one item's password ahead of time (a page can spread the work over several frames).
export function judgeAhead(item) {
  if (item?.type === "login" && typeof item.login?.password === "string" && item.login.password !== "") judgedOf(item);
}

const isWeak = (item) => judgedOf(item).weak;
const setAtOf = (item) => judgedOf(item).setAt;

// `at` is the present time in milliseconds. Gives {weak, reused, old, count}: `weak` and `old` are
// entries; `reused` is a list of groups (entries sharing one password, two or more); `count` is
// the number of different logins with at least one finding.
export function passwordHealth(entries, at = Date.now()) {
  const logins = entries.filter((entry) => entry?.item?.type === "login" && typeof entry.item.login?.password === "string" && entry.item.login.password !== "");
  const weak = logins.filter((entry) => isWeak(entry.item));
  const byPassword = new Map();
  for (const entry of logins) {
    const password = entry.item.login.password;
    if (!byPassword.has(password)) byPassword.set(password, []);
    byPassword.get(password).push(entry);
  }
  const reused = [...byPassword.values()].filter((group) => group.length > 1);
  const old = logins.filter((entry) => {
    const set = setAtOf(entry.item);
    return set !== null && at - set > OLD_AFTER_MS;
  });
  const flagged = new Set([...weak, ...reused.flat(), ...old].map((entry) => entry.id));
  return { weak, reused, old, count: flagged.size };
}
