// The sign-in screen's rules: checking the form before sending, reading a
// refusal into field and general texts, codes, countdowns and legal links.
import { ErrorCode as C, type ErrorReply } from '../adapter/errors';
import type { Dictionary } from '../i18n/dictionary';
import { errorText, fieldError } from './errors';
import { isValidEmail, isValidUsername } from './input';

export type Mode = 'login' | 'register';
export type Field = 'username' | 'email' | 'password' | 'password2' | 'consentTerms';
export type FieldErrors = Partial<Record<Field, string>>;

export interface FormInput {
  handle: string;
  email: string;
  password: string;
  password2: string;
  consent: boolean;
  taken: { username?: boolean; email?: boolean };
}

export const passwordFits = (p: string) => p.length >= 8 && p.length <= 128;

export function checkForm(mode: Mode, f: FormInput, t: Dictionary): FieldErrors {
  const e: FieldErrors = {};
  if (mode === 'login') {
    if (!f.handle.trim()) e.username = t.auth.errHandle;
  } else {
    if (!isValidUsername(f.handle)) e.username = t.auth.errUsername;
    if (!isValidEmail(f.email)) e.email = t.auth.errEmail;
    if (f.password !== f.password2) e.password2 = t.auth.errPasswordMatch;
    if (!e.username && f.taken.username) e.username = t.auth.errUsernameTaken;
    if (!e.email && f.taken.email) e.email = t.auth.errEmailTaken;
    if (!f.consent) e.consentTerms = t.auth.errConsentTerms;
  }
  if (!passwordFits(f.password)) e.password = t.auth.errPassword;
  return e;
}

export function pendingDeletionDue(error: ErrorReply | null | undefined): number | null {
  return error?.code === C.ACCOUNT_PENDING_DELETION && typeof error.deletionDueAt === 'number' ? error.deletionDueAt : null;
}

export type Refusal =
  | { kind: 'code'; verification: Record<string, unknown> }
  | { kind: 'restore'; due: number }
  | { kind: 'texts'; fields: FieldErrors; general: string };

function passwordText(message: string, t: Dictionary): string {
  if (message.includes('guess')) return t.auth.errPasswordWeak;
  if (message.includes('username or email')) return t.auth.errPasswordOwn;
  return t.auth.errPassword;
}

export function readRefusal(error: ErrorReply, mode: Mode, t: Dictionary): Refusal {
  if (error.code === C.EMAIL_NOT_VERIFIED && error.verification && typeof error.verification === 'object') {
    return { kind: 'code', verification: error.verification as Record<string, unknown> };
  }
  const due = mode === 'login' ? pendingDeletionDue(error) : null;
  if (due != null) return { kind: 'restore', due };
  if (error.code === C.UNAUTHORIZED) return { kind: 'texts', fields: {}, general: t.auth.errBadLogin };
  if (error.code === C.RATE_LIMITED && mode === 'login' && (error.retryAfterMs ?? 0) > 60_000) return { kind: 'texts', fields: {}, general: t.auth.errLocked };
  if (error.code === C.VALIDATION) {
    const fields: FieldErrors = {};
    const order: string[] = [];
    const set = (f: Field, text: string) => {
      if (!fields[f]) order.push(text);
      fields[f] = text;
    };
    for (const fe of error.errors ?? []) {
      const m = String(fe.message ?? '');
      if (fe.field === 'username') set('username', m.includes('taken') ? t.auth.errUsernameTaken : t.auth.errUsername);
      else if (fe.field === 'email') set('email', t.auth.errEmail);
      else if (fe.field === 'password') set('password', passwordText(m, t));
      else if (fe.field === 'termsVersion' || fe.field === 'privacyVersion') set('consentTerms', t.auth.errUpdateApp);
      else if (fe.field === 'abroadTransferConsent') set('consentTerms', t.auth.errConsentTerms);
    }
    return { kind: 'texts', fields, general: order[0] ?? t.errors.validation };
  }
  return { kind: 'texts', fields: {}, general: errorText(error, {}, t) };
}

// A refused code: expired or wrong (the field empties), or the whole
// verification gone.
export function readCodeRefusal(error: ErrorReply, t: Dictionary): { ticket: boolean; text: string; clear: boolean } {
  if (error.code === C.VALIDATION) {
    const code = fieldError(error, 'code');
    if (code !== undefined) return { ticket: false, text: code.startsWith('expired') ? t.auth.errCodeExpired : t.auth.errCodeInvalid, clear: true };
    if (fieldError(error, 'ticket') !== undefined) return { ticket: true, text: t.auth.errTicketExpired, clear: true };
  }
  return { ticket: false, text: errorText(error, {}, t), clear: false };
}

export function codeDigits(text: string): string {
  return text.replace(/\D+/g, '').slice(0, 6);
}

export function countdownSeconds(resendAt: number, now: number): number {
  return Math.max(0, Math.ceil((resendAt - now) / 1000));
}

export type LegalDoc = 'terms' | 'privacy' | 'consent';
const TR_PATHS: Record<LegalDoc, string> = { terms: '/kosullar/', privacy: '/gizlilik/', consent: '/acik-riza/' };

export function legalAddress(language: string, doc: LegalDoc, site: string): string {
  if (language === 'tr') return site + TR_PATHS[doc];
  const code = ['en', 'de', 'fr', 'es'].includes(language) ? language : 'en';
  return `${site}/${code}/${doc}/`;
}
