// Starts the real zentra-pass-server on a free loopback port with a temporary database, and makes
// accounts the way the app does: sign-up through the account API, the PKCE code exchange, and a
// real identity derived from the account vault key.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { createHash } from "node:crypto";
import http from "node:http";
import { join } from "node:path";
import * as crypto from "../../web/src/lib/crypto.js";
import { sharedPostgres } from "./postgres.mjs";

export { crypto };

const BIN = process.env.ZENTRA_SERVER_BIN;
if (!BIN) throw new Error("ZENTRA_SERVER_BIN must name the zentra-pass-server binary");

// Icon fetching stays off unless a test asks for it, so no test reaches for a real site.
// `wrap` runs the server under another command (like prlimit), given as [program, ...arguments].
// `org` makes an organization on it first (see addOrg), like ACME.
//
// With ZENTRA_TEST_PG set (tests/server/with-postgres.mjs does that), every server is two processes
// on one PostgreSQL database of the shared test cluster, behind a small proxy that sends each request
// to the other process in turn; `direct` is the first process's own address.
export async function startServer({ dir, args = [], iconFetch = false, wrap = [], org } = {}) {
  dir ??= mkdtempSync(join(tmpdir(), "zps-test-"));
  const pg = sharedPostgres();
  const data = join(dir, "server.db");
  let database = `sqlite:${data}`;
  let sql = (query) => execFileSync("sqlite3", [data, query], { encoding: "utf8" });
  if (pg) {
    const name = `zps_${createHash("sha256").update(dir).digest("hex").slice(0, 20)}`;
    pg.createDatabase(name);
    database = pg.url(name);
    sql = (query) => pg.psql(name, query);
  }
  const argv = ["--listen", "127.0.0.1:0", ...(pg ? ["--database", database] : ["--data", data]),
    ...(iconFetch ? [] : ["--no-icon-fetch"]), ...args];
  const lines = [];
  const processes = [];
  for (let i = 0; i < (pg ? 2 : 1); i++) processes.push(await spawnServer(argv, wrap, lines));
  const [first] = processes;
  const proxy = pg ? await alternate(processes.map((p) => p.url)) : null;
  // Tests stop or kill `proc` as the server: the other process and the proxy go with it.
  first.proc.on("exit", () => {
    for (const p of processes.slice(1)) p.proc.kill("SIGKILL");
    proxy?.close();
  });
  const server = {
    url: proxy ? proxy.url : first.url,
    direct: first.url,
    urls: processes.map((p) => p.url),
    dir,
    data,
    database,
    postgres: Boolean(pg),
    lines,
    proc: first.proc,
    procs: processes.map((p) => p.proc),
    sql,
    admin: (...a) => execFileSync(BIN, ["--database", database, "admin", ...a], { encoding: "utf8" }),
    async stop() {
      for (const p of processes) p.proc.kill("SIGTERM");
      await Promise.all(processes.map((p) => p.exited));
      proxy?.close();
    },
    async kill() {
      for (const p of processes) p.proc.kill("SIGKILL");
      await Promise.all(processes.map((p) => p.exited));
      proxy?.close();
    },
    cleanup() {
      rmSync(dir, { recursive: true, force: true });
    },
    // Stops the server and removes its files.
    async close() {
      await server.stop();
      server.cleanup();
    },
  };
  if (org) addOrg(server, org);
  return server;
}

// One server process; resolves once it listens.
export async function spawnServer(argv, wrap = [], lines = []) {
  const [program, ...programArgs] = wrap.length ? [...wrap, BIN, ...argv] : [BIN, ...argv];
  const proc = spawn(program, programArgs, {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let buffered = "";
  const url = await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      buffered += chunk;
      let nl;
      while ((nl = buffered.indexOf("\n")) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        lines.push(line);
        const m = /listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(line);
        if (m) resolve(m[1]);
      }
    };
    proc.stdout.setEncoding("utf8").on("data", onData);
    proc.stderr.setEncoding("utf8").on("data", (c) => lines.push(...c.split("\n").filter(Boolean)));
    proc.on("exit", (code) => reject(new Error(`server exited (${code}): ${lines.join("\n")}`)));
    setTimeout(() => reject(new Error("server did not start")), 10000);
  });
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  return { url, proc, exited };
}

// A reverse proxy on a loopback port that hands each request to the next backend in turn.
async function alternate(backends) {
  let next = 0;
  // A connection per request: a kept-alive one could be taken from the pool just as the backend
  // closes it for being idle (before this busy process has seen it go), and the client would see
  // a dropped connection no real proxy causes.
  const agent = new http.Agent({ keepAlive: false });
  const server = http.createServer((req, res) => {
    const target = new URL(backends[next++ % backends.length]);
    const out = http.request(
      { host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers, agent },
      (back) => {
        res.writeHead(back.statusCode, back.statusMessage, back.rawHeaders);
        back.pipe(res);
      },
    );
    // A backend that went away drops the client's connection too, as it would have directly.
    out.on("error", () => res.destroy());
    // The headers go at once, as a real proxy sends them: Node would hold them for the first piece
    // of the body, and the backend closes a connection that sends no headers within its time-out.
    out.flushHeaders();
    req.pipe(out);
  });
  // Clients drop kept-alive connections after a few seconds idle; the proxy must keep them longer,
  // as real proxies do, or a request sent on one just as the proxy closes it is lost.
  server.keepAliveTimeout = 60000;
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close() {
      server.close();
      server.closeAllConnections();
      agent.destroy();
    },
  };
}

// A client of /api/v1/ with a device token; every call gives {status, body}.
export function client(url, token = "") {
  const call = async (method, path, body) => {
    const headers = { Accept: "application/json" };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (token) headers.Authorization = `Bearer ${token}`;
    const res = await fetch(`${url}/api/v1/${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : {}, headers: res.headers };
  };
  return {
    token,
    call,
    get: (p) => call("GET", p),
    post: (p, b) => call("POST", p, b),
    put: (p, b) => call("PUT", p, b),
    patch: (p, b) => call("PATCH", p, b),
    del: (p, b) => call("DELETE", p, b),
  };
}

export async function accountPost(url, what, body) {
  const res = await fetch(`${url}/account/api/${what}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

// Organizations admit people only by invitation (or an administrator's add-to-org). A test that
// wants everyone it signs up at a domain in an organization says so once: accounts made at that
// domain on that server then sign up with an invitation to it.
const invitations = new Map();
export function inviteDomain(server, org, domain) {
  const code = server.admin("invite", org, "--uses", "1000").trim();
  invitations.set(`${server.url} ${domain}`, code);
  return code;
}

// The organization most tests share people in.
export const ACME = { name: "Acme", domain: "acme.test" };

// Makes an organization that can share and owns `domain`; unless `invite` is false, accounts made
// at that domain then sign up with an invitation to it (see inviteDomain). `server` is a server of
// startServer, or anything with its url and admin.
export function addOrg(server, { name, domain, invite = true }) {
  server.admin("create-org", name, "--domain", domain, "--can-share");
  if (invite) inviteDomain(server, name, domain);
  return server;
}

// Signs up, links a device and (unless identity is false) registers the account's identity.
export async function makeAccount(url, email, { name = "", identity = true, device = "Test", invitation } = {}) {
  const vaultKey = crypto.random(32);
  const authKey = crypto.b64(crypto.random(32));
  const { verifier, challenge } = await crypto.pkcePair();
  invitation ??= invitations.get(`${url} ${email.slice(email.indexOf("@") + 1)}`);
  const up = await accountPost(url, "signup", { email, name, auth_key: authKey, challenge, ...(invitation ? { invitation } : {}) });
  if (up.status !== 201) throw new Error(`sign-up failed: ${JSON.stringify(up.body)}`);
  const ex = await client(url).post("link/exchange", { code: up.body.code, verifier, device });
  if (ex.status !== 200) throw new Error(`exchange failed: ${JSON.stringify(ex.body)}`);
  const api = client(url, ex.body.token);
  const me = (await api.get("me")).body;
  const acct = { email, authKey, vaultKey, api, id: me.user.id, keyId: ex.body.device.key_id };
  acct.setIdentity = async (vaultBytes, envelopes = []) => {
    const id = await crypto.deriveIdentity(vaultBytes);
    const res = await api.post("identity", { ecdh: id.ecdh, sign: id.sign, envelopes });
    if (res.status !== 200) throw new Error(`identity failed: ${JSON.stringify(res.body)}`);
    acct.identity = { ...id, version: res.body.identity.version };
    acct.keys = await crypto.importIdentity(id.pkcs8);
    return res;
  };
  if (identity) await acct.setIdentity(vaultKey);
  return acct;
}

// An envelope of a vault key from one account to another (or itself).
export async function envelope(from, to, vaultId, vaultKey, version = 1) {
  return crypto.wrapEnvelope({
    vaultKey,
    vaultId,
    version,
    recipient: to.id,
    recipientIdv: to.identity.version,
    recipientEcdh: to.identity.ecdh,
    wrapper: from.id,
    wrapperIdv: from.identity.version,
    signKey: from.keys.sign,
  });
}

// Creates a vault owned by `owner`; gives {id, key}.
export async function makeVault(owner, kind = "shared", name = "Team") {
  const id = crypto.uuid();
  const key = crypto.newVaultKey();
  const meta = kind === "shared" ? await crypto.seal(key, crypto.metaAad(id, 1), { name, description: "" }) : "";
  const res = await owner.api.post("vaults", { id, kind, meta, envelope: await envelope(owner, owner, id, key) });
  if (res.status !== 200) throw new Error(`vault failed: ${JSON.stringify(res.body)}`);
  return { id, key, version: 1 };
}

export async function addMember(manager, person, vault, role) {
  return manager.api.put(`vaults/${vault.id}/members/${person.id}`, {
    role,
    envelope: await envelope(manager, person, vault.id, vault.key, vault.version),
  });
}

export async function makeItem(acct, vault, record = { type: "login", title: "x" }) {
  const id = crypto.uuid();
  const ciphertext = await crypto.seal(vault.key, crypto.itemAad(vault.id, vault.version, id), record);
  const res = await acct.api.post("items", { id, vault: vault.id, key_version: vault.version, ciphertext });
  return { id, res, ciphertext };
}
