// Moves an element to the end of the page body, so that a menu opened inside
// a transformed or clipped container is placed against the window and drawn
// above everything else.
export function portal(node: HTMLElement) {
  document.body.appendChild(node);
  return { destroy: () => node.remove() };
}
