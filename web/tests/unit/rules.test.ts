import { describe, expect, it } from 'vitest';
import { dictionaries } from './dictionaries';
import { downloadErrorText, errorText, fieldError, readEntitlementsFrom, validationText } from '../../src/lib/rules/errors';
import { compareIds, idTime, makeId, ID_EPOCH_MS } from '../../src/lib/rules/ids';
import { isValidCode, isValidEmail, isValidPassword, isValidUsername } from '../../src/lib/rules/input';

const en = dictionaries.en;

describe('errorText', () => {
  it.each([
    ['no error', null, en.errors.generic],
    ['an unavailable GIF service', { code: 50304 }, en.gifs.unavailable],
    ['an unknown 5xxxx code', { code: 50999 }, en.errors.internal],
    ['an unknown 4xxxx code', { code: 40999 }, en.errors.generic],
    ['a cancelled call', { code: 10012 }, en.errors.generic],
    ['an unknown text code', { code: 'unknown' }, en.errors.generic],
    ['a missing command', { code: 'notImplemented' }, en.errors.notImplemented],
    ['a reply to a gone message', { code: 40000, errors: [{ field: 'content', message: 'x' }, { field: 'replyTo', message: 'y' }] }, en.chat.reply.gone],
    ['a poll field', { code: 40000, errors: [{ field: 'poll.question', message: 'x' }] }, en.polls.errors.create],
    ['a closed poll', { code: 40000, errors: [{ field: 'poll', message: 'x' }] }, en.polls.errors.closed],
    ['other validation', { code: 40000, errors: [{ field: 'name', message: 'x' }] }, en.errors.validation],
    ['validation without a list', { code: 40000 }, en.errors.validation],
    ['a gateway close', { code: 10010 }, en.errors.protocol],
    ['signed out', { code: 10009 }, en.errors.signedOut],
    ['the camera permission', { code: 10014 }, en.camera.permission],
    ['the screen permission', { code: 10102 }, en.share.screenPermission],
    ['a full direct share', { code: 40927 }, en.share.directFull(8)],
    ['a failed voice connection', { code: 10007 }, en.errors.voiceFailed],
  ])('%s', (_n, error, expected) => {
    expect(errorText(error as never, {}, en)).toBe(expected);
  });

  it('never shows the service message', () => {
    expect(errorText({ code: 40300, message: 'raw server words' }, {}, en)).toBe(en.errors.forbidden);
  });

  it('a full direct room names the limit when it is known', () => {
    expect(errorText({ code: 40929 }, { directCap: 16 }, en)).toBe(en.directVoice.errors.full(16));
    expect(errorText({ code: 40929 }, {}, en)).toBe(en.directVoice.errors.full(null));
  });

  it('a plan limit asks for the limit text by its key', () => {
    expect(errorText({ code: 40301, key: 'max_owned_guilds' }, { planLimitText: (k) => `limit ${k}` }, en)).toBe('limit max_owned_guilds');
    expect(errorText({ code: 40301 }, {}, en)).toBe(en.errors.planLimit);
  });

  it('a plan limit says which tier lifts it, from the signed-in user’s entitlements', () => {
    const free = { tier: 'free', limits: {}, tiers: [] };
    try {
      readEntitlementsFrom(() => free);
      expect(errorText({ code: 40301, key: 'max_file_size_bytes' }, {}, en)).toBe(en.tiers.limitMore(en.tiers.name.velmora));
      expect(errorText({ code: 40301, key: 'max_members' }, {}, en)).toBe(en.tiers.guildLimit);
      expect(errorText({ code: 40301, key: 'guild_banner' }, {}, en)).toBe(en.serverSettings.overview.bannerLocked);
      // entitlements handed in win over the signed-in user's
      expect(errorText({ code: 40301, key: 'maxFileSizeBytes' }, { entitlements: { ...free, tier: 'velmora' } }, en)).toBe(en.tiers.limit);
      // in the user's language
      const de = dictionaries.de;
      expect(errorText({ code: 40301, key: 'vanity_invite' }, {}, de)).toBe(de.standardCommunity.soon);
    } finally {
      readEntitlementsFrom(() => null);
    }
  });

  it.each([
    [{ code: 40300 }, en.files.downloadErrors.expired],
    [{ code: 40400 }, en.files.downloadErrors.gone],
    [{ code: 10002 }, en.files.downloadErrors.network],
    [{ code: 10006 }, en.files.downloadErrors.disk],
    [{ code: 10005 }, en.files.downloadErrors.foreign],
    [{ code: 42900 }, en.errors.rateLimited],
  ])('downloadErrorText(%j)', (error, expected) => {
    expect(downloadErrorText(error, {}, en)).toBe(expected);
  });

  it('field errors', () => {
    const e = { code: 40000, errors: [{ field: 'answerIds', message: 'dup' }] };
    expect(fieldError(e, 'answerIds')).toBe('dup');
    expect(fieldError(e, 'x')).toBeUndefined();
    expect(validationText(e, en)).toBe(en.polls.errors.invalid);
    expect(validationText({ code: 40000, errors: [{ field: 'hdOf', message: '' }] }, en)).toBe(en.hd.unavailable);
    expect(validationText({ code: 40000, errors: [{ field: 'voiceWaveform', message: '' }] }, en)).toBe(en.voiceMsg.invalid);
  });
});

describe('identifiers', () => {
  it('the identifier 0 is the service epoch', () => {
    expect(idTime('0')).toBe(ID_EPOCH_MS);
  });

  it('a text that is no number has time 0', () => {
    expect(idTime('12a')).toBe(0);
    expect(idTime('')).toBe(0);
  });

  it('round-trips time, worker and sequence', () => {
    const t = ID_EPOCH_MS + 123_456_789;
    const id = makeId(t, 1023, 4095);
    expect(idTime(id)).toBe(t);
    expect(BigInt(id) & 4095n).toBe(4095n);
    expect((BigInt(id) >> 12n) & 1023n).toBe(1023n);
    expect(makeId(ID_EPOCH_MS - 5, 1, 1)).toBe(((1n << 12n) | 1n).toString());
  });

  it.each([
    ['99', '100', -1],
    ['100', '99', 1],
    ['123', '124', -1],
    ['5', '5', 0],
  ])('compareIds(%s, %s)', (a, b, expected) => {
    expect(Math.sign(compareIds(a, b))).toBe(expected);
  });

  it('later identifiers sort after earlier ones', () => {
    const ids = [makeId(ID_EPOCH_MS + 10_000), makeId(ID_EPOCH_MS + 9), makeId(ID_EPOCH_MS + 5_000_000)];
    expect([...ids].sort(compareIds)).toEqual([ids[1], ids[0], ids[2]]);
  });
});

describe('input rules', () => {
  it.each([
    ['ab', true],
    ['  tavo.mirel_1-x ', true],
    ['a', false],
    ['a'.repeat(33), false],
    ['şeker', false],
    ['with space', false],
  ])('user name %j → %s', (v, ok) => expect(isValidUsername(v)).toBe(ok));

  it.each([
    ['a@b.co', true],
    [' a@b.c.d ', true],
    ['a@b', false],
    ['@b.c', false],
    ['a b@c.d', false],
    ['a@@b.c', false],
  ])('e-mail %j → %s', (v, ok) => expect(isValidEmail(v)).toBe(ok));

  it('passwords count UTF-16 units untrimmed; codes are six digits', () => {
    expect(isValidPassword('1234567')).toBe(false);
    expect(isValidPassword('       8')).toBe(true);
    expect(isValidPassword('x'.repeat(129))).toBe(false);
    expect(isValidCode('804719')).toBe(true);
    expect(isValidCode('80471')).toBe(false);
    expect(isValidCode('８０４７１９')).toBe(false);
  });
});
