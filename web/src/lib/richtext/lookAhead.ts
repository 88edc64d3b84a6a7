// Where rich text looks ahead from: a scrolling list that clips its rows names
// its scroller here, so what comes near the list's visible part (not the
// window's) is prepared before it scrolls in. Outside such a list the window
// is the root.
import { getContext, setContext } from 'svelte';

export interface LookAheadRoot {
  readonly element: HTMLElement | null;
}
const LOOK_AHEAD_ROOT = Symbol('look-ahead root');

export const provideLookAheadRoot = (root: LookAheadRoot) => setContext<LookAheadRoot>(LOOK_AHEAD_ROOT, root);
export const lookAheadRoot = () => getContext<LookAheadRoot | undefined>(LOOK_AHEAD_ROOT);
