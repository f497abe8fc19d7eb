// Shared vaults, their members and their keys, and the account's devices.

import { itemAad, metaAad, newVaultKey, open, seal, uuid } from "../crypto.js";
import { VaultError } from "./common.js";

export const sharingMethods = {
  async myIdentity() {
    const keys = await this.keys();
    return { me: await this.me(), keys };
  },

  async createSharedVault(name, description = "") {
    const { me, keys } = await this.myIdentity();
    const id = uuid();
    const key = newVaultKey();
    const envelope = await this.wrapFor(keys, me, { id, version: 1, key }, { id: me, version: keys.identity.version, ecdh: keys.identity.ecdh });
    const meta = await seal(key, metaAad(id, 1), { name: String(name ?? ""), description: String(description ?? "") });
    await (await this.api()).createVault({ id, kind: "shared", meta, envelope });
    await this.sync();
    return id;
  },

  async renameVault(vaultId, name, description = "") {
    const { key, version } = await this.vaultKey(vaultId);
    const meta = await seal(key, metaAad(vaultId, version), { name: String(name ?? ""), description: String(description ?? "") });
    await (await this.api()).updateVault(vaultId, meta);
    await this.sync();
  },

  async deleteVault(vaultId) {
    await (await this.api()).deleteVault(vaultId);
    await this.sync();
  },

  async candidates(vaultId, q = "") {
    return (await (await this.api()).candidates(vaultId, q)).people ?? [];
  },

  async envelopeFor(vaultId, person) {
    const { me, keys } = await this.myIdentity();
    const { key, version } = await this.vaultKey(vaultId);
    return this.wrapFor(keys, me, { id: vaultId, version, key }, {
      id: person?.user?.id,
      version: person?.identity?.version,
      ecdh: person?.identity?.ecdh,
    });
  },

  async addMember(vaultId, person, role = "editor") {
    const envelope = await this.envelopeFor(vaultId, person);
    await (await this.api()).putMember(vaultId, person.user.id, { role: role || "editor", envelope });
    await this.sync();
  },

  async reshare(vaultId, member) {
    const envelope = await this.envelopeFor(vaultId, member);
    await (await this.api()).putMember(vaultId, member.user.id, { envelope });
    await this.sync();
  },

  async setRole(vaultId, userId, role) {
    await (await this.api()).putMember(vaultId, userId, { role });
    await this.sync();
  },

  async removeMember(vaultId, userId) {
    const reply = await (await this.api()).removeMember(vaultId, userId);
    await this.sync();
    if (reply?.rotate) await this.rotateVault(vaultId);
  },

  async leaveVault(vaultId) {
    await (await this.api()).removeMember(vaultId, await this.me());
    await this.sync();
  },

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
  },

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
  },

  async devices() {
    return (await (await this.api()).devices()).devices ?? [];
  },

  async signOutDevice(keyId) {
    await (await this.api()).signOutDevice(keyId);
  },
};
