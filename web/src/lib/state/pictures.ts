// Where the views find an uploaded picture: the service the user is signed in
// to (the address the shell actually reached, which may differ from the
// build's), or the runtime's own pictures when it keeps them in the page.
import { adapter } from '../adapter';
import { SERVER_URL } from '../config';
import { pictureAddress, type MediaKind } from '../rules/media';
import { client } from './app.svelte';

export function serviceBase(): string {
  const signedIn = (client.me as { serverUrl?: unknown } | null)?.serverUrl;
  return typeof signedIn === 'string' && signedIn ? signedIn : SERVER_URL;
}

export function pictureUrl(kind: MediaKind, ids: readonly unknown[], hash: unknown): string | null {
  return pictureAddress(adapter.pictures, serviceBase(), kind, ids, hash);
}

