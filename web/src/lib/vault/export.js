// Exporting the vaults the account can read: the items as they are opened on this device, made
// into one of the export files (exports.js). Writing the file is the host's, where the person
// chooses it.

import { exportBitwardenJson, exportCsv, sealExport } from "../exports.js";
import { sortEntries } from "../items.js";
import { VaultError } from "./common.js";

export const EXPORT_KINDS = Object.freeze({
  sealed: { extension: "zpx", label: "" },
  csv: { extension: "csv", label: " (unprotected)" },
  json: { extension: "json", label: " (unprotected)" },
});

export const exportMethods = {
  // `vaultIds`: the vaults to export, or an empty list for every vault this device can open.
  // Gives {data, fileName, count}: the file's text, a name to offer, and how many items it holds.
  async exportItems(vaultIds, format, password, at = new Date()) {
    const kind = Object.hasOwn(EXPORT_KINDS, format) ? EXPORT_KINDS[format] : null;
    if (!kind) throw new VaultError("bad-format", "Choose what kind of file to export.");
    await this.keys();
    const readable = (await this.vaults()).filter((vault) => vault.open);
    const wanted = Array.isArray(vaultIds) ? vaultIds.filter((id) => typeof id === "string") : [];
    const chosen = wanted.length ? readable.filter((vault) => wanted.includes(vault.id)) : readable;
    const missing = wanted.length > 0 && chosen.length !== new Set(wanted).size;
    if (chosen.length === 0 || missing) {
      throw new VaultError("no-vault", "That vault isn't one you can export.");
    }
    const entries = sortEntries(await this.entries());
    const groups = chosen.map((vault) => ({
      name: vault.name,
      kind: vault.kind,
      items: entries.filter((entry) => entry.vault === vault.id).map((entry) => entry.item),
    }));
    const items = groups.flatMap((group) => group.items);
    let data;
    if (format === "sealed") {
      try {
        data = await sealExport(groups, password, { at });
      } catch (error) {
        if (error?.name === "ImportError") throw new VaultError("export-password", error.message);
        throw error;
      }
    } else if (format === "csv") {
      data = exportCsv(items);
    } else {
      data = exportBitwardenJson(items);
    }
    const day = at.toISOString().slice(0, 10);
    const which = chosen.length === 1 && readable.length > 1 ? ` ${chosen[0].name}` : "";
    const fileName = `Zentra Pass export${which} ${day}${kind.label}.${kind.extension}`.replace(/[\\/\u0000-\u001f]/g, "-");
    return { data, fileName, count: items.length };
  },
};
