// The fingerprint of a device's identity key, which people read aloud to compare: 16
// lower-case hex digits from the back end, shown in four groups of four.

/** The fingerprint in a value when it is exactly 16 lower-case hex digits; otherwise "". */
export function fingerprintOf(value: unknown): string {
  return typeof value === "string" && /^[0-9a-f]{16}$/.test(value) ? value : "";
}

/** "0123456789abcdef" → "0123 4567 89ab cdef"; any other text unchanged. */
export function groupFingerprint(fingerprint: string): string {
  return /^[0-9a-f]{16}$/.test(fingerprint) ? (fingerprint.match(/.{4}/g) ?? []).join(" ") : fingerprint;
}
