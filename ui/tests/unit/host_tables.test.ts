// @vitest-environment node
import { describe, expect, it } from "vitest";
import { elapsedText } from "../../src/elapsed";
import {
  parseClientStatus, parseDirectoryState, parseUnattendedNotice, parsePermissions, sessionEndedReason,
} from "../../src/host/payloads";
import { serverLine, sessionEndedKey, statusBadge } from "../../src/host/tables";
import { RenderCycle } from "../../src/render_cycle";

describe("status badge and server line", () => {
  it.each([
    [{ status: "incoming" }, "client.statusIncoming", "badge pending"],
    [{ status: "accepted" }, "client.statusAccepted", "badge"],
    [{ status: "waiting" }, "client.statusWaiting", "badge idle"],
    [{ status: "pending" }, "client.statusWaiting", "badge idle"],
    [{ status: "constructor" }, "client.statusWaiting", "badge idle"],
    [{ status: `idle" onmouseover="x` }, "client.statusWaiting", "badge idle"],
    [{}, "client.statusWaiting", "badge idle"],
  ])("%j shows %s with class %s", (payload, key, className) => {
    expect(statusBadge(parseClientStatus(payload)!.status)).toEqual({ key, className });
  });

  it.each([
    [{ state: "online" }, "client.serverOnline", "ok"],
    [{ state: "unreachable" }, "client.serverUnreachable", "error"],
    [{ state: "rejected" }, "client.serverRejected", "error"],
    [{ state: "unconfigured" }, "client.serverUnconfigured", "idle"],
    [{ state: "idle" }, "client.serverIdle", "idle"],
    [{ state: "toString" }, "client.serverIdle", "idle"],
    [{ state: "__proto__" }, "client.serverIdle", "idle"],
    [{ state: "ok evil" }, "client.serverIdle", "idle"],
    [{ state: 1 }, "client.serverIdle", "idle"],
    [null, "client.serverIdle", "idle"],
    ["online", "client.serverIdle", "idle"],
  ])("directory status %j shows %s with dot %s", (payload, key, dot) => {
    expect(serverLine(parseDirectoryState(payload))).toEqual({ key, dot });
  });

  it.each([
    [{ reason: "expired" }, "client.sessionEndedExpired"],
    [{ reason: "remote" }, "client.sessionEndedRemote"],
    [{ reason: "local" }, "client.sessionEndedLocal"],
    [{ reason: "lost" }, "client.sessionEndedLost"],
    [{ reason: "disconnect" }, "client.sessionEndedRemote"],
    [{ reason: "toString" }, "client.sessionEndedRemote"],
    [{ reason: 5 }, "client.sessionEndedRemote"],
    [null, "client.sessionEndedRemote"],
  ])("session end %j shows %s", (payload, key) => {
    expect(sessionEndedKey(sessionEndedReason(payload))).toBe(key);
  });
});

describe("elapsed time text", () => {
  const start = 1_700_000_000_000;
  it.each([
    [0, "00:00"],
    [999, "00:00"],
    [59_000, "00:59"],
    [60_000, "01:00"],
    [3_599_000, "59:59"],
    [3_600_000, "1:00:00"],
    [3_725_000, "1:02:05"],
    [36_000_000 + 5_000, "10:00:05"],
    [-5_000, "00:00"],
  ])("%i ms after the start reads %s", (after, text) => {
    expect(elapsedText(start, start + after)).toBe(text);
  });
});

describe("render cycle", () => {
  it("lets only the newest render write, whatever order they finish in", () => {
    const cycle = new RenderCycle();
    const first = cycle.begin();
    expect(cycle.isCurrent(first)).toBe(true);
    const second = cycle.begin();
    expect(cycle.isCurrent(first)).toBe(false);
    expect(cycle.isCurrent(second)).toBe(true);
  });
});

describe("host payloads", () => {
  it("reads a full status", () => {
    const status = parseClientStatus({
      displayId: "123 456 789", status: "accepted", canAccept: false, canReject: false, canDisconnect: true,
      channelEncrypted: true, screenSharing: false, screenMissing: true, publicKeyHex: "ab", fingerprint: "0123456789abcdef",
      pendingRequest: { requestId: "r1", viewerLabel: "Ayşe", createdUnixMs: 5, testOnly: true },
      permissions: { screen: true, mouse: false, keyboard: true, files: false, clipboard: true, chat: false, admin: false },
    });
    expect(status).toEqual({
      displayId: "123 456 789", status: "accepted", canAccept: false, canReject: false, canDisconnect: true,
      channelEncrypted: true, screenSharing: false, screenMissing: true,
      pendingRequest: { requestId: "r1", viewerLabel: "Ayşe", createdUnixMs: 5, testOnly: true },
      permissions: { screen: true, mouse: false, keyboard: true, files: false, clipboard: true, chat: false, admin: false },
      fingerprint: "0123456789abcdef",
    });
  });

  it.each([
    ["null", null],
    ["a string", "waiting"],
    ["an array", [{ status: "incoming" }]],
  ])("takes %s as no status", (_name, payload) => {
    expect(parseClientStatus(payload)).toBeNull();
  });

  it("reads fields of the wrong type as their empty values", () => {
    const status = parseClientStatus({
      displayId: 123456789, status: "incoming", canAccept: "true", canReject: 1,
      pendingRequest: { requestId: 7, viewerLabel: { html: "<b>" }, testOnly: "yes" },
      permissions: "all",
    })!;
    expect(status.displayId).toBe("");
    expect(status.canAccept).toBe(false);
    expect(status.canReject).toBe(false);
    expect(status.pendingRequest).toEqual({ requestId: "", viewerLabel: "", createdUnixMs: 0, testOnly: false });
    expect(status.permissions).toBeNull();
  });

  it("reads a permission that is not exactly true as not granted", () => {
    expect(parsePermissions({ screen: 1, mouse: "true", keyboard: true, files: null })).toEqual({
      screen: false, mouse: false, keyboard: true, files: false, clipboard: false, chat: false, admin: false,
    });
  });

  it.each([
    [{ sessionId: "s", label: "Op", startedUnixMs: 1000, unattended: true },
     { sessionId: "s", label: "Op", startedUnixMs: 1000, unattended: true }],
    [{ sessionId: "s", label: "Op", startedUnixMs: 1000, unattended: false },
     { sessionId: "s", label: "Op", startedUnixMs: 1000, unattended: false }],
    [{ label: 5, startedUnixMs: "1000", unattended: 1 }, { sessionId: "", label: "", startedUnixMs: 0, unattended: false }],
    [{ label: "x", startedUnixMs: -1 }, { sessionId: "", label: "x", startedUnixMs: 0, unattended: false }],
    [{ label: "x", startedUnixMs: Number.NaN }, { sessionId: "", label: "x", startedUnixMs: 0, unattended: false }],
    [null, null],
  ])("reads the notice %j", (payload, notice) => {
    expect(parseUnattendedNotice(payload)).toEqual(notice);
  });
});
