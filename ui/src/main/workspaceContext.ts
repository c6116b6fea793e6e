// The workspace's views and what each renderer is given. Both the router's table
// (workspaceViews.tsx) and the view modules that provide renderers build on this.
import type { ReactNode } from "react";
import type { TranslateFn } from "../shared/i18n";
import type { SelectionState } from "../shared/selection";
import type { AuthSession } from "./hooks/useAuthSession";
import type { NoticeCenter } from "./hooks/useNoticeCenter";
import type { NodeLatencyMap } from "./hooks/useNodeLatencyTest";
import type { VpnController } from "./hooks/useVpnController";
import type { StoreProductsState } from "./views/store/useStoreProducts";

export const WORKSPACE_VIEWS = [
  "home",
  "nodes",
  "products",
  "store",
  "settings",
  "checker",
  "notice",
  "traffic-records",
  "user-center",
] as const;

export type WorkspaceView = (typeof WORKSPACE_VIEWS)[number];

export interface WorkspaceContext {
  t: TranslateFn;
  session: AuthSession;
  selection: SelectionState;
  vpn: VpnController;
  noticeCenter: NoticeCenter;
  latency: {
    nodeLatencyById: NodeLatencyMap;
    isNodeLatencyTesting: boolean;
    nodeLatencyStatusMessage: string | null;
    nodeLatencyTestMode: "connect" | "tcp";
    testNodeLatencies: () => void;
  };
  isConnectBusy: boolean;
  proxyMode: string;
  setProxyMode: (mode: string) => void;
  toggleConnectionWithClockCheck: () => void;
  /** Reads "settings:get" again for the proxy mode (after the settings view). */
  reloadProxyMode: () => Promise<void>;
  setView: (view: WorkspaceView) => void;
  openStore: (backView: WorkspaceView) => void;
  storeBackView: WorkspaceView;
  store: StoreProductsState;
}

export type ViewRenderer = (ctx: WorkspaceContext) => ReactNode;
