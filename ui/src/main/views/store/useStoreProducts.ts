// The store's product list, loaded each time the store opens; one load at a time.

import { useCallback, useRef, useState, type RefObject } from "react";
import { describeIpcError, type TranslateFn } from "../../../shared/i18n";
import { appApi } from "../../appApi";

export type StoreBackView = "home" | "products";

export function useStoreProducts({ isMountedRef, t }: { isMountedRef: RefObject<boolean>; t: TranslateFn }) {
  const [storeProducts, setStoreProducts] = useState<unknown[]>([]);
  const [isStoreLoading, setIsStoreLoading] = useState(false);
  const [storeLoadErrorMessage, setStoreLoadErrorMessage] = useState<string | null>(null);
  const [storeBackView, setStoreBackView] = useState<StoreBackView>("home");
  const inFlight = useRef<Promise<void> | null>(null);
  const tRef = useRef(t);
  tRef.current = t;

  const loadStoreProducts = useCallback((): Promise<void> => {
    if (inFlight.current) return inFlight.current;
    const mine: { load?: Promise<void> } = {};
    const load = (async () => {
      if (isMountedRef.current) {
        setIsStoreLoading(true);
        setStoreLoadErrorMessage(null);
      }
      try {
        const reply = await appApi().product.list();
        if (!isMountedRef.current) return;
        if (reply.ok) {
          const products = (reply.data as { products?: unknown } | null)?.products;
          setStoreProducts(Array.isArray(products) ? products : []);
          setStoreLoadErrorMessage(null);
        } else {
          setStoreProducts([]);
          setStoreLoadErrorMessage(describeIpcError(reply.error, { t: tRef.current }));
        }
      } catch {
        if (!isMountedRef.current) return;
        setStoreProducts([]);
        setStoreLoadErrorMessage(tRef.current("app.error.loadProductsFailed"));
      } finally {
        if (isMountedRef.current) setIsStoreLoading(false);
        if (inFlight.current === mine.load) inFlight.current = null;
      }
    })();
    mine.load = load;
    inFlight.current = load;
    return load;
  }, [isMountedRef]);

  const openStore = useCallback((backView: StoreBackView) => {
    setStoreBackView(backView);
    return loadStoreProducts();
  }, [loadStoreProducts]);

  const resetStoreState = useCallback(() => {
    inFlight.current = null;
    setStoreProducts([]);
    setIsStoreLoading(false);
    setStoreLoadErrorMessage(null);
    setStoreBackView("home");
  }, []);

  return { storeProducts, isStoreLoading, storeLoadErrorMessage, storeBackView, loadStoreProducts, openStore, resetStoreState };
}

export type StoreProductsState = ReturnType<typeof useStoreProducts>;

/** A product's pid for ordering, or null when it cannot be ordered. */
export function orderPid(pid: unknown): number | null {
  let n: number;
  if (typeof pid === "number") n = pid;
  else if (pid === null) n = 0;
  else if (typeof pid === "string") n = pid.trim() === "" ? 0 : Number(pid.trim());
  else return null;
  return Number.isFinite(n) ? n : null;
}
