// The signed-in account as the service reports it, with the billing-site
// pages opened signed in and the sign-out.

import { useEffect, useRef, useState } from "react";
import { useMountedRef } from "../../../shared/mounted";
import { buildAffiliateInviteUrl } from "../../../shared/format";
import { useI18n } from "../../../shared/i18n";
import { appApi } from "../../appApi";
import { ConfirmDialog } from "../../components/Dialogs";
import { LinkFailureDialog, openSignedInPage, type LinkFailure } from "../../components/LinkFailureDialog";
import { LoadingSpinner } from "../../components/LoadingSpinner";
import { copyTextToClipboard } from "../../../shared/clipboard";
import {
  BILLING_REDIRECTS, accountAmount, accountCount, accountId, accountText, avatarAddress, avatarInitial, type BillingButton,
} from "./userCenterModel";
import { TopbarAction, ViewHeader } from "../ViewHeader";
import "../secondaryViews.css";

export interface UserCenterViewProps {
  userName: unknown;
  userEmail: unknown;
  userClientId: unknown;
  userBalance: unknown;
  userCurrency: unknown;
  userNumDueInvoices: unknown;
  userNumOverdueInvoices: unknown;
  userNumActiveTickets: unknown;
  userAffiliateId: unknown;
  userAffiliateBalance: unknown;
  userAffiliateVisitors: unknown;
  onBack: () => void;
  onLogout: () => Promise<unknown> | void;
}

const COPY_RESET_MS = 1600;

export function UserCenterView(props: UserCenterViewProps) {
  const { t } = useI18n();
  const placeholder = t("common.valuePlaceholder");
  const name = accountText(props.userName);
  const email = accountText(props.userEmail);
  const clientId = accountId(props.userClientId);
  const currency = accountText(props.userCurrency) ?? t("common.currencyPlaceholder");
  const inviteUrl = buildAffiliateInviteUrl(accountId(props.userAffiliateId) ?? 0);
  const count = (v: unknown) => {
    const n = accountCount(v);
    return n === null ? placeholder : String(n);
  };

  const mounted = useMountedRef();

  const [avatar, setAvatar] = useState<string | null>(null);
  const [avatarFailed, setAvatarFailed] = useState(false);
  useEffect(() => {
    setAvatarFailed(false);
    setAvatar(null);
    if (!email) return undefined;
    let current = true;
    (async () => {
      try {
        const reply = await appApi().getAvatar({ email, size: 200 });
        if (current) setAvatar(avatarAddress(reply));
      } catch {
        if (current) setAvatar(null);
      }
    })();
    return () => {
      current = false;
    };
  }, [email]);

  const [linkFailure, setLinkFailure] = useState<LinkFailure | null>(null);
  const [pending, setPending] = useState<Record<BillingButton, boolean>>({ recharge: false, affiliate: false, billing: false, ticket: false });
  const pendingRef = useRef(pending);
  const openBilling = async (button: BillingButton) => {
    if (pendingRef.current[button]) return;
    pendingRef.current = { ...pendingRef.current, [button]: true };
    setPending(pendingRef.current);
    try {
      const failure = await openSignedInPage(BILLING_REDIRECTS[button], "user-center");
      if (failure && mounted.current) setLinkFailure(failure);
    } finally {
      pendingRef.current = { ...pendingRef.current, [button]: false };
      if (mounted.current) setPending(pendingRef.current);
    }
  };

  const [copyStatus, setCopyStatus] = useState<"idle" | "copied" | "failed">("idle");
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    setCopyStatus("idle");
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = null;
  }, [inviteUrl]);
  useEffect(() => () => {
    if (copyTimer.current) clearTimeout(copyTimer.current);
  }, []);
  const copyInvite = async () => {
    const copied = inviteUrl ? await copyTextToClipboard(inviteUrl) : false;
    if (!mounted.current) return;
    setCopyStatus(copied ? "copied" : "failed");
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => {
      copyTimer.current = null;
      setCopyStatus("idle");
    }, COPY_RESET_MS);
  };

  const [logoutOpen, setLogoutOpen] = useState(false);
  const [loggingOut, setLoggingOut] = useState(false);
  const confirmLogout = async () => {
    if (loggingOut) return;
    setLoggingOut(true);
    try {
      await props.onLogout();
    } catch {
      // the session hook reports its own failures
    } finally {
      if (mounted.current) {
        setLoggingOut(false);
        setLogoutOpen(false);
      }
    }
  };

  const billingButton = (button: BillingButton, labelKey: string) => (
    <button
      type="button"
      className={`view-button user-center-recharge-button${pending[button] ? " user-center-recharge-button--loading" : ""}`}
      disabled={pending[button]}
      aria-label={t(pending[button] ? `${labelKey}.loadingAria` : `${labelKey}.aria`)}
      onClick={() => void openBilling(button)}
    >
      <span>{t(labelKey)}</span>
      {pending[button] ? <LoadingSpinner /> : null}
    </button>
  );

  const copyLabel = t(copyStatus === "copied" ? "userCenter.affiliate.copySuccess" : copyStatus === "failed" ? "userCenter.affiliate.copyFailed" : "userCenter.affiliate.copyLink");

  return (
    <main className="app-topbar-shell secondary-view user-center-view" aria-label={t("userCenter.page.aria")}>
      <ViewHeader
        title={t("userCenter.title")}
        backLabel={t("userCenter.back.aria")}
        onBack={props.onBack}
        action={
          <TopbarAction
            label={t(loggingOut ? "userCenter.logout.loadingAria" : "userCenter.logout.aria")}
            icon={<i className={`app-topbar-icon fa-solid ${loggingOut ? "fa-spinner fa-spin" : "fa-right-from-bracket"}`} aria-hidden="true" />}
            disabled={loggingOut}
            onClick={() => setLogoutOpen(true)}
          />
        }
      />
      <section className="user-center-content view-scroll" aria-label={t("userCenter.content.aria")}>
        <article className="view-card user-center-profile" aria-label={t("userCenter.profile.aria")}>
          <div className="user-center-avatar">
            {avatar && !avatarFailed ? (
              <img src={avatar} alt={t("userCenter.avatar.alt")} onError={() => setAvatarFailed(true)} />
            ) : (
              <span className="user-center-avatar-initial" aria-hidden="true">{avatarInitial(name, email)}</span>
            )}
          </div>
          <div className="user-center-profile-text">
            <h2 className="user-center-name">{name ?? t("userCenter.profile.unnamedUser")}</h2>
            <p className="user-center-email">{email ?? t("userCenter.profile.unboundEmail")}</p>
            <p className="user-center-client-id">{t("userCenter.profile.clientId", { id: clientId === null ? placeholder : String(clientId) })}</p>
          </div>
        </article>

        <article className="view-card" aria-label={t("userCenter.balance.aria")}>
          <h2 className="view-card-title"><i className="fa-solid fa-wallet" aria-hidden="true" /><span>{t("userCenter.balance.title")}</span></h2>
          <div className="user-center-row">
            <div className="user-center-figure">
              <span className="user-center-figure-label">{t("userCenter.balance.valueLabel")}</span>
              <span className="user-center-figure-value">{accountAmount(props.userBalance) ?? placeholder} <small>{currency}</small></span>
            </div>
            {billingButton("recharge", "userCenter.balance.recharge")}
          </div>
          <p className="view-note"><i className="fa-solid fa-circle-info" aria-hidden="true" /><span>{t("userCenter.balance.note")}</span></p>
        </article>

        <article className="view-card" aria-label={t("userCenter.affiliate.aria")}>
          <h2 className="view-card-title"><i className="fa-solid fa-hand-holding-dollar" aria-hidden="true" /><span>{t("userCenter.affiliate.title")}</span></h2>
          <div className="user-center-row">
            <div className="user-center-figure">
              <span className="user-center-figure-label">{t("userCenter.affiliate.visitorsLabel")}</span>
              <span className="user-center-figure-value">{count(props.userAffiliateVisitors)}</span>
            </div>
            <button type="button" className="view-button" disabled={!inviteUrl} aria-label={copyLabel} onClick={() => void copyInvite()}>
              <i className={copyStatus === "copied" ? "fa-solid fa-check" : "fa-regular fa-copy"} aria-hidden="true" />
              <span>{copyLabel}</span>
            </button>
          </div>
          <div className="user-center-row">
            <div className="user-center-figure">
              <span className="user-center-figure-label">{t("userCenter.affiliate.commissionLabel")}</span>
              <span className="user-center-figure-value">{accountAmount(props.userAffiliateBalance) ?? placeholder} <small>{currency}</small></span>
            </div>
            {billingButton("affiliate", "userCenter.affiliate.center")}
          </div>
          <p className="view-note"><i className="fa-solid fa-circle-info" aria-hidden="true" /><span>{t("userCenter.affiliate.note")}</span></p>
        </article>

        <article className="view-card" aria-label={t("userCenter.billing.aria")}>
          <h2 className="view-card-title"><i className="fa-solid fa-file-invoice-dollar" aria-hidden="true" /><span>{t("userCenter.billing.title")}</span></h2>
          <div className="user-center-row">
            <div className="user-center-counts">
              <p><strong>{count(props.userNumDueInvoices)}</strong> {t("userCenter.billing.dueInvoicesSuffix")}</p>
              <p><strong>{count(props.userNumOverdueInvoices)}</strong> {t("userCenter.billing.overdueInvoicesSuffix")}</p>
            </div>
            {billingButton("billing", "userCenter.billing.center")}
          </div>
        </article>

        <article className="view-card" aria-label={t("userCenter.ticket.aria")}>
          <h2 className="view-card-title"><i className="fa-solid fa-headset" aria-hidden="true" /><span>{t("userCenter.ticket.title")}</span></h2>
          <div className="user-center-row">
            <div className="user-center-counts">
              <p><strong>{count(props.userNumActiveTickets)}</strong> {t("userCenter.ticket.activeTicketsSuffix")}</p>
            </div>
            {billingButton("ticket", "userCenter.ticket.center")}
          </div>
        </article>
      </section>
      <ConfirmDialog
        open={logoutOpen}
        title={t("userCenter.logoutDialog.title")}
        description={<>{t("userCenter.logoutDialog.desc1")}<br />{t("userCenter.logoutDialog.desc2")}</>}
        cancelText={t("userCenter.logoutDialog.cancel")}
        confirmText={t("userCenter.logoutDialog.confirm")}
        confirmingText={t("userCenter.logoutDialog.confirming")}
        isConfirming={loggingOut}
        onCancel={() => {
          if (!loggingOut) setLogoutOpen(false);
        }}
        onConfirm={() => void confirmLogout()}
      />
      <LinkFailureDialog failure={linkFailure} onClose={() => setLinkFailure(null)} />
    </main>
  );
}
