// The store: purchasable products with their sanitised descriptions; ordering
// opens the billing site's cart, signed in, in the system browser.

import { useRef, useState } from "react";
import { useMountedRef } from "../../../shared/mounted";
import { useI18n } from "../../../shared/i18n";
import { productAverageMonthlyPrice, productDescriptionHtml, productDisplayName } from "../../../shared/format";
import { LinkFailureDialog, openSignedInPage, type LinkFailure } from "../../components/LinkFailureDialog";
import { LoadingSpinner } from "../../components/LoadingSpinner";
import { sanitizeStoreHtml } from "./sanitizeStoreHtml";
import { orderPid } from "./useStoreProducts";
import { ViewHeader } from "../ViewHeader";
import "../secondaryViews.css";

export interface StoreViewProps {
  products: unknown[];
  isLoading: boolean;
  errorMessage: string | null;
  onRetry: () => void;
  onBack: () => void;
}

export function StoreView({ products, isLoading, errorMessage, onRetry, onBack }: StoreViewProps) {
  const { t, locale } = useI18n();
  const [orderingPid, setOrderingPid] = useState<number | null>(null);
  const orderingRef = useRef<number | null>(null);
  const [linkFailure, setLinkFailure] = useState<LinkFailure | null>(null);
  const mounted = useMountedRef();

  const order = async (product: unknown) => {
    const pid = orderPid((product as { pid?: unknown } | null)?.pid);
    if (pid === null) return;
    orderingRef.current = pid;
    setOrderingPid(pid);
    try {
      const failure = await openSignedInPage(`cart.php?a=add&pid=${pid}`, "store");
      if (failure && mounted.current) setLinkFailure(failure);
    } finally {
      if (mounted.current && orderingRef.current === pid) {
        orderingRef.current = null;
        setOrderingPid(null);
      }
    }
  };

  let body;
  if (isLoading) {
    body = (
      <section className="view-status" role="status" aria-live="polite" aria-label={t("store.loading.aria")}>
        <LoadingSpinner />
        <p className="view-status-text">{t("store.loading.text")}</p>
      </section>
    );
  } else if (errorMessage) {
    body = (
      <section className="view-status view-status--error" role="status" aria-live="polite">
        <i className="fa-solid fa-triangle-exclamation view-status-icon" aria-hidden="true" />
        <h2 className="view-status-title">{t("store.error.title")}</h2>
        <p className="view-status-text">{errorMessage}</p>
        <button type="button" className="view-button" onClick={onRetry}>{t("store.error.retry")}</button>
      </section>
    );
  } else if (products.length === 0) {
    body = (
      <section className="view-status" role="status" aria-live="polite">
        <i className="fa-solid fa-box-open view-status-icon" aria-hidden="true" />
        <h2 className="view-status-title">{t("store.empty.title")}</h2>
        <p className="view-status-text">{t("store.empty.text")}</p>
      </section>
    );
  } else {
    body = (
      <ul className="store-list view-scroll" aria-label={t("store.list.aria")}>
        {products.map((product, index) => {
          const name = productDisplayName(product, locale, t("store.unnamedProduct"));
          const price = productAverageMonthlyPrice(product);
          const pid = orderPid((product as { pid?: unknown } | null)?.pid);
          const ordering = pid !== null && orderingPid === pid;
          return (
            <li key={`${String(pid ?? "pid")}-${index}`} className="store-card" aria-label={t("store.product.aria", { name })}>
              <h2 className="store-card-name">{name}</h2>
              <div
                className="store-card-description"
                // Service HTML: only plain markup without attributes gets through.
                dangerouslySetInnerHTML={{ __html: sanitizeStoreHtml(productDescriptionHtml(product, locale, t("store.noDescriptionHtml"))) }}
              />
              <div className="store-card-footer">
                {price ? (
                  <span className="store-card-price">{t("store.product.averageMonthlyPrice", { price: price.price, unit: price.unit })}</span>
                ) : (
                  <span className="store-card-price" aria-hidden="true" />
                )}
                <button
                  type="button"
                  className="view-button view-button--accent store-order-button"
                  disabled={ordering}
                  aria-label={ordering ? t("store.order.loadingAria") : t("store.order.aria")}
                  onClick={() => void order(product)}
                >
                  {ordering ? <LoadingSpinner /> : t("store.order.button")}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    );
  }

  return (
    <main className="app-topbar-shell secondary-view store-view" aria-label={t("store.page.aria")}>
      <ViewHeader title={t("store.title")} backLabel={t("store.back.aria")} onBack={onBack} />
      {body}
      <LinkFailureDialog failure={linkFailure} onClose={() => setLinkFailure(null)} />
    </main>
  );
}
