// Proving an e-mail address by mail, against the real server and a small SMTP relay on loopback
// that keeps what it is sent. Only a proven address joins the organization that owns its domain.
import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import tls from "node:tls";
import { execFileSync } from "node:child_process";
import { readFileSync, existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, client, accountPost, crypto, addOrg } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An SMTP relay that takes every message (or, with `starttls`, offers STARTTLS with a certificate
// nobody trusts). Each connection's commands are kept, so a test can see what was said in the clear.
async function startRelay({ starttls = null } = {}) {
  const mails = [];
  const sessions = [];
  const server = net.createServer((raw) => {
    const session = { commands: [], closed: false };
    sessions.push(session);
    let sock = raw;
    let buf = "";
    let message = null;
    const reply = (line) => sock.write(line + "\r\n");
    const onLine = (line) => {
      if (message?.reading) {
        if (line === ".") {
          mails.push({ from: message.from, to: message.to, text: message.text });
          message = null;
          return reply("250 queued");
        }
        message.text += (line.startsWith("..") ? line.slice(1) : line) + "\n";
        return;
      }
      const verb = line.split(/[ :]/)[0].toUpperCase();
      session.commands.push(verb);
      if (verb === "EHLO") {
        reply("250-relay.test");
        if (starttls) reply("250-STARTTLS");
        return reply("250 8BITMIME");
      }
      if (verb === "STARTTLS" && starttls) {
        reply("220 go ahead");
        raw.removeAllListeners("data");
        sock = new tls.TLSSocket(raw, { isServer: true, key: starttls.key, cert: starttls.cert });
        sock.on("error", () => (session.tlsFailed = true));
        sock.on("data", onData);
        return;
      }
      if (verb === "MAIL") return (message = { from: /<(.*)>/.exec(line)[1], text: "" }), reply("250 ok");
      if (verb === "RCPT") return (message.to = /<(.*)>/.exec(line)[1]), reply("250 ok");
      if (verb === "DATA") return (message.reading = true), reply("354 go on");
      if (verb === "QUIT") return reply("221 bye"), sock.end();
      reply("502 not here");
    };
    const onData = (chunk) => {
      buf += chunk.toString("utf8");
      let i;
      while ((i = buf.indexOf("\r\n")) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 2);
        onLine(line);
      }
    };
    raw.on("data", onData);
    raw.on("error", () => {});
    raw.on("close", () => (session.closed = true));
    reply("220 relay.test ESMTP");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    port: server.address().port,
    mails,
    sessions,
    // The mails to `to`, once there are `count` of them.
    async mailsTo(to, count = 1) {
      for (let i = 0; i < 200; i++) {
        const got = mails.filter((m) => m.to === to);
        if (got.length >= count) return got;
        await sleep(50);
      }
      assert.fail(`no mail to ${to} (relay got: ${mails.map((m) => m.to).join(", ")})`);
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

const codeIn = (mail) => /#code=([A-Za-z0-9_-]+)/.exec(mail.text)?.[1];

async function withMailServer(fn, { relay: relayOptions, args = [] } = {}) {
  const relay = await startRelay(relayOptions);
  const server = await startServer({
    args: ["--smtp", `127.0.0.1:${relay.port}`, "--mail-from", "zentra@pass.test", "--public-url", "https://pass.test", ...args],
  });
  addOrg(server, { name: "Acme", domain: "acme.example", invite: false });
  try {
    await fn(server, relay);
  } finally {
    await server.close();
    await relay.close();
  }
}

const signUp = (s, email, authKey, extra = {}) => accountPost(s.url, "signup", { email, auth_key: authKey, name: "", ...extra });

// Signs in as the app does; gives the account's API client, or the refusal.
async function signIn(s, email, authKey) {
  const { verifier, challenge } = await crypto.pkcePair();
  const r = await accountPost(s.url, "signin", { email, auth_key: authKey, challenge });
  if (r.status !== 200) return { status: r.status, error: r.body.error };
  const ex = await client(s.url).post("link/exchange", { code: r.body.code, verifier, device: "Test" });
  assert.equal(ex.status, 200);
  return { status: 200, api: client(s.url, ex.body.token) };
}

const orgOf = async (signedIn) => (await signedIn.api.get("me")).body.organization?.name ?? null;
const newKey = () => crypto.b64(crypto.random(32));

// Signs up, proves the address with the mailed code and signs in.
async function provenAccount(s, relay, email) {
  const key = newKey();
  assert.equal((await signUp(s, email, key)).status, 202);
  const mails = await relay.mailsTo(email);
  const r = await accountPost(s.url, "prove", { code: codeIn(mails.at(-1)) });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return { email, key, ...(await signIn(s, email, key)) };
}

test("sign-up answers alike for new and taken addresses; the mailed code proves the address once and joins by domain", async () => {
  await withMailServer(async (s, relay) => {
    const key = newKey();
    const fresh = await signUp(s, "ann@acme.example", key);
    assert.equal(fresh.status, 202);
    assert.equal(fresh.body.check_mail, true);

    // Until it is proven, the account cannot sign in: to a stranger it is as if it did not exist.
    assert.deepEqual(await signIn(s, "ann@acme.example", key), { status: 401, error: "wrong-password" });
    const listed = () => s.admin("list-accounts").split("\n").find((l) => l.includes("ann@acme.example"));
    assert.match(listed(), /waiting for address proof$/);
    const [mail] = await relay.mailsTo("ann@acme.example");
    assert.equal(mail.from, "zentra@pass.test");
    const code = codeIn(mail);
    assert.ok(code && mail.text.includes("https://pass.test/account/prove/#code="), mail.text);

    const tries = [
      ["a wrong code", "x".repeat(32), 400],
      ["the mailed code", code, 200],
      ["the same code again", code, 400],
    ];
    for (const [what, c, status] of tries) {
      const r = await accountPost(s.url, "prove", { code: c });
      assert.equal(r.status, status, what);
      if (status === 200) assert.deepEqual(r.body, { email: "ann@acme.example", organization: "Acme" });
      else assert.equal(r.body.error, "bad-code", what);
    }
    const ann = await signIn(s, "ann@acme.example", key);
    assert.equal(ann.status, 200);
    assert.equal(await orgOf(ann), "Acme");
    assert.match(listed(), /\tAcme\t.*address proven$/);

    // Someone signing up with the address now gets the very same answer; the owner gets a note
    // (no code), and the stranger's password opens nothing.
    const taken = await signUp(s, "ann@acme.example", newKey());
    assert.deepEqual([taken.status, taken.body], [fresh.status, fresh.body]);
    const notes = await relay.mailsTo("ann@acme.example", 2);
    assert.equal(codeIn(notes[1]), undefined);
    assert.match(notes[1].text, /already has one/);
    assert.equal((await signIn(s, "ann@acme.example", key)).status, 200);

    // Only a hash of the code is kept.
    for (const f of [s.data, `${s.data}-wal`]) if (existsSync(f)) assert.ok(!readFileSync(f).includes(code), `${f} holds the code`);
  });
});

test("a newer sign-up for a waiting address replaces the older; codes expire; mails to one address are limited", async () => {
  await withMailServer(async (s, relay) => {
    // A stranger signs up first with Bob's address; Bob's own sign-up takes its place.
    const strangerKey = newKey();
    const bobKey = newKey();
    await signUp(s, "bob@acme.example", strangerKey);
    await signUp(s, "bob@acme.example", bobKey);
    const [first, second] = await relay.mailsTo("bob@acme.example", 2);
    assert.equal((await accountPost(s.url, "prove", { code: codeIn(first) })).status, 400, "the older sign-up's code");
    assert.equal((await accountPost(s.url, "prove", { code: codeIn(second) })).status, 200);
    assert.equal((await signIn(s, "bob@acme.example", strangerKey)).status, 401);
    assert.equal((await signIn(s, "bob@acme.example", bobKey)).status, 200);

    // Three mails an hour to one address: a fourth sign-up is answered alike but sends nothing.
    for (let i = 0; i < 4; i++) assert.equal((await signUp(s, "dan@solo.example", newKey())).status, 202);
    await provenAccount(s, relay, "last@solo.example");  // mails go out in order: the rest are through
    assert.equal(relay.mails.filter((m) => m.to === "dan@solo.example").length, 3);
  });

  await withMailServer(async (s, relay) => {
    await signUp(s, "eve@acme.example", newKey());
    const [mail] = await relay.mailsTo("eve@acme.example");
    await sleep(1500);
    const r = await accountPost(s.url, "prove", { code: codeIn(mail) });
    assert.deepEqual([r.status, r.body.error], [400, "bad-code"], "a code past its lifetime");
  }, { args: ["--proof-lifetime-test", "1"] });
});

test("changing the address drops its proof and leaves the organization; a later proof, mailed on the change or asked for, joins again", async () => {
  await withMailServer(async (s, relay) => {
    const carol = await provenAccount(s, relay, "carol@acme.example");
    assert.equal(await orgOf(carol), "Acme");
    const change = (from, to) => accountPost(s.url, "change", {
      email: from, auth_key: carol.key, new_email: to, new_auth_key: carol.key, previous: crypto.b64(crypto.random(64)),
    });

    let r = await change("carol@acme.example", "carol@elsewhere.example");
    assert.deepEqual([r.status, r.body.left_organization, r.body.proof_sent], [200, true, true]);
    assert.equal(await orgOf(carol), null);
    const [away] = await relay.mailsTo("carol@elsewhere.example");

    // Back at the domain the address is not proven: no membership until it is again, and the code
    // sent for the address she has left proves nothing.
    r = await change("carol@elsewhere.example", "carol@acme.example");
    assert.deepEqual([r.status, r.body.left_organization], [200, false]);
    assert.equal(await orgOf(carol), null);
    assert.equal((await accountPost(s.url, "prove", { code: codeIn(away) })).status, 400);
    // She asks for another proof: the one mailed on the change ends.
    const ask = await accountPost(s.url, "send-proof", { email: "carol@acme.example", auth_key: carol.key });
    assert.equal(ask.status, 202);
    const mails = await relay.mailsTo("carol@acme.example", 3);
    assert.equal((await accountPost(s.url, "prove", { code: codeIn(mails[1]) })).status, 400, "the code mailed on the change");
    r = await accountPost(s.url, "prove", { code: codeIn(mails[2]) });
    assert.deepEqual(r.body, { email: "carol@acme.example", organization: "Acme" });
    assert.equal(await orgOf(carol), "Acme");

    // A domain given to a new organization takes in the accounts proven at it.
    const dave = await provenAccount(s, relay, "dave@newco.example");
    assert.equal(await orgOf(dave), null);
    s.admin("create-org", "NewCo", "--domain", "newco.example");
    assert.equal(await orgOf(dave), "NewCo");
  });
});

test("mail goes over STARTTLS to a trusted relay; a relay that fails the TLS check, or offers none when it is required, is sent nothing", async () => {
  const dir = mkdtempSync(join(tmpdir(), "zps-relay-"));
  try {
    execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
      "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem")], { stdio: "ignore" });
    const untrusted = { key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) };
    const cases = [
      ["STARTTLS with a certificate nobody vouches for", { relay: { starttls: untrusted } }, ["EHLO", "STARTTLS"]],
      ["no STARTTLS with --smtp-require-tls", { args: ["--smtp-require-tls"] }, ["EHLO"]],
    ];
    // The same relay, with its certificate trusted: the mail goes, and only after STARTTLS.
    await withMailServer(async (s, relay) => {
      await signUp(s, "fay@acme.example", newKey());
      const [mail] = await relay.mailsTo("fay@acme.example");
      assert.ok(codeIn(mail));
      assert.deepEqual(relay.sessions[0].commands.slice(0, 3), ["EHLO", "STARTTLS", "EHLO"]);
    }, { relay: { starttls: untrusted }, args: ["--smtp-ca", join(dir, "cert.pem")] });

    for (const [what, options, said] of cases) {
      await withMailServer(async (s, relay) => {
        assert.equal((await signUp(s, "fay@acme.example", newKey())).status, 202, what);
        for (let i = 0; i < 200 && !relay.sessions.some((x) => x.closed); i++) await sleep(50);
        assert.equal(relay.sessions.length, 1, what);
        assert.deepEqual(relay.sessions[0].commands, said, `${what}: what the relay was told in the clear`);
        assert.equal(relay.mails.length, 0, what);
        // The relay sees the connection close a moment before the server writes its log line.
        for (let i = 0; i < 100 && !s.lines.some((l) => /mail relay/.test(l)); i++) await sleep(50);
        assert.ok(s.lines.some((l) => /mail relay/.test(l)), `${what}: the failure is logged`);
        assert.ok(!s.lines.some((l) => /#code=|fay@/.test(l)), `${what}: neither the code nor the address is logged`);
      }, options);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("without a relay, sign-up still says an address is taken and no address can be proven", async () => {
  // An account left waiting by a server that sent mail before: without mail it can never be
  // proven, so a sign-up takes the address over.
  let dir;
  await withMailServer(async (m) => {
    dir = m.dir;
    assert.equal((await signUp(m, "hal@acme.example", newKey())).status, 202);
    m.cleanup = () => {};  // its database stays for the server below
  });
  const s = await startServer({ dir });
  try {
    const { challenge: c } = await crypto.pkcePair();
    assert.equal((await accountPost(s.url, "signup", { email: "hal@acme.example", auth_key: newKey(), challenge: c })).status, 201);
    const key = newKey();
    const { challenge } = await crypto.pkcePair();
    assert.equal((await accountPost(s.url, "signup", { email: "gil@acme.example", auth_key: key, challenge })).status, 201);
    const again = await signUp(s, "gil@acme.example", newKey());
    assert.deepEqual([again.status, again.body.error], [409, "email-taken"]);
    const ask = await accountPost(s.url, "send-proof", { email: "gil@acme.example", auth_key: key });
    assert.deepEqual([ask.status, ask.body.error], [409, "mail-off"]);
  } finally {
    await s.close();
  }
});
