import { COUNTRY_ALIAS_ROWS } from "./countryAliases";

interface AliasEntry {
  name: string;
  /** The lower-cased name without blanks and hyphens: "unitedstates" and "united  states" find "united states". */
  joined: string;
  code: string;
}

const SEPARATORS = /[\s-]+/g;

const HAN = /[\u4e00-\u9fff]/;
const LATIN = /[A-Za-z]/;
const CYRILLIC = /[\u0400-\u04ff]/;

const ALL_ENTRIES: AliasEntry[] = COUNTRY_ALIAS_ROWS.map(([name, code]) => ({
  name,
  joined: name.toLowerCase().replace(SEPARATORS, ""),
  code,
}));
const HAN_ENTRIES = ALL_ENTRIES.filter((e) => HAN.test(e.name));
const LATIN_ENTRIES = ALL_ENTRIES.filter((e) => LATIN.test(e.name));
const CYRILLIC_ENTRIES = ALL_ENTRIES.filter((e) => CYRILLIC.test(e.name));

/** Codes of the countries whose name (in the query's script) contains the query. */
export function countryCodesForQuery(query: string): Set<string> {
  const q = query.trim().toLowerCase();
  const joined = q.replace(SEPARATORS, "");
  const codes = new Set<string>();
  if (!joined) return codes;
  const scripts = [HAN.test(q), LATIN.test(q), CYRILLIC.test(q)];
  const present = scripts.filter(Boolean).length;
  let entries = ALL_ENTRIES;
  if (present === 1) entries = scripts[0] ? HAN_ENTRIES : scripts[1] ? LATIN_ENTRIES : CYRILLIC_ENTRIES;
  for (const e of entries) if (e.joined.includes(joined)) codes.add(e.code);
  return codes;
}

export interface SearchableNode {
  name: string;
  tag: string;
  countryCode: string | null;
}

/** The nodes the search field's text selects, in their list order. */
export function filterNodes<T extends SearchableNode>(nodes: readonly T[], rawQuery: string): T[] {
  const query = rawQuery.trim().toLowerCase();
  if (!query) return [...nodes];
  const upper = query.toUpperCase();
  const codes = countryCodesForQuery(query);
  return nodes.filter((node) => {
    if (`${node.name} ${node.tag}`.toLowerCase().includes(query)) return true;
    const code = node.countryCode ?? "";
    if (code && code.includes(upper)) return true;
    return code !== "" && codes.has(code);
  });
}
