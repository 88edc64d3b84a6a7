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

export function onGifHost(url: unknown): boolean {
  if (!isSecureImage(url)) return false;
  return GIF_HOSTS.has(new URL(url).host.toLowerCase());
}

export function usableBlur(blur: unknown): string | null {
  return typeof blur === 'string' && /^data:image\/(jpeg|png|webp|gif);base64,[A-Za-z0-9+/=]+$/.test(blur) ? blur : null;
}
