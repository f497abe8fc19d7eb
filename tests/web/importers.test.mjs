import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import fc from "fast-check";
import {
  FIELD_TARGETS, ImportError, csvSource, describeItems, duplicateKey, guessTarget, headerKey,
  importTotp, loginFieldNames, parseCsv, parseImport, reconcileFields, splitExpiry,
} from "../../web/src/lib/importers.js";
import { normalize } from "../../web/src/lib/items.js";

const fixture = (name) => readFileSync(new URL(`../fixtures/importers/${name}`, import.meta.url), "utf8");

// The parts of a record that an import decides; defaults are left out to keep the tables short.
function summary(item) {
  const s = { type: item.type, title: item.title };
  if (item.notes) s.notes = item.notes;
  if (item.favorite) s.favorite = true;
  if (item.tags.length) s.tags = item.tags;
  if (item.fields.length) s.fields = item.fields;
  for (const [k, v] of Object.entries(item[item.type] ?? {})) {
    if (v !== "" && !(Array.isArray(v) && v.length === 0)) s[k] = v;
  }
  return s;
}

const OTP = (value) => ({ name: "One-time password", value, hidden: true });

const FIXTURES = [
  ["chrome.csv", "Chrome, Edge or Brave", 0, [
    { type: "login", title: "github.com", username: "ann", password: 'p"ss,word', urls: ["https://github.com/login"] },
    { type: "login", title: "accounts.example.org", notes: "Recovery codes:\nabc-def\nghi-jkl", username: "ann@example.org", password: "hunter2", urls: ["https://accounts.example.org/signin"] },
    { type: "login", title: "com.example.app", username: "ann", password: "app-pass", urls: ["android://Jd3x@com.example.app/"] },
  ]],
  ["edge.csv", "Chrome, Edge or Brave", 0, [
    { type: "login", title: "login.live.com", username: "ann@outlook.example", password: "Zx9!q", urls: ["https://login.live.com/"] },
    { type: "login", title: "router", username: "admin", password: "padded", urls: ["http://192.168.0.1/"] },
  ]],
  ["apple-passwords.csv", "Safari or Apple Passwords", 0, [
    { type: "login", title: "example.com (ann)", notes: "two\nlines", username: "ann", password: "s3cret", urls: ["https://example.com/"], totp: "otpauth://totp/Example:ann?secret=JBSWY3DPEHPK3PXP&issuer=Example" },
    { type: "login", title: "shop.example (bob)", username: "bob", password: "pw", urls: ["https://shop.example/"] },
  ]],
  ["firefox.csv", "Firefox", 0, [
    { type: "login", title: "", username: "ann", password: 'with "quotes"', urls: ["https://www.mozilla.org"] },
    { type: "login", title: "", username: "ann.lee", password: "basic-auth", urls: ["https://intranet.example.com"] },
    { type: "login", title: "", username: "only-user", urls: ["https://nopass.example"] },
  ]],
  ["bitwarden.csv", "Bitwarden", 1, [
    { type: "login", title: "Twitter", favorite: true, tags: ["Social"], username: "ann", password: "pw1", urls: ["https://twitter.com", "https://x.com"], totp: "JBSWY3DPEHPK3PXP" },
    { type: "login", title: "Bank", notes: 'Branch: Main St\n"Joint" account', fields: [OTP("123456")], username: "ann", password: "pw2", urls: ["https://www.bank.example"] },
    { type: "note", title: "Wi-Fi", notes: "SSID: home\nKey: xyz", tags: ["Social"] },
  ]],
  ["bitwarden.json", "Bitwarden", 1, [
    {
      type: "login", title: "GitLab", notes: "multi\nline", favorite: true, tags: ["Work"],
      fields: [{ name: "PIN", value: "4321", hidden: true }, { name: "Email", value: "ann@example.org", hidden: false }],
      username: "ann", password: "gl-pass", urls: ["https://gitlab.com", "https://gitlab.example.com"], totp: "otpauth://totp/GitLab:ann?secret=JBSWY3DPEHPK3PXP",
    },
    { type: "login", title: "Empty login" },
    { type: "note", title: "Note", notes: "secret note" },
    { type: "card", title: "Amex", cardholder: "Ann Lee", number: "378282246310005", expMonth: "03", expYear: "2027", cvv: "1234", brand: "Amex" },
    { type: "identity", title: "Me", firstName: "Ann", lastName: "Lee", email: "ann@example.org", phone: "555 0101", address1: "1 Road", address2: "Flat 2, Block B", city: "Town", postalCode: "1010", country: "NZ" },
  ]],
  ["1password.csv", "1Password", 0, [
    { type: "login", title: "Dropbox", favorite: true, tags: ["Cloud", "Work"], username: "ann@example.org", password: "dbx-pass", urls: ["https://www.dropbox.com/login"], totp: "otpauth://totp/Dropbox:ann%40example.org?secret=GEZDGNBVGY3TQOJQ&issuer=Dropbox" },
    { type: "login", title: "Old forum", notes: "Left in 2019,\nkept for the archive", username: "annie", password: "old", urls: ["forum.example.net"] },
    { type: "login", title: "Servers", username: "root", password: "r00t", urls: ["https://a.example", "https://b.example"] },
  ]],
  ["lastpass.csv", "LastPass", 0, [
    { type: "login", title: "Amazon", tags: ["Shopping"], username: "ann", password: "amz-pass", urls: ["https://www.amazon.example"] },
    { type: "note", title: "Visa", notes: "NoteType:Credit Card\nLanguage:en-US\nName on Card:Ann Lee\nNumber:4111111111111111", favorite: true, tags: ["Finance"] },
    { type: "note", title: "Gate", notes: 'Gate code 1234, then "#"' },
    { type: "login", title: "Nothing here", urls: ["https://empty.example"] },
  ]],
  ["dashlane.csv", "Dashlane", 0, [
    { type: "login", title: "Spotify", tags: ["Entertainment"], username: "ann@example.org", password: "sp-pass", urls: ["https://www.spotify.com"] },
    { type: "login", title: "Reddit", notes: "First line\nSecond line", username: "ann", password: "rd-pass", urls: ["reddit.com"], totp: "JBSWY3DPEHPK3PXP" },
  ]],
  ["protonpass.csv", "Proton Pass", 2, [
    { type: "login", title: "Proton", tags: ["Personal"], username: "ann@proton.example", password: "pm-pass", urls: ["https://account.proton.me"], totp: "otpauth://totp/Proton:ann?secret=JBSWY3DPEHPK3PXP&algorithm=SHA1&digits=6&period=30" },
    { type: "login", title: "Alias for shop", tags: ["Personal"], username: "shop.x1y2@passmail.example" },
    { type: "note", title: "Recovery phrase", notes: "word1 word2\nword3 word4", tags: ["Personal"] },
  ]],
  ["nordpass.csv", "NordPass", 2, [
    { type: "login", title: "Gmail", tags: ["Mail"], username: "ann@gmail.example", password: "gm-pass", urls: ["https://mail.google.com"] },
    { type: "card", title: "Visa card", notes: "Main card", tags: ["Finance"], cardholder: "Ann Lee", number: "4111111111111111", expMonth: "03", expYear: "2027", cvv: "123" },
    { type: "note", title: "Locker", notes: "Locker 42\ncode 0000" },
  ]],
  ["keepassxc.csv", "KeePass", 1, [
    {
      type: "login", title: 'Mail "personal"', notes: "line one\nline two, with a comma", username: "ann@example.org", password: 'pa,ss"word', urls: ["https://mail.example.org"],
      totp: "otpauth://totp/Mail%20%22personal%22:ann%40example.org?secret=JBSWY3DPEHPK3PXP&period=30&digits=6&issuer=Mail%20%22personal%22",
    },
    { type: "login", title: "Intranet", tags: ["Work"], username: "ann.lee", password: "spaced", urls: ["http://192.168.1.10:8080"] },
    { type: "note", title: "Door codes", notes: "front: 1234\nback: 5678", tags: ["Work"] },
  ]],
  ["keepass2.csv", "a CSV file", 0, [
    { type: "login", title: "", notes: "Notes\nmore notes", username: "User Name", password: "Password", urls: ["https://keepass.info/"] },
    { type: "login", title: "", username: "ann", password: "pä$$", urls: ["https://café.example/"] },
  ]],
  ["spreadsheet-semicolon.csv", "a CSV file", 2, [
    { type: "login", title: "Shop", notes: "semi;colon\nand a line break", username: "ann", password: "a;b", urls: ["https://shop.example"] },
    { type: "card", title: "Debit", cardholder: "ANN LEE", number: "5500000000000004", expMonth: "03", expYear: "2027", cvv: "321" },
  ]],
];

for (const [file, source, skipped, expected] of FIXTURES) {
  test(`imports ${file} as ${source}`, () => {
    let result;
    try {
      result = parseImport(fixture(file), file);
    } catch (error) {
      assert.fail(`${file}: ${error.message}`);
    }
    assert.equal(result.source, source);
    assert.equal(result.skipped, skipped);
    assert.deepEqual(result.items.map(summary), expected);
    for (const item of result.items) assert.deepEqual(normalize(item), item, "imported records are complete");
  });
}

test("the KeePassXC fixture is KeePassXC's own export layout", () => {
  const text = fixture("keepassxc.csv");
  assert.ok(text.startsWith('"Group","Title","Username","Password","URL","Notes","TOTP","Icon","Last Modified","Created"\n'));
});

test("an encrypted Bitwarden export is named as such, with or without an items array", () => {
  const message = "That Bitwarden export is encrypted. Export your vault again as .json, not the encrypted kind, then import that.";
  assert.throws(() => parseImport(fixture("bitwarden-encrypted.json"), "bitwarden_encrypted_export.json"), { name: "ImportError", message });
  assert.throws(() => parseImport('{"encrypted": true, "items": []}'), { message });
});

test("parseImport failures are ImportErrors with their messages", () => {
  const generic = "Zentra Pass reads Bitwarden's JSON export, and CSV files from browsers and other password managers.";
  const cases = [
    ["", "", "That file is empty."],
    ["\ufeff  \r\n\t", "x.csv", "That file is empty."],
    ["anything", "Export.1PUX", "Zentra Pass reads 1Password's CSV export. In 1Password choose File \u2192 Export, then CSV."],
    ["{not json", "", "That JSON file can't be read."],
    ["url,username\nhttps://a.example,ann", "export.json", "That JSON file can't be read."],
    ['{"folders": []}', "", generic],
    ["null", "x.json", generic],
    ["[1, 2]", "x.json", generic],
    ['{"items": {}}', "", generic],
    ["url,username,password", "", "That file has no rows to import."],
    ["title,notes\nA,b", "", "Zentra Pass can't find the columns in that file. It reads exports with a header row naming the columns, like url, username and password."],
  ];
  for (const [text, filename, message] of cases) {
    assert.throws(() => parseImport(text, filename), (error) => error instanceof ImportError && error.name === "ImportError" && error.message === message, `${JSON.stringify(text)} ${filename}`);
  }
});

test("parseImport throws nothing but ImportError on arbitrary text (property)", () => {
  const pieces = fc.constantFrom(",", ";", "\t", '"', "\n", "\r", "{", "}", "[", "]", ":", "url", "username", "password", "type", "card number", "items", "encrypted", "null", "1", "true", "http://sn", "otpauth://totp/a?secret=", " ");
  const texts = fc.oneof(fc.string(), fc.array(pieces).map((p) => p.join("")), fc.json(), fc.array(fc.oneof(pieces, fc.string({ maxLength: 3 }))).map((p) => p.join("")));
  fc.assert(
    fc.property(texts, fc.constantFrom("", "x.csv", "x.json", "x.1pux"), (text, filename) => {
      try {
        const result = parseImport(text, filename);
        assert.ok(Array.isArray(result.items) && Number.isInteger(result.skipped) && typeof result.source === "string");
      } catch (error) {
        if (!(error instanceof ImportError)) throw error;
      }
    }),
    { numRuns: 2000 },
  );
  // Bitwarden entries of every odd shape.
  const entry = fc.oneof(fc.constant(null), fc.anything(), fc.record({ type: fc.constantFrom(1, 2, 3, 4, 5, "1"), login: fc.anything(), card: fc.anything(), identity: fc.anything(), fields: fc.anything(), name: fc.anything(), folderId: fc.anything() }, { requiredKeys: [] }));
  fc.assert(
    fc.property(fc.array(entry), fc.anything(), (items, folders) => {
      try {
        parseImport(JSON.stringify({ items, folders }), "x.json");
      } catch (error) {
        if (!(error instanceof ImportError)) throw error;
      }
    }),
    { numRuns: 500 },
  );
});

test("parseCsv", () => {
  const cases = [
    ["semicolon with a quoted delimiter and line break", 'a;b\n"x;\ny";z', [["a", "b"], ["x;\ny", "z"]]],
    ["tab", "a\tb\tc,d\n1\t2\t3,4", [["a", "b", "c,d"], ["1", "2", "3,4"]]],
    ["multi-line quoted header cell", '"a\nb";c;d\n1;2;3', [["a\nb", "c", "d"], ["1", "2", "3"]]],
    ["tie goes to the comma", "a,b;c\n1,2;3", [["a", "b;c"], ["1", "2;3"]]],
    ["delimiters inside quotes do not count", '"a;b;c",d\n1,2', [["a;b;c", "d"], ["1", "2"]]],
    ["no delimiter at all", "a\nb", [["a"], ["b"]]],
    ["CRLF, CR and LF", "a,b\r\n1,2\r3,4\n5,6", [["a", "b"], ["1", "2"], ["3", "4"], ["5", "6"]]],
    ["doubled quotes", '"say ""hi""",x', [['say "hi"', "x"]]],
    ["quote in the middle of a field", 'ab"c,d"e,f', [["abc,de", "f"]]],
    ["empty cells and a trailing delimiter", "a,,c,\n,,,x", [["a", "", "c", ""], ["", "", "", "x"]]],
    ["blank rows dropped", "a,b\n\n , \n\t\n1,2\n", [["a", "b"], ["1", "2"]]],
    ["byte-order mark", "\ufeffa,b\n1,2", [["a", "b"], ["1", "2"]]],
    ["unterminated quote runs to the end", 'a,"b\nc', [["a", "b\nc"]]],
    ["empty", "", []],
  ];
  for (const [name, text, rows] of cases) assert.deepEqual(parseCsv(text), rows, name);
});

test("parseCsv reads back what a CSV writer wrote (property)", () => {
  const cell = fc.string({ unit: fc.constantFrom("a", "Z", " ", ",", ";", "\t", '"', "\n", "\r", "é", "😀", "x") , maxLength: 8 });
  const table = fc.integer({ min: 1, max: 5 }).chain((width) =>
    fc.array(fc.array(cell, { minLength: width, maxLength: width }).filter((row) => row.some((c) => c.trim() !== "")), { minLength: 1, maxLength: 8 }),
  );
  const writers = {
    always: (rows, d, eol) => rows.map((r) => r.map((c) => `"${c.replaceAll('"', '""')}"`).join(d)).join(eol),
    minimal: (rows, d, eol) => rows.map((r) => r.map((c) => (/["\r\n,;\t]/.test(c) || c === "" ? `"${c.replaceAll('"', '""')}"` : c)).join(d)).join(eol),
  };
  fc.assert(
    fc.property(table, fc.constantFrom(",", ";", "\t"), fc.constantFrom("\n", "\r\n"), fc.constantFrom("always", "minimal"), fc.boolean(), (rows, delimiter, eol, writer, finalEol) => {
      // A one-column table has no delimiter to detect, so it is written with the comma.
      const d = rows[0].length === 1 ? "," : delimiter;
      const text = writers[writer](rows, d, eol) + (finalEol ? eol : "");
      assert.deepEqual(parseCsv(text), rows);
    }),
    { numRuns: 1000 },
  );
});

test("header keys and column roles", () => {
  assert.equal(headerKey("Login URI"), "login uri");
  assert.equal(headerKey("E-mail"), "e mail");
  assert.equal(headerKey("  __Card-Number__ "), "card number");
  // Preferred names first; the first non-empty value wins.
  const csv = "name,title,url,email,username\nN1,T1,a.example,e@x,u1\nN2,,b.example,e@x,\n";
  const [a, b] = parseImport(csv).items;
  assert.deepEqual([a.title, a.login.username], ["T1", "u1"]);
  assert.deepEqual([b.title, b.login.username], ["N2", "e@x"]);
});

test("csvSource", () => {
  const cases = [
    [["login uri", "name"], "Bitwarden"],
    [["grouping", "extra", "url"], "LastPass"],
    [["grouping", "url"], "a CSV file"],
    [["httprealm"], "Firefox"],
    [["formactionorigin"], "Firefox"],
    [["archived"], "1Password"],
    [["archived status"], "1Password"],
    [["username2"], "Dashlane"],
    [["createtime", "vault"], "Proton Pass"],
    [["cardholdername"], "NordPass"],
    [["group", "last modified"], "KeePass"],
    [["title", "url", "otpauth"], "Safari or Apple Passwords"],
    [["name", "url", "username", "password", "note"], "Chrome, Edge or Brave"],
    [["name", "url", "username", "password", "note", "extra"], "a CSV file"],
    [["url", "username", "password"], "a CSV file"],
  ];
  for (const [keys, source] of cases) assert.equal(csvSource(keys), source, keys.join("|"));
});

test("row types", () => {
  const csv = [
    "type,title,url,username,notes,card number",
    "Login,a,a.example,,,",
    "1,b,b.example,,,",
    "ALIAS,c,,c@x,,",
    "secure-note,d,,,n,",
    "2,e,,,,",
    "Credit Card,f,,,,4111",
    "3,g,,,,",
    "identity,h,,,,",
    ",i,HTTP://SN ,,note,",
    "login,j,,,only notes,",
    "login,k,,,,",
  ].join("\n");
  const { items, skipped } = parseImport(csv);
  assert.deepEqual(items.map((i) => [i.title, i.type]), [
    ["a", "login"], ["b", "login"], ["c", "login"], ["d", "note"], ["e", "note"], ["f", "card"], ["i", "note"], ["j", "note"],
  ]);
  assert.equal(skipped, 3, "a card without number, an identity and an empty login");
});

test("importTotp keeps a set-up, and keeps anything else as a hidden field", () => {
  const cases = [
    ["", { totp: "" }],
    ["   ", { totp: "" }],
    ["otpauth://totp/A:b?secret=JBSWY3DP&issuer=A", { totp: "otpauth://totp/A:b?secret=JBSWY3DP&issuer=A" }],
    ["  APPLE-OTPAUTH://TOTP/x?digits=6&SECRET=abc ", { totp: "APPLE-OTPAUTH://TOTP/x?digits=6&SECRET=abc" }],
    ["jbsw y3dp", { totp: "JBSWY3DP" }],
    ["JBSW-Y3DP-EHPK-3PXP==", { totp: "JBSWY3DPEHPK3PXP" }],
    ["123456", { totp: "", field: OTP("123456") }],
    ["JBSWY3D", { totp: "", field: OTP("JBSWY3D") }],
    ["otpauth://hotp/x?secret=JBSWY3DP", { totp: "", field: OTP("otpauth://hotp/x?secret=JBSWY3DP") }],
    ["otpauth://totp/x?issuer=y", { totp: "", field: OTP("otpauth://totp/x?issuer=y") }],
    [" steam://ABCDE ", { totp: "", field: OTP(" steam://ABCDE ") }],
  ];
  for (const [value, expected] of cases) assert.deepEqual(importTotp(value), expected, value);
});

test("splitExpiry", () => {
  const cases = [
    ["3/27", "03", "2027"], ["2027-3", "03", "2027"], ["03/2027", "03", "2027"], [" 12 . 30 ", "12", "2030"],
    ["2031/11", "11", "2031"], ["March 2027", "", ""], ["3/271", "", ""], ["", "", ""], ["0327", "", ""],
  ];
  for (const [value, month, year] of cases) assert.deepEqual(splitExpiry(value), { month, year }, value);
});

test("tags from folders and tag lists", () => {
  const csv = 'url,username,folder,tags\na.example,ann,Root/Work,"work; Work,,Root, Root/Home"\nb.example,bob,Root,\n';
  const [a, b] = parseImport(csv).items;
  assert.deepEqual(a.tags, ["Work", "work", "Home"]);
  assert.deepEqual(b.tags, []);
});

test("favourite values", () => {
  const values = ["1", "TRUE", "yes", "Y", "favorite", "Favourite", "starred", "0", "false", "no", "2", ""];
  const csv = "url,fav\n" + values.map((v, i) => `s${i}.example,${v}`).join("\n");
  assert.deepEqual(parseImport(csv).items.map((i) => i.favorite), values.map((_, i) => i < 7));
});

test("duplicateKey", () => {
  const login = (username, url, password = "pw") => normalize({ type: "login", login: { username, password, urls: [url] } });
  const same = [
    [login("Ann", "https://www.Example.com/login?x"), login("ann", "example.com")],
    [login("ann", "http://example.com:8080/"), login("ann", "EXAMPLE.com#frag")],
    [normalize({ type: "card", card: { number: "4111 1111-1111 1111" } }), normalize({ type: "card", card: { number: "4111111111111111" } })],
    [normalize({ type: "identity", identity: { firstName: "Ann", lastName: "Lee", email: "ANN@x.org" } }), normalize({ type: "identity", identity: { firstName: "Ann", lastName: "Lee", email: "ann@x.org" } })],
    [normalize({ type: "note", title: "t", notes: "n" }), normalize({ type: "wifi", title: "t", notes: "n" })],
  ];
  for (const [a, b] of same) assert.equal(duplicateKey(a), duplicateKey(b));
  const different = [
    [login("ann", "example.com", "pw"), login("ann", "example.com", "PW")],
    [login("ann", "example.com"), login("ann", "example.org")],
    [login("ann", "a.example.com"), login("ann", "example.com")],
    [normalize({ type: "identity", identity: { firstName: "Ann" } }), normalize({ type: "identity", identity: { firstName: "ann" } })],
  ];
  for (const [a, b] of different) assert.notEqual(duplicateKey(a), duplicateKey(b));
});

test("loginFieldNames counts once per login, most used first", () => {
  const login = (fields) => normalize({ type: "login", fields });
  const items = [
    login([{ name: " E-mail ", value: "a" }, { name: "Email", value: "b" }, { name: "PIN", value: "1" }]),
    login([{ name: "email", value: "c" }, { name: "Blank", value: "  " }, { name: "--", value: "x" }]),
    login([{ name: "Apin", value: "2" }]),
    normalize({ type: "note", fields: [{ name: "Email", value: "n" }] }),
  ];
  assert.deepEqual(loginFieldNames(items), [{ name: "E-mail", count: 2 }, { name: "Apin", count: 1 }, { name: "PIN", count: 1 }]);
});

test("guessTarget and FIELD_TARGETS", () => {
  const cases = [["Password", "password"], ["PASS", "password"], ["Website", "website"], ["Login URL", "website"], ["2FA", "totp"], ["OTP secret", "totp"], ["E-mail", "username"], ["PIN", "username"]];
  for (const [name, target] of cases) assert.equal(guessTarget(name), target, name);
  assert.deepEqual(FIELD_TARGETS.map((t) => [t.target, t.label]), [["username", "Username"], ["password", "Password"], ["website", "Website"], ["totp", "Verification code"]]);
});

test("reconcileFields moves a field into the login detail it is", () => {
  const login = (login, fields) => normalize({ type: "login", login, fields });
  const email = (value) => ({ name: "Email", value, hidden: false });
  const items = [
    login({}, [email(" ann@x.org ")]),
    login({ username: "ANN@x.org" }, [email("ann@x.org")]),
    login({ username: "bob" }, [email("ann@x.org")]),
    login({}, [{ name: "Notes", value: "x" }]),
    normalize({ type: "note", fields: [email("n@x.org")] }),
  ];
  const before = structuredClone(items);
  const result = reconcileFields(items, { field: "E-mail", target: "username" });
  assert.deepEqual(items, before, "the given items are not changed");
  assert.deepEqual([result.filled, result.same, result.left], [1, 1, 1]);
  assert.deepEqual(result.changes.map((c) => c.index), [0, 1]);
  assert.equal(result.changes[0].item.login.username, "ann@x.org");
  assert.deepEqual(result.changes[0].item.fields, []);
  assert.deepEqual(result.changes[1].item.fields, [], "a same value is removed too");

  const keep = reconcileFields(items, { field: "Email", target: "username", remove: false });
  assert.deepEqual(keep.changes.map((c) => c.index), [0]);
  assert.deepEqual(keep.changes[0].item.fields, [email(" ann@x.org ")]);

  for (const options of [{ field: "", target: "username" }, { field: "--", target: "username" }, { field: "Email", target: "notes" }]) {
    assert.deepEqual(reconcileFields(items, options), { changes: [], filled: 0, same: 0, left: 0 });
  }
});

test("reconcileFields for passwords, websites and verification codes", () => {
  const login = (login, name, ...values) => normalize({ type: "login", login, fields: values.map((value) => ({ name, value, hidden: true })) });
  const password = reconcileFields([login({}, "Pass", "  spaced  "), login({ password: "x" }, "Pass", " x ")], { field: "pass", target: "password" });
  assert.equal(password.changes[0].item.login.password, "  spaced  ", "a password is placed exactly as it came");
  assert.deepEqual([password.filled, password.same], [1, 1]);

  const sites = reconcileFields(
    [login({}, "Site", "https://a.example/x, b.example"), login({ urls: ["https://www.a.example/login"] }, "Site", "a.example"), login({ urls: ["c.example"] }, "Site", "d.example")],
    { field: "Site", target: "website" },
  );
  assert.deepEqual(sites.changes[0].item.login.urls, ["https://a.example/x", "b.example"]);
  assert.deepEqual([sites.filled, sites.same, sites.left], [1, 1, 1]);

  // The later of two fields meets what the earlier one filled.
  const codes = reconcileFields(
    [login({}, "2FA", "jbsw y3dp", "JBSWY3DP"), login({}, "2FA", "123456"), login({ totp: "otpauth://totp/a?secret=X" }, "2FA", "JBSWY3DPEHPK3PXP")],
    { field: "2fa", target: "totp" },
  );
  assert.equal(codes.changes[0].item.login.totp, "JBSWY3DP");
  assert.deepEqual(codes.changes[0].item.fields, []);
  assert.deepEqual([codes.filled, codes.same, codes.left], [1, 0, 2]);
  assert.deepEqual(codes.changes.map((c) => c.index), [0]);
});

test("describeItems", () => {
  const of = (...types) => types.map((type) => ({ type }));
  const cases = [
    [[], "nothing"],
    [of("identity"), "1 identity"],
    [of("card", "card"), "2 cards"],
    [of("note", "login"), "1 login and 1 secure note"],
    [[...of(...Array(120).fill("login")), ...of("note", "note", "note", "card")], "120 logins, 3 secure notes and 1 card"],
    [of("identity", "identity", "card", "note", "login", "wifi"), "1 login, 1 secure note, 1 card and 2 identities"],
  ];
  for (const [items, text] of cases) assert.equal(describeItems(items), text);
});

test("a Bitwarden field holding an object that cannot become text reads as empty", () => {
  const file = JSON.stringify({ items: [{ type: 1, name: { toString: 0 }, login: { username: { valueOf: 1, toString: 2 } } }] });
  const result = parseImport(file, "export.json");
  assert.equal(result.items.length, 1);
  assert.equal(result.items[0].login.username, "");
});
