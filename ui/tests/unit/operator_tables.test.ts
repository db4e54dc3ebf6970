// The operator's fixed tables and rules: status badges and notes, entry status texts,
// codes by their digits, which recent entries the strip shows, the thumbnail key, the
// session's device code, the toolbar's statistics texts and the monitor choices.
// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { DeviceSummary, MonitorInfo } from "../../src/commands";
import { parseRemoteMonitors, parseStreamStats, parseTextMap, parseViewerState } from "../../src/operator/payloads";
import {
  codeDigits, entryStatusText, isDeviceCode, isThumbAddress, operatorStatusRow, presenceOf, recentStripItems,
  requestInFlight, sessionDeviceCode, thumbnailRequest,
} from "../../src/operator/tables";
import {
  bitrateText, monitorChosen, monitorLabel, monitorSelectionKnown, qualityClass, qualityText, statTexts,
} from "../../src/session/stats";

const t = (key: string) => `<${key}>`;
const entry = (displayId: string, lastStatus: string, name = ""): DeviceSummary =>
  ({ displayId, name, favorite: false, lastStatus, lastAttemptUnixMs: 0, hostFingerprint: "" });

describe("operator status", () => {
  it.each([
    ["online", "badge", "viewer.statusOnline", "viewer.onlineNote"],
    ["requestPending", "badge pending", "viewer.statusRequestPending", "viewer.requestPendingNote"],
    ["requestRejected", "badge error", "viewer.statusRequestRejected", "viewer.requestRejectedNote"],
    ["requestBusy", "badge error", "viewer.statusRequestBusy", "viewer.requestBusyNote"],
    ["notDispatched", "badge error", "viewer.statusNotSent", "viewer.notSentNote"],
    ["hostKeyRefused", "badge error", "viewer.statusHostKeyRefused", "viewer.hostKeyRefusedNote"],
    ["idle", "badge idle", "viewer.statusIdle", "viewer.architectureNote"],
    ["requestCancelled", "badge error", "viewer.statusIdle", "viewer.architectureNote"],
    ["saved", "badge error", "viewer.statusIdle", "viewer.architectureNote"],
    ["toString", "badge error", "viewer.statusIdle", "viewer.architectureNote"],
    ["<b>x</b>", "badge error", "viewer.statusIdle", "viewer.architectureNote"],
  ])("%s: %s, %s, %s", (status, className, key, noteKey) => {
    expect(operatorStatusRow({ status, sessionEnd: null })).toEqual({ className, key, noteKey });
  });

  it.each([
    ["requestClosed", "local", "viewer.sessionEndedLocal", "badge idle"],
    ["requestClosed", "remote", "viewer.sessionEndedRemote", "badge idle"],
    ["requestClosed", "lost", "viewer.sessionEndedLost", "badge error"],
    ["requestClosed", "expired", "viewer.sessionEndedExpired", "badge idle"],
    ["requestClosed", null, "viewer.requestClosedNote", "badge error"],
    // The end speaks only for the closed session it came with.
    ["idle", "remote", "viewer.architectureNote", "badge idle"],
  ] as const)("%s, ended by %s: the note %s, %s", (status, sessionEnd, noteKey, className) => {
    const row = operatorStatusRow({ status, sessionEnd });
    expect(row.noteKey).toBe(noteKey);
    expect(row.className).toBe(className);
    expect(row.key).toBe(status === "idle" ? "viewer.statusIdle" : "viewer.statusRequestClosed");
  });

  it.each([
    ["saved", "<viewer.statusSaved>"],
    ["notDispatched", "<viewer.statusAttempt>"],
    ["requestCancelled", "<viewer.statusCancelled>"],
    ["sessionOpen", "<viewer.statusSessionOpen>"],
    ["hostKeyRefused", "<viewer.statusHostKeyRefused>"],
    ["somethingNew", "somethingNew"],
    ["constructor", "constructor"],
  ])("an entry whose last status is %s shows %s", (status, text) => {
    expect(entryStatusText(status, t)).toBe(text);
  });

  it.each([
    ["requestPending", true],
    ["requestAccepted", true],
    ["online", false],
    ["sessionOpen", false],
  ])("a request is in flight while %s: %s", (status, expected) => {
    expect(requestInFlight(status)).toBe(expected);
  });
});

describe("codes", () => {
  it.each([
    ["123-456-789", "123456789", true],
    ["123 456 789", "123456789", true],
    ["12345678", "12345678", false],
    ["1234567890", "1234567890", false],
    ["abc", "", false],
  ])("%s has the digits %s (a device code: %s)", (code, digits, device) => {
    expect(codeDigits(code)).toBe(digits);
    expect(isDeviceCode(codeDigits(code))).toBe(device);
  });

  it("the session's device is the open entry, else the one kept, else the typed code", () => {
    const recent = [entry("111 111 111", "online"), entry("222 222 222", "sessionOpen")];
    expect(sessionDeviceCode(recent, "333", "444")).toBe("222 222 222");
    expect(sessionDeviceCode([recent[0]], "333", "444")).toBe("333");
    expect(sessionDeviceCode([], "", "444")).toBe("444");
  });
});

describe("recent strip", () => {
  it("shows entries with a thumbnail or a session that came about, at most eight, in order", () => {
    const recent = [
      entry("100 000 001", "requestRejected"),
      entry("100 000 002", "requestRejected"),
      entry("100 000 003", "sessionOpen"),
      entry("100 000 004", "requestClosed"),
      entry("100 000 005", "requestAccepted"),
      entry("100 000 006", "online"),
      ...Array.from({ length: 8 }, (_, i) => entry(`200 000 00${i}`, "requestClosed")),
    ];
    const items = recentStripItems(recent, (digits) => digits === "100000002");
    expect(items.map((e) => e.displayId).slice(0, 4)).toEqual(["100 000 002", "100 000 003", "100 000 004", "100 000 005"]);
    expect(items).toHaveLength(8);
  });

  it("asks thumbnails for the first sixteen codes, keyed by their digits", () => {
    const recent = Array.from({ length: 20 }, (_, i) => entry(`1-${i}`, "online"));
    const request = thumbnailRequest(recent);
    expect(request.ids).toHaveLength(16);
    expect(request.key).toBe(request.ids.join(","));
    expect(request.ids[3]).toBe("13");
    expect(thumbnailRequest(recent.slice(0, 16)).key).toBe(request.key);
    expect(thumbnailRequest([]).key).toBe("");
  });

  it.each([
    ["data:image/jpeg;base64,/9j/4AAQ==", true],
    ["data:image/jpeg;base64,", true],
    ["data:image/png;base64,iVBOR", false],
    ["javascript:alert(1)", false],
    ["data:image/jpeg;base64,AA\" onerror=\"x", false],
  ])("a thumbnail address %s is taken: %s", (address, taken) => {
    expect(isThumbAddress(address)).toBe(taken);
  });

  it.each([
    ["online", "online"],
    ["offline", "offline"],
    ["unknown", "unknown"],
    ["<i>", "unknown"],
    [undefined, "unknown"],
  ])("presence %s counts as %s", (text, presence) => {
    expect(presenceOf(text)).toBe(presence);
  });
});

describe("statistics texts", () => {
  it.each([
    [999, "999 kb/s"],
    [1000, "1.0 Mb/s"],
    [1500, "1.5 Mb/s"],
    [0, "— kb/s"],
    [-5, "— kb/s"],
    [Number.NaN, "— kb/s"],
    [Number.POSITIVE_INFINITY, "— kb/s"],
  ])("a bitrate of %s kb/s shows %s", (kbps, text) => {
    expect(bitrateText(kbps)).toBe(text);
  });

  it.each([
    ["excellent", "<viewer.qualityExcellent>", "session-stat quality-excellent"],
    ["good", "<viewer.qualityGood>", "session-stat quality-good"],
    ["poor", "<viewer.qualityPoor>", "session-stat quality-poor"],
    ["fair", "fair", "session-stat quality-good"],
    ["", "", "session-stat quality-good"],
    ["x onclick=y", "x onclick=y", "session-stat quality-good"],
  ])("quality %j shows %j with the class %j", (quality, text, className) => {
    expect(qualityText(quality, t)).toBe(text);
    expect(qualityClass(quality)).toBe(className);
  });

  it("writes dashes before the first figures and the figures after", () => {
    expect(statTexts(null, t)).toEqual({
      statFps: "— FPS", statPing: "PING —", statBitrate: "— kb/s", statLatency: "LAT —",
      statLoss: "LOSS —", statRes: "—", statQuality: "—",
    });
    const stats = parseStreamStats({ fps: 30, pingMs: 12, bitrateKbps: 2500, latencyMs: 40, width: 1920, height: 1080, connectionQuality: "excellent" });
    expect(statTexts(stats, t)).toEqual({
      statFps: "30 FPS", statPing: "PING 12 ms", statBitrate: "2.5 Mb/s", statLatency: "LAT 40 ms",
      statLoss: "LOSS 0%", statRes: "1920×1080", statQuality: "<viewer.qualityExcellent>",
    });
  });

  it("reads figures that are not whole numbers as 0", () => {
    const stats = parseStreamStats({ fps: "30<b>", pingMs: -1, bitrateKbps: 1.5, width: 1e12, height: null })!;
    expect([stats.fps, stats.pingMs, stats.bitrateKbps, stats.width, stats.height]).toEqual([0, 0, 0, 0, 0]);
  });
});

describe("monitors", () => {
  const m = (index: number, primary = false, width = 1920, height = 1080): MonitorInfo => ({ index, width, height, primary });
  const tr = (key: string) => ({ "viewer.monitorN": "Monitör {n}", "viewer.monitorPrimary": "birincil" })[key] ?? key;

  it("labels a monitor by its number and size, and the primary one", () => {
    expect(monitorLabel(m(1, true), tr)).toBe("Monitör 2 (1920×1080) · birincil");
    expect(monitorLabel(m(0, false, 1280, 720), tr)).toBe("Monitör 1 (1280×720)");
  });

  it.each([
    ["1", [m(0, true), m(1)], [false, true]],
    ["primary", [m(0), m(1, true)], [false, true]],
    ["primary", [m(0), m(1)], [true, false]],
    ["all", [m(0), m(1)], [false, false]],
  ] as const)("the choice %s marks %j", (chosen, list, marks) => {
    expect(list.map((monitor) => monitorChosen(monitor, chosen, list))).toEqual(marks);
  });

  it.each([
    ["primary", true],
    ["all", true],
    ["1", true],
    ["2", false],
    ["01", false],
    ["<img src=x>", false],
  ])("a host selection %j names something on the list: %s", (selected, known) => {
    expect(monitorSelectionKnown(selected, [m(0), m(1)])).toBe(known);
  });

  it("leaves out entries without a whole index and reads other fields as their empty value", () => {
    const list = parseRemoteMonitors({
      monitors: [{ index: "0" }, { index: 1.5 }, { index: -1 }, null, { index: 2, width: "<b>", height: 900, primary: "yes" }],
      selected: 7,
    })!;
    expect(list).toEqual({ monitors: [{ index: 2, width: 0, height: 900, primary: false }], selected: "" });
  });

  it("keeps at most sixteen monitors", () => {
    const list = parseRemoteMonitors({ monitors: Array.from({ length: 40 }, (_, index) => ({ index })) })!;
    expect(list.monitors).toHaveLength(16);
  });
});

describe("operator records", () => {
  it("reads fields of the wrong type as their empty value and lists without records", () => {
    const state = parseViewerState({ status: 3, recent: [entry("1", "online"), "x", null], favorites: "no", mouseEnabled: "true" })!;
    expect(state.status).toBe("");
    expect(state.recent).toHaveLength(1);
    expect(state.favorites).toEqual([]);
    expect(state.mouseEnabled).toBe(false);
    expect(parseViewerState([])).toBeNull();
  });

  it("keeps only the map members that pass the check", () => {
    const map = parseTextMap({ a: "online", b: 3, c: "x" }, (text) => text !== "x");
    expect([...map]).toEqual([["a", "online"]]);
    expect(parseTextMap(null, () => true).size).toBe(0);
  });
});
