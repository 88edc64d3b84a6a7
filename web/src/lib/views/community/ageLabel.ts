// The labels of the invite choices (expiry in seconds, 0 = never; uses,
// 0 = unlimited), in the dialog's and the Invites page's words.
import type { Dictionary } from '../../i18n/dictionary';

export function ageLabel(t: Dictionary, secs: number, place: 'dialog' | 'page'): string {
  if (!secs) return place === 'page' ? t.serverSettings.invites.never : t.invite.never;
  if (secs < 3600) return t.serverSettings.invites.minutes(secs / 60);
  if (secs < 86400) return t.invite.hours(secs / 3600);
  return t.invite.days(secs / 86400);
}

export function usesLabel(t: Dictionary, n: number, place: 'dialog' | 'page'): string {
  if (place === 'page') return n ? t.serverSettings.invites.times(n) : t.serverSettings.invites.unlimited;
  return n ? t.invite.uses(n) : t.invite.unlimited;
}
