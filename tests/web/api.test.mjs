// Api against a real HTTP server on a loopback port: what goes over the wire,
// and how every kind of answer (or no answer) comes back.
import { test, describe, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";

import { Api, ApiError } from "../../web/src/lib/api.js";

let server;
let base;
let requests;
// How the server answers the next requests: (req, res, body) => void.
let respond;
// Every RequestInit handed to fetch, to check the cookie and cache options
// (which leave no trace a server could see).
let inits;
const realFetch = globalThis.fetch;

before(async () => {
  server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      respond(req, res, body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  globalThis.fetch = (url, init) => {
    inits.push(init);
    return realFetch(url, init);
  };
});

after(async () => {
  globalThis.fetch = realFetch;
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});

beforeEach(() => {
  requests = [];
  inits = [];
  respond = (req, res) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ echo: `${req.method} ${req.url}` }));
  };
});

const only = () => {
  assert.equal(requests.length, 1);
  return requests[0];
};

const ID = "5b0c6c6e-3d2f-4d8a-9a57-0f3c2b1e9d44";
const ITEM = "0e5f8d2a-7c1b-4e6a-b3d9-2a4c6e8f1b35";

describe("endpoints", () => {
  const envelope = { version: 1, recipient: "42", signature: "c2ln" };
  // name, call, method, path after /api/v1/, body the server must receive (undefined: none)
  const endpoints = [
    ["exchange", (a) => a.exchange("code-1", "verifier-1", "Laptop"), "POST", "link/exchange", { code: "code-1", verifier: "verifier-1", device: "Laptop" }],
    ["me", (a) => a.me(), "GET", "me"],
    ["registerIdentity", (a) => a.registerIdentity({ ecdh: "E", sign: "S", version: 2, pkcs8: { ecdh: "secret" } }), "POST", "identity", { ecdh: "E", sign: "S", envelopes: [] }],
    ["registerIdentity with envelopes", (a) => a.registerIdentity({ ecdh: "E", sign: "S" }, [{ vault: ID, envelope }]), "POST", "identity", { ecdh: "E", sign: "S", envelopes: [{ vault: ID, envelope }] }],
    ["sync", (a) => a.sync(), "GET", "sync?since=0"],
    ["sync since a cursor", (a) => a.sync(1234), "GET", "sync?since=1234"],
    ["createVault", (a) => a.createVault({ id: ID, kind: "shared", meta: "bWV0YQ==", envelope }), "POST", "vaults", { id: ID, kind: "shared", meta: "bWV0YQ==", envelope }],
    ["updateVault", (a) => a.updateVault(ID, "bmV3"), "PATCH", `vaults/${ID}`, { meta: "bmV3" }],
    ["deleteVault", (a) => a.deleteVault(ID), "DELETE", `vaults/${ID}`],
    ["candidates", (a) => a.candidates(ID), "GET", `vaults/${ID}/candidates?q=`],
    ["candidates with a search", (a) => a.candidates(ID, "ann lee&co #1"), "GET", `vaults/${ID}/candidates?q=ann%20lee%26co%20%231`],
    ["putMember", (a) => a.putMember(ID, 42, { role: "editor", envelope }), "PUT", `vaults/${ID}/members/42`, { role: "editor", envelope }],
    ["removeMember", (a) => a.removeMember(ID, "42"), "DELETE", `vaults/${ID}/members/42`],
    ["rotate", (a) => a.rotate(ID, { key_version: 2, meta: "", envelopes: [], items: [] }), "POST", `vaults/${ID}/rotate`, { key_version: 2, meta: "", envelopes: [], items: [] }],
    ["createItem", (a) => a.createItem({ id: ITEM, vault: ID, key_version: 1, ciphertext: "Y3Q=" }), "POST", "items", { id: ITEM, vault: ID, key_version: 1, ciphertext: "Y3Q=" }],
    ["updateItem", (a) => a.updateItem(ITEM, { ciphertext: "Y3Q=", key_version: 1, revision: 3 }), "PUT", `items/${ITEM}`, { ciphertext: "Y3Q=", key_version: 1, revision: 3 }],
    ["deleteItem", (a) => a.deleteItem(ITEM, 3), "DELETE", `items/${ITEM}`, { revision: 3 }],
    ["siteIcons", (a) => a.siteIcons(["example.com", "xn--caf-dma.fr"]), "POST", "icons", { domains: ["example.com", "xn--caf-dma.fr"] }],
    ["devices", (a) => a.devices(), "GET", "devices"],
    ["signOutDevice", (a) => a.signOutDevice("current"), "DELETE", "devices/current"],
  ];

  for (const [name, call, method, path, body] of endpoints) {
    test(name, async () => {
      const reply = await call(new Api(base, "tok-123"));
      const req = only();
      assert.equal(req.method, method);
      assert.equal(req.url, `/api/v1/${path}`);
      assert.deepEqual(reply, { echo: `${method} /api/v1/${path}` });
      assert.equal(req.headers.accept, "application/json");
      assert.equal(req.headers.authorization, "Bearer tok-123");
      assert.equal(req.headers.cookie, undefined);
      if (body === undefined) {
        assert.equal(req.body, "");
        assert.equal(req.headers["content-type"], undefined);
      } else {
        assert.equal(req.body, JSON.stringify(body));
        assert.equal(req.headers["content-type"], "application/json");
      }
      assert.equal(inits[0].credentials, "omit");
      assert.equal(inits[0].cache, "no-store");
    });
  }
});

describe("addresses and headers", () => {
  test("trailing slashes on the server address are dropped", async () => {
    const api = new Api(`${base}///`);
    assert.equal(api.server, base);
    await api.me();
    assert.equal(only().url, "/api/v1/me");
  });

  test("without a token no Authorization header is sent", async () => {
    for (const api of [new Api(base), new Api(base, ""), new Api(base, null)]) {
      await api.exchange("c", "v", "d");
      await api.me();
    }
    assert.equal(requests.length, 6);
    for (const req of requests) assert.equal(req.headers.authorization, undefined);
  });

  test("ids go into paths as single percent-encoded segments", async () => {
    const api = new Api(base, "t");
    for (const [id, encoded] of [
      [ID, ID],
      [42, "42"],
      ["current", "current"],
      ["a/../../me", "a%2F..%2F..%2Fme"],
      ["x?y=1#z", "x%3Fy%3D1%23z"],
      ["100%", "100%25"],
      ["café ü", "caf%C3%A9%20%C3%BC"],
      ["..a", "..a"],
    ]) {
      requests = [];
      await api.signOutDevice(id);
      assert.equal(only().url, `/api/v1/devices/${encoded}`, String(id));
      requests = [];
      await api.putMember(id, id, { role: "viewer" });
      assert.equal(only().url, `/api/v1/vaults/${encoded}/members/${encoded}`, String(id));
    }
  });

  test("ids that would name another endpoint are refused before any request", async () => {
    const api = new Api(base, "t");
    for (const id of ["", ".", "..", null, undefined]) {
      await assert.rejects(api.deleteVault(id), TypeError, String(id));
      await assert.rejects(api.putMember(ID, id, { role: "viewer" }), TypeError, String(id));
      await assert.rejects(api.deleteItem(id, 1), TypeError, String(id));
    }
    assert.equal(requests.length, 0);
  });

  test("a cursor reaches the server intact", async () => {
    await new Api(base).sync("2024-05-01T10:00:00+00:00&x");
    assert.equal(only().url, "/api/v1/sync?since=2024-05-01T10%3A00%3A00%2B00%3A00%26x");
  });

  test("no cookie is sent back even when the server sets one", async () => {
    respond = (req, res) => {
      res.writeHead(200, { "Content-Type": "application/json", "Set-Cookie": "sid=abc; Path=/" });
      res.end("{}");
    };
    const api = new Api(base, "t");
    await api.me();
    await api.me();
    assert.equal(requests[1].headers.cookie, undefined);
  });
});

describe("answers", () => {
  const reply = (status, text, type = "application/json") => (req, res) => {
    res.writeHead(status, type ? { "Content-Type": type } : {});
    res.end(text);
  };

  test("successful replies", async () => {
    for (const [name, status, text, expected] of [
      ["JSON record", 200, '{"token":"t","device":{"key_id":"k","name":"n"}}', { token: "t", device: { key_id: "k", name: "n" } }],
      ["201 record", 201, '{"identity":{"version":2}}', { identity: { version: 2 } }],
      ["not JSON", 200, "<html>ok</html>", {}],
      ["empty body", 200, "", {}],
      ["JSON null", 200, "null", {}],
      ["JSON list", 200, "[1,2]", {}],
      ["JSON text", 200, '"ok"', {}],
      ["204", 204, "", {}],
    ]) {
      respond = reply(status, text);
      assert.deepEqual(await new Api(base, "t").me(), expected, name);
    }
  });

  test("a 204 reply is the empty record even when a body is sent", async () => {
    respond = (req, res) => {
      // Node's server will not send a body with 204, so write the reply raw.
      res.socket.end('HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 11\r\n\r\n{"a":"b"}\r\n');
    };
    assert.deepEqual(await new Api(base, "t").deleteVault(ID), {});
  });

  test("refusals become ApiError with the server's code and message, or the standard texts", async () => {
    const conflict = { error: "conflict", message: "Someone else changed this item.", item: { revision: 7 } };
    for (const [name, status, text, code, message, body] of [
      ["conflict with its record", 409, JSON.stringify(conflict), "conflict", conflict.message, conflict],
      ["401 with code and message", 401, '{"error":"unauthorized","message":"Sign in again."}', "unauthorized", "Sign in again.", { error: "unauthorized", message: "Sign in again." }],
      ["503 without a body", 503, "", "error", "Something went wrong on our side. Try again in a moment.", {}],
      ["500 with HTML", 500, "<h1>Internal</h1>", "error", "Something went wrong on our side. Try again in a moment.", {}],
      ["404 without a body", 404, "", "error", "That didn't work. Try again.", {}],
      ["400 with a code only", 400, '{"error":"bad-request"}', "bad-request", "That didn't work. Try again.", { error: "bad-request" }],
      ["403 with a message only", 403, '{"message":"Only owners can do that."}', "error", "Only owners can do that.", { message: "Only owners can do that." }],
      ["399, just outside success", 399, '{"error":"odd"}', "odd", "That didn't work. Try again.", { error: "odd" }],
    ]) {
      respond = reply(status, text);
      await assert.rejects(
        new Api(base, "t").updateItem(ITEM, { revision: 1 }),
        (err) => {
          assert.ok(err instanceof ApiError, name);
          assert.ok(err instanceof Error, name);
          assert.deepEqual({ status: err.status, code: err.code, message: err.message, body: err.body }, { status, code, message, body }, name);
          return true;
        },
      );
    }
  });

  test("no answer at all is status 0, offline", async () => {
    // A port that was just free: nothing listens there.
    const probe = net.createServer();
    await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
    const port = probe.address().port;
    await new Promise((resolve) => probe.close(resolve));
    for (const api of [new Api(`http://127.0.0.1:${port}`, "t"), new Api("http://no-such-host.invalid", "t"), new Api("not a url")]) {
      await assert.rejects(api.me(), (err) => {
        assert.ok(err instanceof ApiError);
        assert.deepEqual(
          { status: err.status, code: err.code, message: err.message, body: err.body },
          { status: 0, code: "offline", message: "Zentra Pass can't reach its server. Check your connection.", body: {} },
        );
        return true;
      });
    }
  });

  test("a reply cut off in the middle is no answer, not an empty success", async () => {
    respond = (req, res) => {
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": "500" });
      res.write('{"cursor":"9","items":[');
      setTimeout(() => res.socket.destroy(), 20);
    };
    await assert.rejects(new Api(base, "t").sync(), { status: 0, code: "offline" });
  });

  test("a server that accepts and never answers, or stalls mid-body, runs out of time as offline", async () => {
    // A loopback listener that takes the connection and says nothing.
    const silent = net.createServer(() => {});
    const held = [];
    silent.on("connection", (socket) => held.push(socket));
    await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
    const hole = `http://127.0.0.1:${silent.address().port}`;
    try {
      const quick = { readMs: 150, writeMs: 400 };
      for (const [name, call, least] of [
        ["a read waits its read deadline", (api) => api.sync(0), 150],
        ["a write waits its longer write deadline", (api) => api.createItem({ id: ITEM }), 400],
      ]) {
        const started = Date.now();
        await assert.rejects(call(new Api(hole, "t", quick)), { status: 0, code: "offline" }, name);
        const took = Date.now() - started;
        assert.ok(took >= least - 20 && took < least + 5000, `${name}: ${took} ms`);
      }
      // Headers arrive, the body never finishes.
      respond = (req, res) => {
        res.writeHead(200, { "Content-Type": "application/json", "Content-Length": "500" });
        res.write('{"cursor":');
      };
      await assert.rejects(new Api(base, "t", quick).me(), { status: 0, code: "offline" });
      server.closeAllConnections();
    } finally {
      for (const socket of held) socket.destroy();
      await new Promise((resolve) => silent.close(resolve));
    }
  });

  test("every request has a deadline by default, reads shorter than writes", () => {
    const api = new Api(base, "t");
    assert.ok(api.readMs > 0 && api.writeMs > api.readMs && api.writeMs <= 60000);
  });
});
