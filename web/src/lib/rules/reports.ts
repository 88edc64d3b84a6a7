// Reports, and the guilds a user owns (which hold back account deletion).
import { ErrorCode as C, type ErrorReply } from '../adapter/errors';

export const REPORT_REASONS = ['spam', 'harassment', 'hate', 'sexual', 'childSafety', 'violence', 'selfHarm', 'illegal', 'impersonation', 'other'] as const;
export type ReportReason = (typeof REPORT_REASONS)[number];
export const REPORT_DETAILS_MAX = 1000;
export const isUrgentReason = (reason: string | null | undefined) => reason === 'childSafety' || reason === 'selfHarm';

interface Person {
  id: string;
  deleted?: boolean;
  bot?: boolean;
}

export function canReportMessage(message: { authorId?: string | null; ephemeral?: boolean; state?: string } | null | undefined, me: string | null | undefined): boolean {
  return !!message && !!me && message.authorId !== me && (message.state ?? 'sent') === 'sent' && !message.ephemeral;
}
export const canReportUser = (user: Person | null | undefined, me: string | null | undefined) => !!user && user.id !== me && !user.deleted;
export const canReportGuild = (guild: { ownerId?: string | null } | null | undefined, me: string | null | undefined) => !!guild && guild.ownerId !== me;
export const canBlockFromReport = (user: Person | null | undefined, me: string | null | undefined, blocked: boolean) => canReportUser(user, me) && !blocked;

export type ReportFailure = 'rateLimited' | 'gone' | 'other';
export function reportFailure(error: Partial<ErrorReply> | null | undefined): ReportFailure {
  if (error?.code === C.RATE_LIMITED) return 'rateLimited';
  if (error?.code === C.NOT_FOUND) return 'gone';
  return 'other';
}

// Several pages of reports as one list: each id once (its first copy), newest first.
export function mergeNewestFirst<T extends { id: string; createdAt?: number | string | null }>(lists: T[][]): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const list of lists)
    for (const x of list) {
      if (seen.has(x.id)) continue;
      seen.add(x.id);
      out.push(x);
    }
  const time = (x: T) => (typeof x.createdAt === 'number' ? x.createdAt : x.createdAt ? Date.parse(x.createdAt) || 0 : 0);
  return out.sort((a, b) => time(b) - time(a) || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0));
}

export function ownedGuilds<G extends { ownerId?: string | null }>(guilds: G[], me: string | null | undefined): G[] {
  return me ? guilds.filter((g) => g.ownerId === me) : [];
}
export const canDeleteAccount = (ownedCount: number, password: string) => ownedCount === 0 && password.length > 0;

export function transferCandidates<M extends { user?: Person | null; userId?: string }>(guild: { members?: M[] } | null | undefined, me: string | null | undefined): M[] {
  return (guild?.members ?? []).filter((m) => {
    const id = m.user?.id ?? m.userId;
    return !!id && id !== me && !m.user?.bot && !m.user?.deleted;
  });
}

export function deleteNameConfirmed(typed: string, name: string): boolean {
  const t = typed.trim();
  return t.length > 0 && t === name.trim();
}
