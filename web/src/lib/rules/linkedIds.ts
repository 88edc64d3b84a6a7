// Links between members and their ids on another service, used when webhook
// messages written for that service mention people.
export const LINK_PROVIDER = 'tessel';
export const LINKS_MAX = 1000;
export const ID_MIN = 15;
export const ID_MAX = 20;

export interface LinkedId {
  provider: string;
  externalId: string;
  userId: string;
  setBy?: string | null;
  createdAt?: number | null;
}

export type IdProblem = { kind: 'chars' } | { kind: 'short'; digits: number } | { kind: 'long' };

export function idProblem(typed: string): IdProblem | null {
  const id = typed.trim();
  if (!id) return null;
  if (!/^\d+$/.test(id)) return { kind: 'chars' };
  if (id.length < ID_MIN) return { kind: 'short', digits: id.length };
  if (id.length > ID_MAX) return { kind: 'long' };
  return null;
}

export const validId = (typed: string) => typed.trim() !== '' && idProblem(typed) === null;

// What a new link would replace: the member's link to another id, and another member's link to this id.
export function replacements(links: LinkedId[], userId: string | null, typed: string): { previousId: string | null; previousUserId: string | null } {
  const id = typed.trim();
  const mine = userId ? links.find((l) => l.userId === userId && l.externalId !== id) : undefined;
  const theirs = id ? links.find((l) => l.externalId === id && l.userId !== userId) : undefined;
  return { previousId: mine?.externalId ?? null, previousUserId: theirs?.userId ?? null };
}

// The list after a link was made: the new one first, no other link with its id or its member.
export const withLink = (links: LinkedId[], made: LinkedId) => [made, ...links.filter((l) => l.externalId !== made.externalId && l.userId !== made.userId)];
