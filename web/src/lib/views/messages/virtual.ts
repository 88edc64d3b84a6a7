// The arithmetic of the virtual message list: row offsets from measured or
// estimated heights, the rows near the view, and keeping a row in place when
// the rows above it change.

export function offsetsOf(keys: readonly string[], heightOf: (i: number) => number): Float64Array {
  const out = new Float64Array(keys.length + 1);
  for (let i = 0; i < keys.length; i++) out[i + 1] = out[i] + heightOf(i);
  return out;
}

// The first row whose bottom lies below `y`.
export function rowAt(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function visibleRange(offsets: Float64Array, top: number, height: number, overscan: number): [number, number] {
  const n = offsets.length - 1;
  if (n <= 0) return [0, 0];
  const first = rowAt(offsets, top);
  const last = rowAt(offsets, top + height);
  return [Math.max(0, first - overscan), Math.min(n, last + 1 + overscan)];
}

// The rows to draw: those in view always; of the rows wanted beyond its edges,
// those drawn already, and `step` more on each side. A fast scroll thus draws
// the rows that come into view in its own task and the rows ahead of it a few
// at a time in tasks after the frame, instead of a screenful in one task.
// Without rows drawn last (a new list or new keys) all wanted rows are drawn;
// after a jump that leaves none of them in reach, only the rows in view.
export function drawnRange(want: [number, number], view: [number, number], last: [number, number] | null, step: number): [number, number] {
  if (!last) return want;
  const from = Math.max(want[0], last[0]);
  const to = Math.min(want[1], last[1]);
  if (from >= to || from > view[1] || to < view[0]) return view;
  return [Math.max(want[0], Math.min(view[0], from) - step), Math.min(want[1], Math.max(view[1], to) + step)];
}

export interface Anchor {
  key: string;
  delta: number; // the view's top minus the row's top
}

export function anchorOf(keys: readonly string[], offsets: Float64Array, top: number): Anchor | null {
  if (keys.length === 0) return null;
  const i = rowAt(offsets, top);
  return { key: keys[i], delta: top - offsets[i] };
}

// The anchor of the view's top while older history may still arrive above the
// rows. The rows before the first message (the start of the channel and the
// first day's separator) do not stay where they are: older messages of the same
// day arrive below them, so the separator's key is at the start again after a
// load, and a view held on it would jump to the newly loaded messages and stay
// at the top. The anchor is then the first row after them.
export function anchorAbove(keys: readonly string[], offsets: Float64Array, top: number): Anchor | null {
  if (keys.length === 0) return null;
  let i = rowAt(offsets, top);
  while (i < Math.min(2, keys.length - 1) && (keys[i] === 'top' || keys[i].startsWith('day:'))) i++;
  return { key: keys[i], delta: top - offsets[i] };
}

// Where the view's top goes so that the anchor row stays where it was.
export function anchoredTop(keys: readonly string[], offsets: Float64Array, anchor: Anchor | null, indexOf: (key: string) => number = (k) => keys.indexOf(k)): number | null {
  if (!anchor) return null;
  const i = indexOf(anchor.key);
  return i < 0 ? null : offsets[i] + anchor.delta;
}

// Where the view's top stands once the list has put it back after a change of
// its rows: at the end while it follows the end, else where its anchor row
// keeps its place; `scrollTop` where neither applies. The rows drawn are those
// of this place: older history arriving above the view moves the old position
// onto the new rows, and drawing those first built a page of rows only to
// replace them with the anchored ones in the same task.
export function settledTop(s: { scrollTop: number; followsEnd: boolean; endTop: number; padTop: number; anchor: Anchor | null; keys: readonly string[]; offsets: Float64Array; indexOf?: (key: string) => number }): number {
  if (s.followsEnd) return s.endTop;
  const t = anchoredTop(s.keys, s.offsets, s.anchor, s.indexOf);
  return t === null ? s.scrollTop : Math.min(s.endTop, Math.max(0, t + s.padTop));
}

// The offsets of a long list kept up to date as rows are measured: a
// measurement redoes the sums from the first row that changed instead of
// looking up every row's height again (which, at ten thousand rows and a
// measurement per frame, made scrolling stutter).
export class RowOffsets {
  private keys: readonly string[] = [];
  private sizes = new Float64Array(0);
  private sums = new Float64Array(1);
  private index: Map<string, number> | null = null;
  private base = 0;
  private pending = new Set<string>();

  // A row whose height changed; the next `offsets` call takes it in.
  changed(key: string): void {
    this.pending.add(key);
  }

  // The offsets for `keys`: worked out anew for new keys or when `reset`
  // (the estimates changed), else updated from the changed rows. Unchanged
  // offsets come back as the same array; changed ones as a new view of the
  // same memory, so that the list sees the change without a new copy of a
  // long list's offsets every frame (which filled the memory the collector
  // then stopped the page to free). A view handed out earlier therefore
  // shows the latest offsets too.
  //
  // With `top`, the new keys are the keys `from` with the first `removed`
  // replaced by `added` new ones (older history arrived): only those are
  // looked up, the others keep their sizes and places in the index.
  //
  // With `tail`, the new keys are the first `kept` of the keys `from` followed
  // by new ones (a message arrived or changed): the kept rows keep their
  // sizes, offsets and places in the index.
  offsets(
    keys: readonly string[],
    heightOf: (i: number) => number,
    reset = false,
    top: { from: readonly string[]; removed: number; added: number } | null = null,
    tail: { from: readonly string[]; kept: number } | null = null,
  ): Float64Array {
    if (!reset && top && top.from === this.keys && keys !== this.keys) {
      this.splice(keys, heightOf, top);
      return this.offsets(keys, heightOf);
    }
    if (!reset && tail && tail.from === this.keys && keys !== this.keys) {
      this.spliceTail(keys, heightOf, tail.kept);
      return this.offsets(keys, heightOf);
    }
    if (reset || keys !== this.keys) {
      this.keys = keys;
      this.index = null;
      this.pending.clear();
      this.sizes = new Float64Array(keys.length);
      for (let i = 0; i < keys.length; i++) this.sizes[i] = heightOf(i);
      this.sums = sumsFrom(new Float64Array(keys.length + 1), this.sizes, 0);
      return this.sums;
    }
    let from = keys.length;
    for (const k of this.pending) {
      const i = this.indexOf(k);
      if (i < 0) continue;
      const h = heightOf(i);
      if (h !== this.sizes[i]) {
        this.sizes[i] = h;
        from = Math.min(from, i);
      }
    }
    this.pending.clear();
    if (from === keys.length) return this.sums;
    this.sums = sumsFrom(this.sums.subarray(0), this.sizes, from);
    return this.sums;
  }

  private splice(keys: readonly string[], heightOf: (i: number) => number, top: { removed: number; added: number }): void {
    const sizes = new Float64Array(keys.length);
    for (let i = 0; i < top.added; i++) sizes[i] = heightOf(i);
    sizes.set(this.sizes.subarray(top.removed), top.added);
    if (this.index) {
      for (let i = 0; i < top.removed; i++) this.index.delete(this.keys[i]);
      this.base += top.added - top.removed;
      for (let i = 0; i < top.added; i++) this.index.set(keys[i], i - this.base);
    }
    this.keys = keys;
    this.sizes = sizes;
    this.sums = sumsFrom(new Float64Array(keys.length + 1), sizes, 0);
  }

  private spliceTail(keys: readonly string[], heightOf: (i: number) => number, kept: number): void {
    const sizes = new Float64Array(keys.length);
    sizes.set(this.sizes.subarray(0, kept));
    for (let i = kept; i < keys.length; i++) sizes[i] = heightOf(i);
    if (this.index) {
      for (let i = kept; i < this.keys.length; i++) this.index.delete(this.keys[i]);
      for (let i = kept; i < keys.length; i++) this.index.set(keys[i], i - this.base);
    }
    const sums = new Float64Array(keys.length + 1);
    sums.set(this.sums.subarray(0, kept + 1));
    this.keys = keys;
    this.sizes = sizes;
    this.sums = sumsFrom(sums, sizes, kept);
  }

  // The index holds each key's place less `base`, so that rows added in front
  // move the others without touching them.
  indexOf(key: string): number {
    if (!this.index) {
      const index = new Map<string, number>();
      for (let i = 0; i < this.keys.length; i++) index.set(this.keys[i], i);
      this.index = index;
      this.base = 0;
    }
    const i = this.index.get(key);
    return i === undefined ? -1 : i + this.base;
  }
}

function sumsFrom<T extends Float64Array>(out: T, sizes: Float64Array, from: number): T {
  for (let i = from; i < sizes.length; i++) out[i + 1] = out[i] + sizes[i];
  return out;
}

// The view's top when the list shows its end: the content (rows, the padding
// above short lists and below the last row) less the view's height.
export function endTop(contentHeight: number, viewHeight: number): number {
  return Math.max(0, contentHeight - viewHeight);
}

// Whether the view still follows the end after a scroll, judged by the list's
// own figures. A scroll the list made itself, or one that moved nothing, leaves
// a user's choice as it was; and while the view has a height the list has not
// heard of yet (the composer's tray closing after a send), the page's held
// position is measured against the old height and says nothing: the new height
// arrives next and puts a following view at the end again.
export function followsEnd(was: boolean, s: { below: number; fromUser: boolean; movedByOthers: boolean; heardHeight: number; realHeight: number }): boolean {
  if (Math.abs(s.realHeight - s.heardHeight) >= 1) return was;
  if (s.fromUser && !s.movedByOthers) return was;
  return s.below < 48;
}

// Where a list opens: at the remembered row if it is still there, else at
// the end. Worked out from the rows' offsets, so that the first frame draws
// the rows in view without asking the page for its layout.
export function openingTop(
  keys: readonly string[],
  offsets: Float64Array,
  remembered: Anchor | null,
  view: { padTop: number; contentHeight: number; viewHeight: number },
): { top: number; atEnd: boolean } {
  const end = endTop(view.contentHeight, view.viewHeight);
  const t = anchoredTop(keys, offsets, remembered);
  if (t === null) return { top: end, atEnd: true };
  return { top: Math.min(end, Math.max(0, t + view.padTop)), atEnd: false };
}
