import { appApi, fireAndForget, isObject } from "../../appApi";

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isValidLoginEmail(value: string): boolean {
  return EMAIL.test(value);
}

export async function readLoginIdentity(): Promise<{ email: string } | null> {
  try {
    const reply = await appApi().auth.getLoginIdentity();
    const email = reply.ok && isObject(reply.data) && typeof reply.data.email === "string" ? reply.data.email.trim() : "";
    return email ? { email } : null;
  } catch {
    return null;
  }
}

export function rememberLoginIdentity(email: string): void {
  const trimmed = email.trim();
  fireAndForget(() => appApi().auth.setLoginIdentity({ email: trimmed || null }));
}

/** The message key that tells why a background refresh signed the user out. */
export function signedOutReasonKey(code: string): string {
  const keys: Record<string, string> = {
    AUTH_REAUTH_REQUIRED: "login.signedOut.sessionExpired",
    AUTH_INVALID_CREDENTIALS: "login.signedOut.passwordChanged",
    AUTH_CLIENT_NOT_FOUND: "login.signedOut.accountNotFound",
    AUTH_INVALID_EMAIL: "login.signedOut.emailInvalid",
    AUTH_MISSING_REQUIRED_FIELDS: "login.signedOut.credentialsIncomplete",
  };
  return keys[code] ?? "login.signedOut.sessionExpired";
}
