// How much of the main window fits: the member column's state and which
// panes show, from the measured width of the row.
export type MemberColumn = 'hidden' | 'collapsed' | 'open';

export const SIDE_PANEL = 306;
export const PANE_MIN = 846;
export const GAP = 12;

export function memberColumnState(width: number, userOpen: boolean): MemberColumn {
  if (width > 0 && width < 720) return 'hidden';
  if (width > 0 && width < 900) return 'collapsed';
  return userOpen ? 'open' : 'collapsed';
}

export function bothPanesFit(width: number, split: boolean, column: MemberColumn, columnShown: boolean): boolean {
  if (!split) return false;
  if (width === 0) return true;
  const member = !columnShown || column === 'hidden' ? 0 : column === 'open' ? 254 : 82;
  return width - GAP - SIDE_PANEL - member >= PANE_MIN;
}

export function shownPanes(split: boolean, focus: 0 | 1, fit: boolean): Array<0 | 1> {
  if (!split) return [0];
  if (fit) return [0, 1];
  return [focus];
}

// What the panels beside a conversation need of the member column: its state
// and whether the user may open it (not while the window is too narrow).
export interface MemberColumnView {
  readonly state: MemberColumn;
  readonly canExpand: boolean;
}
export const MEMBER_COLUMN = Symbol('member column');
export const canExpandMemberColumn = (width: number) => width === 0 || width >= 900;

// The width a pane's tab strip leaves free for the member column while the
// column does not show (a home page, no guild): the tabs are laid out as if it
// showed, so switching between a channel and a home page does not resize them.
// Shared out among the shown panes, as the column's width is.
export function memberColumnSpare(column: MemberColumn, columnShown: boolean, panes: number): number {
  if (columnShown || column === 'hidden' || panes < 1) return 0;
  return (column === 'open' ? MEMBER_OPEN_WIDTH : MEMBER_COLLAPSED_WIDTH) / panes;
}
export const MEMBER_OPEN_WIDTH = 248;
export const MEMBER_COLLAPSED_WIDTH = 76;
export interface TabStripRoom {
  readonly spare: number;
}
export const TAB_STRIP_ROOM = Symbol('tab strip room');
