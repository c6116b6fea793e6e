// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { useRef } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../../shared/i18n";
import { fail, installFakeShell, ok, removeFakeShell, type FakeShell } from "../testing/fakeShell";
import { DUE_INVOICE_DATE_KEY, localDateText, useNoticeCenter } from "./useNoticeCenter";

const wrapper = ({ children }: { children: ReactNode }) => <I18nProvider>{children}</I18nProvider>;
const OPTIONAL = {
  currentVersion: "2.1.8",
  minVersion: "2.1.8",
  latestVersion: "2.1.10",
  downloadUrl: "https://dl.example.test/ravu2.deb",
  backupUrl: "https://backup.example.test/ravu2.deb",
  deliveryMode: "",
};

function useHarness() {
  const isMountedRef = useRef(true);
  return useNoticeCenter({ isMountedRef });
}

async function started(version: unknown = ok(OPTIONAL)): Promise<{ shell: FakeShell; result: { current: ReturnType<typeof useHarness> } }> {
  const shell = installFakeShell({
    "app:getVersionControl": () => version,
    "app:getClientAnnouncement": () => ok({ id: "a1", message: { english: "Hello" }, notifyTimes: 2, shownTimes: 0 }),
    "app:startUpdateDownload": (p) => ok({ taskId: (p as { taskId: number }).taskId }),
    "app:cancelUpdateDownload": () => ok(null),
    "app:markClientAnnouncementShown": () => ok({ id: "a1", shownTimes: 1 }),
  });
  const { result } = renderHook(() => useHarness(), { wrapper });
  await waitFor(() => expect(shell.channels()).toContain("app:getClientAnnouncement"));
  await act(() => result.current.checkLatestNotices());
  return { shell, result };
}

afterEach(async () => {
  await new Promise((r) => setTimeout(r, 0));
  removeFakeShell();
  window.localStorage.clear();
});

describe("notice checks", () => {
  it("one request serves every caller, and the stored result answers later ones", async () => {
    const { shell, result } = await started();
    await act(async () => {
      await Promise.all([result.current.checkLatestNotices(), result.current.checkLatestNotices()]);
    });
    expect(shell.channels().filter((c) => c === "app:getVersionControl")).toHaveLength(1);
    expect(result.current.noticeQueue.map((e) => e.key)).toEqual(["client-announcement:a1", "version-control-optional"]);
    await act(() => result.current.refreshLatestNotices());
    expect(shell.channels().filter((c) => c === "app:getVersionControl")).toHaveLength(2);
  });

  it("a failed version check says why and keeps the start going", async () => {
    const { result } = await started(fail("API_NETWORK_ERROR", "down"));
    expect(result.current.versionCheckError).toEqual({ error: { code: "API_NETWORK_ERROR", message: "down" } });
    expect(result.current.rawVersionControl).toBeNull();
    expect(await result.current.checkLatestNotices()).toBe(true);
  });

  it("a required update blocks the start", async () => {
    const { result } = await started(ok({ ...OPTIONAL, minVersion: "2.2" }));
    expect(result.current.isRequiredVersionControlNoticeOpen).toBe(true);
    expect(await result.current.checkLatestNotices()).toBe(false);
  });

  it("raises the due-invoice notice once a day", async () => {
    const { result } = await started();
    act(() => result.current.handleDueInvoicesDetected(2));
    act(() => result.current.dismissNotice("due-invoices"));
    act(() => result.current.handleDueInvoicesDetected(2));
    expect(result.current.noticeQueue.some((e) => e.key === "due-invoices")).toBe(false);
    expect(window.localStorage.getItem(DUE_INVOICE_DATE_KEY)).toBe(localDateText());
  });
});

describe("update download flow", () => {
  it("follows only the current task's events", async () => {
    const { shell, result } = await started();
    await act(() => result.current.openVersionControlDownload());
    const first = shell.calls.find((c) => c.channel === "app:startUpdateDownload")!.payload as { taskId: number; downloadUrl: string; backupUrl: string };
    expect(first).toMatchObject({ downloadUrl: OPTIONAL.downloadUrl, backupUrl: OPTIONAL.backupUrl });
    expect(typeof first.taskId).toBe("number");
    expect(result.current.isVersionControlDownloading).toBe(true);

    act(() => shell.emit("update-download-progress", { taskId: first.taskId, progress: 42, downloadedBytes: 42, totalBytes: 100, speedBytesPerSec: 2048 }));
    expect(result.current.versionControlDownloadProgress).toBe(42);

    await act(async () => result.current.switchUpdateDownloadLine());
    await waitFor(() => expect(shell.channels().filter((c) => c === "app:startUpdateDownload")).toHaveLength(2));
    const second = shell.calls.filter((c) => c.channel === "app:startUpdateDownload")[1].payload as { taskId: number; downloadUrl: string };
    expect(second.taskId).toBeGreaterThan(first.taskId);
    expect(second.downloadUrl).toBe(OPTIONAL.backupUrl);
    expect(result.current.currentDownloadLine).toBe("backup");
    act(() => shell.emit("update-download-progress", { taskId: first.taskId, progress: 90, speedBytesPerSec: 1 }));
    expect(result.current.versionControlDownloadProgress).toBe(0);

    act(() => shell.emit("update-download-failed", { taskId: second.taskId, reason: "Download canceled", wasCanceled: true }));
    expect(result.current.isVersionControlDownloading).toBe(true);
    act(() => shell.emit("update-download-failed", { taskId: second.taskId, reason: "All download sources failed", wasCanceled: false }));
    expect(result.current.isVersionControlDownloading).toBe(false);
    expect(result.current.versionControlDownloadError).toBe("All download sources failed");
  });

  it("goes through the installer step and hands off", async () => {
    const { shell, result } = await started();
    await act(() => result.current.openVersionControlDownload());
    const { taskId } = shell.calls.find((c) => c.channel === "app:startUpdateDownload")!.payload as { taskId: number };
    act(() => shell.emit("update-download-complete", { taskId, path: "/tmp/x.deb" }));
    expect(result.current.isUpdateInstalling).toBe(true);
    expect(result.current.versionControlNotice).toBeNull();
    act(() => shell.emit("update-install-handed-off", { taskId }));
    expect(result.current.isUpdateInstalling).toBe(false);
  });

  it("shows a refused start with the core's reason, and cancel returns to idle", async () => {
    const { shell, result } = await started();
    shell.on("app:startUpdateDownload", () => fail("UPDATE_DOWNLOAD_IN_PROGRESS", "An installer is already being launched"));
    await act(() => result.current.openVersionControlDownload());
    expect(result.current.isVersionControlDownloading).toBe(false);
    expect(result.current.versionControlDownloadError).toBeTruthy();
    await act(() => result.current.cancelUpdateDownload());
    expect(result.current.versionControlDownloadError).toBeNull();
    expect(shell.calls.find((c) => c.channel === "app:cancelUpdateDownload")?.payload).toEqual({ taskId: expect.any(Number) });
  });
});

describe("update pages in the browser", () => {
  it("a help page that cannot be opened, signed in or plainly, is kept with its plain address until dismissed", async () => {
    const { shell, result } = await started();
    const noBrowser = (url: string) => fail("INTERNAL_ERROR", "Failed to open external URL", { reason: "xdg-open exit status: 3", url });
    shell.on("auth:getAutoAuth", () => noBrowser("https://billing.example.test/index.php?rp=/knowledgebase"));
    shell.on("app:openExternal", (p) => noBrowser((p as { url: string }).url));
    await act(() => result.current.openHelpCenter());
    const plain = shell.calls.find((c) => c.channel === "app:openExternal")?.payload as { url: string };
    expect(plain.url).toMatch(/\/index\.php\?rp=\/knowledgebase$/);
    expect(result.current.linkFailure).toEqual({ error: expect.objectContaining({ code: "INTERNAL_ERROR" }), address: plain.url });
    act(() => result.current.dismissLinkFailure());
    expect(result.current.linkFailure).toBeNull();
  });
});
