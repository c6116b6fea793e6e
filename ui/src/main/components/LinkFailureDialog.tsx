// Tells the user that a page outside the program could not be opened, names the page's address
// so it can be copied into a browser by hand, and stays until closed. Every control that opens
// such a page (support ticket, billing, user centre links, register, password reset, official
// web site, store, update pages) goes through the openers below.

import { useCallback, useState } from "react";
import { useMountedRef } from "../../shared/mounted";
import { BRAND_CONFIG } from "../../shared/brand";
import { describeIpcError, useI18n, type TranslateFn } from "../../shared/i18n";
import { appApi } from "../appApi";
import { ActionDialog } from "./Dialogs";

// The core's message when no desktop opener could show the address.
const OPENER_FAILED_MESSAGE = "Failed to open external URL";

export interface LinkFailure {
  error: unknown;
  /** The page the control meant to open, as a plain address (never an automatic-login link). */
  address?: string | null;
}

/** The failure of a reply or call that should have opened the browser, in the user's words. */
export function describeLinkFailure(error: unknown, t: TranslateFn): string {
  const message = typeof error === "object" && error !== null ? (error as { message?: unknown }).message : null;
  if (typeof message === "string" && message.trim() === OPENER_FAILED_MESSAGE) return t("app.error.openExternalFailed");
  return describeIpcError(error, { t });
}

/** The plain address of a page of the service's site, for the redirect path of a signed-in link. */
export function sitePageAddress(redirectPath: string): string {
  return `${BRAND_CONFIG.apiBaseUrl.replace(/\/+$/, "")}/${redirectPath.replace(/^\/+/, "")}`;
}

/** The address to show: the one the core names in its failure, else the one the control meant. */
export function linkFailureAddress(failure: LinkFailure): string | null {
  const error = failure.error;
  const details = typeof error === "object" && error !== null ? (error as { details?: unknown }).details : null;
  const url = typeof details === "object" && details !== null ? (details as { url?: unknown }).url : null;
  if (typeof url === "string" && url.trim() !== "") return url.trim();
  return failure.address?.trim() || null;
}

/** Opens a page of the service's site signed in; null once it opened, else the failure. */
export async function openSignedInPage(redirectPath: string, area: string): Promise<LinkFailure | null> {
  const address = sitePageAddress(redirectPath);
  try {
    const reply = await appApi().auth.getAutoAuth({ redirectPath });
    if (reply.ok) return null;
    console.warn(`[${area}] Opening ${address} signed in failed`, reply.error);
    return { error: reply.error, address };
  } catch (error) {
    console.warn(`[${area}] Opening ${address} signed in failed`, error);
    return { error, address };
  }
}

/** Opens an address in the browser; null once it opened, else the failure. */
export async function openPageAddress(url: string, area: string): Promise<LinkFailure | null> {
  try {
    const reply = await appApi().openExternal({ url });
    if (reply.ok) return null;
    console.warn(`[${area}] Opening ${url} failed`, reply.error);
    return { error: reply.error, address: url };
  } catch (error) {
    console.warn(`[${area}] Opening ${url} failed`, error);
    return { error, address: url };
  }
}

/** The openers of one view, each showing its failure in the view's own dialog (`dialog`). */
export function useLinkOpener(area: string) {
  const [failure, setFailure] = useState<LinkFailure | null>(null);
  const mounted = useMountedRef();
  const settle = useCallback((outcome: LinkFailure | null) => {
    if (outcome && mounted.current) setFailure(outcome);
    return outcome === null;
  }, []);
  const openSignedIn = useCallback(async (redirectPath: string) => settle(await openSignedInPage(redirectPath, area)), [area, settle]);
  const openAddress = useCallback(async (url: string) => settle(await openPageAddress(url, area)), [area, settle]);
  const dialog = <LinkFailureDialog failure={failure} onClose={() => setFailure(null)} />;
  return { openSignedIn, openAddress, showFailure: settle, failure, dialog };
}

export function LinkFailureDialog({ failure, onClose }: { failure: LinkFailure | null; onClose: () => void }) {
  const { t } = useI18n();
  const address = failure ? linkFailureAddress(failure) : null;
  return (
    <ActionDialog
      open={failure !== null}
      className="link-failure-dialog"
      title={t("common.failed")}
      description={
        failure ? (
          <>
            <p>{describeLinkFailure(failure.error, t)}</p>
            {address && (
              <>
                <p>{t("app.error.openExternalAddress")}</p>
                <pre className="link-failure-address">{address}</pre>
              </>
            )}
          </>
        ) : null
      }
      actionText={t("common.confirm")}
      onAction={onClose}
      showCloseButton
      onClose={onClose}
    />
  );
}
