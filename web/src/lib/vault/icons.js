// Site icons: kept answers first, the server asked for the rest, nothing kept once the session
// or the setting that asked for them has ended.

import { BATCH, isFresh } from "../icons.js";
import { SITE, isRecord } from "./common.js";

export const iconMethods = {
  async siteIcons(domains, { ask = true } = {}) {
    const icons = {};
    let missing = [];
    try {
      const sites = [...new Set((Array.isArray(domains) ? domains : []).filter((d) => typeof d === "string" && SITE.test(d)))];
      if (sites.length === 0 || !(await this.settings()).siteIcons) return { icons, missing };
      let kept = {};
      try {
        kept = (await this.icons.getMany(sites)) ?? {};
      } catch {
        kept = {};
      }
      const at = Date.now();
      for (const site of sites) {
        const record = Object.hasOwn(kept, site) ? kept[site] : null;
        if (record) icons[site] = record.icon ?? null;
        if (!isFresh(record, at)) missing.push(site);
      }
      const device = await this.local.get("device");
      if (!ask || missing.length === 0 || !device?.token) return { icons, missing };
      const session = this.epoch;
      const iconEpoch = this.iconEpoch;
      const batch = missing.slice(0, BATCH);
      let reply;
      try {
        reply = await (await this.api()).siteIcons(batch);
      } catch {
        return { icons, missing };
      }
      const answered = isRecord(reply?.icons) ? reply.icons : {};
      const fresh = {};
      const received = Date.now();
      for (const site of batch) {
        if (!Object.hasOwn(answered, site)) continue;
        const value = answered[site];
        // Only a picture is ever kept, never an address to load something from.
        const icon = typeof value === "string" && value.startsWith("data:image/") ? value : null;
        fresh[site] = { icon, at: received };
        icons[site] = icon;
      }
      try {
        // Signed out or icons turned off while asking: the sites of the logins stay off the disk.
        const keep = (await this.settings()).siteIcons;
        if (keep && session === this.epoch && iconEpoch === this.iconEpoch) await this.icons.putMany(fresh);
      } catch {
        // shown this time, asked for again next time
      }
      missing = missing.filter((site) => !Object.hasOwn(fresh, site));
      return { icons, missing };
    } catch {
      return { icons, missing };
    }
  },

  async forgetIcons() {
    this.iconEpoch++;
    try {
      await this.icons.clear();
    } catch {
      // nothing to do: the copy is decoration
    }
  },
};
