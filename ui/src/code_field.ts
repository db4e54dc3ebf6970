// The connection-code fields (class "id-input") take digits and spaces only: anything
// else typed or pasted is dropped before the field's own handlers read its value.

/** The text with everything but ASCII digits and spaces removed. */
export function codeFieldText(text: string): string {
  return text.replace(/[^0-9 ]/g, "");
}

/** Filters every code field of the document, listening once on the document itself. */
export function filterCodeFields(doc: Document): void {
  doc.addEventListener("input", (event) => {
    const field = event.target;
    if (!(field instanceof HTMLInputElement) || !field.classList.contains("id-input")) return;
    const kept = codeFieldText(field.value);
    if (kept === field.value) return;
    // The caret stays after the characters before it that were kept.
    const caret = codeFieldText(field.value.slice(0, field.selectionStart ?? field.value.length)).length;
    field.value = kept;
    field.setSelectionRange(caret, caret);
  }, true);
}
