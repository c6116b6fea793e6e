import { useEffect, useRef, useState, type FormEvent } from "react";
import { useMountedRef } from "../../../shared/mounted";
import { BRAND_CONFIG } from "../../../shared/brand";
import { describeIpcError, useI18n } from "../../../shared/i18n";
import { appApi } from "../../appApi";
import { NoticeCard } from "../../components/Dialogs";
import { useLinkOpener } from "../../components/LinkFailureDialog";
import { LoadingSpinner } from "../../components/LoadingSpinner";
import { isValidLoginEmail, readLoginIdentity, rememberLoginIdentity, signedOutReasonKey } from "./loginLogic";
import { useLoginLogo } from "./useLoginLogo";

export interface LoginViewProps {
  onLoginSuccess: (data: unknown) => Promise<void> | void;
  signedOutReason?: string | null;
  onDismissSignedOutReason?: () => void;
}

export function LoginView({ onLoginSuccess, signedOutReason, onDismissSignedOutReason }: LoginViewProps) {
  const { t } = useI18n();
  const logo = useLoginLogo();
  // Register and password reset open the service's site; a failure names the address.
  const links = useLinkOpener("login");
  const mounted = useMountedRef();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [passwordVisible, setPasswordVisible] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const submittingRef = useRef(false);

  useEffect(() => {
    void readLoginIdentity().then((identity) => {
      if (identity && mounted.current) setEmail(identity.email);
    });
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submittingRef.current) return;
    const trimmed = email.trim();
    if (!isValidLoginEmail(trimmed)) {
      setError(t("login.error.invalidEmail"));
      return;
    }
    if (!password.trim()) {
      setError(t("login.error.passwordRequired"));
      return;
    }
    submittingRef.current = true;
    setSubmitting(true);
    setError(null);
    try {
      const reply = await appApi().auth.login({ email: trimmed, password });
      if (!mounted.current) return;
      if (!reply.ok) {
        setError(describeIpcError(reply.error, { t }));
        return;
      }
      rememberLoginIdentity(trimmed);
      await onLoginSuccess(reply.data);
    } catch {
      if (mounted.current) setError(t("login.error.requestFailed"));
    } finally {
      submittingRef.current = false;
      if (mounted.current) setSubmitting(false);
    }
  };

  const open = (url: string) => links.openAddress(url);

  const invalid = error !== null;
  return (
    <div className="login-screen">
      <main className="login-content" aria-label={t("login.page.aria")}>
        <img className="login-logo" src={logo} alt={t("login.logo.alt", { appName: BRAND_CONFIG.appName })} width={64} height={64} />
        {signedOutReason && (
          <div className="login-signed-out" role="status">
            <i className="fa-solid fa-circle-info" aria-hidden="true" />
            <span className="login-signed-out-text">{t(signedOutReasonKey(signedOutReason))}</span>
            {onDismissSignedOutReason && (
              <button type="button" className="login-signed-out-dismiss" aria-label={t("notice.dismiss.aria")} title={t("notice.dismiss.aria")} onClick={onDismissSignedOutReason}>
                <i className="fa-solid fa-xmark" aria-hidden="true" />
              </button>
            )}
          </div>
        )}
        <form className="login-form" onSubmit={submit} noValidate>
          <label className="sr-only" htmlFor="email">
            {t("login.email.label")}
          </label>
          <input
            id="email"
            name="email"
            type="email"
            autoComplete="email"
            className="login-input"
            placeholder={t("login.email.placeholder")}
            value={email}
            disabled={submitting}
            aria-invalid={invalid}
            onChange={(e) => {
              setEmail(e.target.value);
              setError(null);
            }}
          />
          <label className="sr-only" htmlFor="password">
            {t("login.password.label")}
          </label>
          <div className="login-password">
            <input
              id="password"
              name="password"
              type={passwordVisible ? "text" : "password"}
              autoComplete="current-password"
              className="login-input"
              placeholder={t("login.password.placeholder")}
              value={password}
              disabled={submitting}
              aria-invalid={invalid}
              onChange={(e) => {
                setPassword(e.target.value);
                setError(null);
              }}
            />
            <button
              type="button"
              className="login-password-toggle"
              aria-label={t(passwordVisible ? "login.password.hide" : "login.password.show")}
              title={t(passwordVisible ? "login.password.hide" : "login.password.show")}
              aria-pressed={passwordVisible}
              disabled={submitting}
              onClick={() => setPasswordVisible((v) => !v)}
            >
              <i className={passwordVisible ? "fa-solid fa-eye-slash" : "fa-solid fa-eye"} aria-hidden="true" />
            </button>
          </div>
          <div className="login-links">
            <button type="button" className="login-link" disabled={submitting} onClick={() => void open(BRAND_CONFIG.resetPasswordUrl)}>
              {t("login.forgotPassword")}
            </button>
          </div>
          <button type="submit" className="login-submit" disabled={submitting}>
            {submitting ? (
              <>
                <LoadingSpinner className="login-spinner" />
                <span className="sr-only">{t("login.submittingSrOnly")}</span>
              </>
            ) : (
              t("login.submit")
            )}
          </button>
          <button type="button" className="login-register" disabled={submitting} onClick={() => void open(BRAND_CONFIG.logUpUrl)}>
            {t("login.register")}
          </button>
        </form>
      </main>
      {error !== null && (
        <NoticeCard title={t("login.error.noticeTitle")} description={error} dismissLabel={t("notice.dismiss.aria")} onDismiss={() => setError(null)} />
      )}
      {links.dialog}
    </div>
  );
}
