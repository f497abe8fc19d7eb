// Items in vaults: the opened list, the vault summaries, saving, deleting and moving items.

import { itemAad, metaAad, open, openBytes, readOpened, seal, unb64, uuid } from "../crypto.js";
import { ApiError } from "../api.js";
import { forgetItemTexts, normalize, now } from "../items.js";
import { VaultError, CONFLICT, isRecord, sameSealed } from "./common.js";
import { openInSlices } from "./listing.js";

// How long a deleted item can be brought back; the page offers it for 10 s of that.
export const RESTORE_MS = 60000;
export const RESTORE_GONE = "This item can no longer be brought back.";

export const itemMethods = {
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
  },

  // Items whose sealed record and vault key are what they were when last opened are not opened
  // again: after a save or a sync only what changed costs work. What was opened is dropped with
  // the keys (lock, sign-out, another identity).
  async openEntries() {
    const generation = this.openedGeneration;
    const keys = await this.keys();
    const cache = await this.cache();
    const vaultKeys = new Map();
    for (const [id, held] of Object.entries(keys.vaults ?? {})) vaultKeys.set(id, { v: held.v, k: held.k, key: unb64(held.k) });
    const kept = generation === this.openedGeneration && this.openedItems ? this.openedItems : new Map();
    const next = new Map();
    const records = Object.values(cache.items ?? {});
    // Kept items cost no asynchronous call: after a save only the saved item waits for WebCrypto.
    const opened = new Array(records.length).fill(null);
    const waiting = [];
    for (let i = 0; i < records.length; i++) {
      const record = records[i];
      const held = vaultKeys.get(record.vault);
      if (!held || held.v !== record.key_version || !record.ciphertext) continue;
      const before = kept.get(record.id);
      // A record read back from the store is a new object with the same fields; the server's copy
      // of this device's own save differs only in when and by whom, and needs no opening.
      if (before && before.k === held.k && (before.record === record || sameSealed(before.record, record))) {
        let entry = before.entry;
        if (entry.updatedAt !== record.updated_at || entry.updatedBy !== record.updated_by) {
          entry = { ...entry, updatedAt: record.updated_at, updatedBy: record.updated_by };
        }
        next.set(record.id, { record, k: held.k, entry });
        opened[i] = entry;
        continue;
      }
      waiting.push(i);
    }
    // Opened without holding a frame while thousands are opened after unlocking (the list is
    // drawn from the index meanwhile): see openInSlices.
    await openInSlices(
      waiting.length,
      (n) => {
        const record = records[waiting[n]];
        return openBytes(vaultKeys.get(record.vault).key, itemAad(record.vault, record.key_version, record.id), record.ciphertext);
      },
      (n, bytes) => {
        // One bad item never breaks the list.
        if (bytes === null) return;
        const i = waiting[n];
        const record = records[i];
        let item;
        try {
          item = normalize(readOpened(bytes));
        } catch {
          return;
        }
        const entry = {
          id: record.id,
          vault: record.vault,
          revision: record.revision,
          keyVersion: record.key_version,
          item,
          updatedAt: record.updated_at,
          updatedBy: record.updated_by,
        };
        next.set(record.id, { record, k: vaultKeys.get(record.vault).k, entry });
        opened[i] = entry;
      },
    );
    const list = opened.filter(Boolean);
    if (generation === this.openedGeneration) {
      this.openedItems = next;
      this.indexOpened(list);
    }
    // Forgotten meanwhile (a sync, a key change, a lock): this caller still gets the list it
    // asked for; later callers get a new one.
    return list;
  },

  forgetOpened() {
    this.openedItems = null;
    this.importedItems = null;
    this.listed = null;
    forgetItemTexts();
    this.openedGeneration++;
  },

  async entry(id) {
    return (await this.entries()).find((e) => e.id === id) ?? null;
  },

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
  },

  async saveItem({ id, vault, revision, item } = {}) {
    const session = this.epoch;
    // Read while the rest goes on: who saves, for the record kept at once.
    const author = this.local.get("account");
    author.catch(() => {});
    const api = await this.api();
    // An existing item is sealed for the vault it is in: sealing it for another would leave a
    // record that nobody can open again.
    const cached = id ? (await this.cache()).items?.[id] : null;
    const vaultId = cached?.vault ?? vault;
    const { key, version } = await this.vaultKey(vaultId);
    const record = normalize({ ...(isRecord(item) ? item : {}), updatedAt: now() });
    if (!id) {
      const newId = uuid();
      const create = async (held) => {
        const body = { id: newId, vault: vaultId, key_version: held.version, ciphertext: await seal(held.key, itemAad(vaultId, held.version, newId), record) };
        const answer = await api.createItem(body);
        return { ...body, revision: answer?.revision ?? 1 };
      };
      let created;
      try {
        created = await create({ key, version });
      } catch (error) {
        // The vault moved to a new key on another device: sync to get it and try once more.
        // A second refusal is reported as it is.
        if (!(error instanceof ApiError && error.status === 409 && error.code === "stale-key")) throw error;
        await this.sync();
        const fresh = await this.vaultKey(vaultId);
        if (fresh.version === version) throw error;
        created = await create(fresh);
      }
      await this.keepSaved(created, record, await author, session);
      return newId;
    }
    const ciphertext = await seal(key, itemAad(vaultId, version, id), record);
    let answer;
    try {
      answer = await api.updateItem(id, { ciphertext, key_version: version, revision });
    } catch (error) {
      if (!(error instanceof ApiError) || error.status !== 409) throw error;
      await this.sync();
      if (error.code !== "conflict") throw error;
      const serverRevision = error.body?.item?.revision ?? (await this.cache()).items?.[id]?.revision;
      throw new VaultError("conflict", CONFLICT, { revision: serverRevision });
    }
    const saved = Number.isInteger(answer?.revision) ? answer.revision : Number(revision) + 1;
    await this.keepSaved({ id, vault: vaultId, key_version: version, revision: saved, ciphertext }, record, await author, session);
    return id;
  },

  // Keeps an item the server has just taken (`sent`, sealed from `item`) in the cache at once, so
  // the list answers without another round trip; the sync started here brings whatever else
  // changed a moment later.
  async keepSaved(sent, item, account, session) {
    await this.keepAllSaved([{ sent, item }], account, session);
  },

  // The same for many at once (an import), in one cache write. A revision the cache holds already
  // (or a later one) is kept.
  async keepAllSaved(saved, account, session) {
    const by = String(account?.user?.name || account?.user?.email || "");
    const at = new Date().toISOString();
    const kept = await this.changeCache((current) => {
      const vaults = new Set(current.vaults.map((v) => v.id));
      const put = [];
      const items = { ...current.items };
      for (const { sent, item } of saved) {
        const have = items[sent.id];
        if ((have && Number(have.revision) >= sent.revision) || !vaults.has(sent.vault)) continue;
        const record = Object.freeze({
          id: sent.id, vault: sent.vault, key_version: sent.key_version, revision: sent.revision,
          ciphertext: sent.ciphertext, updated_at: at, updated_by: by,
        });
        items[sent.id] = record;
        put.push({ record, item });
      }
      if (put.length === 0) return null;
      return { cache: { ...current, items }, change: { put: put.map((p) => p.record) }, result: put };
    }, session);
    if (kept) await this.keepOpened(kept);
    this.syncSoon();
  },

  // The opened list with records changed by this device: the items they were sealed from are put
  // in their places (as opening them would give them), and the others stay as they are, so the
  // next list costs nothing in proportion to the vault. Without an opened list, the next one is
  // made anew.
  async keepOpened(changed) {
    const generation = this.openedGeneration;
    const building = this.index;
    const keys = (await this.session.get("keys"))?.vaults ?? {};
    const fits = changed.every(({ record, item }) => item && keys[record.vault]?.v === record.key_version);
    if (!building || !this.openedItems || generation !== this.openedGeneration || building !== this.index || !fits) {
      this.forgetEntries();
      return;
    }
    const entries = new Map();
    for (const { record, item } of changed) {
      entries.set(record.id, {
        record,
        k: keys[record.vault].k,
        entry: {
          id: record.id,
          vault: record.vault,
          revision: record.revision,
          keyVersion: record.key_version,
          item: normalize(JSON.parse(JSON.stringify(item))),
          updatedAt: record.updated_at,
          updatedBy: record.updated_by,
        },
      });
    }
    const next = building.then((list) => {
      if (generation !== this.openedGeneration) return list;
      for (const [id, opened] of entries) {
        this.openedItems?.set(id, opened);
        const index = this.listed?.get(opened.record.vault);
        if (index) this.listFromOpened(index, opened.entry);
      }
      if (this.listed) this.saveIndexesLater();
      const out = list.map((e) => entries.get(e.id)?.entry ?? e);
      const listed = new Set(list.map((e) => e.id));
      for (const [id, opened] of entries) if (!listed.has(id)) out.push(opened.entry);
      return out;
    });
    this.index = next;
    next.catch(() => {
      if (this.index === next) this.index = null;
    });
  },

  async deleteItem(id) {
    const entry = await this.entry(id);
    if (!entry) return;
    await (await this.api()).deleteItem(id, entry.revision);
    // The opened record is kept a little while, so the person can take the deletion back.
    this.keepDeleted(entry);
    await this.sync();
  },

  keepDeleted(entry) {
    const at = Date.now();
    const kept = new Map([...(this.deleted ?? new Map())].filter(([, held]) => at - held.at < RESTORE_MS));
    kept.set(entry.id, { vault: entry.vault, item: entry.item, at });
    this.deleted = kept;
  },

  // Brings back an item deleted on this device a moment ago: the same record (history, created
  // time and all) as a new item in its vault. Gives the new id.
  async restoreItem(id) {
    const held = this.deleted?.get(id);
    if (!held || Date.now() - held.at >= RESTORE_MS) {
      this.deleted?.delete(id);
      throw new VaultError("not-found", RESTORE_GONE);
    }
    this.deleted.delete(id);
    try {
      return await this.saveItem({ vault: held.vault, item: held.item });
    } catch (error) {
      // Nothing was restored: the person may try again while the time lasts.
      this.deleted.set(id, held);
      throw error;
    }
  },

  forgetDeleted() {
    this.deleted = null;
  },

  async moveItem(id, targetVault) {
    const entry = await this.entry(id);
    if (!entry || entry.vault === targetVault) return id;
    const newId = await this.saveItem({ vault: targetVault, item: entry.item });
    await (await this.api()).deleteItem(id, entry.revision);
    await this.sync();
    return newId;
  },
};
