// Reload, history navigation, the browser's context menu, a dropped file opening in the
// window and a form sent as a page load have no place in an application window.

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, [contenteditable="true"]') !== null;
}

export function isSuppressedKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">): boolean {
  if (e.key === "F5") return true;
  if ((e.key === "r" || e.key === "R") && (e.ctrlKey || e.metaKey)) return true;
  if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && e.altKey) return true;
  return e.key === "BrowserBack" || e.key === "BrowserForward";
}

export function suppressBrowserGestures(target: Window = window): void {
  target.addEventListener("contextmenu", (e) => {
    if (!isEditable(e.target)) e.preventDefault();
  });
  target.addEventListener("keydown", (e) => {
    if (isSuppressedKey(e)) e.preventDefault();
  });
  target.addEventListener("mouseup", (e) => {
    if (e.button === 3 || e.button === 4) e.preventDefault();
  });
  // Without this a file dropped anywhere would replace the program's page by the file.
  for (const name of ["dragover", "drop"]) target.addEventListener(name, (e) => e.preventDefault());
  // Forms are handled by their views; none of them ever loads a page.
  target.addEventListener("submit", (e) => e.preventDefault());
}
