// Where the views find an uploaded picture: the service the user is signed in
// to (the address the shell actually reached, which may differ from the
// build's), or the runtime's own pictures when it keeps them in the page.
import { adapter } from '../adapter';
import { SERVER_URL } from '../config';
import { pictureAddress, serviceFileAddress, type MediaKind } from '../rules/media';
import { client } from './app.svelte';

export function serviceBase(): string {
  const signedIn = (client.me as { serverUrl?: unknown } | null)?.serverUrl;
  return typeof signedIn === 'string' && signedIn ? signedIn : SERVER_URL;
}

// A message file's address as the views load it.
export function fileUrl(url: unknown): string | null {
  return serviceFileAddress(url, serviceBase());
}

export function pictureUrl(kind: MediaKind, ids: readonly unknown[], hash: unknown): string | null {
  return pictureAddress(adapter.pictures, serviceBase(), kind, ids, hash);
}


// A member's picture in a community: their own there, else their account's;
// none for a deleted account.
export function memberAvatarUrl(
  guildId: string | null,
  userId: string,
  m: { member?: Record<string, unknown> | null; user?: Record<string, unknown> | null } | null,
): string | null {
  if (!m || m.user?.deleted) return null;
  if (guildId && m.member?.avatar) return pictureUrl('member-avatars', [guildId, userId], m.member.avatar);
  return m.user?.avatar ? pictureUrl('avatars', [userId], m.user.avatar) : null;
}
