// The local day the views name in their labels ("Today", "Yesterday at 10:00"): a
// label made with `labelNow()` is made again when the day changes, at midnight or
// when the machine wakes from a sleep through it.
function startOfDay(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

let start = $state(startOfDay(Date.now()));

// A minute at most between looks: a sleeping machine runs its timers late, and the
// time zone may change under the page.
function look(): void {
  const d = startOfDay(Date.now());
  if (d !== start) start = d;
  const next = new Date(start);
  next.setDate(next.getDate() + 1);
  const wait = Math.max(1_000, Math.min(next.getTime() - Date.now() + 50, 60_000));
  const timer = setTimeout(look, wait) as unknown as { unref?: () => void };
  timer.unref?.();
}
look();

// The time now, for a label of days: read in a view, the label is made again when
// the day changes.
export function labelNow(): number {
  void start;
  return Date.now();
}
