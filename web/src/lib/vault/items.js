// Items in vaults: the opened list, the vault summaries, saving, deleting and moving items.

import { itemAad, metaAad, open, openBytes, readOpened, seal, unb64, uuid } from "../crypto.js";
import { ApiError } from "../api.js";
import { forgetItemTexts, normalize, now } from "../items.js";
import { VaultError, CONFLICT, isRecord } from "./common.js";
import { openInSlices } from "./listing.js";

// The same sealed record: a record read back from the store is a new object with the same fields.
function sameRecord(a, b) {
  return (
    a === b ||
    (a.id === b.id &&
      a.vault === b.vault &&
      a.revision === b.revision &&
      a.key_version === b.key_version &&
      a.updated_at === b.updated_at &&
      a.updated_by === b.updated_by &&
      a.ciphertext === b.ciphertext)
  );
}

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
      if (before && before.k === held.k && sameRecord(before.record, record)) {
        next.set(record.id, before);
        opened[i] = before.entry;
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
