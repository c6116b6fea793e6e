// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider, createTranslator, EN_MESSAGES } from "../../../shared/i18n";
import { fail, installFakeBridge, ok } from "../testing/fakeBridge";
import { StoreView } from "./StoreView";
import { orderPid, useStoreProducts } from "./useStoreProducts";

// Rendering whole screens is slow when the machine is busy.
vi.setConfig({ testTimeout: 20_000 });

afterEach(cleanup);

const t = createTranslator(EN_MESSAGES);

describe("store products", () => {
  it("two quick openings share one request", async () => {
    let release: (v: unknown) => void = () => {};
    const bridge = installFakeBridge({ "product:list": () => new Promise((r) => { release = r; }) });
    const { result } = renderHook(() => useStoreProducts({ isMountedRef: { current: true }, t }));
    let first: Promise<void> = Promise.resolve();
    let second: Promise<void> = Promise.resolve();
    act(() => {
      first = result.current.openStore("products");
      second = result.current.openStore("home");
    });
    expect(first).toBe(second);
    await act(async () => {
      release(ok({ products: [{ pid: 1, name: "A" }], totalresults: 1 }));
      await first;
    });
    expect(bridge.callsOf("product:list")).toHaveLength(1);
    expect(result.current.storeProducts).toHaveLength(1);
    expect(result.current.storeBackView).toBe("home");
  });

  it.each([
    ["no products key", ok({ totalresults: 0 }), [], null],
    ["products not a list", ok({ products: { a: 1 } }), [], null],
    ["an error reply", fail("API_NETWORK_ERROR", "network down"), [], "error"],
  ])("%s", async (_name, reply, products, error) => {
    installFakeBridge({ "product:list": () => reply });
    const { result } = renderHook(() => useStoreProducts({ isMountedRef: { current: true }, t }));
    await act(() => result.current.loadStoreProducts());
    expect(result.current.storeProducts).toEqual(products);
    expect(result.current.storeLoadErrorMessage === null ? null : "error").toBe(error);
  });

  it.each([[7, 7], ["  12 ", 12], ["", 0], [null, 0], ["abc", null], [undefined, null], [{}, null]])("order pid of %j is %j", (pid, expected) => {
    expect(orderPid(pid)).toBe(expected);
  });
});

describe("the store view", () => {
  it("shows a product with its sanitised description and orders it signed in", async () => {
    const bridge = installFakeBridge({ "auth:getAutoAuth": () => ok({ url: "x" }) });
    const products = [
      {
        pid: "42",
        name: "Plain",
        translations: { english: { name: "Premium", description: "<p onclick=\"x()\" data-x=\"1\">Fast <a href=\"https://evil.test\">link</a></p><script>window.hit=1</script><iframe src=\"https://evil.test\"></iframe>" } },
        average_monthly_price: "9.995",
        pricing: { USD: {} },
      },
      { name: "No pid" },
    ];
    const { container } = render(<I18nProvider><StoreView products={products} isLoading={false} errorMessage={null} onRetry={() => {}} onBack={() => {}} /></I18nProvider>);
    const card = await screen.findByLabelText("Product Premium");
    const description = card.querySelector(".store-card-description") as HTMLElement;
    expect(description.innerHTML).toBe("<p>Fast link</p>");
    expect(container.querySelector("script, iframe, a, [onclick], [data-x]")).toBeNull();
    expect(screen.getByText("Avg/mo 10.00 USD")).toBeTruthy();
    expect(screen.getByLabelText("Product No pid").querySelector(".store-card-description")?.innerHTML).toBe("<p>No product description available.</p>");
    const [orderPremium, orderOther] = screen.getAllByRole("button", { name: "Order" });
    fireEvent.click(orderOther);
    fireEvent.click(orderPremium);
    await waitFor(() => expect(bridge.callsOf("auth:getAutoAuth")).toEqual([{ redirectPath: "cart.php?a=add&pid=42" }]));
  });
});
