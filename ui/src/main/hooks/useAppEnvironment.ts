import { useEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import { BRAND_CONFIG } from "../../shared/brand";
import { applyStoredTheme } from "../../shared/theme";
import { useI18n } from "../../shared/i18n";
import { appApi } from "../appApi";

export interface FallbackNodeTexts {
  unnamedNode: string;
  noTag: string;
}

export interface AppEnvironment {
  isMountedRef: MutableRefObject<boolean>;
  isRendererVisible: boolean;
  fallbackNodeTexts: FallbackNodeTexts;
}

const visible = () => typeof document === "undefined" || document.visibilityState === "visible";

export function useAppEnvironment(): AppEnvironment {
  const { t } = useI18n();
  const isMountedRef = useRef(true);
  const [isRendererVisible, setVisible] = useState(visible);

  useEffect(() => {
    isMountedRef.current = true;
    document.title = BRAND_CONFIG.appName;
    const onVisibility = () => setVisible(visible());
    document.addEventListener("visibilitychange", onVisibility);
    void (async () => {
      try {
        const reply = await appApi().settings.get();
        if (!isMountedRef.current || !reply.ok || !reply.data) return;
        applyStoredTheme(reply.data);
      } catch {
        // the boot appearance stays
      }
    })();
    return () => {
      isMountedRef.current = false;
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);

  const fallbackNodeTexts = useMemo(() => ({ unnamedNode: t("node.unnamed"), noTag: t("node.noTag") }), [t]);
  return { isMountedRef, isRendererVisible, fallbackNodeTexts };
}
