import { test } from "node:test";
import assert from "node:assert/strict";
import fc from "fast-check";
import {
  TYPES, blankItem, cardBrand, displayTitle, hasTotp, loginsFor, luhnValid, normalize, now,
  forgetTitleRanks, parseOtpauthLoose, search, siteFirst, sortEntries, subtitle, withPasswordChange,
} from "../../web/src/lib/items.js";

const ISO = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
const login = (fields = {}, extra = {}) => normalize({ type: "login", ...extra, login: fields });
const entry = (id, item) => ({ id, item });

test("blankItem writes every key in order, with the section of its type", () => {
  assert.match(now(), ISO);
  const item = blankItem();
  assert.deepEqual(Object.keys(item), ["v", "type", "title", "favorite", "notes", "tags", "fields", "createdAt", "updatedAt", "login"]);
  assert.equal(item.createdAt, item.updatedAt);
  assert.match(item.createdAt, ISO);
  assert.deepEqual(item.login, { username: "", password: "", urls: [], totp: "", passkeys: [] });
  assert.equal(Object.keys(blankItem("card").card).length, 6);
  assert.equal(Object.keys(blankItem("identity").identity).length, 12);
  assert.equal("login" in blankItem("note"), false);
  assert.deepEqual(TYPES, ["login", "card", "identity", "note"]);
});

test("normalize completes records and keeps what it does not know", () => {
  const input = {
    type: "login",
    title: "x",
    extra: { from: "newer client" },
    login: { urls: ["", "a.example", null], future: 1, passkeys: "nope" },
    fields: "nope",
  };
  const frozen = structuredClone(input);
  const out = normalize(input);
  assert.deepEqual(input, frozen, "the argument is unchanged");
  assert.deepEqual(out.login.urls, ["a.example"]);
  assert.deepEqual(out.login.passkeys, []);
  assert.equal(out.login.future, 1);
  assert.deepEqual(out.extra, { from: "newer client" });
  assert.deepEqual(out.fields, []);
  assert.deepEqual(out.tags, []);

  assert.deepEqual(normalize({ type: "login" }).login, blankItem().login);
  assert.equal(normalize(null).type, "note");
  assert.equal(normalize(undefined).login, undefined);

  const wifi = normalize({ type: "wifi", ssid: "home" });
  assert.deepEqual([wifi.type, wifi.ssid, "login" in wifi, displayTitle(wifi)], ["wifi", "home", false, "Note"]);

  // A login section carried by a note is cleaned too, without touching the input.
  const carried = { type: "note", login: { urls: ["", "b.example"] } };
  assert.deepEqual(normalize(carried).login.urls, ["b.example"]);
  assert.deepEqual(carried.login.urls, ["", "b.example"]);

  // Values are not validated beyond shape.
  assert.equal(normalize({ type: "card", card: { number: 4111 } }).card.number, 4111);
});

test("cardBrand", () => {
  const cases = [
    ["4111 1111 1111 1111", "Visa"], ["5500 0000", "Mastercard"], ["2219", ""], ["2222", "Mastercard"],
    ["2710", "Mastercard"], ["2720", "Mastercard"], ["2721", ""], ["3400", "American Express"],
    ["3700", "American Express"], ["6011", "Discover"], ["645", "Discover"], ["6500", "Discover"],
    ["643", ""], ["3528", "JCB"], ["3530", "JCB"], ["3527", ""], ["305", "Diners Club"], ["306", ""],
    ["3600", "Diners Club"], ["6200", "UnionPay"], ["", ""], ["60", ""], ["2", ""],
  ];
  for (const [number, brand] of cases) assert.equal(cardBrand(number), brand, number);
});

test("luhnValid", () => {
  const cases = [
    ["4111 1111 1111 1111", true], ["4111-1111-1111-1112", false], ["378282246310005", true],
    ["000000000000", true], ["00000000000", false], ["0", false], ["", false], ["79927398713", false],
    ["4012888888881881", true],
  ];
  for (const [number, valid] of cases) assert.equal(luhnValid(number), valid, number);
});

test("displayTitle and subtitle", () => {
  const card = (c) => normalize({ type: "card", card: c });
  const identity = (i) => normalize({ type: "identity", identity: i });
  const note = (notes) => normalize({ type: "note", notes });
  const cases = [
    [login({ urls: ["https://www.example.com/login"], username: "ann" }), "example.com", "ann"],
    [login({ urls: ["GitHub.com"] }), "github.com", "github.com"],
    [login({ username: "ann" }), "ann", "ann"],
    [login({ urls: ["http://[bad"] }), "Login", ""],
    [login({}), "Login", ""],
    [login({ username: "ann" }, { title: "Mine" }), "Mine", "ann"],
    [card({ number: "4111 1111 1111 1111", expMonth: "03", expYear: "2027" }), "Visa", "\u2022\u2022\u2022\u2022 1111 \u00b7 03/27"],
    [card({ number: "5500000000000004", brand: "My bank" }), "My bank", "\u2022\u2022\u2022\u2022 0004"],
    [card({ expMonth: "03", expYear: "2027" }), "Card", "03/27"],
    [card({ expMonth: "03" }), "Card", ""],
    [card({}), "Card", ""],
    [identity({ firstName: "Ann", lastName: "Lee", email: "ann@x.org", address1: "1 Road" }), "Ann Lee", "ann@x.org"],
    [identity({ lastName: "Lee", address1: "1 Road" }), "Lee", "1 Road"],
    [identity({}), "Identity", ""],
    [note("first line\nsecond"), "Note", "first line"],
    [note("x".repeat(100)), "Note", "x".repeat(80)],
  ];
  for (const [item, title, sub] of cases) {
    assert.equal(displayTitle(item), title, JSON.stringify(item[item.type] ?? item.notes));
    assert.equal(subtitle(item), sub, JSON.stringify(item[item.type] ?? item.notes));
  }
});

test("parseOtpauthLoose and hasTotp", () => {
  const bare = { secret: "JBSWY3DPEHPK3PXP", issuer: "", account: "", algorithm: "SHA1", digits: 6, period: 30 };
  assert.deepEqual(parseOtpauthLoose("jbsw y3dp-ehpk 3pxp"), bare);
  assert.equal(parseOtpauthLoose("JBSWY3DPEHPK3PX=").secret, "JBSWY3DPEHPK3PX=");
  assert.equal(parseOtpauthLoose("Otpauth://totp/Ex:ann?secret=JBSWY3DPEHPK3PXP").issuer, "Ex");
  for (const bad of ["", null, undefined, "hello!", "JBSW=Y3DP", "otpauth://hotp/a?secret=JBSWY3DP"]) {
    assert.equal(parseOtpauthLoose(bad), null, String(bad));
  }
  assert.equal(hasTotp(login({ totp: "JBSWY3DPEHPK3PXP" })), true);
  assert.equal(hasTotp(login({ totp: "123 456!" })), false);
  assert.equal(hasTotp(login({})), false);
  assert.equal(hasTotp(normalize({ type: "note", login: { totp: "JBSWY3DPEHPK3PXP" } })), false);
});

test("loginsFor ranks by strength, then favourite, then title", () => {
  const entries = [
    entry("sub", login({ urls: ["https://www.example.com"] }, { title: "b sub" })),
    entry("fav", login({ urls: ["https://shop.example.com"] }, { title: "z fav", favorite: true })),
    entry("other", login({ urls: ["https://shop.example.com"] }, { title: "a other" })),
    entry("exact", login({ urls: ["other.example", "https://example.com/login"] }, { title: "y exact" })),
    entry("http", login({ urls: ["http://example.com"] }, { title: "x http" })),
    entry("elsewhere", login({ urls: ["https://example.org"] })),
    entry("card", normalize({ type: "card", login: { urls: ["https://example.com"] } })),
  ];
  assert.deepEqual(
    loginsFor(entries, "https://example.com/account").map((e) => e.id),
    ["exact", "http", "fav", "other", "sub"],
  );
  assert.equal(loginsFor(entries, "https://example.com/")[0], entries[3], "returns the entries themselves");
  assert.deepEqual(loginsFor(entries, "file:///etc/passwd"), []);
});

test("search: every word must occur; every text a person reads is searched, secrets are not", () => {
  const entries = [
    entry(1, login({ urls: ["https://github.com"], username: "ann", password: "hunter2secret" }, { title: "Git", notes: "work hub" })),
    entry(2, login({ username: "bob@github.example" }, { tags: ["Finance"] })),
    entry(3, normalize({ type: "card", card: { cardholder: "Ann Lee", number: "4111111111111111", cvv: "737" } })),
    entry(4, normalize({ type: "identity", identity: { email: "carol@x.org", phone: "555 0101" } })),
    entry(5, normalize({ type: "login", title: "Custom", fields: [{ name: "pin", value: "zeta9", hidden: true }] })),
    entry(6, normalize({ type: "note", title: "Locker", fields: [{ name: "Floor", value: "Third west" }] })),
    entry(7, normalize({ type: "identity", identity: { firstName: "Dee", company: "Quarry Works", city: "Tromsø", country: "Norway" } })),
  ];
  const ids = (q) => search(entries, q).map((e) => e.id);
  assert.equal(search(entries, "   "), entries);
  assert.deepEqual(ids("git hub"), [1, 2]);
  assert.deepEqual(ids("GIT  HUB ann"), [1]);
  assert.deepEqual(ids("hunter2"), []);
  assert.deepEqual(ids("finance"), [2]);
  assert.deepEqual(ids("ann lee"), [3]);
  assert.deepEqual(ids("1111"), [3], "the last four digits are shown, so they are found");
  assert.deepEqual(ids("41111111"), []);
  assert.deepEqual(ids("737"), []);
  assert.deepEqual(ids("carol"), [4]);
  assert.deepEqual(ids("555 0101"), [4], "identity fields are all searched");
  assert.deepEqual(ids("quarry tromsø norway"), [7]);
  assert.deepEqual(ids("floor third"), [6], "a custom field's name and value");
  assert.deepEqual(ids("pin"), [5], "a hidden field's name is found");
  assert.deepEqual(ids("zeta9"), [], "its value is not");
});

test("sortEntries: favourites first, then title, stable, and a copy", () => {
  const entries = [
    entry("b", normalize({ type: "note", title: "beta" })),
    entry("A", normalize({ type: "note", title: "Alpha" })),
    entry("f", normalize({ type: "note", title: "zulu", favorite: true })),
    entry("b2", normalize({ type: "note", title: "beta" })),
    entry("a", normalize({ type: "note", title: "alpha" })),
  ];
  const sorted = sortEntries(entries);
  assert.notEqual(sorted, entries);
  assert.deepEqual(sorted.map((e) => e.id).slice(0, 1), ["f"]);
  assert.deepEqual(sorted.slice(3).map((e) => e.id), ["b", "b2"]);
  assert.deepEqual(sorted.slice(1, 3).map((e) => e.id).sort(), ["A", "a"]);
  assert.deepEqual(entries.map((e) => e.id), ["b", "A", "f", "b2", "a"]);
});

test("siteFirst splits a list without putting an entry in both halves", () => {
  const entries = [
    entry(1, login({ urls: ["https://example.com"] }, { title: "Example" })),
    entry(2, login({ urls: ["https://other.org"] }, { title: "Other example" })),
    entry(3, normalize({ type: "note", title: "About example" })),
  ];
  const { here, rest } = siteFirst(entries, "https://example.com/", "example");
  assert.deepEqual(here.map((e) => e.id), [1]);
  assert.deepEqual(rest.map((e) => e.id), [3, 2]);
  assert.deepEqual(siteFirst(entries, "https://example.com/", "other").here, []);
});

test("withPasswordChange keeps the ten newest former passwords", () => {
  let item = login({ password: "" });
  item = withPasswordChange(item, "p0");
  assert.equal(item.passwordHistory, undefined, "a first password adds no history");
  const same = withPasswordChange(item, "p0");
  assert.equal(same.passwordHistory, undefined, "an unchanged password adds no history");
  for (let i = 1; i <= 11; i++) item = withPasswordChange(item, `p${i}`);
  assert.equal(item.login.password, "p11");
  assert.deepEqual(item.passwordHistory.map((h) => h.password), ["p10", "p9", "p8", "p7", "p6", "p5", "p4", "p3", "p2", "p1"]);
  assert.match(item.passwordHistory[0].changedAt, ISO);
  const before = structuredClone(item);
  withPasswordChange(item, "p12");
  assert.deepEqual(item, before, "the argument is unchanged");
});

test("sortEntries stays right when the list changes between sorts", () => {
  const note = (id, title) => entry(id, normalize({ type: "note", title }));
  const list = ["delta", "alpha", "echo", "bravo"].map((t) => note(t, t));
  const ids = (entries) => sortEntries(entries).map((e) => e.id);
  assert.deepEqual(ids(list), ["alpha", "bravo", "delta", "echo"]);
  assert.deepEqual(ids([list[2], list[0]]), ["delta", "echo"]);
  // A record never sorted before, landing between ranked ones.
  assert.deepEqual(ids([...list, note("charlie", "charlie")]), ["alpha", "bravo", "charlie", "delta", "echo"]);
  // A title changed in place is ranked again, not sorted under its old title.
  list[1].item.title = "foxtrot";
  assert.deepEqual(ids(list), ["bravo", "delta", "echo", "alpha"]);
  assert.deepEqual(ids([list[3], list[2]]), ["bravo", "echo"]);
});

test("sortEntries orders as the collator does across any run of sorts, new records, renames and forgetting", () => {
  const collator = new Intl.Collator();
  const titles = fc.constantFrom("alpha", "Alpha", "bravo", "ärger", "zulu", "b", "", "10", "9", "Émile", "emile", "x y", "x  y");
  const step = fc.oneof(
    fc.record({ add: fc.array(titles, { minLength: 1, maxLength: 80 }) }),
    fc.record({ rename: fc.nat(), to: titles }),
    fc.record({ subset: fc.array(fc.nat(), { maxLength: 30 }) }),
    fc.constant({ forget: true }),
  );
  fc.assert(
    fc.property(fc.array(step, { minLength: 1, maxLength: 12 }), (steps) => {
      let list = [];
      let n = 0;
      for (const s of steps) {
        let sorting = list;
        if (s.add) list = [...list, ...s.add.map((t) => entry(`e${n++}`, normalize({ type: "note", title: t || "n" + t })))];
        if (s.rename !== undefined && list.length > 0) list[s.rename % list.length].item.title = s.to || "renamed";
        if (s.forget) forgetTitleRanks();
        sorting = s.subset && list.length > 0 ? [...new Set(s.subset.map((i) => list[i % list.length]))] : list;
        const got = sortEntries(sorting).map((e) => e.id);
        const want = sorting
          .map((e, order) => ({ e, order }))
          .sort((a, b) => collator.compare(a.e.item.title, b.e.item.title) || a.order - b.order)
          .map((k) => k.e.id);
        assert.deepEqual(got, want);
      }
    }),
    { numRuns: 300 },
  );
});

test("normalize keeps a \"__proto__\" key from JSON as data and never as the prototype", () => {
  for (const [name, text, section] of [
    ["top level", '{"type":"note","title":"t","__proto__":{"polluted":true}}', null],
    ["login section", '{"type":"login","login":{"username":"u","__proto__":{"polluted":true}}}', "login"],
    ["card section", '{"type":"card","card":{"__proto__":{"polluted":true}}}', "card"],
  ]) {
    const out = normalize(JSON.parse(text));
    const record = section ? out[section] : out;
    assert.equal(Object.getPrototypeOf(record), Object.prototype, name);
    assert.equal(record.polluted, undefined, name);
    assert.ok(Object.hasOwn(record, "__proto__"), `${name}: the key is kept as it was`);
    // It goes back into JSON unchanged, so sealing the item again loses nothing.
    assert.deepEqual(JSON.parse(JSON.stringify(record)).__proto__, { polluted: true }, name);
  }
  assert.equal({}.polluted, undefined);
});
