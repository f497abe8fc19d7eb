// The account and its keys: the server address and settings, signing in and out, unlocking by
// password, by kept keys or by this computer's passkey, the previous password and starting over,
// and the session keys themselves.

import {
  b64url,
  deriveIdentity,
  handoffOpen,
  handoffStart,
  hkdfBits,
  importIdentity,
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
  wrapEnvelope,
} from "../crypto.js";
import { ApiError } from "../api.js";
import { DEFAULT_SERVER } from "../config.js";
import { DEFAULT_SETTINGS } from "../store.js";
import {
  B64URL,
  VaultError,
  NEEDS_ZENTRA,
  STALE_KEYS,
  DEVICE_STALE,
  DEVICE_RESET,
  SIGNED_OUT,
  SIGN_IN_FIRST,
  LOCKED,
  NEEDS_PREVIOUS,
  FORMER_EMAILS_KEPT,
  DEVICE_LABEL,
  isUnreachable,
  isRecord,
  sameJson,
} from "./common.js";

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

export const accountMethods = {
  async server() {
    const config = await this.local.get("config");
    return (isRecord(config) && typeof config.server === "string" && config.server) || DEFAULT_SERVER;
  },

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
  },

  async api() {
    const device = await this.local.get("device");
    return this.makeApi(await this.server(), (isRecord(device) && device.token) || "");
  },

  async settings() {
    const stored = await this.local.get("settings");
    return { ...DEFAULT_SETTINGS, ...(isRecord(stored) ? stored : {}) };
  },

  async updateSettings(changes) {
    const delta = isRecord(changes) ? changes : {};
    const next = { ...(await this.settings()), ...delta };
    await this.local.set("settings", next);
    if (delta.siteIcons === false) await this.forgetIcons();
    if (delta.deviceUnlock === false) await this.local.remove("deviceUnlock");
    return next;
  },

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
  },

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
    if (intent === "unlock") {
      query.set("intent", "unlock");
      // Unlocking is for the account this device knows: the page fills in its address.
      const email = (await this.local.get("account"))?.user?.email;
      if (typeof email === "string" && email !== "") query.set("login_hint", email);
    }
    if (prompt === "login" || prompt === "signup") query.set("prompt", prompt);
    return `${await this.server()}/account/link/?${query}`;
  },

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
      await this.removeCache();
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
  },

  // The server no longer knows this device's token: everything that needs it goes, and the
  // account and identity stay so the pages still know whose device this was.
  async signedOutByServer() {
    this.endSession();
    await this.lock();
    await this.removeCache("device", "deviceUnlock");
    this.forgetCache();
    await this.forgetIcons();
    this.emit("signed-out");
    return new VaultError("signed-out", SIGNED_OUT);
  },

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
  },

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
  },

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
    await this.removeCache("device", "account", "identity", "deviceUnlock");
    this.forgetCache();
    await this.forgetIcons();
  },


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
    let unreachable = false;
    try {
      refreshed = await this.refreshAccount();
    } catch (error) {
      if (error instanceof VaultError && error.code === "signed-out") throw error;
      unreachable = isUnreachable(error);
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
      // With no answer from the server the device's copy is what opens, without waiting for the
      // server a second time.
      const known = refreshed ? { identity: registered } : unreachable ? { identity: registered, offline: true } : null;
      await this.adopt(vault, null, identity, known, early);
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
  },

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
  },

  adoptVaultKey(vaultBytes, previousBytes, early = null) {
    return this.adopt(vaultBytes, previousBytes, null, null, early);
  },

  async adopt(vaultBytes, previousBytes, derived, refreshed, early = null) {
    const identity = derived ?? (await deriveIdentity(vaultBytes));
    const api = await this.api();
    let registered = refreshed?.identity;
    let offline = Boolean(refreshed?.offline);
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
  },

  async unlockWithIdentity(kept) {
    const account = await this.local.get("account");
    if (!account) throw new VaultError("signed-out", SIGN_IN_FIRST);
    const early = this.syncEarly();
    const { registered, offline } = await this.registeredIdentity();
    if (!registered || !sameIdentity(kept, registered)) throw new VaultError("stale-keys", STALE_KEYS);
    await this.setKeys(kept, registered.version);
    await this.opened(offline, early);
  },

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
  },

  // Unlocking syncs: the sync needs the device's token but no key, so it starts with the unlock
  // and goes over the network while the password key is derived. Null when another sync is
  // running already (unlocking then syncs once the keys are in).
  syncEarly() {
    if (this.syncing) return null;
    const run = this.startSync(false);
    run.catch(() => null);
    return run;
  },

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
    // The list is what the page asks for next: open its index now, then the items behind it.
    this.listEntries()
      .catch(() => null)
      .then(() => this.entries())
      .catch(() => null);
  },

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
  },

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
  },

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
  },

  async setKeys(identity, version) {
    await this.session.set("keys", {
      identity: { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8, version },
      vaults: {},
    });
    this.identityKeys = null;
    this.forgetOpened();
    this.forgetEntries();
    const kept = await this.local.get("deviceUnlock");
    if (kept?.sealed && !sameIdentity(kept, identity)) await this.local.remove("deviceUnlock");
  },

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
  },

  async lock() {
    await this.session.remove("keys", "rekey", "activity");
    this.identityKeys = null;
    this.forgetOpened();
    this.forgetEntries();
    this.forgetDeleted();
  },

  async touch() {
    await this.session.set("activity", Date.now());
  },

  async me() {
    const account = await this.local.get("account");
    return account?.user?.id;
  },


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
  },

  async deviceUnlockUser() {
    const account = await this.local.get("account");
    if (!account) throw new VaultError("signed-out", SIGN_IN_FIRST);
    await this.session.set("deviceUnlockAsked", true);
    const digest = await sha256(`${DEVICE_LABEL}/${account.user?.id ?? ""}`);
    const email = account.user?.email ?? "";
    return { id: b64url(digest.subarray(0, 16)), name: email, displayName: account.user?.name || email };
  },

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
  },

  async deviceUnlockUnsupported() {
    await this.local.set("deviceUnlock", { unsupported: true });
    return this.deviceUnlockState();
  },

  async forgetDeviceUnlock({ off = false } = {}) {
    if (off) await this.updateSettings({ deviceUnlock: false });
    else await this.local.remove("deviceUnlock");
    return this.deviceUnlockState();
  },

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
  },
};
