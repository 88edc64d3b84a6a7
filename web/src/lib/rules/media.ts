// The addresses of uploaded pictures on the service: avatars, banners and
// guild pictures by their owner, member pictures by guild and user, each by the
// content hash the service gave it. Anything that is not an id or a hash of the
// service's own shape yields no address, so a record from elsewhere cannot aim
// a picture at another path.
import type { LocalPictures } from '../adapter/adapter';

export type MediaKind = 'avatars' | 'banners' | 'icons' | 'guild-banners' | 'member-avatars' | 'member-banners';

const ID = /^\d{1,20}$/;
const HASH = /^[0-9a-f]{16}$/;

// The owner's id for the first four kinds; the guild's and the user's for the
// member kinds.
export function mediaAddress(base: string, kind: MediaKind, ids: readonly unknown[], hash: unknown): string | null {
  const want = kind.startsWith('member-') ? 2 : 1;
  if (ids.length !== want || !ids.every((id) => typeof id === 'string' && ID.test(id))) return null;
  if (typeof hash !== 'string' || !HASH.test(hash)) return null;
  return `${base.replace(/\/+$/, '')}/v1/media/${kind}/${ids.join('/')}/${hash}`;
}

// The same picture where the runtime keeps its pictures in the page.
export function pictureAddress(local: LocalPictures | null, base: string, kind: MediaKind, ids: readonly unknown[], hash: unknown): string | null {
  const url = mediaAddress(base, kind, ids, hash);
  return url && local ? local.media(hash as string) : url;
}

// Where a message's file is fetched from: the service may give its files' addresses
// as paths of its own ("/v1/attachments/…"), which belong to the service the user is
// signed in to, not to the page's own origin; any other address is kept as it is
// (the sample service's object and data addresses among them).
export function serviceFileAddress(url: unknown, base: string): string | null {
  if (typeof url !== 'string' || !url) return null;
  if (url.startsWith('/') && !url.startsWith('//')) return `${base.replace(/\/+$/, '')}${url}`;
  return url;
}
