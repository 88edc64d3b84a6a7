import { describe, expect, it } from 'vitest';
import { ErrorCode as C } from '../../src/lib/adapter/errors';
import { checkPasswordChange, classifyConfirmedAction, classifyPasswordChange, classifyUsernameChange, deletionInfoAddress, normalizeEdit, consentCardDue, readDismissal } from '../../src/lib/rules/account';
import {
  accessOf,
  accountAgeDays,
  appendNew,
  isNewAccount,
  joinFailure,
  joinState,
  knowledgeAfterOutcome,
  listingChanged,
  listingErrors,
  listingErrorsFromAnswer,
  showJoinRequestsPage,
  withJoinKnowledge,
} from '../../src/lib/rules/guildAccess';
import { roleColorHex } from '../../src/lib/rules/names';
import { canBlockFromReport, canReportGuild, canReportMessage, mergeNewestFirst, ownedGuilds, reportFailure, transferCandidates, deleteNameConfirmed, canDeleteAccount } from '../../src/lib/rules/reports';

const field = (name: string, message = 'bad') => ({ code: C.VALIDATION, message: '', errors: [{ field: name, message }] });
const NOW = 1_800_000_000_000;

describe('password-confirmed account operations', () => {
  it.each([
    [field('password'), 'wrongPassword'],
    [field('userId'), 'memberCannotTake'],
    [{ code: C.OWNS_GUILDS, message: '', guildIds: ['1', '2'] }, 'ownsGuilds'],
    [{ code: C.RATE_LIMITED, message: '', retryAfterMs: 60_001 }, 'locked'],
    [{ code: C.RATE_LIMITED, message: '', retryAfterMs: 60_000 }, 'other'],
    [field('username'), 'other'],
    [null, 'other'],
  ])('%j is %s', (error, kind) => {
    expect(classifyConfirmedAction(error).kind).toBe(kind);
  });

  it('keeps the owned guilds, an empty list when the answer has none', () => {
    expect(classifyConfirmedAction({ code: C.OWNS_GUILDS, guildIds: ['7'] })).toEqual({ kind: 'ownsGuilds', guildIds: ['7'] });
    expect(classifyConfirmedAction({ code: C.OWNS_GUILDS })).toEqual({ kind: 'ownsGuilds', guildIds: [] });
  });

  it.each([
    [field('username', 'username taken'), { kind: 'taken' }],
    [field('username', 'must differ from the current one'), { kind: 'same' }],
    [field('username', 'invalid characters'), { kind: 'invalid' }],
    [field('password'), { kind: 'wrongPassword' }],
    [{ code: C.RATE_LIMITED, retryAfterMs: 960_000 }, { kind: 'locked' }],
    [{ code: C.RATE_LIMITED, retryAfterMs: 960_001 }, { kind: 'limit', nextAt: NOW + 960_001 }],
    [{ code: C.RATE_LIMITED }, { kind: 'other' }],
    [{ code: C.NETWORK }, { kind: 'other' }],
  ])('a user-name change refused with %j', (error, want) => {
    expect(classifyUsernameChange(error, NOW)).toEqual(want);
  });

  it.each([
    ['tr', 'https://site.example/hesap-silme/'],
    ['en', 'https://site.example/en/delete-account/'],
    ['de', 'https://site.example/de/delete-account/'],
    ['fr', 'https://site.example/fr/delete-account/'],
    ['es', 'https://site.example/es/delete-account/'],
    ['it', 'https://site.example/en/delete-account/'],
  ])('the deletion page in %s', (language, address) => {
    expect(deletionInfoAddress(language, 'https://site.example/')).toBe(address);
  });
});

describe('guild access, the directory and joining', () => {
  it.each([
    [{ access: 'public' }, 'public'],
    [{ access: 'request' }, 'request'],
    [{ access: 'unknown' }, 'inviteOnly'],
    [{}, 'inviteOnly'],
    [null, 'inviteOnly'],
  ])('access of %j', (guild, access) => {
    expect(accessOf(guild)).toBe(access);
  });

  it.each([
    [{ access: 'public', description: 'x'.repeat(300), category: 'music' }, {}],
    [{ access: 'public', description: 'x'.repeat(301), category: 'music' }, { description: 'tooLong' }],
    [{ access: 'request', description: '   ', category: 'cooking' }, { description: 'required', category: 'required' }],
    [{ access: 'inviteOnly', description: '', category: null }, {}],
    [{ access: 'closed', description: '🎵'.repeat(301), category: null }, { description: 'tooLong' }],
  ] as const)('listing form %#', (form, errors) => {
    expect(listingErrors(form)).toEqual(errors);
  });

  it('reads the listing errors of a refusal', () => {
    expect(listingErrorsFromAnswer(field('description', 'Too LONG'))).toEqual({ description: 'tooLong' });
    expect(listingErrorsFromAnswer(field('description', 'max 300'))).toEqual({ description: 'tooLong' });
    expect(listingErrorsFromAnswer(field('description', 'needed'))).toEqual({ description: 'required' });
    expect(listingErrorsFromAnswer(field('category'))).toEqual({ category: 'required' });
    expect(listingErrorsFromAnswer(field('name'))).toBeNull();
    expect(listingErrorsFromAnswer({ code: C.FORBIDDEN, errors: [{ field: 'description', message: 'long' }] })).toBeNull();
  });

  it('tells whether the listing changed', () => {
    const guild = { access: 'public', description: 'Music', category: 'music', locale: 'tr' };
    expect(listingChanged(guild, { access: 'public', description: ' Music ', category: 'music' })).toBe(false);
    expect(listingChanged(guild, { access: 'public', description: 'Music', category: 'music', locale: 'tr' })).toBe(false);
    expect(listingChanged(guild, { access: 'public', description: 'Music', category: 'music', locale: 'en' })).toBe(true);
    expect(listingChanged(guild, { access: 'request', description: 'Music', category: 'music' })).toBe(true);
    expect(listingChanged({ access: 'unknown' }, { access: 'inviteOnly', description: '', category: null })).toBe(false);
  });

  it.each([
    [{ member: true, access: 'closed' }, { kind: 'open' }],
    [{ access: 'public' }, { kind: 'join' }],
    [{ access: 'request', requested: true }, { kind: 'requested' }],
    [{ access: 'request', rejectedUntil: NOW + 1 }, { kind: 'cooldown', until: NOW + 1 }],
    [{ access: 'request', rejectedUntil: NOW }, { kind: 'request' }],
    [{ access: 'closed' }, { kind: 'closed' }],
    [{ access: 'weird' }, { kind: 'inviteOnly' }],
  ])('join state of %j', (card, state) => {
    expect(joinState(card, NOW)).toEqual(state);
  });

  it('lets what the store knows override the card; a member is never waiting', () => {
    expect(withJoinKnowledge({ access: 'request', requested: false }, false, { requested: true })).toMatchObject({ member: false, requested: true });
    expect(withJoinKnowledge({ access: 'request', requested: true }, true, null)).toMatchObject({ member: true, requested: false });
    expect(withJoinKnowledge({ access: 'request', rejectedUntil: 5 }, false, { rejectedUntil: null })).toMatchObject({ rejectedUntil: null });
    expect(withJoinKnowledge({ access: 'request', rejectedUntil: 5 }, false, {})).toMatchObject({ rejectedUntil: 5 });
  });

  it.each([
    [{ code: C.GUILD_CLOSED }, { kind: 'closed' }],
    [{ code: C.JOIN_REQUEST_REQUIRED }, { kind: 'requestRequired' }],
    [{ code: C.RATE_LIMITED }, { kind: 'cooldown', until: NOW + 60_000 }],
    [{ code: C.RATE_LIMITED, retryAfterMs: 5_000 }, { kind: 'cooldown', until: NOW + 5_000 }],
    [{ code: C.RATE_LIMITED, retryAfterMs: -5 }, { kind: 'cooldown', until: NOW }],
    [{ code: C.PLAN_LIMIT_REACHED }, { kind: 'full' }],
    [{ code: C.FORBIDDEN }, { kind: 'refused' }],
    [{ code: C.NOT_FOUND }, { kind: 'gone' }],
    [{ code: C.NETWORK }, { kind: 'other' }],
  ])('join failure %j', (error, failure) => {
    expect(joinFailure(error, NOW)).toEqual(failure);
  });

  it('a rejection waits a day before asking again; other outcomes do not', () => {
    expect(knowledgeAfterOutcome('rejected', NOW)).toEqual({ requested: false, rejectedUntil: NOW + 86_400_000 });
    expect(knowledgeAfterOutcome('approved', NOW)).toEqual({ requested: false, rejectedUntil: null });
  });

  it('shows the join-request page to managers of request guilds or with waiting requests', () => {
    expect(showJoinRequestsPage(true, 'request', 0)).toBe(true);
    expect(showJoinRequestsPage(true, 'public', 2)).toBe(true);
    expect(showJoinRequestsPage(true, 'public', 0)).toBe(false);
    expect(showJoinRequestsPage(false, 'request', 3)).toBe(false);
  });

  it('appends only new directory entries', () => {
    expect(appendNew([{ id: '1' }, { id: '2' }], [{ id: '2' }, { id: '3' }, { id: '3' }]).map((x) => x.id)).toEqual(['1', '2', '3']);
  });

  it('counts account age in whole days', () => {
    expect(accountAgeDays(NOW - 7 * 86_400_000 + 1, NOW)).toBe(6);
    expect(isNewAccount(NOW - 7 * 86_400_000 + 1, NOW)).toBe(true);
    expect(isNewAccount(NOW - 7 * 86_400_000, NOW)).toBe(false);
    expect(accountAgeDays(NOW + 1000, NOW)).toBe(0);
  });
});

describe('reports and ownership', () => {
  it.each([
    [{ authorId: 'x' }, 'me', true],
    [{ authorId: 'me' }, 'me', false],
    [{ authorId: 'x', state: 'pending' }, 'me', false],
    [{ authorId: 'x', ephemeral: true }, 'me', false],
    [{ authorId: 'x' }, null, false],
  ])('message %j reportable by %s: %s', (message, me, ok) => {
    expect(canReportMessage(message, me)).toBe(ok);
  });

  it('never offers to report one’s own guild or block oneself, a deleted or a blocked user', () => {
    expect(canReportGuild({ ownerId: 'me' }, 'me')).toBe(false);
    expect(canReportGuild({ ownerId: 'x' }, 'me')).toBe(true);
    expect(canBlockFromReport({ id: 'x' }, 'me', false)).toBe(true);
    expect(canBlockFromReport({ id: 'x' }, 'me', true)).toBe(false);
    expect(canBlockFromReport({ id: 'x', deleted: true }, 'me', false)).toBe(false);
    expect(canBlockFromReport({ id: 'me' }, 'me', false)).toBe(false);
  });

  it.each([
    [{ code: C.RATE_LIMITED }, 'rateLimited'],
    [{ code: C.NOT_FOUND }, 'gone'],
    [{ code: C.FORBIDDEN }, 'other'],
  ])('report failure %j', (error, kind) => {
    expect(reportFailure(error)).toBe(kind);
  });

  it('merges report pages newest first, each id once', () => {
    const merged = mergeNewestFirst([
      [{ id: '5', createdAt: 10, v: 'first' }, { id: '9', createdAt: 30 }],
      [{ id: '5', createdAt: 99, v: 'second' }, { id: '7', createdAt: 10 }],
    ]);
    expect(merged.map((r) => r.id)).toEqual(['9', '7', '5']);
    expect(merged.find((r) => r.id === '5')).toMatchObject({ v: 'first' });
  });

  it('finds owned guilds and who may take one over', () => {
    const guilds = [{ id: 'a', ownerId: 'me' }, { id: 'b', ownerId: 'x' }];
    expect(ownedGuilds(guilds, 'me').map((g) => g.id)).toEqual(['a']);
    expect(ownedGuilds(guilds, null)).toEqual([]);
    expect(canDeleteAccount(1, 'pw')).toBe(false);
    expect(canDeleteAccount(0, '')).toBe(false);
    expect(canDeleteAccount(0, 'pw')).toBe(true);
    const members = [{ user: { id: 'me' } }, { user: { id: 'b', bot: true } }, { user: { id: 'd', deleted: true } }, { user: { id: 'ok' } }];
    expect(transferCandidates({ members }, 'me').map((m) => m.user.id)).toEqual(['ok']);
    expect(deleteNameConfirmed('  Kahve  ', 'Kahve')).toBe(true);
    expect(deleteNameConfirmed('   ', '  ')).toBe(false);
    expect(deleteNameConfirmed('kahve', 'Kahve')).toBe(false);
  });

  it.each([
    [0, null],
    [null, null],
    [0xff, '#0000ff'],
    [0x3a7bd5, '#3a7bd5'],
  ])('role colour %s', (color, hex) => {
    expect(roleColorHex(color)).toBe(hex);
  });
});

describe('password change', () => {
  it.each([
    ['', 'newpassword', 'newpassword', { field: 'currentPassword', problem: 'current' }],
    ['old', 'short', 'short', { field: 'newPassword', problem: 'length' }],
    ['old', 'x'.repeat(129), 'x'.repeat(129), { field: 'newPassword', problem: 'length' }],
    ['samesame1', 'samesame1', 'samesame1', { field: 'newPassword', problem: 'same' }],
    ['old', 'newpassword', 'newpasswort', { field: 'newPassword2', problem: 'match' }],
    ['old', 'x'.repeat(128), 'x'.repeat(128), null],
  ])('checks %j → %j', (current, next, again, want) => {
    expect(checkPasswordChange(current, next, again)).toEqual(want);
  });

  const refusal = (field: string, message: string) => ({ code: C.VALIDATION, message: 'bad', errors: [{ field, message }] });
  it.each([
    [refusal('currentPassword', 'wrong'), { field: 'currentPassword', problem: 'current' }],
    [refusal('newPassword', 'too easy to guess'), { field: 'newPassword', problem: 'weak' }],
    [refusal('newPassword', 'must not contain your username or email'), { field: 'newPassword', problem: 'own' }],
    [refusal('newPassword', 'must differ from the current password'), { field: 'newPassword', problem: 'same' }],
    [refusal('newPassword', 'length'), { field: 'newPassword', problem: 'length' }],
    [refusal('other', 'x'), null],
    [{ code: C.RATE_LIMITED, message: 'slow', retryAfterMs: 120_000 }, { locked: true }],
    [{ code: C.RATE_LIMITED, message: 'slow', retryAfterMs: 30_000 }, null],
  ])('places the refusal %#', (error, want) => {
    expect(classifyPasswordChange(error as never)).toEqual(want);
  });
});

describe('edited profile texts', () => {
  it.each([
    ['  Ada \r\n  Lovelace  ', false, 'Ada Lovelace'],
    ['line one\r\nline two\rthree  ', true, 'line one\nline two\nthree'],
    ['   ', false, ''],
  ])('%j (lines %s) → %j', (text, lines, want) => {
    expect(normalizeEdit(text, lines)).toBe(want);
  });
});

describe('e-mail consent card', () => {
  const DAY = 86_400_000;
  const open = { hasEmail: true, emailTransfer: false };
  it.each([
    ['no address', { hasEmail: false, emailTransfer: false }, null, false],
    ['consent given', { hasEmail: true, emailTransfer: true }, null, false],
    ['consent withdrawn once', { ...open, emailTransferWithdrawnAt: '2026-01-01T00:00:00Z' }, null, false],
    ['never dismissed', open, null, true],
    ['dismissed 29 days ago', open, 100 * DAY - 29 * DAY, false],
    ['dismissed 30 days ago', open, 100 * DAY - 30 * DAY, true],
    ['dismissal in the future', open, 101 * DAY, true],
  ])('%s', (_n, consents, dismissedAt, due) => {
    expect(consentCardDue(consents, dismissedAt, 100 * DAY)).toBe(due);
  });
  it('reads only a positive stored time', () => {
    expect([null, '', '0', '-5', 'abc', '1700000000000'].map(readDismissal)).toEqual([null, null, null, null, null, 1700000000000]);
  });
});
