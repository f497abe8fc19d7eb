// The settings and devices pages. The vault page serves several hosts; the status's platform
// decides which rows show ("desktop" here, "web", or a host that fills web pages).

import { aiMark, h, icon, rpc, toast } from "../ui/dom.js";
import { clearSiteIcons, loadSiteIcons } from "../ui/site-icons.js";
import { computerUnlock, errorBox, load, registerPage, setDetail, state } from "./page.js";
import { exportSection } from "./export.js";
import { checkbox, controlRow, menu } from "./parts.js";

function platformOf(status) {
  return status?.platform ?? "";
}

// What ends a session on this host, for the lock texts.
export function quitsText(platform) {
  if (platform === "desktop") return "you quit Zentra Pass";
  if (platform === "web") return "you close or reload this page";
  return "the browser quits";
}

export function lockChoices(platform) {
  return [
    [1, "After 1 minute"],
    [5, "After 5 minutes"],
    [15, "After 15 minutes"],
    [30, "After 30 minutes"],
    [60, "After 1 hour"],
    [240, "After 4 hours"],
    [0, `Only when ${quitsText(platform)}`],
  ];
}

// Stores one setting; the control keeps what the person chose even when storing fails.
async function store(key, value) {
  try {
    await rpc({ type: "update-settings", changes: { [key]: value } });
    toast("Saved");
    return true;
  } catch (error) {
    toast(error.message);
    return false;
  }
}

function settingSwitch(settings, key, label, hint, after) {
  const box = checkbox(settings[key] === true, label);
  box.addEventListener("change", async () => {
    if ((await store(key, box.checked)) && after) after(box.checked);
  });
  return controlRow(label, box, hint);
}

function unlockRow(unlock) {
  const box = checkbox(unlock.on, `Unlock with ${unlock.name}`);
  const problem = h("div", { class: "warn-text" }, unlock.problem ?? "");
  box.addEventListener("change", async () => {
    box.disabled = true;
    let current = unlock;
    try {
      if (box.checked) {
        await current.turnOn();
        toast(`${current.name} unlocks Zentra Pass`);
      } else {
        await current.turnOff();
        toast(`${current.name} turned off`);
      }
    } catch (error) {
      if (error?.code !== current.canceled) {
        const text = current.explain(error);
        if (text) toast(text);
      }
    }
    try {
      state.status = await rpc({ type: "status" });
    } catch {
      // keep the status we had
    }
    current = computerUnlock(state.status) ?? current;
    box.checked = current.on === true;
    problem.textContent = current.problem ?? "";
    box.disabled = false;
  });
  return [controlRow(`Unlock with ${unlock.name}`, box, unlock.hint), problem];
}

// "Start Zentra Pass when you log in": an entry in the desktop's autostart folder, kept by the
// program itself rather than in the settings record. Nothing shows where the host can't do it.
async function autostartRow() {
  let current;
  try {
    current = await rpc({ type: "autostart" });
  } catch {
    return null;
  }
  if (!current?.available) return null;
  const label = "Start Zentra Pass when you log in";
  const box = checkbox(current.enabled === true, label);
  box.addEventListener("change", async () => {
    box.disabled = true;
    try {
      const now = await rpc({ type: "autostart-set", enabled: box.checked });
      box.checked = now.enabled === true;
      toast("Saved");
    } catch (error) {
      toast(error.message);
    } finally {
      box.disabled = false;
    }
  });
  return controlRow(label, box, "It starts in the background; its window opens when you open Zentra Pass.");
}

function updatesPanel(version) {
  const button = h("button", { class: "btn", type: "button" }, "Check for Updates");
  button.addEventListener("click", async () => {
    button.disabled = true;
    button.textContent = "Checking…";
    try {
      // The program shows what it found in a dialog of its own.
      await rpc({ type: "check-for-updates" });
    } catch (error) {
      toast(error.message);
    } finally {
      button.disabled = false;
      button.textContent = "Check for Updates";
    }
  });
  return [
    h("h2", {}, "Updates"),
    h(
      "div",
      { class: "panel updates" },
      h(
        "div",
        { class: "switch" },
        h(
          "div",
          {},
          h("div", {}, version ? `Zentra Pass ${version}` : "Zentra Pass"),
          h("div", { class: "faint" }, "Zentra Pass checks for updates on its own every few hours. Check now to get a new version straight away."),
        ),
        button,
      ),
    ),
  ];
}

function accountField(label, value) {
  return h("div", { class: "detail-field" }, h("div", { class: "label" }, label), h("div", { class: "value" }, value ?? ""));
}

function fillingPanels(settings) {
  const never = Array.isArray(settings.neverSave) ? settings.neverSave : [];
  const neverRows =
    never.length === 0
      ? [h("p", { class: "faint" }, "None.")]
      : never.map((origin) =>
          h(
            "div",
            { class: "member" },
            h("div", { class: "text" }, origin),
            h(
              "button",
              {
                class: "btn ghost",
                type: "button",
                onclick: async () => {
                  if (await store("neverSave", never.filter((o) => o !== origin))) settingsPage();
                },
              },
              "Remove",
            ),
          ),
        );
  const smart = settingSwitch(
    settings,
    "smartDetection",
    "Find fields with the on-device model",
    "Runs once when a page loads to spot verification-code, card and address fields. Nothing about the page leaves this computer.",
  );
  smart.firstChild.firstChild.prepend(aiMark());
  return [
    h("h2", {}, "Filling"),
    h(
      "div",
      { class: "panel" },
      settingSwitch(settings, "inlineMenu", "Offer logins when you click a field", "A menu opens under sign-in, code, card and address fields you click."),
      smart,
      settingSwitch(settings, "copyTotpAfterFill", "Copy the verification code after filling a login", "Ready to paste on the next step."),
      settingSwitch(settings, "offerToSave", "Offer to save new logins"),
    ),
    h("h2", {}, "Never offer to save on"),
    h("div", { class: "panel" }, neverRows),
  ];
}

export async function settingsPage() {
  const status = state.status ?? {};
  const platform = platformOf(status);
  const desktop = platform === "desktop";
  const fills = platform !== "desktop" && platform !== "web";
  let settings;
  try {
    settings = await rpc({ type: "settings" });
  } catch (error) {
    setDetail(h("div", { class: "wrap" }, h("h1", {}, "Settings"), errorBox(error.message)));
    return;
  }
  let version = "";
  if (desktop) {
    try {
      version = String((await rpc({ type: "app-version" })).version ?? "");
    } catch {
      version = "";
    }
  }
  const quits = quitsText(platform);

  const lock = menu(lockChoices(platform), settings.autoLockMinutes, "Lock Zentra Pass");
  lock.addEventListener("change", () => store("autoLockMinutes", Number(lock.value)));
  const locking = [controlRow("Lock Zentra Pass", lock, `When you haven't used it for this long. It always locks when ${quits}.`)];
  const unlock = computerUnlock(status);
  if (unlock) locking.push(...unlockRow(unlock));
  if (desktop) {
    locking.push(
      settingSwitch(settings, "lockWhenComputerLocks", "Lock when your computer locks", "Also when it goes to sleep. What you copied from Zentra Pass is cleared too."),
    );
  } else if (fills && location.protocol.startsWith("moz-extension")) {
    // Firefox reports only that the computer is idle, never that it is locked.
    locking.push(
      settingSwitch(
        settings,
        "lockWhenComputerLocks",
        "Lock when your computer is left alone",
        "Firefox can't tell when your computer locks, so Zentra Pass locks once your computer has had no keyboard or mouse use for 5 minutes.",
      ),
    );
  } else if (fills) {
    locking.push(settingSwitch(settings, "lockWhenComputerLocks", "Lock when your computer locks"));
  }
  const starting = desktop ? await autostartRow() : null;

  const icons = settingSwitch(
    settings,
    "siteIcons",
    "Show websites' icons beside logins",
    "Zentra Pass sends each login's site, like github.com but never the full address, to its server, which fetches the icon once and keeps it for everyone. Turned off, nothing is sent and logins show their first letter.",
    (on) => {
      if (on) loadSiteIcons(state.entries.map((entry) => entry.item));
      else clearSiteIcons();
    },
  );

  const signOut = h(
    "button",
    {
      class: "btn danger",
      type: "button",
      onclick: async () => {
        const device = desktop ? "computer" : "browser";
        if (!confirm(`Sign out of Zentra Pass on this ${device}? Your vault stays safe on the server.`)) return;
        try {
          await rpc({ type: "sign-out" });
          await load();
        } catch (error) {
          toast(error.message);
        }
      },
    },
    desktop ? "Sign out of this computer" : "Sign out of this browser",
  );

  setDetail(
    h(
      "div",
      { class: "wrap settings-page" },
      h("h1", {}, "Settings"),
      h("h2", {}, "Locking"),
      h("div", { class: "panel locking" }, locking),
      starting ? [h("h2", {}, "Starting"), h("div", { class: "panel starting" }, starting)] : null,
      fills
        ? fillingPanels(settings)
        : h("p", { class: "faint" }, "Zentra Pass fills logins in Chrome and Zentra Browser through the Zentra Pass extension, which you sign in to separately."),
      h("h2", {}, "Website icons"),
      h("div", { class: "panel" }, icons),
      desktop ? updatesPanel(version) : null,
      desktop ? exportSection() : null,
      h("h2", {}, "Account"),
      h(
        "div",
        { class: "panel account" },
        accountField("Signed in as", status.email),
        status.organization?.name ? accountField("Organization", status.organization.name) : null,
        accountField("Server", status.server),
      ),
      h("div", { class: "toolbar" }, signOut),
    ),
  );
}

// ---------------------------------------------------------------------------------------------
// Devices

export function lastUsed(device) {
  const at = device?.last_seen_at;
  if (at === null || at === undefined || at === "" || at === 0) return "Not used yet";
  const when = new Date(typeof at === "number" && at < 1e12 ? at * 1000 : at);
  if (Number.isNaN(when.getTime())) return "Not used yet";
  return `Last used ${when.toLocaleString()}`;
}

export async function devicesPage() {
  let devices;
  try {
    devices = (await rpc({ type: "devices" })).devices ?? [];
  } catch (error) {
    setDetail(h("div", { class: "wrap" }, errorBox(error.message)));
    return;
  }
  const rows = devices.map((device) => {
    const name = String(device.name ?? "");
    const current = device.current === true;
    return h(
      "div",
      { class: "member", dataset: { key: device.key_id } },
      h("div", { class: "avatar soft" }, icon("devices")),
      h("div", { class: "text" }, h("div", {}, name + (current ? " (this one)" : "")), h("div", { class: "faint" }, lastUsed(device))),
      current
        ? null
        : h(
            "button",
            {
              class: "btn danger",
              type: "button",
              onclick: async () => {
                if (!confirm(`Sign ${name} out of Zentra Pass?`)) return;
                try {
                  await rpc({ type: "sign-out-device", keyId: device.key_id });
                } catch (error) {
                  toast(error.message);
                  return;
                }
                await devicesPage();
              },
            },
            "Sign out",
          ),
    );
  });
  setDetail(
    h(
      "div",
      { class: "wrap devices-page" },
      h("h1", {}, "Signed-in devices"),
      h("p", { class: "muted" }, "Signing a device out stops it syncing at once. What it already has stays encrypted on it, so change your Zentra password if one was lost."),
      h("div", { class: "panel" }, rows),
    ),
  );
}

registerPage("settings", () => settingsPage());
registerPage("devices", () => devicesPage());
