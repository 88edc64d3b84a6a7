// Who may enter a guild and how: its access mode, its listing in the
// directory, what the user's join request stands at and why a join failed.
import { ErrorCode as C, type ErrorReply } from '../adapter/errors';

export const ACCESS_MODES = ['inviteOnly', 'closed', 'public', 'request'] as const;
export type Access = (typeof ACCESS_MODES)[number];
export const DIRECTORY_CATEGORIES = ['gaming', 'music', 'chat', 'education', 'tech', 'art', 'sports', 'other'] as const;
export const DIRECTORY_LANGUAGES = ['tr', 'en', 'de', 'fr', 'es'] as const;
export const DESCRIPTION_MAX = 300;

export function accessOf(guild: { access?: unknown } | null | undefined): Access {
  const a = guild?.access;
  return typeof a === 'string' && (ACCESS_MODES as readonly string[]).includes(a) ? (a as Access) : 'inviteOnly';
}
export const isListed = (access: Access) => access === 'public' || access === 'request';
export const isClosedGuild = (guild: { access?: unknown } | null | undefined) => accessOf(guild) === 'closed';
export const isCategory = (v: unknown): boolean => typeof v === 'string' && (DIRECTORY_CATEGORIES as readonly string[]).includes(v);
export const isDirectoryLanguage = (v: unknown): boolean => typeof v === 'string' && (DIRECTORY_LANGUAGES as readonly string[]).includes(v);

export interface ListingForm {
  access: Access;
  description: string;
  category: string | null;
  locale?: string | null;
}
export interface ListingErrors {
  description?: 'tooLong' | 'required';
  category?: 'required';
}

const codePoints = (s: string) => [...s].length;

export function listingErrors(form: ListingForm): ListingErrors {
  const out: ListingErrors = {};
  const description = (form.description ?? '').trim();
  if (codePoints(description) > DESCRIPTION_MAX) out.description = 'tooLong';
  else if (isListed(form.access) && !description) out.description = 'required';
  if (isListed(form.access) && !isCategory(form.category)) out.category = 'required';
  return out;
}

export function listingErrorsFromAnswer(error: Partial<ErrorReply> | null | undefined): ListingErrors | null {
  if (error?.code !== C.VALIDATION || !Array.isArray(error.errors)) return null;
  const out: ListingErrors = {};
  const d = error.errors.find((e) => e?.field === 'description');
  if (d) out.description = /long|300|length/i.test(String(d.message ?? '')) ? 'tooLong' : 'required';
  if (error.errors.some((e) => e?.field === 'category')) out.category = 'required';
  return out.description || out.category ? out : null;
}

export function listingChanged(guild: { access?: unknown; description?: string | null; category?: string | null; locale?: string | null }, form: ListingForm): boolean {
  return (
    accessOf(guild) !== accessOf(form) ||
    (guild.description ?? '').trim() !== (form.description ?? '').trim() ||
    (guild.category ?? null) !== (form.category ?? null) ||
    (form.locale != null && form.locale !== (guild.locale ?? null))
  );
}

export const showJoinRequestsPage = (canManage: boolean, access: Access, waiting: number) => canManage && (access === 'request' || waiting > 0);

export interface JoinKnowledge {
  member: boolean;
  requested: boolean;
  rejectedUntil: number | null;
}
export interface JoinCard {
  access?: unknown;
  member?: boolean;
  requested?: boolean;
  rejectedUntil?: number | null;
  [k: string]: unknown;
}

// A directory card with what the client store already knows about the user's standing.
export function withJoinKnowledge<T extends JoinCard>(card: T, isMember: boolean, knowledge: Partial<JoinKnowledge> | null | undefined): T {
  const member = !!card.member || isMember || !!knowledge?.member;
  const requested = knowledge?.requested ?? card.requested ?? false;
  const rejectedUntil = knowledge && 'rejectedUntil' in knowledge ? (knowledge.rejectedUntil ?? null) : (card.rejectedUntil ?? null);
  return { ...card, member, requested: member ? false : requested, rejectedUntil };
}

export type JoinState = { kind: 'open' } | { kind: 'join' } | { kind: 'requested' } | { kind: 'cooldown'; until: number } | { kind: 'request' } | { kind: 'closed' } | { kind: 'inviteOnly' };

export function joinState(card: JoinCard, now: number): JoinState {
  if (card.member) return { kind: 'open' };
  switch (accessOf(card)) {
    case 'public':
      return { kind: 'join' };
    case 'request':
      if (card.requested) return { kind: 'requested' };
      if (card.rejectedUntil != null && card.rejectedUntil > now) return { kind: 'cooldown', until: card.rejectedUntil };
      return { kind: 'request' };
    case 'closed':
      return { kind: 'closed' };
    default:
      return { kind: 'inviteOnly' };
  }
}

export type JoinFailure = { kind: 'closed' } | { kind: 'requestRequired' } | { kind: 'cooldown'; until: number } | { kind: 'full' } | { kind: 'refused' } | { kind: 'gone' } | { kind: 'other' };

export function joinFailure(error: Partial<ErrorReply> | null | undefined, now: number): JoinFailure {
  switch (error?.code) {
    case C.GUILD_CLOSED:
      return { kind: 'closed' };
    case C.JOIN_REQUEST_REQUIRED:
      return { kind: 'requestRequired' };
    case C.RATE_LIMITED:
      return { kind: 'cooldown', until: now + Math.max(0, error.retryAfterMs ?? 60_000) };
    case C.PLAN_LIMIT_REACHED:
      return { kind: 'full' };
    case C.FORBIDDEN:
      return { kind: 'refused' };
    case C.NOT_FOUND:
      return { kind: 'gone' };
    default:
      return { kind: 'other' };
  }
}

export type JoinOutcome = 'approved' | 'rejected' | 'closed';
export const joinOutcome = (status: unknown): JoinOutcome | null => (status === 'approved' || status === 'rejected' || status === 'closed' ? status : null);

export const REJECTION_COOLDOWN_MS = 86_400_000;
export function knowledgeAfterOutcome(status: JoinOutcome, now: number): { requested: false; rejectedUntil: number | null } {
  return { requested: false, rejectedUntil: status === 'rejected' ? now + REJECTION_COOLDOWN_MS : null };
}

// The next page of directory results after the ones shown, without repeats.
export function appendNew<T extends { id: string }>(list: T[], more: T[]): T[] {
  const seen = new Set(list.map((x) => x.id));
  const out = [...list];
  for (const x of more) {
    if (seen.has(x.id)) continue;
    seen.add(x.id);
    out.push(x);
  }
  return out;
}

export const accountAgeDays = (created: number, now: number) => Math.max(0, Math.floor((now - created) / 86_400_000));
export const isNewAccount = (created: number, now: number) => accountAgeDays(created, now) < 7;
