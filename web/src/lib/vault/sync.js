// Sync and vault keys: the one sync at a time, the vault cache it keeps, the vault keys it unwraps,
// the rotations it starts, and the personal vault every account has.

import { b64, newVaultKey, unb64, unwrapEnvelope, uuid, wrapEnvelope } from "../crypto.js";
import { ApiError } from "../api.js";
import { VaultError, NO_VAULT_KEY, isRecord, emptyCache, frozenCache, sameJson, sameSealed } from "./common.js";
import { readCache, removeCache, writeCache } from "./cache.js";

export const syncMethods = {
  // One sync at a time: a caller while one runs gets its result, and the caller that started it
  // changes the keys that are due.
  // A sync started on its own after a save (syncSoon) is not shared: it may have asked before this
  // caller's own change reached the server, so this caller's sync follows it.
  async sync({ full = false } = {}) {
    if (this.syncing && this.syncing === this.quietSync) {
      await this.syncing.catch(() => {});
      return this.sync({ full });
    }
    if (this.syncing) return this.syncing;
    const result = await this.startSync(full);
    await this.rotatePending(result);
    return result;
  },

  // Brings the server's record of what this device just saved, and whatever else changed, without
  // anybody waiting for it; a failure shows again at the next sync. One that is running may have
  // asked before the save: another follows it.
  syncSoon() {
    if (this.syncing) {
      if (!this.soonAfter) {
        this.soonAfter = true;
        this.syncing.catch(() => {}).then(() => {
          this.soonAfter = false;
          this.syncSoon();
        });
      }
      return;
    }
    const run = this.sync();
    const quiet = this.syncing;
    this.quietSync = quiet;
    run
      .catch((error) => {
        if (error?.code !== "signed-out") console.log("Zentra Pass: the sync after a save failed:", error?.message ?? error);
      })
      .finally(() => {
        if (this.quietSync === quiet) this.quietSync = null;
      });
  },

  startSync(full) {
    const run = this.syncOnce(full);
    this.syncing = run;
    const done = () => {
      if (this.syncing === run) this.syncing = null;
    };
    run.then(done, done);
    return run;
  },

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
    const records = Array.isArray(reply.items) ? reply.items : [];
    // Merged into the cache as it is when the answer comes, not as it was when asked: an item
    // saved meanwhile is kept unless the answer holds it at a later revision.
    const { changed, news, itemsChanged } = await this.changeCache((kept) => {
      // Asked for in full: what the cache held before does not count.
      const current = full ? emptyCache() : kept;
      // Copied only once something in it changes: this device's own saves coming back change nothing.
      let items = reply.full ? {} : current.items ?? {};
      let copied = Boolean(reply.full);
      const writable = () => {
        if (!copied) items = { ...items };
        copied = true;
        return items;
      };
      // What changed, so only that is written: the records that came, the ids that went.
      const put = new Map();
      const drop = new Set();
      // News for the page: anything but this device's own saves coming back from the server.
      let news = Boolean(reply.full) || !sameJson(vaults, current.vaults);
      for (const record of records) {
        const have = items[record.id];
        if (record.deleted) {
          if (have) {
            news = true;
            delete writable()[record.id];
          }
          put.delete(record.id);
          drop.add(record.id);
          continue;
        }
        if (have && Number(have.revision) > Number(record.revision)) continue;
        // This device's own save coming back: the record kept at the save stays (it differs only
        // in the time, the device's own instead of the server's), and so does everything made
        // from it (the opened item, its list index entry).
        if (have && sameSealed(have, record) && have.updated_by === record.updated_by) continue;
        news = true;
        writable()[record.id] = record;
        put.set(record.id, record);
        drop.delete(record.id);
      }
      // Items of a vault no longer listed go; with the same vaults as before only what came is looked at.
      const present = new Set(vaults.map((v) => v.id));
      const sameVaults = present.size === current.vaults.length && current.vaults.every((v) => present.has(v.id));
      for (const record of sameVaults && !reply.full ? records : Object.values(items)) {
        if (present.has(record.vault) || !Object.hasOwn(items, record.id)) continue;
        delete writable()[record.id];
        put.delete(record.id);
        drop.add(record.id);
        news = true;
      }
      const changed = reply.full || reply.cursor !== current.cursor || records.length > 0 || !sameJson(vaults, current.vaults);
      // A cursor that moved with nothing else is news as it always was.
      if (changed && records.length === 0) news = true;
      const itemsChanged = put.size > 0 || drop.size > 0 || Boolean(reply.full);
      if (!changed) return { result: { changed, news, itemsChanged } };
      // A full sync starts the list indexes over: they are built again from the items.
      const indexes = reply.full ? {} : current.indexes;
      return {
        cache: { cursor: reply.cursor, vaults, items, indexes },
        change: { full: Boolean(reply.full), put: [...put.values()], drop: [...drop] },
        result: { changed, news, itemsChanged },
      };
    }, epoch);
    this.stillSession(epoch);
    if (reply.identity) await this.local.set("identity", reply.identity);
    // The opened list stays while no item changed (this device's own saves coming back).
    if (itemsChanged) this.forgetEntries();
    let keysChanged = false;
    if (await this.session.get("keys")) keysChanged = await this.unwrapVaultKeys(vaults);
    this.lastSyncAt = Date.now();
    if ((changed && news) || keysChanged) this.emit("data");
    return reply;
  },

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
  },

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
    if (changed) this.forgetEntries();
    return changed;
  },

  async vaultKey(vaultId, version) {
    const keys = await this.keys();
    const held = isRecord(keys.vaults) ? keys.vaults[vaultId] : undefined;
    if (!held || (version !== undefined && version !== null && held.v !== version)) {
      throw new VaultError("no-key", NO_VAULT_KEY);
    }
    return { key: unb64(held.k), version: held.v };
  },

  cache() {
    if (!this.cached) {
      const epoch = this.epoch;
      const cacheEpoch = this.cacheEpoch;
      // A cache of the earlier layout is moved over only while nothing has removed it since.
      const mayWrite = () => epoch === this.epoch && cacheEpoch === this.cacheEpoch;
      const reading = readCache(this.local, mayWrite).then((value) => frozenCache(value ?? emptyCache()));
      this.cached = reading;
      reading.catch(() => {
        if (this.cached === reading) this.cached = null;
      });
    }
    return this.cached;
  },

  // Changes the cache one change at a time, each on the cache as the one before left it (a save
  // kept while a sync is out, and that sync's answer, both land). `mutate(current)` gives
  // { cache, change, result } to keep `cache` (see storeCache), or { result } alone to keep
  // nothing; the promise gives `result`.
  changeCache(mutate, session = this.epoch) {
    const run = (this.cacheChanges ?? Promise.resolve()).then(async () => {
      const current = await this.cache();
      this.stillSession(session);
      const next = mutate(current) ?? {};
      if (next.cache) await this.storeCache(next.cache, session, next.change);
      return next.result;
    });
    this.cacheChanges = run.catch(() => {});
    return run;
  },

  // Keeps `cache` as the vault cache. `change` says what differs from the cache before it
  // ({ full } or the records to `put` and the ids to `drop`), so only that is written; without
  // it everything is. Any number of records go in one write.
  async storeCache(cache, session = this.epoch, change = { full: true }) {
    this.stillSession(session);
    // Without `full` every record but those put came from the kept cache, frozen already.
    const kept = frozenCache(cache, change.full ? undefined : change.put ?? []);
    const epoch = this.cacheEpoch;
    // Readers in the meantime go to the store, which answers them after this write.
    this.cached = null;
    await writeCache(this.local, kept, change);
    if (epoch === this.cacheEpoch) this.cached = Promise.resolve(kept);
  },

  // Removes the stored cache, with `others` keys of the local area, in one write.
  async removeCache(...others) {
    this.forgetCache();
    await removeCache(this.local, ...others);
    // A read that reached the store before the removal kept nothing.
    this.forgetCache();
  },

  forgetCache() {
    this.cached = null;
    this.cacheEpoch++;
  },

  async ensurePersonalVault() {
    const cache = await this.cache();
    if (cache.vaults.some((v) => v.kind === "personal")) return;
    const { me, keys } = await this.myIdentity();
    const id = uuid();
    const key = newVaultKey();
    const envelope = await this.wrapFor(keys, me, { id, version: 1, key }, { id: me, version: keys.identity.version, ecdh: keys.identity.ecdh });
    await (await this.api()).createVault({ id, kind: "personal", meta: "", envelope });
    await this.sync();
  },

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
  },
};
