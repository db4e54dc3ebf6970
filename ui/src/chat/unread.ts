// The peer's chat messages that came while the chat was out of view: counted until the
// chat is seen, and told on the button that opens the chat.
import { fillPlaceholder } from "../i18n";
import { HISTORY_MAX, isRejected, type ChatEntry, type ChatRole } from "./panel";

/** The unread count as a badge shows it. */
export function unreadText(count: number): string {
  return count > 9 ? "9+" : String(count);
}

/** The chat button's name: with the unread count while there is one. */
export function chatButtonLabel(t: (key: string) => string, unread: number): string {
  return unread > 0 ? fillPlaceholder(t("chat.unreadLabel"), "n", unread) : t("viewer.toolChat");
}

export class UnreadChat {
  private unread = 0;
  /** The IDs of the last messages taken: a message reported again counts once. */
  private readonly taken: string[] = [];

  constructor(private readonly self: ChatRole) {}

  get count(): number {
    return this.unread;
  }

  /**
   * Takes a reported message: one of the peer's counts while the chat is out of view (`inView` false).
   * Answers whether the count changed.
   */
  note(entry: ChatEntry, inView: boolean): boolean {
    if (isRejected(entry) || entry.messageId === "" || this.taken.includes(entry.messageId)) return false;
    this.taken.push(entry.messageId);
    if (this.taken.length > HISTORY_MAX) this.taken.shift();
    if (inView || entry.sender === this.self) return false;
    this.unread++;
    return true;
  }

  /** The chat came into view: its messages are read. Answers whether the count changed. */
  seen(): boolean {
    const had = this.unread > 0;
    this.unread = 0;
    return had;
  }

  /** The end of a session: nothing of it is left to read. */
  reset(): void {
    this.unread = 0;
    this.taken.length = 0;
  }
}
