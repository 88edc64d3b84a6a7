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
