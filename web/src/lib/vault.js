// The vault service: the one object that owns the account, the keys, the vault cache and every
// change. Pages reach it only through page messages (pages.js); the host builds exactly one.
//
// State is presence: the session is unlocked exactly while the session area holds "keys", and the
// device is signed in exactly while the disk area's "device" record holds a token. Everything
// decrypted is derived from those and forgotten whenever they change.
//
// The service is one class whose methods live in the modules of vault/, one concern each; they
// reach each other only through `this`, so the modules import nothing of one another.

import { Api } from "./api.js";
import { IconStore } from "./icons.js";
import { accountMethods } from "./vault/account.js";
import { SIGN_IN_FIRST, VaultError } from "./vault/common.js";
import { exportMethods } from "./vault/export.js";
import { iconMethods } from "./vault/icons.js";
import { importMethods } from "./vault/import.js";
import { itemMethods } from "./vault/items.js";
import { listingMethods } from "./vault/listing.js";
import { sharingMethods } from "./vault/sharing.js";
import { syncMethods } from "./vault/sync.js";

export { deviceKey } from "./vault/account.js";
export { CONFLICT, DEVICE_RESET, DEVICE_STALE, NEEDS_ZENTRA, STALE_KEYS, UPLOAD_GROUP, VaultError } from "./vault/common.js";

export class VaultService {
  constructor({ local, session, keyStore, makeApi, icons } = {}) {
    this.local = local;
    this.session = session;
    this.keyStore = keyStore;
    this.makeApi = makeApi ?? ((server, token) => new Api(server, token));
    this.icons = icons ?? new IconStore();
    this.index = null;
    // The items opened from the cache, by id, with the sealed record and key each came from.
    this.openedItems = null;
    this.openedGeneration = 0;
    // The list index of each vault, opened (see listing.js): dropped with the opened items.
    this.listed = null;
    this.savingIndexes = false;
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
    // The sync a save started on its own (see syncSoon), and whether another follows the running one.
    this.quietSync = null;
    this.soonAfter = false;
    // Changes of the cache, one after another (see changeCache).
    this.cacheChanges = null;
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
    this.forgetOpened();
    this.forgetCache();
    this.forgetDeleted();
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
}

// Methods as a class would define them: not enumerable.
function install(target, ...sources) {
  for (const source of sources) {
    for (const [name, descriptor] of Object.entries(Object.getOwnPropertyDescriptors(source))) {
      if (Object.hasOwn(target, name)) throw new Error(`VaultService.${name} is defined twice`);
      Object.defineProperty(target, name, { ...descriptor, enumerable: false });
    }
  }
}

install(VaultService.prototype, accountMethods, syncMethods, itemMethods, listingMethods, sharingMethods, importMethods, exportMethods, iconMethods);
