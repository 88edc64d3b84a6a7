// The height the title bar takes at the window's top now, as the page root publishes
// it (0 while it is hidden): layers placed against the window keep below it.
export function titleBarShown(): number {
  return parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--titlebar-h')) || 0;
}
