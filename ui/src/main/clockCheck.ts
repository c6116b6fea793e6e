/** Whole seconds between the server's clock and ours, with the round trip halved. */
export function clockDriftSeconds(serverDate: unknown, t0: number, t1: number): number | null {
  if (typeof serverDate !== "string" && typeof serverDate !== "number") return null;
  const server = new Date(serverDate).getTime();
  if (!Number.isFinite(server)) return null;
  const roundTrip = t1 - t0;
  return Math.round(Math.abs(server - (t0 + roundTrip / 2)) / 1000);
}

export const CLOCK_DRIFT_LIMIT_SECONDS = 60;
export const CLOCK_BLOCK_TEXT = "[前置校验拦截] 系统时间偏差过大，相差约 ";
