import { describe, expect, it } from 'vitest';
import { dictionaries } from './dictionaries';
import { placeAtAnchor, placeAtPoint } from '../../src/lib/rules/placement';
import { checkForm, codeDigits, countdownSeconds, legalAddress, readCodeRefusal, readRefusal } from '../../src/lib/rules/signin';
import { windowTitle } from '../../src/lib/rules/windowTitle';
import { dragStarts, titleBarHeight } from '../../src/lib/rules/titleBar';
import { bothPanesFit, memberColumnState, shownPanes } from '../../src/lib/views/main/layout';

const t = dictionaries.en;
const form = (over = {}) => ({ handle: 'ada', email: 'a@b.co', password: 'password1', password2: 'password1', consent: true, taken: {}, ...over });

describe('sign-in form checks', () => {
  it.each([
    ['login with a blank handle', 'login', { handle: '  ' }, { username: t.auth.errHandle }],
    ['login with a short password', 'login', { password: 'short' }, { password: t.auth.errPassword }],
    ['login with 129 characters', 'login', { password: 'x'.repeat(129) }, { password: t.auth.errPassword }],
    ['a clean registration', 'register', {}, {}],
    ['a bad name, address and mismatch at once', 'register', { handle: 'a', email: 'no-at', password2: 'other' }, { username: t.auth.errUsername, email: t.auth.errEmail, password2: t.auth.errPasswordMatch }],
    ['a taken name and address', 'register', { taken: { username: true, email: true } }, { username: t.auth.errUsernameTaken, email: t.auth.errEmailTaken }],
    ['no consent', 'register', { consent: false }, { consentTerms: t.auth.errConsentTerms }],
  ] as const)('%s', (_n, mode, over, expected) => {
    expect(checkForm(mode, form(over), t)).toEqual(expected);
  });
});

describe('reading refusals', () => {
  it.each([
    ['a wrong login', { code: 40100, message: '' }, 'login', { kind: 'texts', fields: {}, general: t.auth.errBadLogin }],
    ['a long lock', { code: 42900, message: '', retryAfterMs: 60_001 }, 'login', { kind: 'texts', fields: {}, general: t.auth.errLocked }],
    ['exactly a minute is not a lock', { code: 42900, message: '', retryAfterMs: 60_000 }, 'login', { kind: 'texts', fields: {}, general: t.errors.rateLimited }],
    ['a lock while registering', { code: 42900, message: '', retryAfterMs: 600_000 }, 'register', { kind: 'texts', fields: {}, general: t.errors.rateLimited }],
    [
      'field errors in order',
      { code: 40000, message: '', errors: [{ field: 'password', message: 'too easy to guess' }, { field: 'username', message: 'already taken' }, { field: 'termsVersion', message: 'old' }] },
      'register',
      { kind: 'texts', fields: { password: t.auth.errPasswordWeak, username: t.auth.errUsernameTaken, consentTerms: t.auth.errUpdateApp }, general: t.auth.errPasswordWeak },
    ],
    ['an unknown field', { code: 40000, message: '', errors: [{ field: 'x', message: 'y' }] }, 'register', { kind: 'texts', fields: {}, general: t.errors.validation }],
    ['a pending deletion while logging in', { code: 40303, message: '', deletionDueAt: 5 }, 'login', { kind: 'restore', due: 5 }],
  ] as const)('%s', (_n, error, mode, expected) => {
    expect(readRefusal(error as never, mode, t)).toEqual(expected);
  });

  it('an unverified address goes to the code step', () => {
    const v = { email: 'a***@b***.co', resendAfterMs: 1000 };
    expect(readRefusal({ code: 40302, message: '', verification: v }, 'login', t)).toEqual({ kind: 'code', verification: v });
  });

  it.each([
    [{ code: 40000, message: '', errors: [{ field: 'code', message: 'expired: ask again' }] }, { ticket: false, text: t.auth.errCodeExpired, clear: true }],
    [{ code: 40000, message: '', errors: [{ field: 'code', message: 'invalid' }] }, { ticket: false, text: t.auth.errCodeInvalid, clear: true }],
    [{ code: 40000, message: '', errors: [{ field: 'ticket', message: 'expired' }] }, { ticket: true, text: t.auth.errTicketExpired, clear: true }],
    [{ code: 10001, message: '' }, { ticket: false, text: t.errors.network, clear: false }],
  ])('code refusal %j', (error, expected) => expect(readCodeRefusal(error as never, t)).toEqual(expected));

  it('codes keep digits only, six at most', () => {
    expect(codeDigits('12 34-56')).toBe('123456');
    expect(codeDigits('1234567')).toBe('123456');
    expect(codeDigits('abc')).toBe('');
  });

  it('countdowns round up and never go below zero', () => {
    expect(countdownSeconds(10_000, 8_999)).toBe(2);
    expect(countdownSeconds(10_000, 10_000)).toBe(0);
    expect(countdownSeconds(10_000, 12_000)).toBe(0);
  });

  it.each([
    ['tr', 'terms', 'https://w.example/kosullar/'],
    ['tr', 'consent', 'https://w.example/acik-riza/'],
    ['de', 'privacy', 'https://w.example/de/privacy/'],
    ['pt', 'terms', 'https://w.example/en/terms/'],
  ] as const)('legal address %s %s', (lang, doc, expected) => expect(legalAddress(lang, doc, 'https://w.example')).toBe(expected));
});

describe('window title', () => {
  const base = { ready: true, homeOpen: false, guildName: 'Gece', tab: { title: '#genel' }, voice: null };
  it.each([
    ['not ready', { ready: false }, 'Vell'],
    ['no guild and home closed', { guildName: null }, 'Vell'],
    ['a channel', {}, 'Vell - Gece - #genel'],
    ['home with a home tab', { homeOpen: true, tab: { home: 'inbox' } }, 'Vell - Ana sayfa - Bahsedilenler'],
    ['a deleted person', { homeOpen: true, tab: { title: '@Deleted user', deletedDm: true } }, 'Vell - Ana sayfa - @Silinmiş kullanıcı'],
    ['in voice, muted', { voice: { channelName: 'Lobi', muted: true, deafened: false } }, 'Vell - Gece - #genel - Seste: Lobi - Mikrofon kapalı'],
    ['in voice, deafened wins', { voice: { channelName: 'Lobi', muted: true, deafened: true } }, 'Vell - Gece - #genel - Seste: Lobi - Ses kapalı'],
  ])('%s', (_n, over, expected) => expect(windowTitle({ ...base, ...over } as never)).toBe(expected));
});

describe('placement', () => {
  const win = { width: 1000, height: 800, top: 30 };
  it('a menu near the bottom flips above the pointer when there is room, else it is pushed up', () => {
    expect(placeAtPoint({ x: 100, y: 700, width: 200, height: 300 }, win)).toEqual({ left: 100, top: 400 });
    expect(placeAtPoint({ x: 100, y: 200, width: 200, height: 700 }, win)).toEqual({ left: 100, top: 92 });
  });
  it('a menu at the right edge keeps 8 pixels of margin; the title bar is avoided', () => {
    expect(placeAtPoint({ x: 990, y: 10, width: 200, height: 100 }, win)).toEqual({ left: 792, top: 38 });
  });
  it('a tooltip goes above its anchor, or below when there is no room', () => {
    expect(placeAtAnchor({ anchor: { left: 100, top: 400, width: 40, height: 20 }, width: 100, height: 50 }, win)).toEqual({ left: 70, top: 344, below: false });
    expect(placeAtAnchor({ anchor: { left: 0, top: 40, width: 40, height: 20 }, width: 100, height: 50 }, win)).toEqual({ left: 8, top: 66, below: true });
  });
});

describe('main layout', () => {
  it.each([
    [719, true, 'hidden'],
    [720, true, 'collapsed'],
    [899, true, 'collapsed'],
    [900, true, 'open'],
    [900, false, 'collapsed'],
    [0, true, 'open'],
  ] as const)('member column at %d (user wants open: %s) is %s', (w, open, expected) => expect(memberColumnState(w, open)).toBe(expected));

  it('both panes fit at 1500 with the member column open, not at 1400', () => {
    expect(bothPanesFit(1500, true, 'open', true)).toBe(true);
    expect(bothPanesFit(1400, true, 'open', true)).toBe(false);
    expect(bothPanesFit(1400, true, 'open', false)).toBe(true);
    expect(bothPanesFit(0, true, 'open', true)).toBe(true);
    expect(shownPanes(true, 1, false)).toEqual([1]);
    expect(shownPanes(true, 1, true)).toEqual([0, 1]);
    expect(shownPanes(false, 0, true)).toEqual([0]);
  });
});

describe('title bar', () => {
  it.each([
    [3, 0, true, false],
    [2, 2, true, true],
    [0, -4, true, true],
    [0, 0, false, true],
  ])('a move of (%d, %d) on Linux %s drags: %s', (dx, dy, linux, expected) => expect(dragStarts(dx, dy, linux)).toBe(expected));

  it('heights by platform, none when hidden', () => {
    expect(titleBarHeight('macos', true)).toBe(28);
    expect(titleBarHeight('other', true)).toBe(30);
    expect(titleBarHeight('other', false)).toBe(0);
  });
});
