// Views loaded on demand: the component renders once its module has arrived
// (the nearest Suspense boundary shows meanwhile), and every such module is
// fetched in the background once the page has booted, so a later switch to
// the view does not wait for it.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

const pending: Array<() => Promise<unknown>> = [];

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = ComponentType<any>;

export function lazyView<M extends Record<K, AnyComponent>, K extends keyof M & string>(
  load: () => Promise<M>,
  name: K,
): LazyExoticComponent<M[K]> {
  let loading: Promise<{ default: M[K] }> | null = null;
  const once = () => (loading ??= load().then((module) => ({ default: module[name] })));
  pending.push(once);
  return lazy(once);
}

/** Fetches every on-demand view now (after boot, when the network and the main thread are idle). */
export function preloadLazyViews(): Promise<unknown> {
  return Promise.allSettled(pending.map((load) => load()));
}
