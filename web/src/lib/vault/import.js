// Importing items and tidying their fields, in groups of uploads.

import { itemAad, seal, uuid } from "../crypto.js";
import { ApiError } from "../api.js";
import { duplicateKey, reconcileFields as reconcileItemFields } from "../importers.js";
import { normalize, now } from "../items.js";
import { BATCH_BYTES, BATCH_ITEMS, VaultError, UPLOAD_GROUP, isRecord, inGroups } from "./common.js";

export const importMethods = {
  // `more`: further groups of the same file follow (the page sends a large file in parts, so it
  // can show progress and stop between them); the sync that brings the new items into the cache
  // then waits for the last part. `before` and `total` count the whole file for the failure text.
  async importItems(vaultId, items, { more = false, before = 0, total } = {}) {
    const session = this.epoch;
    const generation = this.openedGeneration;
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
    // Sealing is all local work: every item's starts at once, and a batch goes up as soon as its
    // own items are sealed, while the rest are still being sealed.
    const itemOf = new Map();
    const sealed = kept.map(async (item) => {
      const id = uuid();
      itemOf.set(id, item);
      return { id, vault: vaultId, key_version: version, ciphertext: await seal(key, itemAad(vaultId, version, id), item) };
    });
    let imported = 0;
    // What the server took, kept in the cache in one write once the last part is in (and the
    // items they were sealed from, so the list needs not open them again). Dropped on locking.
    this.importedItems ??= [];
    const taken = this.importedItems;
    const failure = await this.uploadNew(api, vaultId, version, sealed, (n, bodies) => {
      imported += n;
      for (const body of bodies) taken.push({ sent: { ...body, revision: 1 }, item: itemOf.get(body.id) });
    });
    const done = (Number.isInteger(before) && before > 0 ? before : 0) + imported;
    const whole = Number.isInteger(total) && total >= done ? total : done - imported + kept.length;
    if (failure) {
      this.importedItems = null;
      await this.failAfterSync(failure, "import-failed", `Imported ${done} of ${whole}`);
    }
    if (!more) {
      this.importedItems = null;
      // Locked meanwhile: the records are kept, the items they came from are not.
      const open = generation === this.openedGeneration;
      await this.keepAllSaved(open ? taken : taken.map(({ sent }) => ({ sent, item: null })), await this.local.get("account"), session);
    }
    return { imported, duplicates: incoming.length - kept.length };
  },

  // Creates sealed items (`sealing`: promises of their request bodies, in order): in batches of
  // many per request, a batch all or nothing; on a server without batches, one request per item
  // in groups of UPLOAD_GROUP. `counted(n, bodies)` hears of each success. Gives the first failure, after
  // which nothing more is sent.
  async uploadNew(api, vaultId, version, sealing, counted) {
    // Settled either way, so a failure that ends the upload early leaves no rejection unheard.
    const settled = sealing.map((p) => p.then((body) => ({ body }), (error) => ({ error })));
    let sent = 0;
    if (typeof api.createItems === "function") {
      let batch = [];
      let bytes = 0;
      const send = async () => {
        await api.createItems({ vault: vaultId, key_version: version, items: batch.map(({ id, ciphertext }) => ({ id, ciphertext })) });
        sent += batch.length;
        counted(batch.length, batch);
        batch = [];
        bytes = 0;
      };
      try {
        for (const next of settled) {
          const { body, error } = await next;
          if (error) throw error;
          if (batch.length === BATCH_ITEMS || (batch.length > 0 && bytes + body.ciphertext.length > BATCH_BYTES)) await send();
          batch.push(body);
          bytes += body.ciphertext.length;
        }
        if (batch.length > 0) await send();
        return null;
      } catch (error) {
        // A server from before batches refuses the first one: the items go one by one.
        if (!(sent === 0 && error instanceof ApiError && (error.status === 404 || error.status === 405))) return error;
      }
    }
    const rest = [];
    for (const next of settled.slice(sent)) {
      const { body, error } = await next;
      if (error) return error;
      rest.push(body);
    }
    return inGroups(rest, UPLOAD_GROUP, async (body) => {
      await api.createItem(body);
      counted(1, [body]);
    });
  },

  // A batch stopped part-way: bring the cache up to what did reach the server, then report
  // how far it got. The batch's own failure is the one to report, not the sync's.
  async failAfterSync(failure, fallbackCode, done) {
    try {
      await this.sync();
    } catch {
      // reported below instead
    }
    throw new VaultError(failure.code || fallbackCode, `${done} before this went wrong: ${failure.message}`);
  },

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
  },
};
