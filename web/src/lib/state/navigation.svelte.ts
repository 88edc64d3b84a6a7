// Where the user is: the tabs of up to two panes, the active guild and the
// last channel per guild, the home view, open settings, dialogs and menus,
// and whether the window has the focus. The remembered parts live in local
// storage; everything changes only through the operations below.
import type { TabMode } from '../rules/appearance';
import { pinJoined, seedPins } from '../rules/guildNav';
import {
  activateTab,
  activeTab,
  applyTabMode,
  closeTab,
  dmTab,
  emptyTabs,
  homeTab,
  keepTabs,
  moveTab,
  openTabInMode,
  paneActiveTab,
  parseTab,
  readStoredTabs,
  tabActionAllowed,
  textTab,
  toggleSplit,
  voiceTab,
  type HomePage,
  type OpenHow,
  type TabsState,
} from '../rules/tabs';
import { defaultStore, readJson, writeJson, type KeyValueStore } from '../storage';

export const NAV_KEYS = {
  lastGuild: 'oru.lastGuild',
  lastChannels: 'oru.lastChannels',
  memberList: 'oru.memberList',
  tabs: 'oru.tabs',
  pinnedGuilds: 'oru.pinnedGuilds',
  pinsSeeded: 'oru.pinsSeeded',
} as const;

export interface NavigationEnv {
  store: KeyValueStore | null;
  // the appearance setting of the tabs, and its writer
  tabsMode(): TabMode;
  setTabsMode(mode: TabMode): void;
}

export interface MenuAt {
  x: number;
  y: number;
}
export type ChannelMenuRequest = MenuAt & { channelId: string };
export type NotifyMenuRequest = MenuAt & { target: NotifyTarget; title: string; label: string; categoryId: string | null; memberCount: number };
export type NotifyTarget =
  | { kind: 'guild'; guildId: string }
  | { kind: 'category' | 'channel'; guildId: string; id: string }
  | { kind: 'dm'; id: string };

function read<T>(key: string, store: KeyValueStore | null, valid: (v: unknown) => boolean, fallback: T): T {
  const v = readJson(key, store);
  return valid(v) ? (v as T) : fallback;
}

const isStringMap = (v: unknown) => !!v && typeof v === 'object' && !Array.isArray(v) && Object.values(v as object).every((x) => typeof x === 'string');
const isStringList = (v: unknown) => Array.isArray(v) && v.every((x) => typeof x === 'string');

export class NavigationStore {
  activeGuildId = $state<string | null>(null);
  lastChannels = $state<Record<string, string>>({});
  memberListOpen = $state(true);
  tabs = $state<TabsState>(emptyTabs());
  pinnedGuilds = $state<string[]>([]);
  pinsSeeded = $state(false);

  settingsOpen = $state(false);
  settingsPage = $state('voice');
  guildSettingsOpen = $state(false);
  guildSettingsPage = $state('overview');
  settingsGuildId = $state<string | null>(null);
  guildProfileTarget = $state<string | null>(null);
  quickSwitcherOpen = $state(false);
  joinInviteOpen = $state(false);
  joinInviteMode = $state<'join' | 'create'>('join');
  createInviteFor = $state<string | null>(null);
  channelDialog = $state<Record<string, unknown> | null>(null);
  webhookBuilder = $state<Record<string, unknown> | null>(null);
  reportDialog = $state<Record<string, unknown> | null>(null);
  guildTransfer = $state<string | null>(null);
  guildDelete = $state<string | null>(null);
  guildPreview = $state<Record<string, unknown> | null>(null);
  shareSheetOpen = $state(false);
  userMenu = $state<Record<string, unknown> | null>(null);
  tagCard = $state<Record<string, unknown> | null>(null);
  imageViewer = $state<Record<string, unknown> | null>(null);
  channelMenu = $state<ChannelMenuRequest | null>(null);
  notifyMenu = $state<NotifyMenuRequest | null>(null);

  windowFocused = $state(true);
  homeOpen = $state(false);
  stageFullscreen = $state(false);

  readonly activeTab = $derived(activeTab(this.tabs));
  readonly shownTabs = $derived(
    (this.tabs.split ? [paneActiveTab(this.tabs, 0), paneActiveTab(this.tabs, 1)] : [paneActiveTab(this.tabs, 0)]).filter((t): t is string => t != null),
  );
  readonly shown = $derived(parseTab(this.activeTab));
  readonly activeChannelId = $derived(this.shown?.kind === 'text' ? this.shown.channelId : null);
  readonly voiceViewId = $derived(this.shown?.kind === 'voice' ? this.shown.channelId : null);
  readonly dmChannelId = $derived(this.shown?.kind === 'dm' ? this.shown.channelId : null);
  readonly homeTab = $derived<HomePage | null>(this.shown?.kind === 'home' ? this.shown.page : null);
  readonly modalOpen = $derived(
    this.settingsOpen ||
      this.guildSettingsOpen ||
      this.quickSwitcherOpen ||
      this.joinInviteOpen ||
      this.createInviteFor != null ||
      this.channelDialog != null ||
      this.webhookBuilder != null ||
      this.reportDialog != null ||
      this.guildTransfer != null ||
      this.guildDelete != null ||
      this.guildPreview != null ||
      this.shareSheetOpen ||
      this.imageViewer != null,
  );

  constructor(private readonly env: NavigationEnv) {
    const s = env.store;
    this.activeGuildId = read<string | null>(NAV_KEYS.lastGuild, s, (v) => typeof v === 'string', null);
    this.lastChannels = read(NAV_KEYS.lastChannels, s, isStringMap, {});
    this.memberListOpen = read(NAV_KEYS.memberList, s, (v) => typeof v === 'boolean', true);
    this.pinnedGuilds = read(NAV_KEYS.pinnedGuilds, s, isStringList, []);
    this.pinsSeeded = read(NAV_KEYS.pinsSeeded, s, (v) => typeof v === 'boolean', false);
    this.tabs = applyTabMode(readStoredTabs(readJson(NAV_KEYS.tabs, s)), env.tabsMode());
  }

  get tabsMode(): TabMode {
    return this.env.tabsMode();
  }

  // ---- tabs ----

  setTabs(state: TabsState): void {
    this.tabs = state;
    writeJson(NAV_KEYS.tabs, state, this.env.store);
    this.followActive();
  }

  followActive(): void {
    const tab = parseTab(activeTab(this.tabs));
    if (!tab) return;
    if (tab.kind === 'text' || tab.kind === 'voice') {
      this.homeOpen = false;
      if (this.activeGuildId !== tab.guildId) {
        this.activeGuildId = tab.guildId;
        writeJson(NAV_KEYS.lastGuild, tab.guildId, this.env.store);
      }
      if (tab.kind === 'text' && this.lastChannels[tab.guildId] !== tab.channelId) {
        this.lastChannels = { ...this.lastChannels, [tab.guildId]: tab.channelId };
        writeJson(NAV_KEYS.lastChannels, this.lastChannels, this.env.store);
      }
    } else {
      this.homeOpen = true;
    }
  }

  setTabsMode(mode: TabMode): void {
    this.env.setTabsMode(mode);
    if (mode !== 'all') this.setTabs(applyTabMode(this.tabs, mode));
  }

  setTabsEnabled(on: boolean): void {
    this.setTabsMode(on ? 'all' : 'off');
  }

  // Every tab opened counts, so a step that waits can tell whether anything was opened
  // since it began (not reactive: nothing draws it).
  opened = 0;

  openTab(key: string, how: OpenHow = 'replace'): void {
    this.opened++;
    this.setTabs(openTabInMode(this.tabs, key, how, this.tabsMode));
  }

  focusTab(pane: 0 | 1, index: number): void {
    this.setTabs(activateTab(this.tabs, pane, index));
  }

  focusPane(pane: 0 | 1): void {
    if (!this.tabs.split || this.tabs.focus === pane) return;
    this.setTabs({ ...this.tabs, focus: pane });
  }

  closeTab(pane: 0 | 1, key: string): void {
    if (!tabActionAllowed('close', this.tabsMode)) return;
    this.setTabs(closeTab(this.tabs, pane, key));
  }

  moveTab(fromPane: 0 | 1, key: string, toPane: 0 | 1, beforeKey: string | null): void {
    if (!tabActionAllowed('move', this.tabsMode)) return;
    this.setTabs(moveTab(this.tabs, fromPane, key, toPane, beforeKey));
  }

  toggleSplit(): void {
    this.setTabs(toggleSplit(this.tabs));
  }

  pruneTabs(keep: (key: string) => boolean): void {
    const next = keepTabs(this.tabs, keep);
    if (JSON.stringify(next) !== JSON.stringify(this.tabs)) this.setTabs(next);
  }

  // ---- places ----

  // Makes a guild active without touching the tabs (selection repair).
  selectGuildId(guildId: string | null): void {
    this.activeGuildId = guildId;
    writeJson(NAV_KEYS.lastGuild, guildId, this.env.store);
  }

  selectGuild(guildId: string): void {
    this.homeOpen = false;
    this.activeGuildId = guildId;
    writeJson(NAV_KEYS.lastGuild, guildId, this.env.store);
    const ofGuild = (key: string | undefined) => {
      const t = parseTab(key);
      return !!t && (t.kind === 'text' || t.kind === 'voice') && t.guildId === guildId;
    };
    const panes: Array<0 | 1> = this.tabs.split ? (this.tabs.focus === 1 ? [1, 0] : [0, 1]) : [0];
    for (const pane of panes) {
      const p = this.tabs.panes[pane];
      if (ofGuild(p.tabs[p.active])) {
        this.focusTab(pane, p.active);
        return;
      }
      for (let i = p.tabs.length - 1; i >= 0; i--) {
        if (ofGuild(p.tabs[i])) {
          this.focusTab(pane, i);
          return;
        }
      }
    }
    const last = this.lastChannels[guildId];
    if (last) this.openTab(textTab(guildId, last));
  }

  selectChannel(guildId: string, channelId: string, how: OpenHow = 'replace'): void {
    this.openTab(textTab(guildId, channelId), how);
  }

  openVoiceView(guildId: string, channelId: string, how: OpenHow = 'new'): void {
    this.openTab(voiceTab(guildId, channelId), how);
  }

  openDm(channelId: string, how: OpenHow = 'replace'): void {
    this.openTab(dmTab(channelId), how);
  }

  openHome(page: HomePage = 'friends', how: OpenHow = 'replace'): void {
    this.openTab(homeTab(page), how);
  }

  showHome(): void {
    this.homeOpen = true;
    const homeLike = (key: string | undefined) => {
      const t = parseTab(key);
      return !!t && (t.kind === 'home' || t.kind === 'dm');
    };
    if (homeLike(this.activeTab ?? undefined)) return;
    const panes: Array<0 | 1> = this.tabs.split ? (this.tabs.focus === 1 ? [1, 0] : [0, 1]) : [0];
    for (const pane of panes) {
      const i = this.tabs.panes[pane].tabs.findIndex((k) => homeLike(k));
      if (i >= 0) {
        this.focusTab(pane, i);
        return;
      }
    }
    this.openHome('servers');
  }

  // ---- guild strip ----

  togglePinned(guildId: string): void {
    this.pinnedGuilds = this.pinnedGuilds.includes(guildId) ? this.pinnedGuilds.filter((g) => g !== guildId) : [...this.pinnedGuilds, guildId];
    writeJson(NAV_KEYS.pinnedGuilds, this.pinnedGuilds, this.env.store);
  }

  pinJoinedGuild(guildId: string): void {
    const next = pinJoined(this.pinnedGuilds, guildId, this.pinsSeeded);
    if (!next) return;
    this.pinnedGuilds = next;
    writeJson(NAV_KEYS.pinnedGuilds, next, this.env.store);
  }

  seedPinnedGuilds(guildIds: string[]): void {
    const r = seedPins(this.pinnedGuilds, guildIds, this.pinsSeeded);
    if (!r) return;
    this.pinsSeeded = true;
    writeJson(NAV_KEYS.pinsSeeded, true, this.env.store);
    if (r.pinned.length !== this.pinnedGuilds.length) {
      this.pinnedGuilds = r.pinned;
      writeJson(NAV_KEYS.pinnedGuilds, r.pinned, this.env.store);
    }
  }

  toggleMemberList(): void {
    this.memberListOpen = !this.memberListOpen;
    writeJson(NAV_KEYS.memberList, this.memberListOpen, this.env.store);
  }

  // ---- settings and menus ----

  openSettings(page: string = this.settingsPage): void {
    this.closeMenus();
    this.guildSettingsOpen = false;
    this.settingsPage = page;
    this.settingsOpen = true;
  }

  openGuildSettings(guildId: string, page = 'overview'): void {
    this.closeMenus();
    this.settingsOpen = false;
    this.settingsGuildId = guildId;
    this.guildSettingsPage = page;
    this.guildSettingsOpen = true;
  }

  openGuildProfile(guildId: string): void {
    this.guildProfileTarget = guildId;
    this.openSettings('profile');
  }

  closeSettings(): void {
    this.settingsOpen = false;
    this.guildSettingsOpen = false;
  }

  closeMenus(): void {
    this.userMenu = null;
    this.tagCard = null;
    this.channelMenu = null;
  }

  resetForLogout(): void {
    this.closeMenus();
    // The home view an earlier account left open would hold the next account's
    // sign-in there, on the earlier account's guild, where a sign-in opens on its
    // community.
    this.homeOpen = false;
    this.notifyMenu = null;
    this.closeSettings();
    this.quickSwitcherOpen = false;
    this.joinInviteOpen = false;
    this.createInviteFor = null;
    this.channelDialog = null;
    this.webhookBuilder = null;
    this.reportDialog = null;
    this.guildTransfer = null;
    this.guildDelete = null;
    this.guildPreview = null;
    this.shareSheetOpen = false;
    this.imageViewer = null;
  }
}

export function browserNavigationEnv(appearance: { prefs: { tabs: TabMode }; set(field: 'tabs', value: TabMode): void }): NavigationEnv {
  return {
    store: defaultStore(),
    tabsMode: () => appearance.prefs.tabs,
    setTabsMode: (mode) => appearance.set('tabs', mode),
  };
}
