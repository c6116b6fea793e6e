// A signed-in account as the core hands it to the pages: one package with one node.
export const PACKAGES = {
  packages: [{ sid: 7, pid: 1, package_name: "Basic", node: [{ id: "n1", name: "Tokyo", type: "vless", country: "JP" }] }],
  dynamicRateCases: {},
  packagesHash: "h1",
  serverTimezone: "UTC",
  responseAt: 1,
};
export const SUMMARY = { user: { name: "Demo", numDueInvoices: 0 }, purchasableProducts: [], packagesHash: "h1" };
