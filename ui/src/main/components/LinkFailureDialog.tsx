// Tells the user that a page of the service's site could not be opened, and stays until closed.

import { describeIpcError, useI18n, type TranslateFn } from "../../shared/i18n";
import { ActionDialog } from "./Dialogs";

// The core's message when no desktop opener could show the address.
const OPENER_FAILED_MESSAGE = "Failed to open external URL";

export interface LinkFailure {
  error: unknown;
}

/** The failure of a reply or call that should have opened the browser, in the user's words. */
export function describeLinkFailure(error: unknown, t: TranslateFn): string {
  const message = typeof error === "object" && error !== null ? (error as { message?: unknown }).message : null;
  if (typeof message === "string" && message.trim() === OPENER_FAILED_MESSAGE) return t("app.error.openExternalFailed");
  return describeIpcError(error, { t });
}

export function LinkFailureDialog({ failure, onClose }: { failure: LinkFailure | null; onClose: () => void }) {
  const { t } = useI18n();
  return (
    <ActionDialog
      open={failure !== null}
      title={t("common.failed")}
      description={failure ? describeLinkFailure(failure.error, t) : null}
      actionText={t("common.confirm")}
      onAction={onClose}
      showCloseButton
      onClose={onClose}
    />
  );
}
