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

// A host the engine can take: an IPv6 literal, or a name (IPv4 addresses included) of ASCII
// letters, digits, "-", "_" and dots.
export function isUsablePlainHost(host: string): boolean {
  if (isIpv6Literal(host)) return true;
  return host !== "" && host.length <= 253 && !host.startsWith(".") && !host.includes("..") && /^[A-Za-z0-9._-]+$/.test(host);
}
