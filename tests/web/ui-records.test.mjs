// The editor's rules for turning typed text into a record, and the page's pure helpers.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { blankItem } from "../../web/src/lib/items.js";
import { parseOtpauth } from "../../web/src/lib/totp.js";
import { filtered, inFilter, parseFragment, parseTags, sideCounts, sortedTags, splitCode, websiteHref } from "../../web/src/vault/helpers.js";
import { FormError, INVALID_TOTP, cardSection, customFields, identitySection, loginRecord, originOf } from "../../web/src/vault/records.js";

describe("loginRecord", () => {
  const base = () => {
    const item = blankItem("login");
    item.login.password = "old pass";
    item.passwordHistory = [{ password: "older", changedAt: "2024-01-01T00:00:00.000Z" }];
    return item;
  };

  it("keeps the history for an unchanged password and heads it with the old one otherwise", () => {
    const same = loginRecord(base(), { password: "old pass", totp: "" });
    assert.deepEqual(same.passwordHistory.map((p) => p.password), ["older"]);
    const changed = loginRecord(base(), { password: " new pass ", totp: "" });
    assert.equal(changed.login.password, " new pass ");
    assert.deepEqual(changed.passwordHistory.map((p) => p.password), ["old pass", "older"]);
  });

  it("trims the username and addresses, dropping empty rows, in order", () => {
    const out = loginRecord(base(), { username: "  ann@example.com ", password: "old pass", urls: [" b.example ", "", "  ", "a.example"] });
    assert.equal(out.login.username, "ann@example.com");
    assert.deepEqual(out.login.urls, ["b.example", "a.example"]);
  });

  const totpCases = [
    { name: "empty", totp: "  ", title: "Example", expected: "" },
    {
      name: "an otpauth link is kept as typed",
      totp: " otpauth://totp/Site:ann?secret=JBSWY3DPEHPK3PXP&issuer=Site ",
      title: "Example",
      expected: "otpauth://totp/Site:ann?secret=JBSWY3DPEHPK3PXP&issuer=Site",
    },
    {
      name: "a bare key in lower-case groups becomes a link named after the title",
      totp: "jbsw y3dp ehpk 3pxp",
      title: " Example ",
      expected: "otpauth://totp/Example%3A?secret=JBSWY3DPEHPK3PXP&issuer=Example",
    },
    { name: "a bare key without a title", totp: "JBSWY3DPEHPK3PXP", title: "", expected: "otpauth://totp/Zentra%20Pass?secret=JBSWY3DPEHPK3PXP" },
    {
      name: "a capitalised link is rewritten with the title as issuer",
      totp: "OTPAUTH://totp/Old:ann?secret=JBSWY3DPEHPK3PXP&issuer=Old&digits=8",
      title: "New",
      expected: "otpauth://totp/New%3Aann?secret=JBSWY3DPEHPK3PXP&issuer=New&digits=8",
    },
  ];
  for (const c of totpCases) {
    it(`verification code: ${c.name}`, () => {
      const out = loginRecord(base(), { password: "old pass", totp: c.totp, title: c.title });
      assert.equal(out.login.totp, c.expected);
      if (c.expected) assert.ok(parseOtpauth(out.login.totp), "the stored link parses");
    });
  }

  it("refuses a setup that is neither a link nor a key", () => {
    for (const totp of ["not a key!", "https://example.com", "otpauth://totp/x?secret=189"]) {
      assert.throws(() => loginRecord(base(), { password: "", totp }), (e) => e instanceof FormError && e.message === INVALID_TOTP);
    }
  });
});

describe("cardSection", () => {
  const cases = [
    {
      name: "month padded, two-digit year completed, spaces collapsed, brand from the digits",
      values: { cardholder: " Ann Lee ", number: " 4111  1111   1111 1111 ", month: "3", year: "27", cvv: " 123 " },
      expected: { cardholder: "Ann Lee", number: "4111 1111 1111 1111", expMonth: "03", expYear: "2027", cvv: "123", brand: "Visa" },
    },
    {
      name: "empty month stays empty; a four-digit year is kept",
      values: { number: "5500 0000 0000 0004", month: "", year: "2031" },
      expected: { cardholder: "", number: "5500 0000 0000 0004", expMonth: "", expYear: "2031", cvv: "", brand: "Mastercard" },
    },
    {
      name: "a three-digit year is left as typed",
      values: { month: "12", year: "203" },
      expected: { cardholder: "", number: "", expMonth: "12", expYear: "203", cvv: "", brand: "" },
    },
  ];
  for (const c of cases) it(c.name, () => assert.deepEqual(cardSection(c.values), c.expected));
});

it("identitySection writes exactly the twelve keys, trimmed", () => {
  const out = identitySection({ firstName: " Ann ", city: " Oslo", extra: "dropped" });
  assert.equal(Object.keys(out).length, 12);
  assert.equal(out.firstName, "Ann");
  assert.equal(out.city, "Oslo");
  assert.equal(out.extra, undefined);
  assert.equal(out.country, "");
});

it("customFields keeps named rows and values as typed, and drops rows with neither", () => {
  assert.deepEqual(
    customFields([
      { name: " PIN ", value: "", hidden: true },
      { name: "", value: "" },
      { name: "   ", value: "" },
      { name: "Spaces", value: "   " },
      { name: "", value: "orphan value" },
    ]),
    [
      { name: "PIN", value: "", hidden: true },
      { name: "Spaces", value: "   ", hidden: false },
      { name: "", value: "orphan value", hidden: false },
    ],
  );
});

it("originOf keeps scheme, host and port, and refuses non-addresses", () => {
  assert.equal(originOf("https://login.example.com:8443/path?q=1#x"), "https://login.example.com:8443");
  assert.throws(() => originOf("example.com"));
});

describe("parseFragment", () => {
  const cases = [
    ["", {}],
    ["#", {}],
    ["#settings", { page: "settings" }],
    ["#devices", { page: "devices" }],
    ["#import", { page: "import" }],
    ["#item=abc", { item: "abc" }],
    ["#edit=abc", { edit: "abc" }],
    ["#new", { new: true, totp: "", url: "" }],
    ["#new&totp=otpauth%3A%2F%2Ftotp%2FA%3Fsecret%3DJBSWY3DP", { new: true, totp: "otpauth://totp/A?secret=JBSWY3DP", url: "" }],
    ["#new&url=https%3A%2F%2Fexample.com%2Fx", { new: true, totp: "", url: "https://example.com/x" }],
    ["#settings&item=abc", { page: "settings" }],
    ["#newsletter", {}],
  ];
  for (const [hash, expected] of cases) it(JSON.stringify(hash), () => assert.deepEqual(parseFragment(hash), expected));
});

it("splitCode groups six digits only", () => {
  assert.equal(splitCode("123456"), "123 456");
  assert.equal(splitCode("12345678"), "12345678");
  assert.equal(splitCode("1234567"), "1234567");
});

it("websiteHref adds https:// to a bare address only", () => {
  assert.equal(websiteHref("example.com"), "https://example.com");
  assert.equal(websiteHref("http://example.com/a"), "http://example.com/a");
});

describe("filtered and sideCounts", () => {
  const entry = (id, vault, type, title, favorite = false) => {
    const item = blankItem(type);
    item.title = title;
    item.favorite = favorite;
    return { id, vault, item };
  };
  const entries = [
    entry("1", "p", "login", "Zeta", false),
    entry("2", "p", "card", "Alpha card", true),
    entry("3", "s", "login", "Beta", false),
    entry("4", "s", "note", "Gamma", true),
  ];
  it("chooses by kind, favourites or vault, then searches and sorts", () => {
    const ids = (list) => list.map((e) => e.id);
    assert.deepEqual(ids(filtered(entries, { kind: "all" }, "")), ["2", "4", "3", "1"]);
    assert.deepEqual(ids(filtered(entries, { kind: "login" }, "")), ["3", "1"]);
    assert.deepEqual(ids(filtered(entries, { kind: "favorites" }, "")), ["2", "4"]);
    assert.deepEqual(ids(filtered(entries, { vault: "s" }, "")), ["4", "3"]);
    assert.deepEqual(ids(filtered(entries, { kind: "all" }, "eta")), ["3", "1"]);
  });
  it("counts what each choice holds with no search", () => {
    const { kinds, vaults } = sideCounts(entries);
    assert.deepEqual(kinds, { all: 4, favorites: 2, login: 2, card: 1, identity: 0, note: 1 });
    assert.equal(vaults.get("p"), 2);
    assert.equal(vaults.get("s"), 2);
  });
});

describe("tags", () => {
  const entry = (id, tags) => ({ id, vault: "p", item: { type: "note", title: id, tags } });
  const entries = [entry("a", ["Work", "Finance"]), entry("b", ["Work", "Work"]), entry("c", []), entry("d", "Work"), entry("e", ["", "  ", 7, "a, b"])];

  it("counts each tag once per item and filters the list by one", () => {
    const { tags } = sideCounts(entries);
    assert.deepEqual([...tags], [["Work", 2], ["Finance", 1], ["a, b", 1]]);
    assert.deepEqual(sortedTags(tags).map(([tag]) => tag), ["a, b", "Finance", "Work"]);
    assert.deepEqual(entries.filter((e) => inFilter(e, { tag: "Work" })).map((e) => e.id), ["a", "b"]);
    assert.deepEqual(entries.filter((e) => inFilter(e, { tag: "a, b" })).map((e) => e.id), ["e"]);
  });

  it("the editor's box: commas separate, spaces are trimmed, each tag once", () => {
    const cases = [
      ["", []],
      ["work", ["work"]],
      [" work ,finance,, work ", ["work", "finance"]],
      ["Work, work", ["Work", "work"]],
    ];
    for (const [typed, expected] of cases) assert.deepEqual(parseTags(typed), expected, typed);
  });
});
