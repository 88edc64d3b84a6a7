// The one check every web address passes before the shell opens it.
import { adapter } from '../adapter';
import { texts } from '../i18n/index.svelte';
import { confirmDialog } from '../stores/confirm.svelte';

export type LinkWarning = 'credentials' | 'lookalike' | 'masked';

export interface CheckedLink {
  href: string;
  host: string;
  warnings: LinkWarning[];
}

const DOMAIN = /(?:[\p{L}\p{N}](?:[\p{L}\p{N}-]*[\p{L}\p{N}])?\.)+\p{L}{2,}|\b\d{1,3}(?:\.\d{1,3}){3}\b/gu;

function hostOf(text: string): string | null {
  try {
    return new URL(`http://${text}`).hostname;
  } catch {
    return null;
  }
}

function labelHosts(label: string): string[] {
  try {
    const u = new URL(label.trim());
    if (u.protocol === 'http:' || u.protocol === 'https:') return [u.hostname];
  } catch {
    // not an address: look for names of hosts in it
  }
  return [...label.matchAll(DOMAIN)].map((m) => hostOf(m[0])).filter((h): h is string => !!h);
}

export function checkLink(url: string, label?: string | null): CheckedLink | null {
  let u: URL;
  try {
    u = new URL(url.trim());
  } catch {
    return null;
  }
  if ((u.protocol !== 'http:' && u.protocol !== 'https:') || !u.hostname) return null;
  const warnings: LinkWarning[] = [];
  if (u.username || u.password) warnings.push('credentials');
  if (u.hostname.split('.').some((l) => l.startsWith('xn--'))) warnings.push('lookalike');
  if (label && labelHosts(label).some((h) => h !== u.hostname)) warnings.push('masked');
  return { href: u.href, host: u.host, warnings };
}

const warningText = (w: LinkWarning) =>
  w === 'credentials' ? texts.links.warnings.credentials : w === 'lookalike' ? texts.links.warnings.lookalike : texts.links.warnings.masked;

export async function openWebLink(url: string, label?: string | null): Promise<void> {
  const c = checkLink(url, label);
  if (!c) return;
  if (c.warnings.length) {
    const body = [...c.warnings.map(warningText), texts.links.destination(c.host)].join(' ');
    if (!(await confirmDialog.ask({ title: texts.links.confirmTitle, body, confirmLabel: texts.links.open }))) return;
  }
  adapter.openLink(c.href).catch(() => {});
}

export async function openMessageLink(url: string, label: string): Promise<void> {
  const c = checkLink(url, label);
  if (!c) return;
  const t = label.trim();
  const matches = t === url || t === c.href;
  const others = c.warnings.filter((w) => w !== 'masked');
  if (!matches || others.length) {
    const body = [texts.rich.linkGoes(c.href), ...others.map(warningText)].join(' ');
    if (!(await confirmDialog.ask({ title: texts.rich.linkTitle, body, confirmLabel: texts.links.open }))) return;
  }
  adapter.openLink(c.href).catch(() => {});
}

// The host a bare link shows in its tooltip. Rows are built again and again
// while a channel scrolls; parsing the same address each time is wasted work.
const hosts = new Map<string, string>();
export function linkHost(url: string): string {
  let host = hosts.get(url);
  if (host === undefined) {
    host = checkLink(url)?.host ?? '';
    if (hosts.size >= 2000) hosts.delete(hosts.keys().next().value!);
    hosts.set(url, host);
  }
  return host;
}
