// What ended a session, as both sides' pages say it: the back end names the end ("local",
// "remote", "lost", "expired") and each side has its sentence for it.
import type { SessionEnd } from "./commands";

const SESSION_ENDS: readonly SessionEnd[] = ["local", "remote", "lost", "expired"];

/** A session end the back end named; null for anything else. */
export function parseSessionEnd(value: unknown): SessionEnd | null {
  return SESSION_ENDS.find((end) => end === value) ?? null;
}

/** The host's note after its session ended: it also says that the screen is no longer shared. */
export const HOST_END_KEYS: Readonly<Record<SessionEnd, string>> = {
  local: "client.sessionEndedLocal",
  remote: "client.sessionEndedRemote",
  lost: "client.sessionEndedLost",
  expired: "client.sessionEndedExpired",
};

/** The operator's note after its session ended. */
export const OPERATOR_END_KEYS: Readonly<Record<SessionEnd, string>> = {
  local: "viewer.sessionEndedLocal",
  remote: "viewer.sessionEndedRemote",
  lost: "viewer.sessionEndedLost",
  expired: "viewer.sessionEndedExpired",
};
