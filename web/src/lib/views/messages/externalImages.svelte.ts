// Whether pictures from outside services may load for a message.
import { SvelteSet } from 'svelte/reactivity';
import { readText, writeText } from '../../storage';
import deploy from '../../../../deploy.json';

const KEY = 'oru.externalImages';

class ExternalImages {
  always = $state(readText(KEY) === '1');
  shown = new SvelteSet<string>();
  allowed(messageId: string): boolean {
    return this.always || this.shown.has(messageId);
  }
  show(messageId: string): void {
    this.shown.add(messageId);
  }
  setAlways(value: boolean): void {
    this.always = value;
    writeText(KEY, value ? '1' : '0');
  }
}

export const externalImages = new ExternalImages();

export function isSecureImage(url: unknown): url is string {
  if (typeof url !== 'string' || url.length > 2048 || /[\s\u0000-\u001f\u202a-\u202e\u2066-\u2069]/.test(url)) return false;
  try {
    const u = new URL(url);
    return u.protocol === 'https:' && !!u.hostname;
  } catch {
    return false;
  }
}

const GIF_HOSTS = new Set(deploy.gifMediaHosts.map((h: string) => new URL(h).host.toLowerCase()));
const LOOPBACK = /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i;

// The origin of the service the page talks to, when its pictures may load: over
// https, or over http only for a service on this machine.
function serviceOrigin(service: unknown): string | null {
  if (typeof service !== 'string' || !service) return null;
  try {
    const u = new URL(service);
    if (u.protocol === 'https:' || (u.protocol === 'http:' && LOOPBACK.test(u.hostname))) return u.origin;
  } catch {
    // not an address
  }
  return null;
}

// Where a GIF picture loads from, or null when it may not: over https from one of
// the GIF service's media hosts, or from the service itself (an address on the
// service, or one relative to it, as a service with its own GIF catalogue gives).
export function gifAddress(url: unknown, service: unknown): string | null {
  if (typeof url !== 'string' || url.length > 2048 || /[\s\u0000-\u001f\\\u202a-\u202e\u2066-\u2069]/.test(url)) return null;
  if (isSecureImage(url) && GIF_HOSTS.has(new URL(url).host.toLowerCase())) return url;
  const own = serviceOrigin(service);
  if (!own) return null;
  try {
    const relative = url.startsWith('/') && !url.startsWith('//');
    const u = relative ? new URL(url, own) : new URL(url);
    return u.origin === own && !u.username && !u.password ? u.href : null;
  } catch {
    return null;
  }
}

export function usableBlur(blur: unknown): string | null {
  return typeof blur === 'string' && /^data:image\/(jpeg|png|webp|gif);base64,[A-Za-z0-9+/=]+$/.test(blur) ? blur : null;
}
