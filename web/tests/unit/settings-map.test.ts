import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { CommunityPerms } from '../../src/lib/rules/community';
import {
  currentPage,
  groupsOfPanel,
  hiddenInSearch,
  hitPath,
  normalizeSearch,
  pageDrawn,
  PAGES,
  panelGroups,
  panelOfPage,
  searchSettings,
  sectionById,
  SETTINGS,
  settingById,
  userPages,
  type MapTexts,
} from '../../src/lib/rules/settingsMap';
import { dictionaries } from './dictionaries';

const none: CommunityPerms = { manageGuild: false, manageRoles: false, kick: false, ban: false, invite: false, reports: false, owner: false, joinRequests: false, expressions: false, integrations: false, auditLog: false };
const en = dictionaries.en.settingsMap as unknown as MapTexts;
const upper = (s: string) => s.toLocaleUpperCase('tr');

describe('settings map', () => {
  it('marks the collapsible section and the settings not built yet', () => {
    expect(sectionById('voice-advanced')).toEqual({ id: 'voice-advanced', page: 'voice', collapsible: true });
    expect(SETTINGS.filter((s) => s.soon).map((s) => s.id)).toEqual(['dmFrom', 'friendRequests', 'showActivity', 'guildArt']);
    expect(settingById('language')?.section).toBe('lang');
    expect(new Set(SETTINGS.map((s) => s.id)).size).toBe(SETTINGS.length);
    expect(panelOfPage('roles')).toBe('community');
    expect(panelOfPage('about')).toBe('user');
  });

  it('lists the overlay page only with the overlay capability', () => {
    expect(userPages(false)).not.toContain('overlay');
    expect(userPages(true).indexOf('overlay')).toBe(userPages(true).indexOf('voice') + 1);
  });

  it.each([
    ['only ban', { ban: true }, false],
    ['only invite', { invite: true }, false],
    ['manage guild', { manageGuild: true }, true],
  ])('builds the community group for %s', (_name, rights, shown) => {
    const groups = panelGroups({ admin: false, overlay: false, community: { name: 'istanbul', rights: { ...none, ...rights } } }, en, upper);
    const community = groupsOfPanel(groups, 'community');
    expect(community.length > 0).toBe(shown);
    if (shown) expect(community[0].title).toBe('İSTANBUL');
    // the user panel never shows the community group
    expect(groupsOfPanel(groups, 'user').map((g) => g.group)).toEqual(['user', 'app']);
  });

  it('falls back to voice in the user panel and the first page in the community panel', () => {
    const groups = panelGroups({ admin: true, overlay: false, community: { name: 'g', rights: { ...none, kick: true } } }, en, upper);
    expect(currentPage(groupsOfPanel(groups, 'user'), 'user', 'overlay')).toBe('voice');
    expect(currentPage(groupsOfPanel(groups, 'user'), 'user', 'admin')).toBe('admin');
    expect(currentPage(groupsOfPanel(groups, 'community'), 'community', 'roles')).toBe('overview');
    expect(currentPage(groupsOfPanel(groups, 'community'), 'community', 'members')).toBe('members');
  });

  it('marks as drawn exactly the pages the frame has a view for', () => {
    // The frame hands a page to one of these views by its id.
    const views = ['settings/UserPage.svelte', 'community/CommunityPage.svelte', 'settings/SettingsFrame.svelte']
      .map((f) => readFileSync(`src/lib/views/${f}`, 'utf8'))
      .join('\n');
    const viewed = new Set([...views.matchAll(/page === '(\w+)'/g)].map((m) => m[1]));
    for (const { id } of PAGES) expect(pageDrawn(id), id).toBe(viewed.has(id));
    expect(pageDrawn('nowhere')).toBe(false);
  });

  it('hides what the host or the rights cannot use', () => {
    expect([...hiddenInSearch(null, false, false)].sort()).toEqual(['community-access', 'community-owner', 'kbOverlay', 'streamAway']);
    expect([...hiddenInSearch({ ...none, owner: true, manageGuild: true }, true, true)]).toEqual([]);
  });
});

describe('settings search', () => {
  const visible = userPages(false);

  it('normalises case by Turkish rules and drops marks', () => {
    expect(normalizeSearch('İDİOMA Türkçe')).toBe('idioma turkce');
    expect(normalizeSearch('ıdioma')).toBe('idioma');
  });

  it.each(['dil', 'türkce', 'ıdioma', 'LANGUAGE', 'deutsch'])('finds the language setting by %s in English', (q) => {
    expect(searchSettings(q, en, visible).map((h) => h.id)).toContain('language');
  });

  it('needs every word and returns nothing for blank queries', () => {
    expect(searchSettings('   ', en, visible)).toEqual([]);
    const hits = searchSettings('password change', en, visible);
    expect(hits[0]).toMatchObject({ kind: 'setting', id: 'password', page: 'privacy' });
    expect(searchSettings('password zebra', en, visible)).toEqual([]);
  });

  it('orders by rank: a label that starts with the word before a mere word match, ties in map order', () => {
    // "Theme" starts the theme section title and the themePicker label; the
    // section scores half a point more than the setting with the same rank.
    const hits = searchSettings('theme', en, visible);
    expect(hits.slice(0, 2).map((h) => `${h.kind}:${h.id}`)).toEqual(['setting:themePicker', 'section:theme']);
    const fonts = searchSettings('size', en, visible);
    for (let i = 1; i < fonts.length; i++) expect(fonts[i].score).toBeGreaterThanOrEqual(fonts[i - 1].score);
  });

  it('skips hidden ids and pages that are not visible, and cuts to the limit', () => {
    const texts: MapTexts = { ...en, items: { ...en.items, kbOverlay: { label: 'Overlay key', keywords: [] } } };
    expect(searchSettings('overlay key', texts, [...visible, 'shortcuts'], 40, hiddenInSearch(null, false, true))).toEqual([]);
    expect(searchSettings('overlay key', texts, [...visible, 'shortcuts'], 40, new Set()).map((h) => h.id)).toEqual(['kbOverlay']);
    expect(searchSettings('e', en, visible, 3)).toHaveLength(3);
  });

  it('writes the path of a hit with its section when the title differs from the page', () => {
    const [hit] = searchSettings('keep running', en, visible);
    expect(hitPath(hit, en, null, null)).toBe('General · Window');
    const [lang] = searchSettings('dil', en, visible);
    expect(hitPath(lang, en, null, null)).toBe('Appearance · Language');
    expect(hitPath({ kind: 'section', id: 'roles', page: 'roles', section: 'roles', score: 0 }, en, none, 'Guild')).toBe('Guild · Roles');
  });

  it('finds every setting of the user pages by its own label in every language', () => {
    for (const [code, d] of Object.entries(dictionaries)) {
      const texts = d.settingsMap as unknown as MapTexts;
      for (const page of ['account', 'privacy', 'general', 'chat', 'notifications', 'appearance', 'accessibility']) {
        for (const s of SETTINGS.filter((x) => sectionById(x.section)?.page === page)) {
          const label = texts.items?.[s.id]?.label;
          expect(label, `${code} ${s.id}`).toBeTruthy();
          expect(searchSettings(label!, texts, visible, 400).map((h) => h.id), `${code} ${s.id}`).toContain(s.id);
        }
      }
    }
  });
});
