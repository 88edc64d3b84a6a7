// Open tabs in one or two panes, and what each tab mode allows. Every
// operation returns a new state and leaves its input alone.
import type { TabMode } from './appearance';

export const MAX_TABS = 12;
export const HOME_PAGES = ['servers', 'friends', 'inbox', 'discover'] as const;
export type HomePage = (typeof HOME_PAGES)[number];

export type Tab =
  | { kind: 'text' | 'voice'; guildId: string; channelId: string }
  | { kind: 'dm'; channelId: string }
  | { kind: 'home'; page: HomePage };

export interface Pane {
  tabs: string[];
  active: number;
}
export interface TabsState {
  panes: [Pane, Pane];
  split: boolean;
  focus: 0 | 1;
}
export type OpenHow = 'replace' | 'new';
export type TabAction = 'new' | 'close' | 'move' | 'open';

export const textTab = (guildId: string, channelId: string) => `t:${guildId}:${channelId}`;
export const voiceTab = (guildId: string, channelId: string) => `v:${guildId}:${channelId}`;
export const dmTab = (channelId: string) => `d:${channelId}`;
export const homeTab = (page: HomePage) => `h:${page}`;

export function parseTab(id: unknown): Tab | null {
  if (typeof id !== 'string') return null;
  const parts = id.split(':');
  if (parts.some((p) => p === '')) return null;
  const [prefix] = parts;
  if ((prefix === 't' || prefix === 'v') && parts.length === 3) {
    return { kind: prefix === 't' ? 'text' : 'voice', guildId: parts[1], channelId: parts[2] };
  }
  if (prefix === 'd' && parts.length === 2) return { kind: 'dm', channelId: parts[1] };
  if (prefix === 'h' && parts.length === 2 && (HOME_PAGES as readonly string[]).includes(parts[1])) {
    return { kind: 'home', page: parts[1] as HomePage };
  }
  return null;
}

export function emptyTabs(): TabsState {
  return { panes: [{ tabs: [], active: 0 }, { tabs: [], active: 0 }], split: false, focus: 0 };
}

function clone(s: TabsState): TabsState {
  return { panes: [{ tabs: [...s.panes[0].tabs], active: s.panes[0].active }, { tabs: [...s.panes[1].tabs], active: s.panes[1].active }], split: s.split, focus: s.focus };
}

const clampIndex = (p: Pane) => {
  p.active = p.tabs.length === 0 ? 0 : Math.min(Math.max(0, p.active), p.tabs.length - 1);
};

// Keeps the invariants: active indexes in range, no split with an empty
// second pane, focus 0 when not split.
function normalise(s: TabsState): TabsState {
  if (s.split && s.panes[0].tabs.length === 0 && s.panes[1].tabs.length > 0) {
    s.panes[0] = s.panes[1];
    s.panes[1] = { tabs: [], active: 0 };
    s.split = false;
  }
  if (s.split && s.panes[1].tabs.length === 0) s.split = false;
  if (!s.split) s.focus = 0;
  clampIndex(s.panes[0]);
  clampIndex(s.panes[1]);
  return s;
}

export function paneActiveTab(s: TabsState, pane: 0 | 1): string | null {
  const p = s.panes[pane];
  return p.tabs[p.active] ?? null;
}

export function activeTab(s: TabsState): string | null {
  return paneActiveTab(s, s.split ? s.focus : 0);
}

export function openModeOf(click: { ctrlKey?: boolean; metaKey?: boolean; button?: number }): OpenHow {
  return click.ctrlKey || click.metaKey || click.button === 1 ? 'new' : 'replace';
}

function trim(p: Pane) {
  while (p.tabs.length > MAX_TABS) {
    const victim = p.tabs.findIndex((_, i) => i !== p.active);
    p.tabs.splice(victim, 1);
    if (victim < p.active) p.active -= 1;
  }
}

export function openTab(state: TabsState, tab: string, how: OpenHow = 'replace'): TabsState {
  const s = clone(state);
  const shown: Array<0 | 1> = s.split ? [0, 1] : [0];
  for (const i of shown) {
    const at = s.panes[i].tabs.indexOf(tab);
    if (at >= 0) {
      s.panes[i].active = at;
      s.focus = i;
      return normalise(s);
    }
  }
  const p = s.panes[s.split ? s.focus : 0];
  if (how === 'replace' && p.tabs.length > 0) {
    p.tabs[p.active] = tab;
    // the replaced tab may now stand twice in the pane
    const dup = p.tabs.findIndex((t, i) => t === tab && i !== p.active);
    if (dup >= 0) {
      p.tabs.splice(dup, 1);
      if (dup < p.active) p.active -= 1;
    }
  } else {
    const at = p.tabs.length === 0 ? 0 : p.active + 1;
    p.tabs.splice(at, 0, tab);
    p.active = at;
  }
  trim(p);
  return normalise(s);
}

export function activateTab(state: TabsState, pane: 0 | 1, index: number): TabsState {
  if (pane === 1 && !state.split) return state;
  if (index < 0 || index >= state.panes[pane].tabs.length) return state;
  const s = clone(state);
  s.panes[pane].active = index;
  s.focus = s.split ? pane : 0;
  return normalise(s);
}

export function closeTab(state: TabsState, pane: 0 | 1, tab: string): TabsState {
  const s = clone(state);
  const p = s.panes[pane];
  const at = p.tabs.indexOf(tab);
  if (at < 0) return state;
  p.tabs.splice(at, 1);
  if (at < p.active) p.active -= 1;
  return normalise(s);
}

export function keepTabs(state: TabsState, keep: (tab: string) => boolean): TabsState {
  let s = state;
  for (const pane of [1, 0] as const) {
    const tabs = s.panes[pane].tabs;
    for (let i = tabs.length - 1; i >= 0; i--) if (!keep(tabs[i])) s = closeTab(s, pane, tabs[i]);
  }
  return normalise(clone(s));
}

export function moveTab(state: TabsState, fromPane: 0 | 1, tab: string, toPane: 0 | 1, beforeTab: string | null): TabsState {
  if (beforeTab === tab) return state;
  if (toPane === 1 && !state.split) return state;
  if (!state.panes[fromPane].tabs.includes(tab)) return state;
  const s = clone(state);
  const from = s.panes[fromPane];
  const at = from.tabs.indexOf(tab);
  from.tabs.splice(at, 1);
  if (at < from.active) from.active -= 1;
  clampIndex(from);
  const to = s.panes[toPane];
  const before = beforeTab == null ? -1 : to.tabs.indexOf(beforeTab);
  const insertAt = before < 0 ? to.tabs.length : before;
  to.tabs.splice(insertAt, 0, tab);
  to.active = insertAt;
  s.focus = toPane;
  return normalise(s);
}

export function dropTarget(tabs: string[], tab: string, after: boolean): string | null {
  if (!after) return tab;
  const i = tabs.indexOf(tab);
  return i >= 0 && i + 1 < tabs.length ? tabs[i + 1] : null;
}

export function toggleSplit(state: TabsState): TabsState {
  const s = clone(state);
  if (s.split) {
    for (const t of s.panes[1].tabs) if (!s.panes[0].tabs.includes(t)) s.panes[0].tabs.push(t);
    s.panes[1] = { tabs: [], active: 0 };
    s.split = false;
    s.focus = 0;
    trim(s.panes[0]);
    return normalise(s);
  }
  const first = s.panes[0];
  if (first.tabs.length > 1) {
    const [moved] = first.tabs.splice(first.active, 1);
    clampIndex(first);
    s.panes[1] = { tabs: [moved], active: 0 };
  } else {
    s.panes[1] = { tabs: [homeTab('servers')], active: 0 };
  }
  s.split = true;
  s.focus = 1;
  return s;
}

export function tabModeOf(value: unknown): TabMode {
  if (value === false || value === 'off') return 'off';
  if (value === 'dms') return 'dms';
  return 'all';
}

export function tabActionAllowed(action: TabAction, mode: TabMode): boolean {
  if (mode === 'all') return true;
  if (mode === 'dms') return action !== 'new';
  return action === 'open';
}

const keepsInDms = (tab: string) => tab.startsWith('d:') || tab.startsWith('v:');

export function applyTabMode(state: TabsState, mode: TabMode): TabsState {
  if (mode === 'all') return state;
  const s = clone(state);
  for (const p of s.panes) {
    const active = p.tabs[p.active];
    if (mode === 'off') {
      p.tabs = active ? [active] : [];
      p.active = 0;
      continue;
    }
    const others = p.tabs.filter((t) => !keepsInDms(t));
    const other = active && !keepsInDms(active) ? active : others[others.length - 1];
    p.tabs = p.tabs.filter((t) => keepsInDms(t) || t === other);
    const i = active ? p.tabs.indexOf(active) : -1;
    p.active = i >= 0 ? i : 0;
  }
  return normalise(s);
}

export function openTabInMode(state: TabsState, tab: string, how: OpenHow, mode: TabMode): TabsState {
  if (mode === 'all') return openTab(state, tab, how);
  if (mode === 'off') return applyTabMode(openTab(state, tab, 'replace'), 'off');
  const shown: Array<0 | 1> = state.split ? [0, 1] : [0];
  if (shown.some((i) => state.panes[i].tabs.includes(tab))) return applyTabMode(openTab(state, tab, 'replace'), 'dms');
  if (keepsInDms(tab)) return applyTabMode(openTab(state, tab, 'new'), 'dms');
  const s = clone(state);
  const p = s.panes[s.split ? s.focus : 0];
  const slot = p.tabs.findIndex((t) => !keepsInDms(t));
  if (slot < 0) return applyTabMode(openTab(state, tab, 'new'), 'dms');
  p.tabs[slot] = tab;
  p.active = slot;
  return applyTabMode(normalise(s), 'dms');
}

export function readStoredTabs(value: unknown): TabsState {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return emptyTabs();
  const v = value as { panes?: unknown; split?: unknown; focus?: unknown };
  const stored = Array.isArray(v.panes) ? v.panes : [];
  const seen = new Set<string>();
  const panes = [0, 1].map((i) => {
    const raw = stored[i] as { tabs?: unknown; active?: unknown } | undefined;
    const tabs: string[] = [];
    for (const t of Array.isArray(raw?.tabs) ? raw!.tabs : []) {
      if (tabs.length >= MAX_TABS) break;
      if (typeof t !== 'string' || !parseTab(t) || seen.has(t)) continue;
      seen.add(t);
      tabs.push(t);
    }
    const a = typeof raw?.active === 'number' && Number.isFinite(raw.active) ? Math.floor(raw.active) : 0;
    const p: Pane = { tabs, active: a };
    clampIndex(p);
    return p;
  }) as [Pane, Pane];
  const s: TabsState = { panes, split: v.split === true, focus: v.focus === 1 ? 1 : 0 };
  if (!s.split && s.panes[1].tabs.length) {
    s.panes[0].tabs.push(...s.panes[1].tabs);
    s.panes[1] = { tabs: [], active: 0 };
    trim(s.panes[0]);
  }
  return normalise(s);
}
