// The vault service: the one object that owns the account, the keys, the vault cache and every
// change. Pages reach it only through page messages (pages.js); the host builds exactly one.
//
// State is presence: the session is unlocked exactly while the session area holds "keys", and the
// device is signed in exactly while the disk area's "device" record holds a token. Everything
// decrypted is derived from those and forgotten whenever they change.

import { Api, ApiError } from "./api.js";
import { DEFAULT_SERVER } from "./config.js";
import {
  b64,
  b64url,
  deriveIdentity,
  handoffOpen,
  handoffStart,
  hkdfBits,
  importIdentity,
  itemAad,
  metaAad,
  newVaultKey,
  normalEmail,
  open,
  parseHandoffFragment,
  passwordKeys,
  pkcePair,
  random,
  sameIdentity,
  seal,
  sha256,
  unb64,
  unwrapEnvelope,
  uuid,
  wrapEnvelope,
} from "./crypto.js";
import { BATCH, IconStore, isFresh } from "./icons.js";
import { duplicateKey, reconcileFields as reconcileItemFields } from "./importers.js";
import { normalize, now } from "./items.js";
import { DEFAULT_SETTINGS } from "./store.js";

export class VaultError extends Error {
  constructor(code, message, details) {
    super(message);
    this.name = "VaultError";
    this.code = code;
    if (details !== undefined) this.details = details;
  }
}

export const NEEDS_ZENTRA =
  "Unlock with Zentra the first time. After that, your Zentra password unlocks Zentra Pass here too.";
export const STALE_KEYS =
  "Your Zentra password changed since this computer kept your keys. Unlock with your Zentra password, then turn on Windows Hello again in Settings.";
export const CONFLICT = "This item changed on another device. Save again to keep your version.";
export const DEVICE_STALE =
  "Your Zentra password changed since this computer kept your keys. Unlock with your Zentra password to set this up again.";
export const DEVICE_RESET =
  "The passkey that unlocks Zentra Pass on this computer changed, so the keys it kept can't be opened. Unlock with your Zentra password to set this up again.";

const SIGNED_OUT = "This device was signed out of Zentra Pass. Sign in again.";
const SIGN_IN_FIRST = "Sign in first.";
const LOCKED = "Zentra Pass is locked.";
const NO_VAULT_KEY = "You don't have the key to this vault yet.";
const NEEDS_PREVIOUS =
  "Your Zentra password changed. Enter your previous Zentra password once to move your vault to the new one.";
const OFFLINE = "Zentra Pass can't reach its server. Check your connection.";

// Bulk uploads: enough at once to keep an import of hundreds short without flooding the server.
export const UPLOAD_GROUP = 6;
const FORMER_EMAILS_KEPT = 5;
const DEVICE_LABEL = "zentra-pass/device-unlock/v1";

const SITE = /^[a-z0-9.-]{1,253}$/;
const B64URL = /^[A-Za-z0-9_-]+$/;

const isOffline = (error) => error instanceof ApiError && error.status === 0;
// A gateway's own answer while the server behind it is down says no more than no answer does.
const GATEWAY_DOWN = new Set([502, 503, 504]);
const isUnreachable = (error) => isOffline(error) || (error instanceof ApiError && GATEWAY_DOWN.has(error.status));
const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

function emptyCache() {
  return { cursor: 0, vaults: [], items: {} };
}

// The cache as the service keeps it in memory: shared by every reader, so nobody may change it.
function frozenCache(cache) {
  const items = isRecord(cache?.items) ? cache.items : {};
  for (const record of Object.values(items)) Object.freeze(record);
  const vaults = Array.isArray(cache?.vaults) ? cache.vaults : [];
  for (const vault of vaults) {
    if (Array.isArray(vault?.members)) Object.freeze(vault.members);
    Object.freeze(vault);
  }
  return Object.freeze({
    cursor: cache?.cursor ?? 0,
    vaults: Object.freeze(vaults),
    items: Object.freeze(items),
  });
}

const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The device key of a passkey's PRF output (base64url of 32 bytes).
export async function deviceKey(secret) {
  const text = typeof secret === "string" ? secret : "";
  let bytes = null;
  if (text.length === 43 && B64URL.test(text)) {
    try {
      bytes = unb64(text.replace(/-/g, "+").replace(/_/g, "/") + "=");
    } catch {
      bytes = null;
    }
  }
  if (!bytes || bytes.length !== 32) {
    throw new VaultError("bad-request", "This computer didn't give Zentra Pass its key. Try again.");
  }
  try {
    return await hkdfBits(bytes, DEVICE_LABEL);
  } finally {
    bytes.fill(0);
  }
}

// Runs `work` over `list` in groups of `size`: the members of a group at the same time, a group
// only once the one before it has finished. Gives the first failure (in list order) of the first
// group that had one, after that group has run to its end; later groups are not started.
async function inGroups(list, size, work) {
  for (let start = 0; start < list.length; start += size) {
    const group = list.slice(start, start + size);
    const results = await Promise.allSettled(group.map((value, i) => work(value, start + i)));
    const failed = results.find((r) => r.status === "rejected");
    if (failed) return failed.reason;
  }
  return null;
}

export class VaultService {
  constructor({ local, session, keyStore, makeApi, icons } = {}) {
    this.local = local;
    this.session = session;
    this.keyStore = keyStore;
    this.makeApi = makeApi ?? ((server, token) => new Api(server, token));
    this.icons = icons ?? new IconStore();
    this.index = null;
    // The vault cache is this service's alone to write: it is read from the local area once and
    // then kept here (it holds only sealed items), so unlocking, listing and saving do not each
    // read several megabytes again.
    this.cached = null;
    this.cacheEpoch = 0; // bumped when the cache is removed, so a write finishing later is not kept
    // Bumped when the device's session ends or a new one begins (sign-out, the server refusing
    // the token, a sign-in): a sync, an account read or a sign-in that started before must not
    // write what it brings back, or the old account's records would return after sign-out.
    this.epoch = 0;
    // Bumped whenever the kept site icons are forgotten, for the same reason.
    this.iconEpoch = 0;
    this.identityKeys = null;
    this.syncing = null;
    this.rotating = false;
    this.lastSyncAt = 0;
    this.watchers = new Set();
  }

  // Changes the service makes on its own, for the host to pass on to the page: "signed-out"
  // (the server refused the device), "data" (a sync or an account read changed what the page
  // shows: items, vaults, roles, vault keys, the organization).
  onChange(watcher) {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  emit(what) {
    for (const watcher of this.watchers) {
      try {
        watcher(what);
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Ends the session's claim on the disk: whatever runs on behalf of the one before stops writing.
  endSession() {
    this.epoch++;
    this.forgetCache();
  }

  // Throws when the session that `epoch` was read in has ended.
  stillSession(epoch) {
    if (epoch !== this.epoch) throw new VaultError("signed-out", SIGN_IN_FIRST);
  }

  // A list being built from an older cache or older keys is dropped with it: only its own
  // callers get it.
  forgetEntries() {
    this.index = null;
  }

  // ------------------------------------------------------------------ account and settings

  async server() {
    const config = await this.local.get("config");
    return (isRecord(config) && typeof config.server === "string" && config.server) || DEFAULT_SERVER;
  }

  async setServer(server) {
    let text = String(server ?? "").trim();
    while (text.endsWith("/")) text = text.slice(0, -1);
    const https = /^https:\/\/[^/]+$/.test(text);
    const local = /^http:\/\/(localhost|127\.0\.0\.1)(:\d+)?$/.test(text);
    if (!https && !local) {
      throw new VaultError("bad-server", `Enter the server's address, like ${DEFAULT_SERVER}.`);
    }
    const config = await this.local.get("config");
    await this.local.set("config", { ...(isRecord(config) ? config : {}), server: text });
  }

  async api() {
    const device = await this.local.get("device");
    return this.makeApi(await this.server(), (isRecord(device) && device.token) || "");
  }

  async settings() {
    const stored = await this.local.get("settings");
    return { ...DEFAULT_SETTINGS, ...(isRecord(stored) ? stored : {}) };
  }

  async updateSettings(changes) {
    const delta = isRecord(changes) ? changes : {};
    const next = { ...(await this.settings()), ...delta };
    await this.local.set("settings", next);
    if (delta.siteIcons === false) await this.forgetIcons();
    if (delta.deviceUnlock === false) await this.local.remove("deviceUnlock");
    return next;
  }

  async status() {
    const [device, keys, rekey, account] = await Promise.all([
      this.local.get("device"),
      this.session.get("keys"),
      this.session.get("rekey"),
      this.local.get("account"),
    ]);
    // A locked device asks for the password next: read the vault cache from disk meanwhile.
    if (!keys && isRecord(device) && device.token) this.cache().catch(() => null);
    return {
      signedIn: Boolean(isRecord(device) && device.token),
      locked: !keys,
      needsPrevious: Boolean(rekey),
      email: account?.user?.email ?? "",
      name: account?.user?.name ?? "",
      organization: account?.organization ?? null,
      server: await this.server(),
    };
  }

  async beginSignIn({ intent = "link", extensionId = "", returnTo = "extension", device = "Chrome", prompt = "" } = {}) {
    const { verifier, challenge } = await pkcePair();
    const state = b64url(random(24));
    const handoff = await handoffStart();
    await this.keyStore.put("handoff", { key: handoff.privateKey, state });
    await this.session.set("pending", { state, verifier, intent, returnTo, device, extensionId });
    const query = new URLSearchParams();
    query.set("challenge", challenge);
    query.set("state", state);
    query.set("device", device);
    query.set("return", returnTo === "extension" || returnTo === "web" ? returnTo : "app");
    query.set("vault_pk", handoff.vaultPk);
    query.set("previous", "1");
    if (returnTo === "extension") query.set("ext", extensionId);
    if (intent === "unlock") query.set("intent", "unlock");
    if (prompt === "login" || prompt === "signup") query.set("prompt", prompt);
    return `${await this.server()}/account/link/?${query}`;
  }

  async completeSignIn({ search = "", hash = "" } = {}) {
    let text = String(search ?? "");
    if (text.startsWith("?")) text = text.slice(1);
    const query = new URLSearchParams(text);
    const pending = await this.session.get("pending");
    const handoff = await this.keyStore.get("handoff");
    const state = query.get("state");
    if (!pending || !handoff || state !== pending.state || handoff.state !== pending.state) {
      throw new VaultError("bad-state", "That sign-in has expired. Start again from Zentra Pass.");
    }
    // An address finishes a sign-in at most once.
    await this.session.remove("pending");
    const fragment = parseHandoffFragment(hash);

    if (pending.intent !== "unlock") {
      const code = query.get("code");
      if (!code) throw new VaultError("no-code", "Signing in didn't finish. Try again.");
      const epoch = this.epoch;
      const anonymous = this.makeApi(await this.server(), "");
      const reply = await anonymous.exchange(code, pending.verifier, pending.device || "Chrome");
      this.stillSession(epoch);
      // A new device session: nothing cached before it (another account's cursor above all) may
      // seed its first sync, which is therefore a full one.
      this.endSession();
      await this.local.remove("cache");
      await this.local.set("device", { token: reply.token, keyId: reply.device?.key_id, name: reply.device?.name });
      await this.refreshAccount();
    }

    if (!fragment.vault) {
      await this.keyStore.delete("handoff");
      if (!pending.retried) {
        const address = await this.beginSignIn({
          intent: "unlock",
          extensionId: pending.extensionId,
          returnTo: pending.returnTo,
          device: pending.device,
          prompt: "login",
        });
        const next = await this.session.get("pending");
        await this.session.set("pending", { ...next, retried: true });
        return { retry: address };
      }
      throw new VaultError("no-key", "Zentra didn't hand over your keys. Unlock with your Zentra password instead.");
    }

    const current = await handoffOpen(fragment.vault, handoff.key);
    let previous = null;
    if (fragment.previous) {
      try {
        previous = await handoffOpen(fragment.previous, handoff.key);
      } catch {
        previous = null;
      }
    }
    await this.keyStore.delete("handoff");

    let account = await this.local.get("account");
    if (account && current.email !== normalEmail(account.user?.email)) {
      try {
        await this.refreshAccount();
      } catch {
        // the comparison below decides
      }
      account = await this.local.get("account");
    }
    if (account && current.email !== normalEmail(account.user?.email)) {
      throw new VaultError(
        "wrong-account",
        `You signed in to Zentra as ${current.email}, but this extension belongs to ${account.user?.email ?? ""}.`,
      );
    }
    await this.adoptVaultKey(current.vault, previous ? previous.vault : null);
    return { done: true };
  }

  // The server no longer knows this device's token: everything that needs it goes, and the
  // account and identity stay so the pages still know whose device this was.
  async signedOutByServer() {
    this.endSession();
    await this.lock();
    await this.local.remove("device", "cache", "deviceUnlock");
    this.forgetCache();
    await this.forgetIcons();
    this.emit("signed-out");
    return new VaultError("signed-out", SIGNED_OUT);
  }

  async refreshAccount() {
    const epoch = this.epoch;
    const api = await this.api();
    let reply;
    try {
      reply = await api.me();
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) {
        // The token of a session that has ended since (signed out here) is refused as it should be.
        this.stillSession(epoch);
        throw await this.signedOutByServer();
      }
      throw error;
    }
    this.stillSession(epoch);
    const before = await this.local.get("account");
    const user = reply.user ?? null;
    let formerEmails = [];
    if (before?.user && user && String(before.user.id) === String(user.id)) {
      const current = normalEmail(user.email);
      const list = [normalEmail(before.user.email), ...(Array.isArray(before.formerEmails) ? before.formerEmails : [])];
      formerEmails = [...new Set(list)].filter((email) => email && email !== current).slice(0, FORMER_EMAILS_KEPT);
    }
    this.stillSession(epoch);
    await this.local.set("account", { user, organization: reply.organization ?? null, formerEmails });
    await this.local.set("identity", reply.identity ?? null);
    return reply;
  }

  // The host's periodic (and window-focus) refresh: the account (its organization's sharing
  // right, names) and then a sync; the page hears of any change through "data".
  async refreshInBackground() {
    const before = await this.local.get("account");
    try {
      await this.refreshAccount();
      const after = await this.local.get("account");
      const shown = (account) => [account?.user?.email, account?.user?.name, account?.organization];
      if (!sameJson(shown(before), shown(after))) this.emit("data");
    } catch (error) {
      if (error instanceof VaultError) throw error;
      // the sync below meets the same fault, or gets through
    }
    await this.sync();
  }

  async signOut() {
    // From here on nothing that started before (a sync, an icon request) writes to the disk.
    this.endSession();
    this.iconEpoch++;
    try {
      await (await this.api()).signOutDevice("current");
    } catch {
      // Signing out here matters more than telling the server.
    }
    await this.lock();
    this.endSession();
    await this.local.remove("device", "account", "identity", "cache", "deviceUnlock");
    this.forgetCache();
    await this.forgetIcons();
  }

  // ------------------------------------------------------------------ unlocking and key custody

  async unlockWithPassword(password) {
    const account = await this.local.get("account");
    if (!account) throw new VaultError("signed-out", SIGN_IN_FIRST);
    // Ask the server for the account while the password key is derived: the two take about as
    // long as each other and neither needs the other, unless the username changed meanwhile.
    const derive = async (username) => {
      const { vault } = await passwordKeys(username, password);
      return { username, vault, identity: await deriveIdentity(vault) };
    };
    const deriving = derive(account.user?.email).catch(() => null);
    const early = this.syncEarly();
    let refreshed = null;
    try {
      refreshed = await this.refreshAccount();
    } catch (error) {
      if (error instanceof VaultError && error.code === "signed-out") throw error;
    }
    const registered = refreshed ? refreshed.identity : await this.local.get("identity");
    if (!registered) throw new VaultError("needs-zentra", NEEDS_ZENTRA);
    const username = (await this.local.get("account"))?.user?.email ?? account.user?.email;
    const first = await deriving;
    let derived = first;
    if (!derived || derived.username !== username) derived = await derive(username);
    const { vault, identity } = derived;
    if (sameIdentity(identity, registered)) {
      // The account was read a moment ago and the identity is derived already; adopting the key
      // need not do either again.
      await this.adopt(vault, null, identity, refreshed ? { identity: registered } : null, early);
      return;
    }
    // The first derivation was for the username this device knew, which is a former one now.
    const former = await this.formerVault(password, registered, first);
    if (!former) {
      throw new VaultError(
        "wrong-password",
        "That isn't your Zentra password. If you changed it recently, use Unlock with Zentra.",
      );
    }
    await this.adoptVaultKey(vault, former, early);
  }

  // `known` is a derivation already made ({username, vault, identity}); a former username equal
  // to its username is not derived a second time.
  async formerVault(password, registered, known = null) {
    const account = await this.local.get("account");
    for (const email of Array.isArray(account?.formerEmails) ? account.formerEmails : []) {
      if (known && normalEmail(known.username) === email) {
        if (sameIdentity(known.identity, registered)) return known.vault;
        continue;
      }
      const { vault } = await passwordKeys(email, password);
      if (sameIdentity(await deriveIdentity(vault), registered)) return vault;
    }
    return null;
  }

  adoptVaultKey(vaultBytes, previousBytes, early = null) {
    return this.adopt(vaultBytes, previousBytes, null, null, early);
  }

  async adopt(vaultBytes, previousBytes, derived, refreshed, early = null) {
    const identity = derived ?? (await deriveIdentity(vaultBytes));
    const api = await this.api();
    let registered = refreshed?.identity;
    let offline = false;
    if (!refreshed) {
      let error;
      ({ registered, offline, error } = await this.registeredIdentity());
      if (offline && (!registered || !sameIdentity(registered, identity))) throw error;
    }
    if (!registered) {
      const reply = await api.registerIdentity(identity);
      await this.local.set("identity", reply.identity);
      await this.setKeys(identity, reply.identity.version);
    } else if (sameIdentity(registered, identity)) {
      await this.setKeys(identity, registered.version);
    } else {
      const previous = previousBytes ? await deriveIdentity(previousBytes) : null;
      if (previous && sameIdentity(previous, registered)) {
        await this.rekey(previous, registered.version, identity);
      } else {
        await this.session.set("rekey", { next: { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8 } });
        throw new VaultError("needs-previous", NEEDS_PREVIOUS);
      }
    }
    // A new identity has new envelopes, which a sync from before it cannot have.
    await this.opened(offline, registered && sameIdentity(registered, identity) ? early : null);
  }

  async unlockWithIdentity(kept) {
    const account = await this.local.get("account");
    if (!account) throw new VaultError("signed-out", SIGN_IN_FIRST);
    const early = this.syncEarly();
    const { registered, offline } = await this.registeredIdentity();
    if (!registered || !sameIdentity(kept, registered)) throw new VaultError("stale-keys", STALE_KEYS);
    await this.setKeys(kept, registered.version);
    await this.opened(offline, early);
  }

  // The identity the server has registered for the account; when the server cannot be reached,
  // the one this device saw last, with `offline` and the failure.
  async registeredIdentity() {
    try {
      return { registered: (await this.refreshAccount()).identity, offline: false };
    } catch (error) {
      // Unlocking may go on with the device's copy: a gateway standing in for a server that is
      // down (502, 503, 504) tells no more than silence, and the sealed copy is right here.
      if (!isUnreachable(error)) throw error;
      return { registered: await this.local.get("identity"), offline: true, error };
    }
  }

  // Unlocking syncs: the sync needs the device's token but no key, so it starts with the unlock
  // and goes over the network while the password key is derived. Null when another sync is
  // running already (unlocking then syncs once the keys are in).
  syncEarly() {
    if (this.syncing) return null;
    const run = this.startSync(false);
    run.catch(() => null);
    return run;
  }

  async opened(offline, early = null) {
    await this.session.remove("rekey");
    await this.touch();
    const synced = early && !offline ? await early.catch(() => null) : null;
    if (offline) {
      await this.unwrapVaultKeys((await this.cache()).vaults);
    } else if (synced) {
      // Synced while the keys were not in yet: open this sync's vault keys now.
      await this.unwrapVaultKeys((await this.cache()).vaults);
      await this.rotatePending(synced);
      await this.ensurePersonalVault();
    } else {
      // A sync still running was sent before the keys came in (the early sync of an unlock that
      // then registered a new identity): its envelopes may be for the identity before. Let it
      // finish and sync again.
      if (this.syncing) await this.syncing.catch(() => null);
      await this.sync();
      await this.ensurePersonalVault();
    }
    // The list is what the page asks for next: start opening the items now.
    this.entries().catch(() => null);
  }

  async providePreviousPassword(password) {
    const rekey = await this.session.get("rekey");
    const before = await this.local.get("account");
    if (!rekey || !before) throw new VaultError("nothing-pending", "There's nothing to move.");
    const registered = (await this.refreshAccount()).identity;
    const account = await this.local.get("account");
    const usernames = [account?.user?.email, ...(account?.formerEmails ?? [])].filter(Boolean);
    let match = null;
    for (const email of usernames) {
      const { vault } = await passwordKeys(email, password);
      const identity = await deriveIdentity(vault);
      if (registered && sameIdentity(identity, registered)) {
        match = identity;
        break;
      }
    }
    if (!match) throw new VaultError("wrong-password", "That isn't your previous Zentra password.");
    await this.rekey(match, registered.version, rekey.next);
    await this.session.remove("rekey");
    await this.touch();
    await this.sync({ full: true });
    await this.ensurePersonalVault();
  }

  // Every step can be run again after an interruption (offline, the window closed): the rekey
  // record goes only once the new personal vault exists, so "start-over" stays on offer until then,
  // and a repeat finds the new identity registered and the old personal vault gone.
  async startOver() {
    const rekey = await this.session.get("rekey");
    if (!rekey) throw new VaultError("nothing-pending", "There's nothing to reset.");
    const api = await this.api();
    let registered = (await this.refreshAccount()).identity;
    if (!sameIdentity(registered, rekey.next)) {
      registered = (await api.registerIdentity(rekey.next)).identity;
      await this.local.set("identity", registered);
    }
    await this.setKeys(rekey.next, registered.version);
    await this.sync({ full: true });
    // The personal vault sealed to an identity before this one: nothing can open it any more.
    const stranded = (await this.cache()).vaults.filter(
      (v) => v.kind === "personal" && v.envelope?.recipient_identity_version !== registered.version,
    );
    for (const vault of stranded) await api.deleteVault(vault.id);
    await this.sync({ full: true });
    await this.ensurePersonalVault();
    await this.session.remove("rekey");
  }

  async rekey(previous, previousVersion, next) {
    const [oldKeys, newKeys] = await Promise.all([importIdentity(previous.pkcs8), importIdentity(next.pkcs8)]);
    const me = await this.me();
    const api = await this.api();
    const listing = await api.sync(0);
    const version = previousVersion + 1;
    const envelopes = [];
    for (const vault of listing.vaults ?? []) {
      const envelope = vault.envelope;
      if (!envelope || envelope.recipient_identity_version !== previousVersion || !vault.wrapper_identity) continue;
      let vaultKey;
      try {
        vaultKey = await unwrapEnvelope({
          envelope,
          vaultId: vault.id,
          me,
          myEcdh: oldKeys.ecdh,
          wrapperSign: vault.wrapper_identity.sign,
        });
      } catch {
        continue;
      }
      envelopes.push({
        vault: vault.id,
        envelope: await wrapEnvelope({
          vaultKey,
          vaultId: vault.id,
          version: envelope.version,
          recipient: me,
          recipientIdv: version,
          recipientEcdh: next.ecdh,
          wrapper: me,
          wrapperIdv: version,
          signKey: newKeys.sign,
        }),
      });
      vaultKey.fill(0);
    }
    const reply = await api.registerIdentity(next, envelopes);
    await this.local.set("identity", reply.identity);
    await this.setKeys(next, reply.identity.version);
  }

  async setKeys(identity, version) {
    await this.session.set("keys", {
      identity: { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8, version },
      vaults: {},
    });
    this.identityKeys = null;
    this.forgetEntries();
    const kept = await this.local.get("deviceUnlock");
    if (kept?.sealed && !sameIdentity(kept, identity)) await this.local.remove("deviceUnlock");
  }

  async keys() {
    const record = await this.session.get("keys");
    if (!record) throw new VaultError("locked", LOCKED);
    const identity = record.identity;
    // The imported keys belong to one identity; a key change in between must not hand out the
    // old ones.
    if (!this.identityKeys || this.identityKeys.ecdh !== identity.ecdh || this.identityKeys.sign !== identity.sign) {
      const imported = await importIdentity(identity.pkcs8);
      this.identityKeys = { ecdh: identity.ecdh, sign: identity.sign, imported };
    }
    return { ...record, imported: this.identityKeys.imported };
  }

  async lock() {
    await this.session.remove("keys", "rekey", "activity");
    this.identityKeys = null;
    this.forgetEntries();
  }

  async touch() {
    await this.session.set("activity", Date.now());
  }

  async me() {
    const account = await this.local.get("account");
    return account?.user?.id;
  }

  // ------------------------------------------------------------------ sync and vault keys

  // One sync at a time: a caller while one runs gets its result, and the caller that started it
  // changes the keys that are due.
  async sync({ full = false } = {}) {
    if (this.syncing) return this.syncing;
    const result = await this.startSync(full);
    await this.rotatePending(result);
    return result;
  }

  startSync(full) {
    const run = this.syncOnce(full);
    this.syncing = run;
    const done = () => {
      if (this.syncing === run) this.syncing = null;
    };
    run.then(done, done);
    return run;
  }

  async syncOnce(full) {
    const epoch = this.epoch;
    const api = await this.api();
    const start = full ? emptyCache() : await this.cache();
    let reply;
    try {
      reply = await api.sync(start.cursor ?? 0);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) {
        // A refusal of a session that has ended meanwhile is not this device's news.
        this.stillSession(epoch);
        throw await this.signedOutByServer();
      }
      throw error;
    }
    this.stillSession(epoch);
    const vaults = Array.isArray(reply.vaults) ? reply.vaults : [];
    const items = reply.full ? {} : { ...(start.items ?? {}) };
    for (const record of Array.isArray(reply.items) ? reply.items : []) {
      if (record.deleted) delete items[record.id];
      else items[record.id] = record;
    }
    const present = new Set(vaults.map((v) => v.id));
    for (const [id, record] of Object.entries(items)) if (!present.has(record.vault)) delete items[id];
    const changed =
      reply.full || reply.cursor !== start.cursor || (reply.items?.length ?? 0) > 0 || !sameJson(vaults, start.vaults);
    if (changed) await this.storeCache({ cursor: reply.cursor, vaults, items }, epoch);
    this.stillSession(epoch);
    if (reply.identity) await this.local.set("identity", reply.identity);
    this.forgetEntries();
    let keysChanged = false;
    if (await this.session.get("keys")) keysChanged = await this.unwrapVaultKeys(vaults);
    this.lastSyncAt = Date.now();
    if (changed || keysChanged) this.emit("data");
    return reply;
  }

  async rotatePending(result) {
    if (this.rotating || !(await this.session.get("keys")) || this.rotating) return;
    const due = (result?.vaults ?? []).filter(
      (v) => v.rotation_needed && (v.role === "owner" || v.role === "manager"),
    );
    if (due.length === 0) return;
    this.rotating = true;
    try {
      for (const vault of due) {
        try {
          await this.rotateVault(vault.id);
        } catch (error) {
          console.log(`Zentra Pass: the key of vault ${vault.id} wasn't changed yet:`, error?.message ?? error);
        }
      }
    } finally {
      this.rotating = false;
    }
  }

  async unwrapVaultKeys(vaults) {
    const keys = await this.keys();
    const me = await this.me();
    const held = { ...keys.vaults };
    for (const vault of vaults) {
      const have = held[vault.id];
      if (have && have.v === vault.key_version) continue;
      const envelope = vault.envelope;
      if (!envelope || envelope.recipient_identity_version !== keys.identity.version || !vault.wrapper_identity) {
        delete held[vault.id];
        continue;
      }
      try {
        const raw = await unwrapEnvelope({
          envelope,
          vaultId: vault.id,
          me,
          myEcdh: keys.imported.ecdh,
          wrapperSign: vault.wrapper_identity.sign,
        });
        held[vault.id] = { v: vault.key_version, k: b64(raw) };
        raw.fill(0);
      } catch {
        delete held[vault.id];
      }
    }
    const listed = new Set(vaults.map((v) => v.id));
    for (const id of Object.keys(held)) if (!listed.has(id)) delete held[id];
    // Locked (or another identity taken) while unwrapping: writing back would undo that.
    const current = await this.session.get("keys");
    if (!current || current.identity?.ecdh !== keys.identity.ecdh) return false;
    const changed = !sameJson(current.vaults ?? {}, held);
    await this.session.set("keys", { ...current, vaults: held });
    this.forgetEntries();
    return changed;
  }

  async vaultKey(vaultId, version) {
    const keys = await this.keys();
    const held = isRecord(keys.vaults) ? keys.vaults[vaultId] : undefined;
    if (!held || (version !== undefined && version !== null && held.v !== version)) {
      throw new VaultError("no-key", NO_VAULT_KEY);
    }
    return { key: unb64(held.k), version: held.v };
  }

  cache() {
    if (!this.cached) {
      const reading = this.local.get("cache").then((value) => frozenCache(value ?? emptyCache()));
      this.cached = reading;
      reading.catch(() => {
        if (this.cached === reading) this.cached = null;
      });
    }
    return this.cached;
  }

  async storeCache(cache, session = this.epoch) {
    this.stillSession(session);
    const kept = frozenCache(cache);
    const epoch = this.cacheEpoch;
    // Readers in the meantime go to the store, which answers them after this write.
    this.cached = null;
    await this.local.set("cache", kept);
    if (epoch === this.cacheEpoch) this.cached = Promise.resolve(kept);
  }

  forgetCache() {
    this.cached = null;
    this.cacheEpoch++;
  }

  async ensurePersonalVault() {
    const cache = await this.cache();
    if (cache.vaults.some((v) => v.kind === "personal")) return;
    const { me, keys } = await this.myIdentity();
    const id = uuid();
    const key = newVaultKey();
    const envelope = await this.wrapFor(keys, me, { id, version: 1, key }, { id: me, version: keys.identity.version, ecdh: keys.identity.ecdh });
    await (await this.api()).createVault({ id, kind: "personal", meta: "", envelope });
    await this.sync();
  }

  async wrapFor(keys, me, vault, recipient) {
    return wrapEnvelope({
      vaultKey: vault.key,
      vaultId: vault.id,
      version: vault.version,
      recipient: recipient.id,
      recipientIdv: recipient.version,
      recipientEcdh: recipient.ecdh,
      wrapper: me,
      wrapperIdv: keys.identity.version,
      signKey: keys.imported.sign,
    });
  }

  // ------------------------------------------------------------------ items

  // Callers while the list is being built share it.
  entries() {
    if (!this.index) {
      const building = this.openEntries();
      this.index = building;
      building.catch(() => {
        if (this.index === building) this.index = null;
      });
    }
    return this.index;
  }

  async openEntries() {
    const keys = await this.keys();
    const cache = await this.cache();
    const vaultKeys = new Map();
    for (const [id, held] of Object.entries(keys.vaults ?? {})) vaultKeys.set(id, { v: held.v, key: unb64(held.k) });
    const records = Object.values(cache.items ?? {});
    const opened = await Promise.all(
      records.map(async (record) => {
        const held = vaultKeys.get(record.vault);
        if (!held || held.v !== record.key_version || !record.ciphertext) return null;
        try {
          const item = await open(held.key, itemAad(record.vault, record.key_version, record.id), record.ciphertext);
          return {
            id: record.id,
            vault: record.vault,
            revision: record.revision,
            keyVersion: record.key_version,
            item: normalize(item),
            updatedAt: record.updated_at,
            updatedBy: record.updated_by,
          };
        } catch {
          // One bad item never breaks the list.
          return null;
        }
      }),
    );
    // Forgotten meanwhile (a sync, a key change, a lock): this caller still gets the list it
    // asked for; later callers get a new one.
    return opened.filter(Boolean);
  }

  async entry(id) {
    return (await this.entries()).find((e) => e.id === id) ?? null;
  }

  async vaults() {
    const cache = await this.cache();
    const keys = await this.session.get("keys");
    const summaries = [];
    for (const vault of cache.vaults) {
      let names = { name: vault.kind === "personal" ? "Personal" : "Shared vault", description: "" };
      const held = keys?.vaults?.[vault.id];
      if (vault.meta && held) {
        try {
          const opened = await open(unb64(held.k), metaAad(vault.id, vault.key_version), vault.meta);
          if (isRecord(opened)) names = { ...names, ...opened };
        } catch {
          // the generic name stays
        }
      }
      summaries.push({
        id: vault.id,
        kind: vault.kind,
        role: vault.role,
        keyVersion: vault.key_version,
        organization: vault.organization,
        name: names.name,
        description: names.description,
        open: Boolean(held),
        canEdit: ["owner", "manager", "editor"].includes(vault.role),
        canManage: ["owner", "manager"].includes(vault.role),
        members: Array.isArray(vault.members) ? vault.members : [],
      });
    }
    const collator = new Intl.Collator();
    return summaries.sort((a, b) => {
      if ((a.kind === "personal") !== (b.kind === "personal")) return a.kind === "personal" ? -1 : 1;
      return collator.compare(String(a.name ?? ""), String(b.name ?? ""));
    });
  }

  async saveItem({ id, vault, revision, item } = {}) {
    const api = await this.api();
    // An existing item is sealed for the vault it is in: sealing it for another would leave a
    // record that nobody can open again.
    const cached = id ? (await this.cache()).items?.[id] : null;
    const vaultId = cached?.vault ?? vault;
    const { key, version } = await this.vaultKey(vaultId);
    const record = normalize({ ...(isRecord(item) ? item : {}), updatedAt: now() });
    if (!id) {
      const newId = uuid();
      const create = async (held) =>
        api.createItem({
          id: newId,
          vault: vaultId,
          key_version: held.version,
          ciphertext: await seal(held.key, itemAad(vaultId, held.version, newId), record),
        });
      try {
        await create({ key, version });
      } catch (error) {
        // The vault moved to a new key on another device: sync to get it and try once more.
        // A second refusal is reported as it is.
        if (!(error instanceof ApiError && error.status === 409 && error.code === "stale-key")) throw error;
        await this.sync();
        const fresh = await this.vaultKey(vaultId);
        if (fresh.version === version) throw error;
        await create(fresh);
      }
      await this.sync();
      return newId;
    }
    const ciphertext = await seal(key, itemAad(vaultId, version, id), record);
    try {
      await api.updateItem(id, { ciphertext, key_version: version, revision });
    } catch (error) {
      if (!(error instanceof ApiError) || error.status !== 409) throw error;
      await this.sync();
      if (error.code !== "conflict") throw error;
      const serverRevision = error.body?.item?.revision ?? (await this.cache()).items?.[id]?.revision;
      throw new VaultError("conflict", CONFLICT, { revision: serverRevision });
    }
    await this.sync();
    return id;
  }

  async deleteItem(id) {
    const entry = await this.entry(id);
    if (!entry) return;
    await (await this.api()).deleteItem(id, entry.revision);
    await this.sync();
  }

  async moveItem(id, targetVault) {
    const entry = await this.entry(id);
    if (!entry || entry.vault === targetVault) return id;
    const newId = await this.saveItem({ vault: targetVault, item: entry.item });
    await (await this.api()).deleteItem(id, entry.revision);
    await this.sync();
    return newId;
  }

  // ------------------------------------------------------------------ shared vaults, members, devices

  async myIdentity() {
    const keys = await this.keys();
    return { me: await this.me(), keys };
  }

  async createSharedVault(name, description = "") {
    const { me, keys } = await this.myIdentity();
    const id = uuid();
    const key = newVaultKey();
    const envelope = await this.wrapFor(keys, me, { id, version: 1, key }, { id: me, version: keys.identity.version, ecdh: keys.identity.ecdh });
    const meta = await seal(key, metaAad(id, 1), { name: String(name ?? ""), description: String(description ?? "") });
    await (await this.api()).createVault({ id, kind: "shared", meta, envelope });
    await this.sync();
    return id;
  }

  async renameVault(vaultId, name, description = "") {
    const { key, version } = await this.vaultKey(vaultId);
    const meta = await seal(key, metaAad(vaultId, version), { name: String(name ?? ""), description: String(description ?? "") });
    await (await this.api()).updateVault(vaultId, meta);
    await this.sync();
  }

  async deleteVault(vaultId) {
    await (await this.api()).deleteVault(vaultId);
    await this.sync();
  }

  async candidates(vaultId, q = "") {
    return (await (await this.api()).candidates(vaultId, q)).people ?? [];
  }

  async envelopeFor(vaultId, person) {
    const { me, keys } = await this.myIdentity();
    const { key, version } = await this.vaultKey(vaultId);
    return this.wrapFor(keys, me, { id: vaultId, version, key }, {
      id: person?.user?.id,
      version: person?.identity?.version,
      ecdh: person?.identity?.ecdh,
    });
  }

  async addMember(vaultId, person, role = "editor") {
    const envelope = await this.envelopeFor(vaultId, person);
    await (await this.api()).putMember(vaultId, person.user.id, { role: role || "editor", envelope });
    await this.sync();
  }

  async reshare(vaultId, member) {
    const envelope = await this.envelopeFor(vaultId, member);
    await (await this.api()).putMember(vaultId, member.user.id, { envelope });
    await this.sync();
  }

  async setRole(vaultId, userId, role) {
    await (await this.api()).putMember(vaultId, userId, { role });
    await this.sync();
  }

  async removeMember(vaultId, userId) {
    const reply = await (await this.api()).removeMember(vaultId, userId);
    await this.sync();
    if (reply?.rotate) await this.rotateVault(vaultId);
  }

  async leaveVault(vaultId) {
    await (await this.api()).removeMember(vaultId, await this.me());
    await this.sync();
  }

  async rotateVault(vaultId) {
    // Its syncs start no rotation pass: a vault already marked for a new key would otherwise be
    // rotated by that pass and then once more here.
    const outer = this.rotating;
    this.rotating = true;
    try {
      await this.rotateVaultNow(vaultId);
    } finally {
      if (!outer) this.rotating = false;
    }
  }

  async rotateVaultNow(vaultId) {
    await this.sync();
    const { me, keys } = await this.myIdentity();
    const cache = await this.cache();
    const vault = cache.vaults.find((v) => v.id === vaultId);
    if (!vault) throw new VaultError("gone", "That vault is gone.");
    const { key: oldKey } = await this.vaultKey(vaultId, vault.key_version);
    const version = vault.key_version + 1;
    const key = newVaultKey();
    const members = Array.isArray(vault.members) ? vault.members : [];
    const missing = members.find((m) => !m.identity);
    if (missing) throw new VaultError("member-no-identity", `${missing.user?.email ?? ""} has no identity yet.`);
    const envelopes = [];
    for (const member of members) {
      envelopes.push(
        await this.wrapFor(keys, me, { id: vaultId, version, key }, {
          id: member.user.id,
          version: member.identity.version,
          ecdh: member.identity.ecdh,
        }),
      );
    }
    const items = [];
    for (const record of Object.values(cache.items ?? {})) {
      if (record.vault !== vaultId) continue;
      const plain = await open(oldKey, itemAad(vaultId, record.key_version, record.id), record.ciphertext);
      items.push({
        id: record.id,
        revision: record.revision,
        ciphertext: await seal(key, itemAad(vaultId, version, record.id), plain),
      });
    }
    let meta = null;
    if (vault.meta) {
      const names = await open(oldKey, metaAad(vaultId, vault.key_version), vault.meta);
      meta = await seal(key, metaAad(vaultId, version), names);
    }
    await (await this.api()).rotate(vaultId, { key_version: version, meta, envelopes, items });
    await this.sync();
  }

  async devices() {
    return (await (await this.api()).devices()).devices ?? [];
  }

  async signOutDevice(keyId) {
    await (await this.api()).signOutDevice(keyId);
  }

  // ------------------------------------------------------------------ importing and tidying

  async importItems(vaultId, items) {
    const api = await this.api();
    const { key, version } = await this.vaultKey(vaultId);
    const seen = new Set((await this.entries()).filter((e) => e.vault === vaultId).map((e) => duplicateKey(e.item)));
    const incoming = Array.isArray(items) ? items : [];
    const stamp = now();
    const kept = [];
    for (const raw of incoming) {
      const item = normalize({ ...(isRecord(raw) ? raw : {}), updatedAt: stamp });
      const dup = duplicateKey(item);
      if (seen.has(dup)) continue;
      seen.add(dup);
      kept.push(item);
    }
    let imported = 0;
    const failure = await inGroups(kept, UPLOAD_GROUP, async (item) => {
      const id = uuid();
      const ciphertext = await seal(key, itemAad(vaultId, version, id), item);
      await api.createItem({ id, vault: vaultId, key_version: version, ciphertext });
      imported++;
    });
    if (failure) {
      await this.failAfterSync(failure, "import-failed", `Imported ${imported} of ${kept.length}`);
    }
    await this.sync();
    return { imported, duplicates: incoming.length - kept.length };
  }

  // A batch stopped part-way: bring the cache up to what did reach the server, then report
  // how far it got. The batch's own failure is the one to report, not the sync's.
  async failAfterSync(failure, fallbackCode, done) {
    try {
      await this.sync();
    } catch {
      // reported below instead
    }
    throw new VaultError(failure.code || fallbackCode, `${done} before this went wrong: ${failure.message}`);
  }

  async reconcileFields(vaultIds, options) {
    await this.keys();
    const api = await this.api();
    const wanted = new Set(Array.isArray(vaultIds) ? vaultIds : []);
    const list = wanted.size ? (await this.entries()).filter((e) => wanted.has(e.vault)) : [];
    const outcome = reconcileItemFields(
      list.map((e) => e.item),
      options ?? {},
    );
    let updated = 0;
    let changedElsewhere = 0;
    const stamp = now();
    const failure = await inGroups(outcome.changes, UPLOAD_GROUP, async ({ index, item }) => {
      const entry = list[index];
      const { key, version } = await this.vaultKey(entry.vault);
      const record = normalize({ ...item, updatedAt: stamp });
      const ciphertext = await seal(key, itemAad(entry.vault, version, entry.id), record);
      try {
        await api.updateItem(entry.id, { ciphertext, key_version: version, revision: entry.revision });
        updated++;
      } catch (error) {
        if (error instanceof ApiError && error.status === 409 && error.code === "conflict") changedElsewhere++;
        else throw error;
      }
    });
    if (failure) {
      await this.failAfterSync(failure, "update-failed", `Updated ${updated} of ${outcome.changes.length}`);
    }
    await this.sync();
    return { filled: outcome.filled, same: outcome.same, left: outcome.left, updated, changedElsewhere };
  }

  // ------------------------------------------------------------------ site icons

  async siteIcons(domains, { ask = true } = {}) {
    const icons = {};
    let missing = [];
    try {
      const sites = [...new Set((Array.isArray(domains) ? domains : []).filter((d) => typeof d === "string" && SITE.test(d)))];
      if (sites.length === 0 || !(await this.settings()).siteIcons) return { icons, missing };
      let kept = {};
      try {
        kept = (await this.icons.getMany(sites)) ?? {};
      } catch {
        kept = {};
      }
      const at = Date.now();
      for (const site of sites) {
        const record = Object.hasOwn(kept, site) ? kept[site] : null;
        if (record) icons[site] = record.icon ?? null;
        if (!isFresh(record, at)) missing.push(site);
      }
      const device = await this.local.get("device");
      if (!ask || missing.length === 0 || !device?.token) return { icons, missing };
      const session = this.epoch;
      const iconEpoch = this.iconEpoch;
      const batch = missing.slice(0, BATCH);
      let reply;
      try {
        reply = await (await this.api()).siteIcons(batch);
      } catch {
        return { icons, missing };
      }
      const answered = isRecord(reply?.icons) ? reply.icons : {};
      const fresh = {};
      const received = Date.now();
      for (const site of batch) {
        if (!Object.hasOwn(answered, site)) continue;
        const value = answered[site];
        // Only a picture is ever kept, never an address to load something from.
        const icon = typeof value === "string" && value.startsWith("data:image/") ? value : null;
        fresh[site] = { icon, at: received };
        icons[site] = icon;
      }
      try {
        // Signed out or icons turned off while asking: the sites of the logins stay off the disk.
        const keep = (await this.settings()).siteIcons;
        if (keep && session === this.epoch && iconEpoch === this.iconEpoch) await this.icons.putMany(fresh);
      } catch {
        // shown this time, asked for again next time
      }
      missing = missing.filter((site) => !Object.hasOwn(fresh, site));
      return { icons, missing };
    } catch {
      return { icons, missing };
    }
  }

  async forgetIcons() {
    this.iconEpoch++;
    try {
      await this.icons.clear();
    } catch {
      // nothing to do: the copy is decoration
    }
  }

  // ------------------------------------------------------------------ device unlock with a passkey

  async deviceUnlockState() {
    const [settings, record, asked] = await Promise.all([
      this.settings(),
      this.local.get("deviceUnlock"),
      this.session.get("deviceUnlockAsked"),
    ]);
    return {
      on: Boolean(settings.deviceUnlock),
      ready: Boolean(record?.sealed),
      unsupported: Boolean(record?.unsupported),
      asked: Boolean(asked),
      credentialId: record?.credentialId ?? "",
      salt: record?.salt ?? "",
    };
  }

  async deviceUnlockUser() {
    const account = await this.local.get("account");
    if (!account) throw new VaultError("signed-out", SIGN_IN_FIRST);
    await this.session.set("deviceUnlockAsked", true);
    const digest = await sha256(`${DEVICE_LABEL}/${account.user?.id ?? ""}`);
    const email = account.user?.email ?? "";
    return { id: b64url(digest.subarray(0, 16)), name: email, displayName: account.user?.name || email };
  }

  async keepForDevice({ credentialId, salt, secret } = {}) {
    const keys = await this.session.get("keys");
    if (!keys) throw new VaultError("locked", LOCKED);
    const idOk = typeof credentialId === "string" && credentialId.length >= 16 && credentialId.length <= 1400 && B64URL.test(credentialId);
    const saltOk = typeof salt === "string" && salt.length === 43 && B64URL.test(salt);
    if (!idOk || !saltOk) {
      throw new VaultError("bad-request", "This computer's passkey didn't come back as it should. Try again.");
    }
    const key = await deviceKey(secret);
    const { ecdh, sign, pkcs8 } = keys.identity;
    const sealed = await seal(key, DEVICE_LABEL, { ecdh, sign, pkcs8 });
    await this.local.set("deviceUnlock", { credentialId, salt, ecdh, sign, sealed });
    await this.updateSettings({ deviceUnlock: true });
    return this.deviceUnlockState();
  }

  async deviceUnlockUnsupported() {
    await this.local.set("deviceUnlock", { unsupported: true });
    return this.deviceUnlockState();
  }

  async forgetDeviceUnlock({ off = false } = {}) {
    if (off) await this.updateSettings({ deviceUnlock: false });
    else await this.local.remove("deviceUnlock");
    return this.deviceUnlockState();
  }

  async unlockWithDevice(secret) {
    const record = await this.local.get("deviceUnlock");
    if (!record?.sealed) {
      throw new VaultError("device-off", "This computer doesn't keep your keys. Unlock with your Zentra password.");
    }
    const key = await deviceKey(secret);
    let kept;
    try {
      kept = await open(key, DEVICE_LABEL, record.sealed);
    } catch {
      await this.local.remove("deviceUnlock");
      throw new VaultError("device-reset", DEVICE_RESET);
    }
    try {
      await this.unlockWithIdentity(kept);
    } catch (error) {
      if (error instanceof VaultError && error.code === "stale-keys") {
        await this.local.remove("deviceUnlock");
        throw new VaultError("stale-keys", DEVICE_STALE);
      }
      throw error;
    }
  }
}
