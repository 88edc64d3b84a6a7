// Who may see which page of a community's settings, and the pure steps of
// those pages (role order, member search, role permission toggles). The
// service stays the judge; these rules only shape what is offered.
import { accessOf } from './guildAccess';
import { hasChannelBit, hasGuildBit, PERM, topRolePosition, type GuildView } from './hierarchy';

export interface CommunityPerms {
  manageGuild: boolean;
  manageRoles: boolean;
  kick: boolean;
  ban: boolean;
  invite: boolean;
  reports: boolean;
  owner: boolean;
  joinRequests: boolean;
  expressions: boolean;
  integrations: boolean;
  auditLog: boolean;
}

export type CommunityPage =
  | 'overview'
  | 'tag'
  | 'emoji'
  | 'roles'
  | 'members'
  | 'joinRequests'
  | 'invites'
  | 'bans'
  | 'bots'
  | 'integrations'
  | 'plan'
  | 'reports'
  | 'auditLog';

type CommunityGuild = Pick<GuildView, 'guild' | 'permissions' | 'channelPermissions'> & {
  guild: { id: string; ownerId: string; access?: unknown };
  pendingJoinRequests?: number;
};

export function communityPerms(g: CommunityGuild, me: string | null): CommunityPerms {
  const can = (bit: bigint) => hasGuildBit(g, me, bit);
  const kick = can(PERM.KICK_MEMBERS);
  const reports = can(PERM.MANAGE_MESSAGES) || g.channelPermissions.some((c) => hasChannelBit(g, me, c.channelId, PERM.MANAGE_MESSAGES));
  return {
    manageGuild: can(PERM.MANAGE_GUILD),
    manageRoles: can(PERM.MANAGE_ROLES),
    kick,
    ban: can(PERM.BAN_MEMBERS),
    invite: can(PERM.CREATE_INVITE),
    reports,
    owner: !!me && g.guild.ownerId === me,
    joinRequests: kick && (accessOf(g.guild) === 'request' || (g.pendingJoinRequests ?? 0) > 0),
    expressions: can(PERM.MANAGE_EXPRESSIONS),
    integrations: can(PERM.MANAGE_WEBHOOKS),
    auditLog: can(PERM.VIEW_AUDIT_LOG),
  };
}

const PAGE_RULES: Array<[CommunityPage, (p: CommunityPerms) => boolean]> = [
  ['overview', () => true],
  ['tag', (p) => p.manageGuild],
  ['emoji', (p) => p.expressions],
  ['roles', (p) => p.manageRoles],
  ['members', (p) => p.manageRoles || p.kick || p.ban],
  ['joinRequests', (p) => p.joinRequests],
  ['invites', (p) => p.invite],
  ['bans', (p) => p.ban],
  ['bots', (p) => p.manageGuild],
  ['integrations', (p) => p.integrations],
  ['plan', () => true],
  ['reports', (p) => p.reports],
  ['auditLog', (p) => p.auditLog],
];

// The pages of the community panel, in order; empty when the user holds none
// of the rights that make the panel worth opening.
export function communityPages(p: CommunityPerms): CommunityPage[] {
  const any = p.manageGuild || p.manageRoles || p.kick || p.reports || p.expressions || p.integrations || p.auditLog;
  if (!any) return [];
  return PAGE_RULES.filter(([, shown]) => shown(p)).map(([id]) => id);
}

// The page to show: the asked one when listed, else the first.
export const shownPage = (pages: CommunityPage[], asked: string): CommunityPage | null =>
  (pages as string[]).includes(asked) ? (asked as CommunityPage) : (pages[0] ?? null);

// The count badge of a page, or null when none shows.
export function pageBadge(page: CommunityPage, p: CommunityPerms, g: { openReports?: number; pendingJoinRequests?: number }): number | null {
  const n = page === 'reports' && p.reports ? (g.openReports ?? 0) : page === 'joinRequests' && p.joinRequests ? (g.pendingJoinRequests ?? 0) : 0;
  return n > 0 ? n : null;
}

// ---- roles ----

export interface RoleLike {
  id: string;
  name: string;
  position: number;
  color?: number | null;
  permissions?: string;
}

export const ROLE_PALETTE = [0, 0x3b6fd9, 0x0d9488, 0x6d4ed8, 0x1c7f4e, 0xb4541c, 0xd94a5b, 0xd9a43b, 0x64748b] as const;

const byIdText = (a: string, b: string) => a.length - b.length || (a < b ? -1 : a > b ? 1 : 0);

// The guild's roles highest first, without the default role (whose id is
// the guild id); ties by id.
export function orderedRoles<R extends RoleLike>(roles: R[], guildId: string): R[] {
  return roles.filter((r) => r.id !== guildId).sort((a, b) => b.position - a.position || byIdText(a.id, b.id));
}

export interface Viewer {
  isOwner: boolean;
  top: number;
}

export function viewerOf(g: GuildView, me: string | null): Viewer {
  return { isOwner: !!me && g.guild.ownerId === me, top: me ? topRolePosition(g, me) : 0 };
}

export const roleEditable = (role: { position: number }, v: Viewer) => v.isOwner || role.position < v.top;

// Reordering: role `roleId` moves to index `to` of `order` (highest first).
// Only changed positions are given; `refused` when roles share positions and
// the viewer may not renumber them; null when nothing moves.
export function reorderRoles<R extends RoleLike>(
  order: R[],
  roleId: string,
  to: number,
  v: Viewer,
): { order: R[]; positions: Array<{ id: string; position: number }> } | 'refused' | null {
  const from = order.findIndex((r) => r.id === roleId);
  if (from < 0 || !roleEditable(order[from], v)) return null;
  const boundary = order.findIndex((r) => roleEditable(r, v));
  const target = Math.min(Math.max(to, boundary), order.length - 1);
  if (target === from) return null;
  const next = [...order];
  const [moved] = next.splice(from, 1);
  next.splice(target, 0, moved);
  const movable = next.slice(boundary);
  const taken = order
    .slice(boundary)
    .map((r) => r.position)
    .sort((a, b) => b - a);
  const duplicates = new Set(taken).size !== taken.length;
  let wanted: number[];
  if (duplicates) {
    if (!(v.isOwner || movable.length < v.top)) return 'refused';
    wanted = movable.map((_, i) => movable.length - i);
  } else {
    wanted = taken;
  }
  const positions: Array<{ id: string; position: number }> = [];
  const shown = next.map((r, i) => {
    if (i < boundary) return r;
    const position = wanted[i - boundary];
    if (position !== r.position) positions.push({ id: r.id, position });
    return { ...r, position };
  });
  return { order: shown, positions };
}

// Where a dragged role lands when dropped on the row at `over`, before it or
// after it by the pointer's half: never above the first editable role, and one
// less when moving down, since the dragged row leaves its place first.
export function roleDropIndex(from: number, over: number, after: boolean, boundary: number): number {
  let to = Math.max(over + (after ? 1 : 0), boundary);
  if (to > from) to -= 1;
  return to;
}

// The permission bits after switching `bit` on or off.
export function toggledBits(current: string | null | undefined, bit: bigint, on: boolean): string {
  let value: bigint;
  try {
    value = BigInt(current ?? '0');
  } catch {
    value = 0n;
  }
  return String(on ? value | bit : value & ~bit);
}

// A permission switch of the Roles page: off and not held by a viewer who is
// not the owner means it cannot be turned on.
export function permissionSwitchDisabled(locked: boolean, on: boolean, viewerHolds: boolean, isOwner: boolean): boolean {
  return locked || (!on && !isOwner && !viewerHolds);
}

// ---- members ----

export const MEMBER_ROWS_MAX = 200;

export interface MemberRowLike {
  name: string;
  nick?: string | null;
  username: string;
}

// Members whose nickname, display name or user name contains the text
// (Turkish lower case), at most 200, and how many more matched.
export function searchMembers<M extends MemberRowLike>(members: M[], query: string): { rows: M[]; more: number } {
  const q = query.trim().toLocaleLowerCase('tr');
  const hits = q
    ? members.filter((m) => [m.nick ?? '', m.name, m.username].some((t) => t.toLocaleLowerCase('tr').includes(q)))
    : members;
  return { rows: hits.slice(0, MEMBER_ROWS_MAX), more: Math.max(0, hits.length - MEMBER_ROWS_MAX) };
}

// Roles the viewer may give or take: with MANAGE_ROLES, every role but the
// default one that the viewer may edit, highest first.
export function assignableRoles<R extends RoleLike>(g: GuildView & { roles: R[] }, me: string | null): R[] {
  if (!hasGuildBit(g, me, PERM.MANAGE_ROLES)) return [];
  const v = viewerOf(g, me);
  return orderedRoles(g.roles, g.guild.id).filter((r) => roleEditable(r, v));
}

// ---- invites ----

// The code in what a user typed: a bare code or a whole invite link.
export function inviteCodeFrom(input: string): string {
  let t = input.trim();
  const cut = t.search(/[?#]/);
  if (cut >= 0) t = t.slice(0, cut);
  t = t.replace(/\/+$/, '');
  const parts = t.split('/');
  return parts[parts.length - 1] ?? '';
}

export const DIALOG_AGES = [3600, 86400, 604800, 0] as const;
export const DIALOG_USES = [0, 1, 5, 10, 25] as const;
export const PAGE_AGES = [1800, 3600, 21600, 43200, 86400, 604800, 0] as const;
export const PAGE_USES = [0, 1, 5, 10, 25, 50, 100] as const;

// The options of a new invite: 0 means never / unlimited.
export const inviteOptions = (ageSecs: number, uses: number, channelId: string | null) => ({
  maxAgeSecs: ageSecs || null,
  maxUses: uses || null,
  channelId,
});

export type InviteExpiry = { kind: 'never' } | { kind: 'expired' } | { kind: 'minutes' | 'hours' | 'days'; n: number };

// How long an invite has left: minutes under an hour (at least 1), hours
// under a day, else days, each rounded to the nearest whole unit. An invite
// is read moments after it is made, so rounding down would show a 7-day
// invite as 6 days and a 1-hour one as 59 minutes.
export function inviteExpiry(expiresAt: string | number | null | undefined, now: number): InviteExpiry {
  if (expiresAt == null || expiresAt === '') return { kind: 'never' };
  const at = typeof expiresAt === 'number' ? expiresAt : Date.parse(expiresAt);
  if (!Number.isFinite(at)) return { kind: 'never' };
  const left = at - now;
  if (left <= 0) return { kind: 'expired' };
  const minutes = Math.max(1, Math.round(left / 60_000));
  if (minutes < 60) return { kind: 'minutes', n: minutes };
  const hours = Math.round(left / 3_600_000);
  if (hours < 24) return { kind: 'hours', n: hours };
  return { kind: 'days', n: Math.round(left / 86_400_000) };
}

// ---- channel dialog ----

export interface OverwriteEntry {
  target: { type: 'role' | 'member'; id: string };
  allow: string;
  deny: string;
}

// A channel name as sent: trimmed, runs of white space made one space; null
// when it is not 1 to 100 characters.
export function channelName(typed: string): string | null {
  const n = typed.trim().replace(/\s+/g, ' ');
  const length = [...n].length;
  return length >= 1 && length <= 100 ? n : null;
}

export type OverwriteState = 'allow' | 'deny' | 'inherit';

function bitOf(text: string | undefined): bigint {
  try {
    return BigInt(text ?? '0');
  } catch {
    return 0n;
  }
}

export function overwriteState(list: OverwriteEntry[], roleId: string, bit: bigint): OverwriteState {
  const o = list.find((x) => x.target.type === 'role' && x.target.id === roleId);
  if (!o) return 'inherit';
  if (bitOf(o.deny) & bit) return 'deny';
  if (bitOf(o.allow) & bit) return 'allow';
  return 'inherit';
}

// The list with one role's permission set to a state; an overwrite left
// with nothing is dropped. Member overwrites are kept as they are.
export function setOverwrite(list: OverwriteEntry[], roleId: string, bit: bigint, state: OverwriteState): OverwriteEntry[] {
  const i = list.findIndex((x) => x.target.type === 'role' && x.target.id === roleId);
  const old = i >= 0 ? list[i] : null;
  let allow = bitOf(old?.allow) & ~bit;
  let deny = bitOf(old?.deny) & ~bit;
  if (state === 'allow') allow |= bit;
  if (state === 'deny') deny |= bit;
  const next = [...list];
  if (allow === 0n && deny === 0n) {
    if (i >= 0) next.splice(i, 1);
    return next;
  }
  const entry: OverwriteEntry = { target: { type: 'role', id: roleId }, allow: String(allow), deny: String(deny) };
  if (i >= 0) next[i] = entry;
  else next.push(entry);
  return next;
}

// Whether two overwrite lists differ, ignoring empty entries and order.
export function overwritesDiffer(a: OverwriteEntry[], b: OverwriteEntry[]): boolean {
  const norm = (l: OverwriteEntry[]) =>
    l
      .filter((o) => bitOf(o.allow) !== 0n || bitOf(o.deny) !== 0n)
      .map((o) => `${o.target.type}:${o.target.id}:${bitOf(o.allow)}:${bitOf(o.deny)}`)
      .sort()
      .join('|');
  return norm(a) !== norm(b);
}

export const QUALITY_PRESETS = [
  { profile: 'voice', kbps: 64 },
  { profile: 'voice', kbps: 96 },
  { profile: 'voice', kbps: 128 },
  { profile: 'studio', kbps: 256 },
] as const;

// The presets a guild allows (those within its voice bitrate limit, or the
// first when none is), and the default for a new channel (the highest allowed).
export function allowedQualities(limit: unknown): { allowed: boolean[]; preferred: number } {
  const max = typeof limit === 'number' && Number.isFinite(limit) ? limit : 64;
  const allowed = QUALITY_PRESETS.map((p) => p.kbps <= max);
  if (!allowed.some(Boolean)) allowed[0] = true;
  return { allowed, preferred: allowed.lastIndexOf(true) };
}
