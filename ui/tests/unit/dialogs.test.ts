import { describe, expect, it, vi } from "vitest";
import { findMark, LAYER_CONFIRM, LAYER_MODAL, LAYER_REQUEST, markFocus, openLayer } from "../../src/dialogs";

/** A layer element with buttons named by the labels, appended to the body. */
function layerOf(...labels: string[]): HTMLElement {
  const el = document.createElement("div");
  for (const label of labels) {
    const button = document.createElement("button");
    button.textContent = label;
    button.dataset.label = label;
    el.appendChild(button);
  }
  document.body.appendChild(el);
  return el;
}

const press = (key: string, shiftKey = false) => {
  const event = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(event);
  return event;
};
const focusedLabel = () => (document.activeElement as HTMLElement | null)?.dataset.label;

describe("dialog layers", () => {
  it("take the focus, keep Tab and Shift+Tab inside, and give the focus back", () => {
    const page = layerOf("opener");
    page.querySelector("button")!.focus();
    const el = layerOf("first", "middle", "last");
    const layer = openLayer(el, { level: LAYER_MODAL });
    expect(focusedLabel()).toBe("first");
    press("Tab", true);
    expect(focusedLabel()).toBe("last");
    press("Tab");
    expect(focusedLabel()).toBe("first");
    // Focus moved behind the layer comes back into it.
    page.querySelector("button")!.focus();
    expect(el.contains(document.activeElement)).toBe(true);
    layer.release();
    expect(focusedLabel()).toBe("opener");
  });

  it("send Escape to the topmost layer only, by level rather than by age", () => {
    const modalEscape = vi.fn();
    const requestEscape = vi.fn();
    const confirmEscape = vi.fn();
    openLayer(layerOf("modal"), { level: LAYER_MODAL, onEscape: modalEscape });
    const request = openLayer(layerOf("accept"), { level: LAYER_REQUEST, onEscape: requestEscape });
    // A confirmation opened while a request is up waits under it.
    const confirm = openLayer(layerOf("cancel", "ok"), { level: LAYER_CONFIRM, onEscape: confirmEscape });
    expect(focusedLabel()).toBe("accept");
    expect(press("Escape").defaultPrevented).toBe(true);
    expect([requestEscape.mock.calls.length, confirmEscape.mock.calls.length, modalEscape.mock.calls.length]).toEqual([1, 0, 0]);
    request.release();
    expect(focusedLabel()).toBe("cancel");
    press("Escape");
    expect(confirmEscape).toHaveBeenCalledTimes(1);
    confirm.release();
    press("Escape");
    expect(modalEscape).toHaveBeenCalledTimes(1);
  });

  it("leave an Escape that a field consumed, and swallow it where the layer has no Escape", () => {
    const onEscape = vi.fn();
    const el = layerOf("a");
    const field = document.createElement("input");
    field.addEventListener("keydown", (e) => {
      e.preventDefault();
      e.stopPropagation();
    });
    el.appendChild(field);
    openLayer(el, { level: LAYER_MODAL, onEscape });
    field.focus();
    press("Escape");
    expect(onEscape).not.toHaveBeenCalled();
    const passed = vi.fn();
    window.addEventListener("keydown", passed);
    openLayer(layerOf("b"), { level: LAYER_REQUEST });
    press("Escape");
    window.removeEventListener("keydown", passed);
    expect(onEscape).not.toHaveBeenCalled();
    expect(passed).not.toHaveBeenCalled();
  });

  it("find the focused control again in markup built anew, and give focus back there", () => {
    const page = layerOf("x");
    page.innerHTML = '<button data-menu="book" class="uni-menu-item active">Book</button><button data-menu="help">Help</button>';
    page.querySelector<HTMLElement>('[data-menu="book"]')!.focus();
    const mark = markFocus(document.activeElement, page);
    const layer = openLayer(layerOf("close"), { level: LAYER_MODAL, opener: mark });
    // A render replaces the page: the same control is found by its attributes.
    page.innerHTML = '<button data-menu="book" class="uni-menu-item">Book</button><button data-menu="help">Help</button>';
    expect(findMark(mark, page)).toBe(page.querySelector('[data-menu="book"]'));
    layer.release();
    expect(document.activeElement).toBe(page.querySelector('[data-menu="book"]'));
  });
});
