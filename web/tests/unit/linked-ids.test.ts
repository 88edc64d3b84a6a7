import { describe, expect, it } from 'vitest';
import { idProblem, replacements, validId, withLink } from '../../src/lib/rules/linkedIds';

describe('linked ids', () => {
  it.each([
    ['123456789012345', null],
    ['12345678901234567890', null],
    ['  123456789012345  ', null],
    ['12345678901234', { kind: 'short', digits: 14 }],
    ['123456789012345678901', { kind: 'long' }],
    ['12345678901234a', { kind: 'chars' }],
    ['', null],
  ])('%j → %j', (typed, problem) => {
    expect(idProblem(typed)).toEqual(problem);
  });

  it('an empty id is not valid though it shows no problem', () => {
    expect(validId('')).toBe(false);
    expect(validId('123456789012345')).toBe(true);
  });

  const links = [
    { provider: 'tessel', externalId: '111111111111111', userId: 'a' },
    { provider: 'tessel', externalId: '222222222222222', userId: 'b' },
  ];

  it('tells which links a new one replaces', () => {
    expect(replacements(links, 'a', '222222222222222')).toEqual({ previousId: '111111111111111', previousUserId: 'b' });
    expect(replacements(links, 'a', '111111111111111')).toEqual({ previousId: null, previousUserId: null });
    expect(replacements(links, 'c', '')).toEqual({ previousId: null, previousUserId: null });
  });

  it('a new link goes first and drops the links it replaces', () => {
    const made = { provider: 'tessel', externalId: '222222222222222', userId: 'a' };
    expect(withLink(links, made)).toEqual([made]);
    const other = { provider: 'tessel', externalId: '333333333333333', userId: 'c' };
    expect(withLink(links, other)).toEqual([other, ...links]);
  });
});
