// The keyboard side of the remote picture: an invisible text field that holds the focus
// while the picture is in use, so that keys, an input method's composed text and text
// inserted without keys (dictation, an emoji picker) all arrive in one place. A key that
// names a physical key goes out as that key, and its default is prevented by the taker,
// so it types nothing here; text that came without such a key goes out as text, once.
import type { KeyKind } from "./input_mapping";

export interface KeyCaptureOptions {
  onKey(kind: KeyKind, event: KeyboardEvent): void;
  onText(text: string): void;
}

/** Text insertions that carry the text itself (typing without a key, dictation, a picker). */
const TEXT_INPUTS = new Set(["insertText", "insertReplacementText"]);

/** A key event that names a physical key rather than an input method's working key. */
function physicalKey(e: KeyboardEvent): boolean {
  return !e.isComposing && e.keyCode !== 229 && e.key !== "Process" && e.code !== "" && e.code !== "Unidentified";
}

export class KeyCapture {
  readonly field: HTMLTextAreaElement;
  /** Codes sent down and not yet up: only those get a release, and all of them when the focus goes. */
  private readonly down = new Set<string>();
  private composing = false;

  constructor(private readonly opts: KeyCaptureOptions) {
    const field = document.createElement("textarea");
    field.className = "screen-keys";
    field.autocomplete = "off";
    field.spellcheck = false;
    field.setAttribute("autocapitalize", "off");
    field.setAttribute("autocorrect", "off");
    // Present for the focus and the input method, seen by no one; it never scrolls or sizes anything.
    Object.assign(field.style, {
      position: "absolute", left: "0", top: "0", width: "1px", height: "1px", padding: "0", border: "0",
      margin: "0", opacity: "0", resize: "none", overflow: "hidden", pointerEvents: "none", caretColor: "transparent",
    });
    this.field = field;
    this.bind();
  }

  focus(): void {
    this.field.focus({ preventScroll: true });
  }

  get focused(): boolean {
    return document.activeElement === this.field;
  }

  /** Releases every key still down, as if each came up now. */
  releaseAll(): void {
    for (const code of [...this.down]) {
      this.down.delete(code);
      this.opts.onKey("keyUp", new KeyboardEvent("keyup", { code, cancelable: true }));
    }
  }

  private bind(): void {
    const field = this.field;
    field.addEventListener("keydown", (e) => {
      if (this.composing || !physicalKey(e)) return;
      this.down.add(e.code);
      this.opts.onKey("keyDown", e);
    });
    field.addEventListener("keyup", (e) => {
      if (this.down.delete(e.code)) this.opts.onKey("keyUp", e);
    });
    field.addEventListener("compositionstart", () => {
      this.composing = true;
    });
    field.addEventListener("compositionend", (e) => {
      this.composing = false;
      field.value = "";
      if (e.data) this.opts.onText(e.data);
    });
    field.addEventListener("beforeinput", (e) => {
      // A composition's text is sent once, when it ends.
      if (this.composing || e.isComposing || e.inputType === "insertCompositionText") return;
      e.preventDefault();
      const text = e.data ?? e.dataTransfer?.getData("text/plain") ?? "";
      if (TEXT_INPUTS.has(e.inputType) && text) this.opts.onText(text);
    });
    field.addEventListener("input", () => {
      if (!this.composing) field.value = "";
    });
    // A redraw moves the field and gives the focus back at once; only a focus that stays
    // away lets go of the keys.
    field.addEventListener("blur", () => queueMicrotask(() => {
      if (!this.focused) this.releaseAll();
    }));
  }
}
