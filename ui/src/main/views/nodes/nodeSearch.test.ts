import { describe, expect, it } from "vitest";
import { COUNTRY_ALIAS_ROWS } from "./countryAliases";
import { countryCodesForQuery, filterNodes } from "./nodeSearch";

const sorted = (s: Set<string>) => [...s].sort();

describe("country aliases", () => {
  it.each([
    ["us", ["AT", "AU", "BY", "CY", "MU", "RU", "US"]],
    ["china", []],
    ["hong", ["HK"]],
    ["Hong Kong", ["HK"]],
    ["hongkong", ["HK"]],
    ["Гонконг", ["HK"]],
    ["macao", ["MO"]],
    ["Макао", ["MO"]],
    ["taiwan", ["TW"]],
    ["тайвань", ["TW"]],
    ["unitedstates", ["US"]],
    ["United  States", ["US"]],
    ["timorleste", ["TL"]],
    ["美", ["AM", "ST", "US", "VI"]],
    ["港", ["HK"]],
    ["сша", ["US"]],
    ["korea", ["KP", "KR"]],
    ["cote d\u2019ivoire", ["CI"]],
    ["curaçao", ["CW"]],
    ["", []],
  ])("%s gives %j", (query, codes) => {
    expect(sorted(countryCodesForQuery(query))).toEqual(codes);
  });

  it("mixed scripts search every table", () => {
    expect(countryCodesForQuery("美a").size).toBe(0);
    expect(sorted(countryCodesForQuery("1"))).toEqual([]);
  });

  it("covers the code list with one name per table at least", () => {
    const codes = new Set(COUNTRY_ALIAS_ROWS.map(([, c]) => c));
    expect(codes.size).toBe(227);
    const han = COUNTRY_ALIAS_ROWS.filter(([n]) => /[\u4e00-\u9fff]/.test(n));
    expect(new Set(han.map(([, c]) => c)).size).toBe(227);
    for (const [name] of COUNTRY_ALIAS_ROWS) if (!/[\u4e00-\u9fff]/.test(name)) expect(name).toBe(name.toLowerCase());
  });

  it.each([
    ["Latin", /[A-Za-z]/, ["CN"]],
    ["Cyrillic", /[\u0400-\u04ff]/, ["AI", "BM", "CN", "KY", "MS", "VG", "VI"]],
  ])("the %s names leave out only %j", (_, script, missing) => {
    const all = new Set(COUNTRY_ALIAS_ROWS.map(([, c]) => c));
    const named = new Set(COUNTRY_ALIAS_ROWS.filter(([n]) => script.test(n)).map(([, c]) => c));
    expect([...all].filter((c) => !named.has(c)).sort()).toEqual(missing);
  });
});

describe("node search", () => {
  const nodes = [
    { id: "1", name: "Tokyo 01", tag: "Netflix", countryCode: "JP" },
    { id: "2", name: "Los Angeles", tag: "No tag", countryCode: "US" },
    { id: "3", name: "Yerevan", tag: "No tag", countryCode: "AM" },
    { id: "4", name: "香港 美食", tag: "ChatGPT", countryCode: "HK" },
    { id: "5", name: "Hong Kong 2", tag: "x", countryCode: "HK" },
    { id: "6", name: "Moscow", tag: "y", countryCode: "RU" },
    { id: "7", name: "Sydney", tag: "z", countryCode: "AU" },
    { id: "8", name: "Kowloon", tag: "IPLC", countryCode: "HK" },
    { id: "9", name: "Cotai", tag: "IPLC", countryCode: "MO" },
    { id: "10", name: "Taipei", tag: "IPLC", countryCode: "TW" },
  ];
  const ids = (q: string) => filterNodes(nodes, q).map((n) => n.id);

  it.each([
    ["", ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10"]],
    ["  ", ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10"]],
    ["u", ["2", "6", "7", "9"]],
    ["us", ["2", "6", "7"]],
    ["美", ["2", "3", "4"]],
    ["hong", ["4", "5", "8"]],
    ["Hong Kong", ["4", "5", "8"]],
    ["Гонконг", ["4", "5", "8"]],
    ["香港", ["4", "5", "8"]],
    ["macau", ["9"]],
    ["макао", ["9"]],
    ["taiwan", ["10"]],
    ["Тайвань", ["10"]],
    ["unitedstates", ["2"]],
    ["japan", ["1"]],
    ["日本", ["1"]],
    ["япония", ["1"]],
    ["NETFLIX", ["1"]],
    ["tag", ["2", "3"]],
    ["россия", ["6"]],
  ])("query %j finds %j", (query, expected) => {
    expect(ids(query)).toEqual(expected);
  });
});
