// How the user center reads the account figures of the session summary.

export function accountText(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  return text === "" ? null : text;
}

function finite(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/** A positive id as an integer, else null. */
export function accountId(value: unknown): number | null {
  const n = finite(value);
  return n !== null && n > 0 ? Math.trunc(n) : null;
}

/** A count as a whole number of at least 0, else null. */
export function accountCount(value: unknown): number | null {
  const n = finite(value);
  return n === null ? null : Math.max(0, Math.trunc(n));
}

/** An amount with two decimals, halves away from zero, else null. */
export function accountAmount(value: unknown): string | null {
  const n = finite(value);
  if (n === null) return null;
  const rounded = Math.sign(n) * Math.round(Math.abs(n) * 100 + 1e-9) / 100;
  return rounded.toFixed(2);
}

export function avatarInitial(name: string | null, email: string | null): string {
  const source = name ?? email ?? "U";
  return (Array.from(source)[0] ?? "U").toUpperCase();
}

export function avatarAddress(reply: unknown): string | null {
  const r = reply as { ok?: unknown; data?: { dataUrl?: unknown; url?: unknown } | null } | null;
  if (!r || r.ok !== true || !r.data) return null;
  if (typeof r.data.dataUrl === "string" && r.data.dataUrl) return r.data.dataUrl;
  return accountText(r.data.url);
}

export const BILLING_REDIRECTS = {
  recharge: "clientarea.php?action=addfunds",
  affiliate: "affiliates.php",
  billing: "clientarea.php?action=invoices",
  ticket: "supporttickets.php",
} as const;

export type BillingButton = keyof typeof BILLING_REDIRECTS;
