// Helpers the sample service's handlers share: finding guilds, channels and
// members, permission checks, name checks, call budgets and guild limits.
import { ErrorCode as C } from '../errors';
import { codePoints, invalid, rateLimited, refuse } from './refusals';
import { ALL_PERMISSIONS, PERM, type Rec, type World } from './world';
import { COMMUNITY_DEFAULTS } from '../../rules/plans';

export function guildOf(w: World, guildId: unknown): Rec {
  const g = w.guilds.find((x) => x.guild.id === guildId);
  if (!g) throw refuse(C.NOT_FOUND, 'not found');
  return g;
}

export function channelOf(w: World, channelId: unknown): { entry: Rec; channel: Rec } {
  for (const entry of w.guilds) {
    const channel = entry.channels.find((c: Rec) => c.id === channelId);
    if (channel) return { entry, channel };
  }
  throw refuse(C.NOT_FOUND, 'not found');
}

export function permsIn(w: World, entry: Rec): bigint {
  if (entry.guild.ownerId === w.me.id) return ALL_PERMISSIONS;
  const p = BigInt(entry.permissions ?? '0');
  return (p & PERM.ADMINISTRATOR) !== 0n ? ALL_PERMISSIONS : p;
}

export function has(w: World, entry: Rec, perm: bigint): boolean {
  return (permsIn(w, entry) & perm) !== 0n;
}

export function need(w: World, entry: Rec, perm: bigint) {
  if (!has(w, entry, perm)) throw refuse(C.FORBIDDEN, 'missing permissions');
}

export function topRole(entry: Rec, userId: string): number {
  const m = entry.members.find((x: Rec) => x.user.id === userId);
  if (!m) return -1;
  return Math.max(0, ...entry.roles.filter((r: Rec) => m.member.roleIds.includes(r.id)).map((r: Rec) => r.position));
}

export function memberOf(entry: Rec, userId: unknown): Rec {
  const m = entry.members.find((x: Rec) => x.user.id === userId);
  if (!m) throw refuse(C.NOT_FOUND, 'not found');
  return m;
}

export function nameCheck(field: string, text: unknown, max: number): string {
  const t = String(text ?? '').trim();
  if (codePoints(t) < 1 || codePoints(t) > max) throw invalid([[field, `must be 1 to ${max} characters`]]);
  return t;
}

// A per-key budget of calls within a window.
export class Budget {
  private readonly hits = new Map<string, number[]>();
  constructor(
    private readonly max: number,
    private readonly windowMs: number,
  ) {}
  take(key: string, now: number) {
    const list = (this.hits.get(key) ?? []).filter((t) => t > now - this.windowMs);
    if (list.length >= this.max) {
      throw rateLimited(list[0] + this.windowMs - now);
    }
    list.push(now);
    this.hits.set(key, list);
  }
}


// A guild's limit; "unlimited" counts as no bound.
export function guildLimit(w: World, entry: Rec, key: string): number | boolean {
  const own = entry.guild.limits as Rec | null;
  const community = (w.entitlements?.community ?? null) as Rec | null;
  const v = own?.[key] ?? (own ? undefined : community?.[key]) ?? COMMUNITY_DEFAULTS[key];
  if (v === 'unlimited') return Infinity;
  return typeof v === 'number' || typeof v === 'boolean' ? v : (COMMUNITY_DEFAULTS[key] as number | boolean);
}
