// Where a menu or a tooltip goes: at a pointer, or above or below an anchor,
// always inside the window with 8 pixels to spare and below the title bar.
export interface WindowBox {
  width: number;
  height: number;
  top: number;
}

export function placeAtPoint(
  r: { x: number; y: number; anchor?: 'top' | 'bottom'; width: number; height: number },
  w: WindowBox,
): { left: number; top: number } {
  const minTop = w.top + 8;
  const maxTop = w.height - r.height - 8;
  let top = r.anchor === 'bottom' ? r.y - r.height : r.y;
  if ((r.anchor ?? 'top') === 'top' && top > maxTop && r.y - r.height >= minTop) top = r.y - r.height;
  top = Math.max(minTop, Math.min(top, maxTop));
  const left = Math.max(8, Math.min(r.x, w.width - r.width - 8));
  return { left, top };
}

export function placeAtAnchor(
  r: { anchor: { left: number; top: number; width: number; height: number }; width: number; height: number },
  w: WindowBox,
): { left: number; top: number; below: boolean } {
  let top = r.anchor.top - 6 - r.height;
  let below = false;
  if (top < w.top + 8) {
    below = true;
    top = Math.min(r.anchor.top + r.anchor.height + 6, w.height - r.height - 8);
  }
  top = Math.max(w.top + 8, top);
  const left = Math.max(8, Math.min(r.anchor.left + r.anchor.width / 2 - r.width / 2, w.width - r.width - 8));
  return { left, top, below };
}

const FOCUSABLE = 'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

export function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0 || el === document.activeElement);
}

// Keeps Tab inside a modal container; returns the function that ends it.
export function trapFocus(container: HTMLElement): () => void {
  const before = document.activeElement as HTMLElement | null;
  queueMicrotask(() => {
    const target = container.querySelector<HTMLElement>('[data-autofocus]') ?? focusables(container)[0] ?? container;
    target.focus();
  });
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Tab') return;
    const list = focusables(container);
    if (list.length === 0) {
      e.preventDefault();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    } else if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    }
  };
  container.addEventListener('keydown', onKey);
  return () => {
    container.removeEventListener('keydown', onKey);
    if (before && document.contains(before)) before.focus();
  };
}

// An element action: a press outside the element closes it (told where the press
// landed, so that a menu's own button can leave the toggling to its click).
export function closeOnOutsidePress(node: HTMLElement, onclose: (target: Node) => void) {
  let armed = false;
  const timer = setTimeout(() => (armed = true), 0);
  const onDown = (e: PointerEvent) => {
    if (armed && !node.contains(e.target as Node)) onclose(e.target as Node);
  };
  document.addEventListener('pointerdown', onDown, true);
  return {
    destroy() {
      clearTimeout(timer);
      document.removeEventListener('pointerdown', onDown, true);
    },
  };
}
