// Hosts the engine configuration can take, as the page checks them before saving.

export function isIpv6Literal(text: string): boolean {
  if (text.includes("%")) return false; // zone suffixes are no plain literals
  try {
    new URL(`http://[${text}]/`);
    return true;
  } catch {
    return false;
  }
}

const IPV4_PART = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
const IPV4 = new RegExp(`^${IPV4_PART}(\\.${IPV4_PART}){3}$`);

/** Four decimal numbers from 0 to 255, without leading zeros. */
export function isIpv4Literal(text: string): boolean {
  return IPV4.test(text);
}

/** Digits and dots alone: meant as an IPv4 address, whether or not it is one. */
export function looksLikeIpv4(text: string): boolean {
  return /^[0-9.]+$/.test(text);
}

// The engine's rule for a server given by name: labels of ASCII letters, digits, "-" and "_",
// 1 to 63 long, no "-" at either end of a label, 253 characters at most (254 with a final dot),
// and not made of digits alone, which would be a malformed IP address.
export function isEngineHostName(text: string): boolean {
  if (text === "" || text.length > 254 || (text.length === 254 && !text.endsWith("."))) return false;
  let last = ".";
  let nonNumeric = false;
  let label = 0;
  for (const c of text) {
    if (/[A-Za-z_]/.test(c)) {
      nonNumeric = true;
      label += 1;
    } else if (/[0-9]/.test(c)) {
      label += 1;
    } else if (c === "-") {
      if (last === ".") return false;
      nonNumeric = true;
      label += 1;
    } else if (c === ".") {
      if (last === "." || last === "-" || label === 0 || label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last !== "-" && label <= 63 && nonNumeric;
}

// A host the engine can take: an IP literal or a host name.
export function isUsablePlainHost(host: string): boolean {
  return isIpv6Literal(host) || isIpv4Literal(host) || isEngineHostName(host);
}
