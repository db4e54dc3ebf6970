// The running time of a session as a clock text.

const twoDigits = (n: number) => String(n).padStart(2, "0");

/**
 * Whole seconds from `startUnixMs` to `nowMs` (0 when the start lies ahead) as "mm:ss",
 * with "h:" in front once an hour has passed: 59 s is "00:59", 3,725 s is "1:02:05".
 */
export function elapsedText(startUnixMs: number, nowMs: number): string {
  const seconds = Math.max(0, Math.floor((nowMs - startUnixMs) / 1000));
  const hours = Math.floor(seconds / 3600);
  const clock = `${twoDigits(Math.floor((seconds % 3600) / 60))}:${twoDigits(seconds % 60)}`;
  return hours > 0 ? `${hours}:${clock}` : clock;
}
