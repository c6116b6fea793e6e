// The user's packages as package cards; choosing one selects it.

import { useEffect, useRef } from "react";
import { useI18n } from "../../../shared/i18n";
import { PackageCard } from "../../components/PackageCard";
import { TopbarAction, ViewHeader } from "../ViewHeader";
import "../secondaryViews.css";

export interface ProductsViewProps {
  packages: unknown[];
  productCatalog: unknown[];
  selectedPackageIndex: number | null;
  onSelectPackage: (index: number) => void;
  onBack: () => void;
  onOpenStore: () => void;
}

export function ProductsView({ packages, productCatalog, selectedPackageIndex, onSelectPackage, onBack, onOpenStore }: ProductsViewProps) {
  const { t } = useI18n();
  const activeRef = useRef<HTMLButtonElement | null>(null);
  const scrolled = useRef(false);

  useEffect(() => {
    if (scrolled.current || !activeRef.current) return;
    scrolled.current = true;
    activeRef.current.scrollIntoView?.({ block: "center", inline: "nearest" });
    activeRef.current.focus({ preventScroll: true });
  });

  return (
    <main className="app-topbar-shell secondary-view products-view" aria-label={t("products.page.aria")}>
      <ViewHeader
        title={t("products.title")}
        backLabel={t("products.back.aria")}
        onBack={onBack}
        action={<TopbarAction label={t("products.store.aria")} icon={<i className="app-topbar-icon fa-solid fa-cart-shopping" aria-hidden="true" />} onClick={onOpenStore} />}
      />
      <section className="products-list view-scroll" aria-label={t("products.list.aria")}>
        {packages.length === 0 ? (
          <div className="view-status" role="status" aria-live="polite">
            <i className="fa-solid fa-box-open view-status-icon" aria-hidden="true" />
            <h2 className="view-status-title">{t("products.empty.title")}</h2>
            <p className="view-status-text">{t("products.empty.hint")}</p>
          </div>
        ) : (
          packages.map((pkg, index) => {
            const p = (pkg ?? {}) as { sid?: unknown; id_in_db?: unknown };
            const active = index === selectedPackageIndex;
            return (
              <PackageCard
                key={`${String(p.sid ?? "pkg")}-${String(p.id_in_db ?? "db")}-${index}`}
                pkg={pkg as Record<string, unknown>}
                productCatalog={productCatalog}
                isActive={active}
                className="products-row"
                onClick={() => onSelectPackage(index)}
                buttonRef={active ? activeRef : undefined}
              />
            );
          })
        )}
      </section>
    </main>
  );
}
