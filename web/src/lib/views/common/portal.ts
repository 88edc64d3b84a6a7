import { titleBarShown } from './titleBarShown';

// Moves an element to the end of the page body, so that a menu opened inside
// a transformed or clipped container is placed against the window and drawn
// above everything else.
export function portal(node: HTMLElement) {
  document.body.appendChild(node);
  return { destroy: () => node.remove() };
}

// As `portal`, for a layer that opens just above an element of the pane it
// belongs to: it keeps that place (the anchor's left edge, `gap` px above its
// top, the anchor's width when `fullWidth`) while the anchor grows, moves or
// the window is resized. It never reaches past the window's top or over the
// title bar: what does not fit scrolls.
export function portalAbove(node: HTMLElement, params: { anchor: HTMLElement | undefined; gap: number; fullWidth?: boolean }) {
  let { anchor, gap, fullWidth } = params;
  const place = () => {
    if (!anchor) return;
    const r = anchor.getBoundingClientRect();
    node.style.position = 'fixed';
    node.style.left = `${r.left}px`;
    node.style.bottom = `${window.innerHeight - r.top + gap}px`;
    node.style.maxHeight = `${Math.max(0, r.top - gap - titleBarShown() - 4)}px`;
    node.style.overflowY = 'auto';
    if (fullWidth) node.style.width = `${r.width}px`;
  };
  const watch = new ResizeObserver(place);
  const follow = (a: HTMLElement | undefined) => {
    watch.disconnect();
    if (a) watch.observe(a);
    watch.observe(document.body);
    place();
  };
  document.body.appendChild(node);
  follow(anchor);
  window.addEventListener('resize', place);
  return {
    update(next: typeof params) {
      const moved = next.anchor !== anchor;
      ({ anchor, gap, fullWidth } = next);
      if (moved) follow(anchor);
      else place();
    },
    destroy() {
      watch.disconnect();
      window.removeEventListener('resize', place);
      node.remove();
    },
  };
}
