// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../../shared/i18n";
import { TrafficRecordsView, type TrafficRecordsViewProps } from "./TrafficRecordsView";

// Rendering whole screens is slow when the machine is busy.
vi.setConfig({ testTimeout: 20_000 });

afterEach(cleanup);

const pkg = {
  sid: 11,
  usage_day: [{ t: 1_765_000_000, u: 1024, d: 2048 }, { t: 1_765_086_400, u: 0, d: 1_048_576 }],
  usage_log: [{ t: 1_765_086_400, u: 10, d: 20, node: "HK VLESS TCP", count_rate: 1.5 }, { t: 1_765_000_000, u: 1, d: 2, node: "", count_rate: null }],
};

function show(over: Partial<TrafficRecordsViewProps>) {
  const props: TrafficRecordsViewProps = {
    selectedPackage: pkg, serverTimezone: "UTC", responseAt: Date.now() / 1000, isRefreshing: false, onRefresh: vi.fn(), onBack: () => {}, ...over,
  };
  const view = render(<I18nProvider><TrafficRecordsView {...props} /></I18nProvider>);
  return { props, rerender: (next: Partial<TrafficRecordsViewProps>) => view.rerender(<I18nProvider><TrafficRecordsView {...props} {...next} /></I18nProvider>) };
}

describe("the traffic records view", () => {
  it.each([
    ["400 s old", Date.now() / 1000 - 400, true],
    ["200 s old", Date.now() / 1000 - 200, false],
    ["never answered", null, true],
  ])("data %s: loading %s", (_name, responseAt, stale) => {
    const { props } = show({ responseAt });
    expect(screen.queryByText("Fetching the latest data") !== null).toBe(stale);
    expect(props.onRefresh).toHaveBeenCalledTimes(stale ? 1 : 0);
  });

  it("the loading state ends when the refresh ends, and the records show", () => {
    const { rerender } = show({ responseAt: null, isRefreshing: false });
    rerender({ responseAt: null, isRefreshing: true });
    expect(screen.getByText("Fetching the latest data")).toBeTruthy();
    rerender({ responseAt: null, isRefreshing: false });
    expect(screen.queryByText("Fetching the latest data")).toBeNull();
    expect(screen.getByText("HK VLESS TCP")).toBeTruthy();
    expect(screen.getByText("Unknown node")).toBeTruthy();
    expect(screen.getByText("1.5x")).toBeTruthy();
    expect(screen.getByText("-")).toBeTruthy();
    expect(screen.getByText(/Download 1\.00 MB/)).toBeTruthy();
  });

  // A refresh that starts and ends between two renders never shows as `isRefreshing`: the
  // loading then ends by what the refresh request returned.
  it.each([
    ["the refresh answers", false, (end: { resolve: () => void }) => end.resolve()],
    ["the refresh fails", false, (end: { reject: (e: Error) => void }) => end.reject(new Error("gone"))],
    ["the refresh is still running", true, () => undefined],
  ] as [string, boolean, (end: { resolve: () => void; reject: (e: Error) => void }) => void][])(
    "with no refresh shown, %s: loading %s", async (_name, loading, settle) => {
      let end!: { resolve: () => void; reject: (e: Error) => void };
      const onRefresh = vi.fn(() => new Promise<void>((resolve, reject) => {
        end = { resolve, reject };
      }));
      show({ responseAt: null, isRefreshing: false, onRefresh });
      expect(screen.getByText("Fetching the latest data")).toBeTruthy();
      await act(async () => settle(end));
      expect(screen.queryByText("Fetching the latest data") !== null).toBe(loading);
      if (!loading) expect(screen.getByText("HK VLESS TCP")).toBeTruthy();
      expect(onRefresh).toHaveBeenCalledTimes(1);
    },
  );

  it("with no package says so and still refreshes stale data", () => {
    const { props } = show({ selectedPackage: null, responseAt: null });
    expect(screen.getByText("No selected product")).toBeTruthy();
    expect(props.onRefresh).toHaveBeenCalledTimes(1);
  });
});
