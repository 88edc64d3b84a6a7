// The member list's groups: the owner (without a hoisted role), hoisted
// roles by position, bots, online and offline, each sorted by name; and what
// a row of the member list or the people panel says and shows about a person.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { compareNames } from '../../rules/names';

export type MemberRow =
  | { kind: 'header'; key: string; label: string; colour: 'accent' | 'dim' | 'secondary' | number; count: number }
  | { kind: 'member'; key: string; member: any; offline: boolean; group: string; presence: string };

export interface GroupLabels {
  owner: string;
  bots: string;
  online: string;
  offline: string;
}

const collator = new Intl.Collator('tr', { sensitivity: 'base' });
const ONLINE = new Set(['online', 'idle', 'doNotDisturb']);

export const isPresent = (status: string | null | undefined) => ONLINE.has(status ?? '');
export const compareTr = (a: string, b: string) => collator.compare(a, b);

// Row keys carry the collapsed state, so that a toggle replaces every row
// and the list measures them anew.
export const rowKey = (base: string, collapsed: boolean) => (collapsed ? `${base}:c` : base);

export function memberRows(
  entry: any,
  presenceOf: (userId: string) => string,
  nameOf: (userId: string) => string,
  labels: GroupLabels,
  collapsed = false,
): MemberRow[] {
  const ownerId = entry.guild.ownerId;
  const roles: any[] = (entry.roles ?? []).filter((r: any) => r.hoist && r.id !== entry.guild.id).sort((a: any, b: any) => b.position - a.position);
  const rank = new Map<string, number>(roles.map((r, i) => [r.id, i]));
  const buckets = new Map<string, { label: string; colour: any; members: Array<{ m: any; name: string; presence: string }> }>();
  const put = (key: string, label: string, colour: any, m: any, presence: string) => {
    let b = buckets.get(key);
    if (!b) buckets.set(key, (b = { label, colour, members: [] }));
    // Names are worked out once per member, not once per comparison.
    b.members.push({ m, name: nameOf(m.user.id), presence });
  };
  for (const m of entry.members ?? []) {
    const id = m.user.id;
    const presence = presenceOf(id);
    const online = ONLINE.has(presence);
    let top = -1;
    for (const r of m.member.roleIds ?? []) {
      const i = rank.get(r);
      if (i !== undefined && (top < 0 || i < top)) top = i;
    }
    const hoisted = top >= 0 ? roles[top] : null;
    // The owner is listed whatever their presence; everyone else who is not
    // present is offline, and a present bot is a bot before any role.
    if (id === ownerId) {
      if (hoisted) put(`role:${hoisted.id}`, hoisted.name, hoisted.color || 'secondary', m, presence);
      else put('owner', labels.owner, 'accent', m, presence);
    } else if (!online) put('offline', labels.offline, 'dim', m, presence);
    else if (m.user.bot) put('bots', labels.bots, 'secondary', m, presence);
    else if (hoisted) put(`role:${hoisted.id}`, hoisted.name, hoisted.color || 'secondary', m, presence);
    else put('online', labels.online, 'secondary', m, presence);
  }
  const order = ['owner', ...roles.map((r) => `role:${r.id}`), 'bots', 'online', 'offline'];
  const rows: MemberRow[] = [];
  for (const key of order) {
    const b = buckets.get(key);
    if (!b || !b.members.length) continue;
    b.members.sort((x, y) => collator.compare(x.name, y.name));
    rows.push({ kind: 'header', key: rowKey(`h:${key}`, collapsed), label: b.label, colour: b.colour, count: b.members.length });
    for (const x of b.members) {
      const offline = key === 'offline' || !ONLINE.has(x.presence);
      rows.push({ kind: 'member', key: rowKey(`m:${x.m.user.id}`, collapsed), member: x.m, offline, group: b.label, presence: offline ? 'offline' : x.presence });
    }
  }
  return rows;
}

// The two groups of a group conversation's people: online (a known presence
// other than offline) and offline (offline, or not known: deleted or blocked
// people), each by name; empty groups are left out.
export function peopleGroups<U extends { id: string }>(
  people: readonly U[],
  presenceOf: (userId: string) => string | null,
  nameOf: (user: U) => string,
  labels: { online: string; offline: string },
): Array<{ key: 'online' | 'offline'; label: string; offline: boolean; rows: Array<{ u: U; name: string; presence: string }> }> {
  const rows = people.map((u) => ({ u, name: nameOf(u), presence: presenceOf(u.id) ?? 'offline' }));
  rows.sort((a, b) => compareNames(a.name, b.name));
  return [
    { key: 'online' as const, label: labels.online, offline: false, rows: rows.filter((r) => r.presence !== 'offline') },
    { key: 'offline' as const, label: labels.offline, offline: true, rows: rows.filter((r) => r.presence === 'offline') },
  ].filter((g) => g.rows.length);
}

// Estimated row heights of the member list, in pixels.
export const HEADER_HEIGHT = 34;
export const HEADER_HEIGHT_COLLAPSED = 22;
export const MEMBER_HEIGHT = 48;
export const rowHeight = (row: MemberRow, collapsed: boolean) => (row.kind === 'header' ? (collapsed ? HEADER_HEIGHT_COLLAPSED : HEADER_HEIGHT) : MEMBER_HEIGHT);

// A device's name from the dictionary's table by platform and form, falling
// back to the platform's own name.
export function deviceLabel(table: Record<string, Record<string, string> | undefined>, d: { platform: string; form: string }): string {
  const group = table[d.platform];
  return group?.[d.form] ?? group?.any ?? d.platform;
}

export const BADGES = ['founder', 'earlySupporter'] as const;
export type Badge = (typeof BADGES)[number];

// The tier and badges drawn beside a person: none for bots and deleted users;
// badges in their fixed order, unknown ones left out.
export function marksOf(user: { bot?: boolean; deleted?: boolean; badges?: readonly string[] | null } | null | undefined, tier: string | null): { tier: string | null; badges: Badge[] } {
  if (!user || user.bot || user.deleted) return { tier: null, badges: [] };
  const own = user.badges ?? [];
  return { tier: tier === 'velmora' || tier === 'quorin' ? tier : null, badges: BADGES.filter((b) => own.includes(b)) };
}

// What a screen reader hears for a row: name, group and status joined with
// commas, then the extras that apply (on a phone, the owner).
export const rowLabel = (...parts: Array<string | null | false | undefined>) => parts.filter(Boolean).join(', ');
