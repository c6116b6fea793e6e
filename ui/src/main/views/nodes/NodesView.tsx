import { useEffect, useMemo, useRef, useState } from "react";
import { useI18n } from "../../../shared/i18n";
import type { NodeDisplay } from "../../../shared/selection";
import { LoadingSpinner } from "../../components/LoadingSpinner";
import { NodeRow } from "../../components/NodeRow";
import type { NodeLatencyEntry } from "../../components/nodeCardLogic";
import { filterNodes } from "./nodeSearch";

export const NODES_LAYOUT_KEY = "nodes_layout_mode";
export type NodesLayout = "compact" | "comfortable";

export function readNodesLayout(): NodesLayout {
  try {
    const stored = window.localStorage.getItem(NODES_LAYOUT_KEY);
    return stored === null || stored === "compact" ? "compact" : "comfortable";
  } catch {
    return "compact";
  }
}

export interface NodesViewProps {
  nodes: readonly NodeDisplay[];
  selectedNodeId: string | null;
  nodeLatencyById: Record<string, NodeLatencyEntry>;
  isLatencyTesting: boolean;
  latencyTestMode: "connect" | "tcp";
  latencyStatusMessage: string | null;
  onTestLatency: () => void;
  onSelectNode: (node: NodeDisplay) => void;
  onBack: () => void;
}

export function NodesView(props: NodesViewProps) {
  const { t } = useI18n();
  const [layout, setLayout] = useState<NodesLayout>(readNodesLayout);
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState("");
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const selectedRef = useRef<HTMLButtonElement>(null);
  const scrolledRef = useRef(false);

  const filtered = useMemo(() => filterNodes(props.nodes, query), [props.nodes, query]);

  useEffect(() => {
    if (searchOpen) searchRef.current?.focus();
  }, [searchOpen]);

  useEffect(() => {
    if (scrolledRef.current || !selectedRef.current) return;
    scrolledRef.current = true;
    selectedRef.current.scrollIntoView?.({ block: "center", inline: "nearest" });
    selectedRef.current.focus({ preventScroll: true });
  });

  const toggleLayout = () => {
    const next: NodesLayout = layout === "compact" ? "comfortable" : "compact";
    setLayout(next);
    try {
      window.localStorage.setItem(NODES_LAYOUT_KEY, next);
    } catch {
      // the layout holds for this view only
    }
  };

  const testTitle = props.isLatencyTesting
    ? t("nodes.test.tooltip.testing")
    : t(props.latencyTestMode === "connect" ? "nodes.test.tooltip.connect" : "nodes.test.tooltip.tcp");
  const layoutLabel = t(layout === "compact" ? "nodes.layout.comfortable" : "nodes.layout.compact");
  const searchLabel = t(searchOpen ? "nodes.search.hide" : "nodes.search.show");

  return (
    <div className={`nodes-screen nodes-screen--${layout}`} role="region" aria-label={t("nodes.page.aria")}>
      <header className="view-topbar">
        <button type="button" className="view-topbar-button" aria-label={t("nodes.back.aria")} title={t("nodes.back.aria")} onClick={props.onBack}>
          <i className="fa-solid fa-chevron-left" aria-hidden="true" />
        </button>
        <h1 className="view-topbar-title">{t("nodes.title")}</h1>
        <div className="view-topbar-actions">
          <button type="button" className="view-topbar-button" aria-label={layoutLabel} title={layoutLabel} onClick={toggleLayout}>
            <i className={`fa-solid ${layout === "compact" ? "fa-bars" : "fa-list"}`} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="view-topbar-button"
            aria-label={searchLabel}
            title={searchLabel}
            aria-pressed={searchOpen}
            onClick={() => {
              if (searchOpen) setQuery("");
              setSearchOpen(!searchOpen);
            }}
          >
            <i className="fa-solid fa-magnifying-glass" aria-hidden="true" />
          </button>
          <button
            type="button"
            className="view-topbar-button nodes-test-button"
            aria-label={t(props.isLatencyTesting ? "nodes.test.runningAria" : "nodes.test.aria")}
            title={testTitle}
            aria-busy={props.isLatencyTesting}
            disabled={props.isLatencyTesting}
            onClick={props.onTestLatency}
          >
            {props.isLatencyTesting ? <LoadingSpinner /> : <i className="fa-solid fa-gauge" aria-hidden="true" />}
          </button>
        </div>
      </header>
      {searchOpen && (
        <div className="nodes-search">
          <i className="fa-solid fa-magnifying-glass" aria-hidden="true" />
          <input
            ref={searchRef}
            type="search"
            className="nodes-search-input"
            placeholder={t("nodes.search.placeholder")}
            aria-label={t("nodes.search.aria")}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
        </div>
      )}
      {props.latencyStatusMessage && (
        <p className="nodes-status" role="status" aria-live="polite">
          {props.latencyStatusMessage}
        </p>
      )}
      {filtered.length > 0 && <p className="nodes-layout-tip">{t("nodes.layout.tip")}</p>}
      <div ref={listRef} className="nodes-list" role="list" aria-label={t("nodes.list.aria")}>
        {filtered.map((node) => {
          const active = node.id === props.selectedNodeId;
          return (
            <div role="listitem" key={node.id} className="nodes-list-item">
              <NodeRow
                node={node}
                latencyEntry={props.nodeLatencyById[node.id] ?? null}
                ariaLabel={t("nodes.select.aria", { name: node.name })}
                isActive={active}
                buttonRef={active ? selectedRef : undefined}
                onClick={() => props.onSelectNode(node)}
              />
            </div>
          );
        })}
        {filtered.length === 0 && (
          <div className="nodes-empty" role="status">
            <i className={`fa-solid ${query.trim() ? "fa-magnifying-glass" : "fa-circle-info"}`} aria-hidden="true" />
            <p className="nodes-empty-title">{t(query.trim() ? "nodes.empty.search.title" : "nodes.empty.default.title")}</p>
            <p className="nodes-empty-hint">{t(query.trim() ? "nodes.empty.search.hint" : "nodes.empty.default.hint")}</p>
          </div>
        )}
      </div>
    </div>
  );
}
