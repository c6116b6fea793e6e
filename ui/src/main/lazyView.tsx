// Views loaded on demand: the component renders once its module has arrived
// (the nearest Suspense boundary shows meanwhile), and every such module is
// fetched in the background once the page has booted, so a later switch to
// the view does not wait for it. A view that is the first one shown is fetched
// before the first render (`preload`).
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

const pending: Array<() => Promise<unknown>> = [];

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = ComponentType<any>;

export type LazyView<C extends AnyComponent> = LazyExoticComponent<C> & {
  /** Fetches the view's module; once it has arrived the view renders without suspending. */
  preload: () => Promise<unknown>;
};

export function lazyView<M extends Record<K, AnyComponent>, K extends keyof M & string>(
  load: () => Promise<M>,
  name: K,
): LazyView<M[K]> {
  let loaded: { default: M[K] } | null = null;
  let loading: Promise<{ default: M[K] }> | null = null;
  const once = () => (loading ??= load().then((module) => (loaded = { default: module[name] })));
  pending.push(once);
  // A module that has already arrived is handed to React at once (a thenable
  // that answers synchronously), so the view's first render does not suspend.
  const component = lazy(() =>
    loaded ? ({ then: (resolve: (value: { default: M[K] }) => void) => resolve(loaded!) } as unknown as Promise<{ default: M[K] }>) : once(),
  );
  return Object.assign(component, { preload: once });
}

/** Fetches every on-demand view now (after boot, when the network and the main thread are idle). */
export function preloadLazyViews(): Promise<unknown> {
  return Promise.allSettled(pending.map((load) => load()));
}
