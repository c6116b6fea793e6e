import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { buildAffiliateInviteUrl } from "../../shared/format";
import { useI18n } from "../../shared/i18n";
import { appApi, isObject } from "../appApi";
import { PresencePublisher, presenceTexts } from "./presence";

/** The window event the settings view dispatches after each save; its detail is the saved record. */
export const SETTINGS_CHANGED_EVENT = "vqz:settings-changed";

export interface PresenceInputs {
  isMountedRef: MutableRefObject<boolean>;
  vpnState: string;
  connectedAtMs: number | null;
  selectedModeKey: string;
  selectedNode: { id?: string | null; name?: string | null } | null;
  affiliateId: unknown;
  publisher?: PresencePublisher;
}

export function usePresencePublisher(inputs: PresenceInputs): void {
  const { t } = useI18n();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const publisherRef = useRef<PresencePublisher | null>(null);
  if (!publisherRef.current) publisherRef.current = inputs.publisher ?? new PresencePublisher();
  const { isMountedRef } = inputs;

  useEffect(() => {
    void (async () => {
      try {
        const reply = await appApi().settings.get();
        if (!isMountedRef.current || !reply.ok || !isObject(reply.data)) return;
        setEnabled(reply.data.discordPresenceEnabled !== false);
      } catch {
        if (isMountedRef.current) setEnabled(true);
      }
    })();
    const onSaved = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      if (isObject(detail) && typeof detail.discordPresenceEnabled === "boolean") setEnabled(detail.discordPresenceEnabled);
    };
    window.addEventListener(SETTINGS_CHANGED_EVENT, onSaved);
    return () => window.removeEventListener(SETTINGS_CHANGED_EVENT, onSaved);
  }, [isMountedRef]);

  const nodeId = inputs.selectedNode?.id ?? null;
  const nodeName = inputs.selectedNode?.name ?? null;
  const affiliateInviteUrl = buildAffiliateInviteUrl(inputs.affiliateId);

  useEffect(() => {
    const publisher = publisherRef.current!;
    if (enabled === null) return;
    if (!enabled) {
      void publisher.stop();
      return;
    }
    const texts = presenceTexts(t, inputs.vpnState, inputs.selectedModeKey, { id: nodeId, name: nodeName });
    void publisher.publish({ state: inputs.vpnState, ...texts, affiliateInviteUrl, connectedAtMs: inputs.connectedAtMs });
  }, [enabled, t, inputs.vpnState, inputs.selectedModeKey, nodeId, nodeName, affiliateInviteUrl, inputs.connectedAtMs]);

  useEffect(() => {
    const publisher = publisherRef.current!;
    return () => void publisher.stop();
  }, []);
}
