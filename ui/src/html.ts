// Text that comes from the back end, the user or storage is escaped before it enters
// markup; the single quote too, so that attribute values in either quote are safe.
const REFERENCES: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

export function escapeHtml(text: unknown): string {
  return String(text ?? "").replace(/[&<>"']/g, (c) => REFERENCES[c]);
}
