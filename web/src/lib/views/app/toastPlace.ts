// Where the toast list sits: the bottom right corner, lifted over any composer that
// reaches into that corner so that its send and emoji buttons stay usable.

export type Box = { left: number; right: number; top: number; bottom: number };

export const TOAST_MARGIN = 16;
const GAP = 8;
// the height of a one-line toast: a composer ending above the corner by more than
// this is not covered by one
const TOAST_MIN_HEIGHT = 48;

// The list's distance from the bottom of the viewport. `width` is the list's width;
// `composers` the boxes of the composers on screen.
export function toastBottom(viewportWidth: number, viewportHeight: number, width: number, composers: Box[]): number {
  const right = viewportWidth - TOAST_MARGIN;
  const left = right - width;
  const floor = viewportHeight - TOAST_MARGIN - TOAST_MIN_HEIGHT;
  let bottom = TOAST_MARGIN;
  for (const c of composers) {
    if (c.right <= left || c.left >= right || c.bottom <= floor || c.top >= viewportHeight) continue;
    bottom = Math.max(bottom, viewportHeight - c.top + GAP);
  }
  return bottom;
}
