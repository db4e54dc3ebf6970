// The window's stack of dialog layers and the keyboard focus they own: focus goes into a
// layer when it opens, Tab and Shift+Tab stay inside the topmost one, Escape reaches only
// the topmost one, and focus goes back to what had it before when a layer closes.
// Layers stack by level (the main window's modal below a confirmation below an incoming
// request), so a layer that opens under a higher one waits there until that one goes.

/** Stacking levels, also the layers' z-index in the style sheet. */
export const LAYER_MODAL = 50;
export const LAYER_CONFIRM = 200;
export const LAYER_REQUEST = 1000;

/**
 * Where focus was: the element itself, and ways to find its counterpart after a render:
 * a selector of its naming attributes (and which match it was), else its place in the
 * Tab order (a button that became another in the same place, like Connect and Cancel).
 */
export interface FocusMark {
  element: HTMLElement;
  selector: string;
  index: number;
  place: number;
}

export interface LayerOptions {
  level: number;
  /** Escape on the topmost layer; without it Escape is swallowed and the layer stays. */
  onEscape?: () => void;
  /** What takes focus when the layer opens; the layer's first control otherwise. */
  initialFocus?: () => HTMLElement | null;
  /** Where focus goes back to; by default what has the focus when the layer opens. */
  opener?: FocusMark | null;
}

export interface Layer {
  /** Points the layer at its element again after a render replaced it; focus is not moved. */
  update(element: HTMLElement): void;
  /** Puts the focus into the layer unless it is there already (or a higher layer is open). */
  focus(): void;
  /** Removes the layer; focus goes back where it was before it opened, when that is still there. */
  release(): void;
  readonly element: HTMLElement;
}

const FOCUSABLE = [
  "a[href]", "button:not(:disabled)", "input:not(:disabled):not([type=hidden])", "select:not(:disabled)",
  "textarea:not(:disabled)", "[tabindex]:not([tabindex='-1'])",
].join(",");

function shown(el: HTMLElement): boolean {
  const check = (el as HTMLElement & { checkVisibility?: () => boolean }).checkVisibility;
  return typeof check === "function" ? check.call(el) : true;
}

/** The controls in the element that Tab reaches, in order. */
export function focusables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(shown);
}

const KEY_ATTRIBUTES = /^(data-[\w-]+|name|role)$/;

/** Marks the element so that its counterpart can be found in markup built again from the same state. */
export function markFocus(element: Element | null, root: ParentNode = document): FocusMark | null {
  if (!(element instanceof HTMLElement) || element === document.body) return null;
  let selector = element.tagName.toLowerCase();
  if (element.id) {
    selector = `#${CSS.escape(element.id)}`;
  } else {
    for (const attr of element.attributes) {
      if (KEY_ATTRIBUTES.test(attr.name)) selector += `[${attr.name}="${CSS.escape(attr.value)}"]`;
    }
    for (const cls of element.classList) if (cls !== "active" && cls !== "on") selector += `.${CSS.escape(cls)}`;
  }
  const index = [...root.querySelectorAll(selector)].indexOf(element);
  return { element, selector, index: Math.max(index, 0), place: focusables(root).indexOf(element) };
}

/** The marked element, or its counterpart in the root; null when neither is there. */
export function findMark(mark: FocusMark | null, root: ParentNode = document): HTMLElement | null {
  if (!mark) return null;
  if (mark.element.isConnected) return mark.element;
  const matches = root.querySelectorAll<HTMLElement>(mark.selector);
  return matches[mark.index] ?? matches[0] ?? (mark.place >= 0 ? focusables(root)[mark.place] ?? null : null);
}

/** Focuses the element without scrolling; answers whether it took the focus. */
export function focusElement(element: HTMLElement | null): boolean {
  if (!element || !element.isConnected) return false;
  element.focus({ preventScroll: true });
  return document.activeElement === element;
}

interface Entry {
  element: HTMLElement;
  options: LayerOptions;
  opener: FocusMark | null;
  order: number;
}

const stack: Entry[] = [];
let order = 0;
let installed = false;

function above(a: Entry, b: Entry): boolean {
  return a.options.level > b.options.level || (a.options.level === b.options.level && a.order > b.order);
}

function top(): Entry | undefined {
  let best: Entry | undefined;
  for (const entry of stack) {
    // A layer whose element left the page (a page torn down without closing it) holds nothing.
    if (!entry.element.isConnected) continue;
    if (!best || above(entry, best)) best = entry;
  }
  return best;
}

/** The element of the topmost layer, if any. */
export function topLayer(): HTMLElement | null {
  return top()?.element ?? null;
}

function focusInto(entry: Entry): void {
  if (focusElement(entry.options.initialFocus?.() ?? null)) return;
  if (focusElement(focusables(entry.element)[0] ?? null)) return;
  if (!entry.element.hasAttribute("tabindex")) entry.element.tabIndex = -1;
  focusElement(entry.element);
}

function onKeyDown(e: KeyboardEvent): void {
  const entry = top();
  if (!entry || e.defaultPrevented) return;
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    entry.options.onEscape?.();
    return;
  }
  if (e.key !== "Tab") return;
  const controls = focusables(entry.element);
  const active = document.activeElement;
  const inside = active instanceof Node && entry.element.contains(active);
  if (controls.length === 0) {
    e.preventDefault();
    focusInto(entry);
    return;
  }
  const first = controls[0];
  const last = controls[controls.length - 1];
  const at = inside ? controls.indexOf(active as HTMLElement) : -1;
  // Focus on the layer itself, on a control Tab skips, or outside: Tab goes to an end.
  if (at < 0) {
    e.preventDefault();
    focusElement(e.shiftKey ? last : first);
  } else if (e.shiftKey && at === 0) {
    e.preventDefault();
    focusElement(last);
  } else if (!e.shiftKey && at === controls.length - 1) {
    e.preventDefault();
    focusElement(first);
  }
}

/** Focus that lands behind the topmost layer (a click, a script) is taken back into it. */
function onFocusIn(e: FocusEvent): void {
  const entry = top();
  if (!entry || !(e.target instanceof Node) || entry.element.contains(e.target)) return;
  focusInto(entry);
}

function install(): void {
  if (installed) return;
  installed = true;
  // Bubbling: a field that handles Escape itself (and stops it) keeps it from the layer.
  document.addEventListener("keydown", onKeyDown);
  document.addEventListener("focusin", onFocusIn);
}

/** Opens a layer over the element: it is topmost unless a higher level is open. */
export function openLayer(element: HTMLElement, options: LayerOptions): Layer {
  install();
  const entry: Entry = { element, options, opener: options.opener !== undefined ? options.opener : markFocus(document.activeElement), order: ++order };
  stack.push(entry);
  if (top() === entry) focusInto(entry);
  return {
    get element() {
      return entry.element;
    },
    update(next: HTMLElement) {
      entry.element = next;
    },
    focus() {
      if (top() === entry && !entry.element.contains(document.activeElement)) focusInto(entry);
    },
    release() {
      const at = stack.indexOf(entry);
      if (at < 0) return;
      stack.splice(at, 1);
      // Whether it was the topmost, asked of its level and age: its element may be gone already.
      const below = top();
      const wasTop = !below || above(entry, below);
      if (!wasTop) return;
      const back = findMark(entry.opener);
      if (back && (!below || below.element.contains(back)) && focusElement(back)) return;
      if (below) focusInto(below);
    },
  };
}
