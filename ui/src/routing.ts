// Which window a page becomes, chosen by its URL fragment.

export type WindowKind = "main" | "chat" | "notice" | "request";

/** Exact match only: "#Chat" is the main window. */
export function windowForFragment(hash: string): WindowKind {
  switch (hash) {
    case "#chat": return "chat";
    case "#notice": return "notice";
    case "#request": return "request";
    default: return "main";
  }
}
