// The router of page messages: each message type maps onto one operation of the vault service
// (or of the host's platform object) and one reply shape. Failures are thrown; the host turns
// them into failure replies. A type without a row gets no answer at all (undefined), so a host can
// answer its own types first and "unknown" last.

import { generatePassword } from "./generator.js";
import { parseOtpauthLoose } from "./items.js";
import { totp } from "./totp.js";

export async function codeFor(item) {
  const text = item?.login?.totp;
  if (typeof text !== "string" || text === "") return null;
  try {
    const config = parseOtpauthLoose(text);
    return config ? await totp(config) : null;
  } catch {
    // A set-up that cannot make a code (a malformed address, a secret that is not base32) is
    // no code.
    return null;
  }
}

const signIns = {
  "sign-in": { intent: "link", prompt: "" },
  "sign-up": { intent: "link", prompt: "signup" },
  "unlock-zentra": { intent: "unlock", prompt: "" },
};

async function statusWithPlatform(vault, platform) {
  return { ...(await vault.status()), platform: platform.name };
}

const rows = {
  async status(m, { vault, platform }) {
    const reply = await statusWithPlatform(vault, platform);
    if (platform.deviceUnlock) reply.deviceUnlock = await vault.deviceUnlockState();
    return reply;
  },
  async settings(m, { vault }) {
    return vault.settings();
  },
  async "update-settings"(m, { vault }) {
    return vault.updateSettings(m.changes ?? {});
  },
  async "set-server"(m, { vault, platform }) {
    await vault.setServer(m.server);
    return statusWithPlatform(vault, platform);
  },
  async "auth-callback"(m, { vault }) {
    const result = await vault.completeSignIn({ search: m.search, hash: m.hash });
    return result?.retry ? { retry: result.retry } : { done: true };
  },
  async "sign-out"(m, { vault }) {
    await vault.signOut();
    return vault.status();
  },

  async "unlock-password"(m, { vault }) {
    await vault.unlockWithPassword(m.password);
    return vault.status();
  },
  async "previous-password"(m, { vault }) {
    await vault.providePreviousPassword(m.password);
    return vault.status();
  },
  async "start-over"(m, { vault }) {
    await vault.startOver();
    return vault.status();
  },
  async lock(m, { vault }) {
    await vault.lock();
    return vault.status();
  },

  async sync(m, { vault }) {
    // Asked for by the person ("Sync now"): the account too, so a sharing right or an
    // organisation granted meanwhile shows at once.
    if (typeof vault.refreshInBackground === "function") await vault.refreshInBackground();
    else await vault.sync();
    return {};
  },

  async entries(m, { vault }) {
    // Use is recorded first, so even a locked answer counts as activity.
    await vault.touch();
    // `list`: the entries as the list shows them, quickly, with cut-down items (`partial`).
    if (m.list === true) return { entries: await vault.listEntries() };
    return { entries: await vault.entries() };
  },
  async vaults(m, { vault, local }) {
    const vaults = await vault.vaults();
    const account = await local.get("account");
    return { vaults, me: account?.user ?? null };
  },
  async "save-item"(m, { vault }) {
    return { id: await vault.saveItem(m.entry ?? {}) };
  },
  async "delete-item"(m, { vault }) {
    await vault.deleteItem(m.id);
    return {};
  },
  async "restore-item"(m, { vault }) {
    return { id: await vault.restoreItem(m.id) };
  },
  async "move-item"(m, { vault }) {
    return { id: await vault.moveItem(m.id, m.vault) };
  },
  async totp(m, { vault }) {
    const entry = await vault.entry(m.id);
    if (!entry) return {};
    return { code: await codeFor(entry.item) };
  },

  async "create-vault"(m, { vault }) {
    return { id: await vault.createSharedVault(m.name, m.description) };
  },
  async "rename-vault"(m, { vault }) {
    await vault.renameVault(m.id, m.name, m.description);
    return {};
  },
  async "delete-vault"(m, { vault }) {
    await vault.deleteVault(m.id);
    return {};
  },
  async "leave-vault"(m, { vault }) {
    await vault.leaveVault(m.id);
    return {};
  },
  async candidates(m, { vault }) {
    return { people: await vault.candidates(m.id, m.q) };
  },
  async "add-member"(m, { vault }) {
    await vault.addMember(m.id, m.person, m.role);
    return {};
  },
  async "set-role"(m, { vault }) {
    await vault.setRole(m.id, m.userId, m.role);
    return {};
  },
  async "remove-member"(m, { vault }) {
    await vault.removeMember(m.id, m.userId);
    return {};
  },
  async reshare(m, { vault }) {
    await vault.reshare(m.id, m.member);
    return {};
  },
  async "rotate-vault"(m, { vault }) {
    await vault.rotateVault(m.id);
    return {};
  },
  async devices(m, { vault }) {
    return { devices: await vault.devices() };
  },
  async "sign-out-device"(m, { vault }) {
    await vault.signOutDevice(m.keyId);
    return {};
  },

  async "device-unlock-user"(m, { vault }) {
    return vault.deviceUnlockUser();
  },
  async "device-unlock-on"(m, { vault }) {
    return vault.keepForDevice(m);
  },
  async "device-unlock-unsupported"(m, { vault }) {
    return vault.deviceUnlockUnsupported();
  },
  async "device-unlock-off"(m, { vault }) {
    return vault.forgetDeviceUnlock({ off: true });
  },
  async "device-unlock"(m, { vault }) {
    await vault.unlockWithDevice(m.secret);
    return vault.status();
  },

  async "import-items"(m, { vault }) {
    return vault.importItems(m.vault, m.items, { more: m.more === true, before: m.before, total: m.total });
  },
  async "export-items"(m, { vault }) {
    return vault.exportItems(m.vaults, m.format, m.password);
  },
  async "reconcile-fields"(m, { vault }) {
    return vault.reconcileFields(m.vaults, m.options);
  },

  async generate(m) {
    return { password: generatePassword(m.options ?? {}) };
  },
  async "site-icons"(m, { vault }) {
    return vault.siteIcons(m.domains, { ask: m.ask !== false });
  },
  async copy(m, { platform }) {
    await platform.copy(m.text == null ? "" : String(m.text));
    return {};
  },
};

for (const [type, { intent, prompt }] of Object.entries(signIns)) {
  rows[type] = async (m, { vault, platform }) => {
    const url = await vault.beginSignIn({ intent, prompt, ...platform.client });
    await platform.openUrl(url);
    return {};
  };
}

export async function handlePageMessage(message, { vault, local, platform }) {
  const type = message?.type;
  if (typeof type !== "string") throw new TypeError("A page message needs a type.");
  if (type.startsWith("device-unlock") && !platform?.deviceUnlock) return undefined;
  if (!Object.hasOwn(rows, type)) return undefined;
  return rows[type](message, { vault, local, platform });
}
