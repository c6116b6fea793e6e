// The product's identity as the pages see it. Sites and hosts come from the
// build configuration (config/build/<name>.json) when the pages are built; the
// device-report credentials stay in the core and are empty here.

interface BuildSites {
  homePageUrl: string;
  apiBaseUrl: string;
  apiBackupBaseUrl: string;
  reportUrl: string;
  resourceVersion: string;
  singboxDownloadPrefix: string;
  tagPictureDownloadPrefix: string;
  avatarDownloadPrefix: string;
  latencyTestUrl: string;
  checkerIpLookupUrlPrefix: string;
  checkerIpv6LookupUrl: string;
  versionControlUrl: string;
  clientAnnouncementUrl: string;
}

declare const __RAVU2_BUILD_SITES__: BuildSites;

const SITES: BuildSites = __RAVU2_BUILD_SITES__;

export const BRAND_CONFIG = Object.freeze({
  appName: "RAVU2",
  homePageUrl: SITES.homePageUrl,
  apiBaseUrl: SITES.apiBaseUrl,
  apiBackupBaseUrl: SITES.apiBackupBaseUrl,
  reportUrl: SITES.reportUrl,
  reportToken: "",
  reportSecretKey: "",
  apiPath: "/modules/addons/kestrova_nodes/api/kestrova_client.php",
  apiUserAgent: "kestrova-client",
  logUpUrl: `${SITES.apiBaseUrl}/register.php`,
  resetPasswordUrl: `${SITES.apiBaseUrl}/index.php?rp=/password/reset`,
  affiliatesUrlPrefix: `${SITES.apiBaseUrl}/aff.php?aff=`,
  resourceVersion: SITES.resourceVersion,
  singboxDownloadPrefix: SITES.singboxDownloadPrefix,
  tagPictureDownloadPrefix: SITES.tagPictureDownloadPrefix,
  avatarDownloadPrefix: SITES.avatarDownloadPrefix,
  latencyTestUrl: SITES.latencyTestUrl,
  checkerIpLookupUrlPrefix: SITES.checkerIpLookupUrlPrefix,
  checkerIpv6LookupUrl: SITES.checkerIpv6LookupUrl,
  discordApplicationId: "",
  themePrimaryColor: "#1fe996",
  themePresetColors: Object.freeze({
    color1: "#2563eb",
    color2: "#ef899f",
    color3: "#f59e0b",
    color4: "#7c3aed",
    color5: "#06b6d4",
    color6: "#84cc16",
    color7: "#ef4444",
  }),
  latencyCosmeticsEnabled: true,
  versionControlUrl: SITES.versionControlUrl,
  clientAnnouncementUrl: SITES.clientAnnouncementUrl,
});

export type BrandConfig = typeof BRAND_CONFIG;
