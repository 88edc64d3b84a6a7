// When a press on the title bar becomes a window drag: on Linux only after
// the pointer has moved 4 pixels (horizontal plus vertical distance) with
// the button held, elsewhere at once.
export const LINUX_DRAG_THRESHOLD = 4;

export function dragStarts(dx: number, dy: number, linux: boolean): boolean {
  return !linux || Math.abs(dx) + Math.abs(dy) >= LINUX_DRAG_THRESHOLD;
}

export function titleBarHeight(platform: 'macos' | 'other', shown: boolean): number {
  if (!shown) return 0;
  return platform === 'macos' ? 28 : 30;
}
