// The page modules form no import circle: a module never reaches itself through
// the modules it imports (type-only imports count too, they tie the files just
// the same).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const SRC = dirname(fileURLToPath(import.meta.url));
const SPECIFIER = /(?:\bimport|\bexport)\s+(?:type\s+)?(?:[\w*{}\s,$]+?\s+from\s+)?["']([^"']+)["']|\bimport\(\s*["']([^"']+)["']\s*\)/g;

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

function resolveLocal(known: Set<string>, from: string, specifier: string): string | null {
  if (!specifier.startsWith(".")) return null;
  const base = resolve(dirname(from), specifier);
  const candidates = [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")];
  return candidates.find((candidate) => known.has(candidate)) ?? null;
}

export function importGraph(files: string[], read: (file: string) => string): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  const known = new Set(files);
  for (const file of files) {
    const text = read(file).replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
    const targets = new Set<string>();
    for (const match of text.matchAll(SPECIFIER)) {
      const target = resolveLocal(known, file, match[1] ?? match[2]);
      if (target) targets.add(target);
    }
    graph.set(file, [...targets]);
  }
  return graph;
}

/** Every import circle, each as the list of files from its first member back to it. */
export function importCycles(graph: Map<string, string[]>): string[][] {
  const cycles: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const visit = (file: string) => {
    state.set(file, "open");
    stack.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === "open") cycles.push([...stack.slice(stack.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(file, "done");
  };
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file);
  return cycles;
}

describe("page imports", () => {
  it("finds a circle through a type-only import and through an index module", () => {
    const files: Record<string, string> = {
      [join(SRC, "main/a.tsx")]: 'import { b } from "./views/b";\n',
      [join(SRC, "main/views/b.tsx")]: 'import type { A } from "../a";\n// import { c } from "./c";\n',
      [join(SRC, "shared/index.ts")]: 'export * from "./x";\n',
      [join(SRC, "shared/x.ts")]: 'import { y } from "../shared";\nconst z = import("./y");\n',
    };
    const graph = importGraph(Object.keys(files), (file) => files[file]);
    const named = importCycles(graph).map((cycle) => cycle.map((file) => relative(SRC, file)));
    expect(named).toEqual([
      ["main/a.tsx", "main/views/b.tsx", "main/a.tsx"],
      ["shared/index.ts", "shared/x.ts", "shared/index.ts"],
    ]);
  });

  it("has no circle among the page modules", () => {
    const graph = importGraph(sourceFiles(SRC), (file) => readFileSync(file, "utf8"));
    expect(graph.size).toBeGreaterThan(50);
    const cycles = importCycles(graph).map((cycle) => cycle.map((file) => relative(SRC, file)).join(" -> "));
    expect(cycles).toEqual([]);
  });
});
