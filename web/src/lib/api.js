// The vault service's client for the server's JSON API. It only speaks HTTP:
// it adds the device token, turns every failure into an ApiError, and leaves
// the meaning of replies to its callers.

const OFFLINE_MESSAGE = "Zentra Pass can't reach its server. Check your connection.";
const SERVER_FAULT_MESSAGE = "Something went wrong on our side. Try again in a moment.";
const REFUSED_MESSAGE = "That didn't work. Try again.";

export class ApiError extends Error {
  constructor(status, code, message, body = {}) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.body = body;
  }
}

function withoutTrailingSlashes(text) {
  let end = text.length;
  while (end > 0 && text[end - 1] === "/") end--;
  return text.slice(0, end);
}

// An id as one path segment. Percent-encoding keeps "/", "?", "#" and "%" in
// an id from reaching another endpoint; the ids the app and the server make
// (UUIDs, numbers, "current") come out unchanged. The URL parser treats "."
// and ".." as path steps even when percent-encoded, and an empty id would
// name the collection itself, so those are refused outright.
function segment(id) {
  const text = String(id ?? "");
  if (text === "" || text === "." || text === "..") {
    throw new TypeError(`Not a usable id for a server request: "${text}"`);
  }
  return encodeURIComponent(text);
}

function asRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? value : {};
}

// How long a request may go without a whole answer before it counts as no answer at all. A
// server that accepts the connection and never answers (a black-holed network, a hung proxy)
// would otherwise hold an unlock or a save for as long as the web view waits. Reads are cheap on
// the server; writes may carry a whole vault's items (a rotation, an import group).
export const READ_DEADLINE_MS = 10000;
export const WRITE_DEADLINE_MS = 30000;

export class Api {
  constructor(server, token = "", { readMs = READ_DEADLINE_MS, writeMs = WRITE_DEADLINE_MS } = {}) {
    this.server = withoutTrailingSlashes(String(server ?? ""));
    this.token = token || "";
    this.readMs = readMs;
    this.writeMs = writeMs;
  }

  async call(method, path, body) {
    const headers = { Accept: "application/json" };
    const init = { method, headers, credentials: "omit", cache: "no-store" };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    // The deadline covers the whole answer, body included.
    const abort = new AbortController();
    init.signal = abort.signal;
    const timer = setTimeout(() => abort.abort(), method === "GET" ? this.readMs : this.writeMs);

    let response;
    let text;
    try {
      try {
        response = await fetch(`${this.server}/api/v1/${path}`, init);
      } catch {
        throw new ApiError(0, "offline", OFFLINE_MESSAGE);
      }
      if (response.status === 204) return {};
      try {
        text = await response.text();
      } catch {
        // The answer broke off midway (or ran out of time): what did arrive
        // cannot be trusted as the reply, so this counts as no answer.
        throw new ApiError(0, "offline", OFFLINE_MESSAGE);
      }
    } finally {
      clearTimeout(timer);
    }
    let parsed = {};
    try {
      parsed = asRecord(JSON.parse(text));
    } catch {
      // not JSON: the empty record
    }

    if (response.status < 200 || response.status > 299) {
      const code = typeof parsed.error === "string" && parsed.error ? parsed.error : "error";
      const message =
        typeof parsed.message === "string" && parsed.message
          ? parsed.message
          : response.status >= 500
            ? SERVER_FAULT_MESSAGE
            : REFUSED_MESSAGE;
      throw new ApiError(response.status, code, message, parsed);
    }
    return parsed;
  }

  async exchange(code, verifier, device) {
    return this.call("POST", "link/exchange", { code, verifier, device });
  }

  async me() {
    return this.call("GET", "me");
  }

  async registerIdentity(identity, envelopes = []) {
    return this.call("POST", "identity", { ecdh: identity.ecdh, sign: identity.sign, envelopes });
  }

  async sync(since = 0) {
    // The cursor is the server's own text; encoding it keeps a "+" or "&" in
    // it intact, and leaves numeric cursors as they are.
    return this.call("GET", `sync?since=${encodeURIComponent(String(since ?? 0))}`);
  }

  async createVault(body) {
    return this.call("POST", "vaults", body);
  }

  async updateVault(id, meta) {
    return this.call("PATCH", `vaults/${segment(id)}`, { meta });
  }

  async deleteVault(id) {
    return this.call("DELETE", `vaults/${segment(id)}`);
  }

  async candidates(id, q = "") {
    return this.call("GET", `vaults/${segment(id)}/candidates?q=${encodeURIComponent(String(q ?? ""))}`);
  }

  async putMember(id, userId, body) {
    return this.call("PUT", `vaults/${segment(id)}/members/${segment(userId)}`, body);
  }

  async removeMember(id, userId) {
    return this.call("DELETE", `vaults/${segment(id)}/members/${segment(userId)}`);
  }

  async rotate(id, body) {
    return this.call("POST", `vaults/${segment(id)}/rotate`, body);
  }

  async createItem(body) {
    return this.call("POST", "items", body);
  }

  // Several new items of one vault at once, all or none: `{vault, key_version, items: [{id,
  // ciphertext}]}`. A server from before this call answers 404 or 405.
  async createItems(body) {
    return this.call("POST", "items/batch", body);
  }

  async updateItem(id, body) {
    return this.call("PUT", `items/${segment(id)}`, body);
  }

  async deleteItem(id, revision) {
    return this.call("DELETE", `items/${segment(id)}`, { revision });
  }

  async siteIcons(domains) {
    return this.call("POST", "icons", { domains });
  }

  async devices() {
    return this.call("GET", "devices");
  }

  async signOutDevice(keyId) {
    return this.call("DELETE", `devices/${segment(keyId)}`);
  }
}
