// Markup for views. The `html` tag escapes every value placed in its template, so text
// from the back end, the user, storage or a locale table can never become markup; only
// a fragment built by `html` itself (or an array of them) is placed as it stands.
const REFERENCES: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

/** The single quote is escaped too, so that attribute values in either quote are safe. */
export function escapeHtml(text: unknown): string {
  return String(text ?? "").replace(/[&<>"']/g, (c) => REFERENCES[c]);
}

/** Markup built by `html`; it can only be made there. */
class HtmlFragment {
  constructor(readonly markup: string) {}
}
export type Html = HtmlFragment;

/** What a template may hold: text and numbers are escaped; nothing writes nothing. */
export type HtmlValue = Html | string | number | null | undefined | readonly HtmlValue[];

function markupOf(value: HtmlValue): string {
  if (value instanceof HtmlFragment) return value.markup;
  if (Array.isArray(value)) return value.map(markupOf).join("");
  return escapeHtml(value);
}

export function html(strings: TemplateStringsArray, ...values: HtmlValue[]): Html {
  let markup = strings[0];
  values.forEach((value, i) => {
    markup += markupOf(value) + strings[i + 1];
  });
  return new HtmlFragment(markup);
}

/** Replaces the element's content by the fragment. */
export function setHtml(element: Element, fragment: Html): void {
  element.innerHTML = fragment.markup;
}
