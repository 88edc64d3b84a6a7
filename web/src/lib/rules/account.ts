// Answers of the password-confirmed account operations sorted into the cases
// their views tell apart, and the address of the account-deletion page.
import { ErrorCode as C, type ErrorReply } from '../adapter/errors';
import deploy from '../../../deploy.json';
import { fieldError } from './errors';

type Failure = Partial<ErrorReply> | null | undefined;

export type ConfirmedActionFailure =
  | { kind: 'wrongPassword' }
  | { kind: 'memberCannotTake' }
  | { kind: 'ownsGuilds'; guildIds: string[] }
  | { kind: 'locked' }
  | { kind: 'other' };

// Account deletion, ownership transfer and guild deletion.
export function classifyConfirmedAction(error: Failure): ConfirmedActionFailure {
  if (error?.code === C.VALIDATION && fieldError(error as ErrorReply, 'password') !== undefined) return { kind: 'wrongPassword' };
  if (error?.code === C.VALIDATION && fieldError(error as ErrorReply, 'userId') !== undefined) return { kind: 'memberCannotTake' };
  if (error?.code === C.OWNS_GUILDS) return { kind: 'ownsGuilds', guildIds: Array.isArray(error.guildIds) ? error.guildIds.map(String) : [] };
  if (error?.code === C.RATE_LIMITED && (error.retryAfterMs ?? 0) > 60_000) return { kind: 'locked' };
  return { kind: 'other' };
}

export type UsernameChangeFailure =
  | { kind: 'taken' }
  | { kind: 'same' }
  | { kind: 'invalid' }
  | { kind: 'wrongPassword' }
  | { kind: 'limit'; nextAt: number }
  | { kind: 'locked' }
  | { kind: 'other' };

export function classifyUsernameChange(error: Failure, now: number): UsernameChangeFailure {
  if (error?.code === C.VALIDATION) {
    const name = fieldError(error as ErrorReply, 'username');
    if (name !== undefined) return name.includes('taken') ? { kind: 'taken' } : name.includes('differ') ? { kind: 'same' } : { kind: 'invalid' };
    if (fieldError(error as ErrorReply, 'password') !== undefined) return { kind: 'wrongPassword' };
  }
  if (error?.code === C.RATE_LIMITED) {
    const wait = error.retryAfterMs ?? 0;
    if (wait > 960_000) return { kind: 'limit', nextAt: now + wait };
    if (wait > 60_000) return { kind: 'locked' };
  }
  return { kind: 'other' };
}

const DELETION_PATHS: Record<string, string> = { tr: '/hesap-silme/', en: '/en/delete-account/', de: '/de/delete-account/', fr: '/fr/delete-account/', es: '/es/delete-account/' };

// The service's page about deleting an account, in the interface language.
export function deletionInfoAddress(language: string, site: string = deploy.serviceWebOrigin): string {
  return site.replace(/\/+$/, '') + (DELETION_PATHS[language] ?? DELETION_PATHS.en);
}

// ---- password change ----

export type PasswordField = 'currentPassword' | 'newPassword' | 'newPassword2';
export type PasswordProblem = 'current' | 'length' | 'same' | 'match' | 'weak' | 'own';

// The checks made before a password change is sent, first failure first.
export function checkPasswordChange(current: string, next: string, again: string): { field: PasswordField; problem: PasswordProblem } | null {
  if (!current) return { field: 'currentPassword', problem: 'current' };
  if (next.length < 8 || next.length > 128) return { field: 'newPassword', problem: 'length' };
  if (next === current) return { field: 'newPassword', problem: 'same' };
  if (next !== again) return { field: 'newPassword2', problem: 'match' };
  return null;
}

// The service's refusal of a password change, as the field it names and the
// problem; `locked` for a long wait; null for anything the form cannot place.
export function classifyPasswordChange(error: Failure): { field: PasswordField; problem: PasswordProblem } | { locked: true } | null {
  if (error?.code === C.VALIDATION) {
    if (fieldError(error as ErrorReply, 'currentPassword') !== undefined) return { field: 'currentPassword', problem: 'current' };
    const m = fieldError(error as ErrorReply, 'newPassword');
    if (m !== undefined) {
      const problem: PasswordProblem = m.includes('guess') ? 'weak' : m.includes('username or email') ? 'own' : m.includes('differ') ? 'same' : 'length';
      return { field: 'newPassword', problem };
    }
    return null;
  }
  if (error?.code === C.RATE_LIMITED && (error.retryAfterMs ?? 0) > 60_000) return { locked: true };
  return null;
}

// An edited profile text as it is saved: line ends as "\n"; a one-line text
// has each run of white space around a line end as one space; trimmed.
export function normalizeEdit(text: string, lines: boolean): string {
  const unix = text.replace(/\r\n?/g, '\n');
  return (lines ? unix : unix.replace(/\s*\n\s*/g, ' ')).trim();
}

// ---- e-mail consent card ----

export const CONSENT_PROMPT_AGAIN_MS = 2_592_000_000; // 30 days
export const consentPromptKey = (userId: string) => `oru.emailConsentPrompt.${userId}`;

// The stored dismissal time: a number above 0, else none.
export function readDismissal(raw: string | null): number | null {
  const n = Number(raw);
  return raw != null && Number.isFinite(n) && n > 0 ? n : null;
}

// Whether the card asking for the e-mail consent may show: an address, no
// consent, never withdrawn, and not dismissed within 30 days (a dismissal
// dated in the future, from a clock set back, does not hide it).
export function consentCardDue(consents: { hasEmail?: boolean; emailTransfer?: boolean; emailTransferWithdrawnAt?: unknown } | null, dismissedAt: number | null, now: number): boolean {
  if (!consents?.hasEmail || consents.emailTransfer || consents.emailTransferWithdrawnAt != null) return false;
  return dismissedAt == null || now < dismissedAt || now - dismissedAt >= CONSENT_PROMPT_AGAIN_MS;
}
