import { BRAND_CONFIG } from "../../shared/brand";
import { buildPresenceActivity, toWebUrl, type PresenceInput } from "../../shared/format";
import type { TranslateFn } from "../../shared/i18n";
import { appApi } from "../appApi";

export type { PresenceInput };

const MODE_LABEL_KEYS: Record<string, string> = {
  "mode.direct": "home.mode.direct",
  "mode.split": "home.mode.split",
  "mode.smart": "home.mode.smart",
  "mode.global": "home.mode.global",
};

export function presenceTexts(
  t: TranslateFn,
  state: string,
  modeKey: string,
  node: { id?: string | null; name?: string | null } | null,
): Pick<PresenceInput, "titleText" | "subtitleText" | "websiteButtonText" | "registerButtonText"> {
  const status = t(state === "connected" || state === "connecting" ? "discordPresence.status.on" : "discordPresence.status.off");
  const mode = t(MODE_LABEL_KEYS[modeKey] ?? "home.mode.smart");
  let subtitleText: string;
  const nodeName = (node?.name ?? "").trim() || (node?.id ?? "").trim();
  if (modeKey === "mode.smart") subtitleText = t("discordPresence.autoNode");
  else if ((modeKey === "mode.split" || modeKey === "mode.global") && nodeName) subtitleText = t("discordPresence.node", { node: nodeName });
  else subtitleText = t("discordPresence.noNode");
  return {
    titleText: t("discordPresence.title", { mode, status }),
    subtitleText,
    websiteButtonText: t("discordPresence.button.website"),
    registerButtonText: t("discordPresence.button.register"),
  };
}

/**
 * Publishes the activity through the core, one operation after another, and sends an
 * activity only when it differs from the last one the core accepted.
 */
export class PresencePublisher {
  private lastKey: string | null = null;
  private tail: Promise<void> = Promise.resolve();

  constructor(private readonly applicationId: string = BRAND_CONFIG.discordApplicationId) {}

  publish(input: PresenceInput): Promise<void> {
    return this.enqueue(async () => {
      const applicationId = this.applicationId.trim();
      if (!applicationId) return;
      const homepage = toWebUrl(BRAND_CONFIG.homePageUrl.trim());
      const key = JSON.stringify([
        input.state,
        input.titleText,
        input.subtitleText,
        input.websiteButtonText,
        input.registerButtonText,
        homepage,
        toWebUrl(input.affiliateInviteUrl ?? ""),
        input.connectedAtMs,
      ]);
      if (key === this.lastKey) return;
      const reply = await appApi().discord.syncPresence({
        applicationId,
        activityJson: JSON.stringify(buildPresenceActivity(input)),
      });
      if (!reply.ok) throw new Error(reply.error?.message ?? "discord:syncPresence failed");
      this.lastKey = key;
    });
  }

  stop(): Promise<void> {
    return this.enqueue(async () => {
      this.lastKey = null;
      const reply = await appApi().discord.stop();
      if (!reply.ok) throw new Error(reply.error?.message ?? "discord:stop failed");
    });
  }

  private enqueue(operation: () => Promise<void>): Promise<void> {
    this.tail = this.tail.then(operation).catch((error: unknown) => {
      this.lastKey = null;
      console.warn("[discord-presence] Failed to sync Discord activity", error);
    });
    return this.tail;
  }
}
