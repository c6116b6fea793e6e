import { version } from "../../package.json";

/** This client's own version, as the package carries it. */
export const CLIENT_VERSION: string = version;
