// The settings map: every page of the settings frame, every section of a page
// and every setting of a section, in the order the frame shows them, with the
// rules that build the frame's page list and search across it. Texts come from
// the dictionary's `settingsMap` section, passed in, so these stay pure.
import { communityPages, type CommunityPage, type CommunityPerms } from './community';

export type PageGroup = 'user' | 'app' | 'community' | 'admin';
export type UserPage =
  | 'account' | 'profile' | 'privacy' | 'tier'
  | 'general' | 'chat' | 'translation' | 'voice' | 'overlay' | 'notifications' | 'appearance' | 'accessibility' | 'shortcuts' | 'updates' | 'about';
export type SettingsPageId = UserPage | CommunityPage | 'admin';

export interface MapPage { id: SettingsPageId; group: PageGroup }
export interface MapSection { id: string; page: SettingsPageId; collapsible: boolean }
export interface MapSetting { id: string; section: string; soon: boolean }

const USER: UserPage[] = ['account', 'profile', 'privacy', 'tier'];
const APP: UserPage[] = ['general', 'chat', 'translation', 'voice', 'overlay', 'notifications', 'appearance', 'accessibility', 'shortcuts', 'updates', 'about'];
const COMMUNITY: CommunityPage[] = ['overview', 'tag', 'emoji', 'roles', 'members', 'joinRequests', 'invites', 'bans', 'bots', 'integrations', 'plan', 'reports', 'auditLog'];

export const PAGES: readonly MapPage[] = [
  ...USER.map((id) => ({ id, group: 'user' as const })),
  ...APP.map((id) => ({ id, group: 'app' as const })),
  ...COMMUNITY.map((id) => ({ id, group: 'community' as const })),
  { id: 'admin', group: 'admin' },
];

// page → [section, settings ("~" marks a setting that is not built yet)]
const LAYOUT: Array<[SettingsPageId, Array<[string, string]>]> = [
  ['account', [['account-info', 'username'], ['account-session', 'logout'], ['account-delete', 'deleteAccount']]],
  ['profile', [
    ['profile-info', 'displayName bio avatar banner'],
    ['profile-guilds', 'guildProfileServer guildProfileNick guildProfileAvatar guildProfileBanner guildProfileTag guildProfileReset guildProfileLinkedId'],
    ['profile-tag', 'wornTag'],
  ]],
  ['privacy', [['security', 'password logoutOthers'], ['privacy', 'blocked emailConsent ~dmFrom ~friendRequests ~showActivity']]],
  ['tier', [['tier-current', 'tierCurrent'], ['tier-limits', 'tierLimits'], ['tier-cards', 'tierUpgrade']]],
  ['general', [['window', 'autostart autostartHidden closeToTray']]],
  ['chat', [['chat-format', 'messageFormat externalImages'], ['chat-reactions', 'quickReactionMode quickReactionSlots']]],
  ['translation', [['translation-settings', 'readingLanguages autoTranslate translationConsent']]],
  ['voice', [
    ['mic', 'inputDevice gateMode threshold micTest pttRelease inputVolume'],
    ['mic-cleanup', 'noiseLevel echo highPass agc'],
    ['speaker', 'outputDevice outputVolume'],
    ['camera', 'cameraDevice cameraQuality cameraPreview cameraPhone streamCamera'],
    ['voice-rooms', 'voiceJoin streamAway'],
    ['effects', 'effectsVolume soundSet effectsVoice soundJoin soundLeave soundUserJoin soundUserLeave effectsMic soundMute soundUnmute soundDeafen soundUndeafen effectsShare soundShareStart soundShareStop soundShareViewerJoin effectsMessages soundMessage soundNotification soundMention'],
    ['+voice-advanced', 'jitterMode'],
  ]],
  ['overlay', [['overlay-main', 'overlayEnabled overlayShowWhen'], ['overlay-look', 'overlayPosition overlaySize overlayOpacity overlayWho overlayNames overlayPlaque overlayCapture']]],
  ['notifications', [
    ['desktop-notify', 'notifyDesktop notifyMobile notifyQuietPhone notifyPreviews notifySound notifyQuietDnd notifyTest'],
    ['notify-types', 'typeMessage typeMention typeReply typeDm typeFriendRequest typeReaction nudges'],
    ['notify-communities', 'notifyCommunities'],
  ]],
  ['appearance', [
    ['theme', 'themePicker followSystem'],
    ['accent', 'accentPicker'],
    ['status-colors', 'statusPreset statusColorOnline statusColorIdle statusColorDnd statusColorOffline'],
    ['server-nav', 'serverNav tabs'],
    ['density', 'fontSize compact a11yLink'],
    ['lang', 'language'],
  ]],
  ['accessibility', [['vision', 'highContrast reducedMotion fontLink']]],
  ['shortcuts', [['keybinds', 'pttKey kbMute kbDeafen kbPushToMute kbCamera kbShare kbLeave kbOverlay'], ['keys', 'keySwitcher keyMute keyDeafen keySettings keyMembers keyReply keyEscape']]],
  ['updates', [['version', 'updateStatus']]],
  ['about', [['about-vell', 'aboutVersion aboutLegal aboutMoribel'], ['about-notices', 'aboutNotices'], ['about-licenses', 'aboutLicenses']]],
  ['overview', [['community-preview', ''], ['community-info', 'guildName guildIcon guildBanner ~guildArt'], ['community-access', 'guildAccess guildListing'], ['community-owner', 'transferOwnership deleteGuild']]],
  ['tag', [['community-tag', 'tagText tagRemove'], ['community-tag-look', 'tagLook'], ['community-member-tags', 'memberTags']]],
  ['emoji', [['community-emoji-upload', 'emojiUpload'], ['community-emoji-list', 'emojiList']]],
  ['roles', [['roles', 'roleCreate roleColor roleHoist rolePermissions roleOrder']]],
  ['members', [['members', 'memberRoles memberKick memberBan']]],
  ['joinRequests', [['join-request-list', 'joinRequestQueue']]],
  ['invites', [['invite-new', 'inviteAge inviteUses inviteCreate'], ['invite-list', 'inviteRevoke']]],
  ['bans', [['bans', 'unban']]],
  ['bots', [['bot-new', 'botCreate'], ['bot-list', 'botReset botDelete']]],
  ['integrations', [['linked-ids', 'linkedIdAdd']]],
  ['plan', [['plan', 'planLimits']]],
  ['reports', [['report-list', 'reportQueue']]],
  ['auditLog', [['audit-log', 'auditLogFilter']]],
  ['admin', [['admin-system', ''], ['admin-users', 'adminSessions'], ['admin-guilds', 'adminPlan']]],
];

export const SECTIONS: readonly MapSection[] = LAYOUT.flatMap(([page, sections]) =>
  sections.map(([raw]) => ({ id: raw.replace(/^\+/, ''), page, collapsible: raw.startsWith('+') })),
);

export const SETTINGS: readonly MapSetting[] = LAYOUT.flatMap(([, sections]) =>
  sections.flatMap(([raw, list]) =>
    list.split(' ').filter(Boolean).map((s) => ({ id: s.replace(/^~/, ''), section: raw.replace(/^\+/, ''), soon: s.startsWith('~') })),
  ),
);

const pageIndex = new Map(PAGES.map((p) => [p.id as string, p]));
const sectionIndex = new Map(SECTIONS.map((s) => [s.id, s]));
const settingIndex = new Map(SETTINGS.map((s) => [s.id, s]));

// Pages of the map whose views this build does not have yet: the frame leaves
// them out of its list, its search and its choice of a page.
const UNDRAWN: ReadonlySet<string> = new Set<SettingsPageId>([]);
export const pageDrawn = (id: string): boolean => pageIndex.has(id) && !UNDRAWN.has(id);

export const pageById = (id: string): MapPage | undefined => pageIndex.get(id);
export const sectionById = (id: string): MapSection | undefined => sectionIndex.get(id);
export const settingById = (id: string): MapSetting | undefined => settingIndex.get(id);
export const sectionsOf = (page: string): MapSection[] => SECTIONS.filter((s) => s.page === page);
export const settingsOf = (section: string): MapSetting[] => SETTINGS.filter((s) => s.section === section);

// The page a section or setting id lives on.
export function pageOfTarget(id: string): SettingsPageId | null {
  const section = sectionById(id) ?? sectionById(settingById(id)?.section ?? '');
  return section?.page ?? null;
}

export const panelOfPage = (id: string): 'community' | 'user' => (pageById(id)?.group === 'community' ? 'community' : 'user');

// The ids search must skip for what this user and host cannot use.
export function hiddenInSearch(rights: CommunityPerms | null, overlayAvailable: boolean, inlineStreamAvailable: boolean): Set<string> {
  const hidden = new Set<string>();
  if (!overlayAvailable) hidden.add('kbOverlay');
  if (!inlineStreamAvailable) hidden.add('streamAway');
  if (!rights?.owner) hidden.add('community-owner');
  if (!rights?.manageGuild) hidden.add('community-access');
  return hidden;
}

// ---- texts of the map ----

export interface MapTexts {
  groups: { user: string; app: string; admin?: string };
  soon?: string;
  overviewReadOnly: string;
  pages: Partial<Record<string, { label: string; desc?: string }>>;
  sections: Partial<Record<string, { title: string; hint?: string }>>;
  items?: Partial<Record<string, { label: string; desc?: string; keywords?: readonly string[] }>>;
}

export const pageLabel = (t: MapTexts, id: string, rights: CommunityPerms | null): string =>
  id === 'overview' && !rights?.manageGuild ? t.overviewReadOnly : (t.pages[id]?.label ?? id);

// ---- the page list ----

export interface PanelGroup { group: PageGroup; title: string; pages: SettingsPageId[] }

export interface PanelState {
  admin: boolean;
  overlay: boolean;
  community: { name: string; rights: CommunityPerms } | null;
}

export function userPages(overlay: boolean): UserPage[] {
  return [...USER, ...APP.filter((p) => p !== 'overlay' || overlay)];
}

// Every group the frame may show, in order. The community group's title is the
// guild's name upper-cased by the interface language's rules.
export function panelGroups(s: PanelState, t: MapTexts, upper: (text: string) => string): PanelGroup[] {
  const out: PanelGroup[] = [
    { group: 'user', title: t.groups.user, pages: [...USER] },
    { group: 'app', title: t.groups.app, pages: APP.filter((p) => p !== 'overlay' || s.overlay) },
  ];
  if (s.community) {
    const pages = communityPages(s.community.rights);
    if (pages.length) out.push({ group: 'community', title: upper(s.community.name), pages });
  }
  if (s.admin) out.push({ group: 'admin', title: t.groups.admin ?? 'admin', pages: ['admin'] });
  return out;
}

// The groups one panel shows: the community panel only its community group,
// the user panel everything else.
export function groupsOfPanel(groups: PanelGroup[], panel: 'user' | 'community'): PanelGroup[] {
  return groups.filter((g) => (panel === 'community' ? g.group === 'community' : g.group !== 'community'));
}

// The page a panel shows: its stored page when listed, else the community
// panel's first page (overview when none) or the user panel's `voice` (its
// first page while this build lists no voice page).
export function currentPage(groups: PanelGroup[], panel: 'user' | 'community', stored: string): SettingsPageId {
  const pages = groups.flatMap((g) => g.pages);
  if ((pages as string[]).includes(stored)) return stored as SettingsPageId;
  if (panel === 'community') return pages[0] ?? 'overview';
  return pages.includes('voice') || !pages.length ? 'voice' : pages[0];
}

// ---- search ----

// Lower case by Turkish rules, the dotless i as i, and every combining mark
// of U+0300 to U+036F dropped after canonical decomposition.
export function normalizeSearch(text: string): string {
  return text
    .toLocaleLowerCase('tr')
    .replace(/ı/g, 'i')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '');
}

const WORD_SPLIT = /[\s,()·:-]+/;

function rank(text: string, words: string[]): number {
  if (text.startsWith(words[0])) return 0;
  const parts = text.split(WORD_SPLIT).filter(Boolean);
  if (words.every((w) => parts.some((p) => p.startsWith(w)))) return 1;
  if (words.every((w) => text.includes(w))) return 2;
  return 3;
}

export interface SearchHit {
  kind: 'section' | 'setting';
  id: string;
  page: SettingsPageId;
  section: string;
  score: number;
}

// The words that also find the language setting, in every language.
export const LANGUAGE_WORDS = ['dil', 'language', 'sprache', 'langue', 'idioma', 'türkçe', 'english', 'deutsch', 'français', 'español', 'turkish', 'englisch', 'anglais', 'inglés'];

export function searchSettings(query: string, t: MapTexts, visiblePages: readonly string[], limit = 40, hidden: ReadonlySet<string> = new Set()): SearchHit[] {
  const words = normalizeSearch(query).split(/\s+/).filter(Boolean);
  if (!words.length) return [];
  const visible = new Set(visiblePages);
  const hits: Array<SearchHit & { order: number }> = [];
  const containsAll = (text: string) => words.every((w) => text.includes(w));
  for (const section of SECTIONS) {
    if (!visible.has(section.page) || hidden.has(section.id)) continue;
    const st = t.sections[section.id];
    const title = normalizeSearch(st?.title ?? '');
    const sectionText = normalizeSearch(`${st?.title ?? ''} ${st?.hint ?? ''}`);
    if (st && containsAll(sectionText)) hits.push({ kind: 'section', id: section.id, page: section.page, section: section.id, score: rank(title, words) + 0.5, order: hits.length });
    const pageText = t.pages[section.page]?.label ?? '';
    for (const setting of settingsOf(section.id)) {
      if (hidden.has(setting.id)) continue;
      const it = t.items?.[setting.id];
      if (!it) continue;
      const keywords = [...(it.keywords ?? []), ...(setting.id === 'language' ? LANGUAGE_WORDS : [])];
      const all = normalizeSearch([it.label, it.desc ?? '', keywords.join(' '), st?.title ?? '', pageText].join(' '));
      if (containsAll(all)) hits.push({ kind: 'setting', id: setting.id, page: section.page, section: section.id, score: rank(normalizeSearch(it.label), words), order: hits.length });
    }
  }
  return hits
    .sort((a, b) => a.score - b.score || a.order - b.order)
    .slice(0, limit)
    .map(({ order: _order, ...hit }) => hit);
}

// The path shown above a result: the page label (after the guild's name for a
// community page) and, for a setting whose section title differs from it,
// the section title.
export function hitPath(hit: SearchHit, t: MapTexts, rights: CommunityPerms | null, guildName: string | null): string {
  const label = pageLabel(t, hit.page, rights);
  let path = pageById(hit.page)?.group === 'community' && guildName ? `${guildName} · ${label}` : label;
  const sectionTitle = t.sections[hit.section]?.title;
  if (hit.kind === 'setting' && sectionTitle && sectionTitle !== label) path += ` · ${sectionTitle}`;
  return path;
}
