// Marks a step of the start-up the first time the page takes it: the start-up
// measurements read these marks, and a step taken again later (another
// channel's pane, a second sign-in) adds none.
const seen = new Set<string>();

export function markFirst(name: string): void {
  if (seen.has(name)) return;
  seen.add(name);
  performance.mark(name);
}
