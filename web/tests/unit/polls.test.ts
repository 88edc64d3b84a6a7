import { describe, expect, it } from 'vitest';
import { pollAnswers, pollReady, pollView, timeLeft } from '../../src/lib/views/messages/poll';
import { firstVotedAnswer, PollVoterPages } from '../../src/lib/views/messages/pollVoters.svelte';

const NOW = 1_800_000_000_000;
const MIN = 60_000;

describe('poll time left', () => {
  it.each([
    [59 * MIN, { unit: 'minute', n: 59 }],
    [59 * MIN + 1000, { unit: 'hour', n: 1 }],
    [90 * MIN, { unit: 'hour', n: 2 }],
    [23 * 60 * MIN + 59 * MIN + 30_000, { unit: 'day', n: 1 }],
    [3 * 24 * 60 * MIN, { unit: 'day', n: 3 }],
    [1, { unit: 'minute', n: 1 }],
    [0, null],
    [-5, null],
  ])('%i ms before the end', (ms, left) => {
    expect(timeLeft(NOW + ms, NOW)).toEqual(left);
  });

  it('a poll without an end has no time left', () => {
    expect(timeLeft(null, NOW)).toBeNull();
  });
});

describe('poll results', () => {
  const poll = (over: Record<string, unknown>) => ({
    answers: [
      { id: 1, text: 'a' },
      { id: 2, text: 'b' },
      { id: 3, text: 'c' },
    ],
    totalVoters: 4,
    results: [
      { answerId: 1, count: 2, me: true },
      { answerId: 3, count: 2 },
    ],
    ...over,
  });

  it('marks every answer with the most votes as winner once the poll has ended', () => {
    const v = pollView(poll({ expiresAt: NOW }), NOW);
    expect(v.closed).toBe(true);
    expect(v.answers.map((a) => [a.id, a.percent, a.winner])).toEqual([
      [1, 50, true],
      [2, 0, false],
      [3, 50, true],
    ]);
    expect(v.mine).toEqual([1]);
  });

  it('names no winner while open or when nobody voted', () => {
    expect(pollView(poll({ expiresAt: NOW + 1 }), NOW).answers.some((a) => a.winner)).toBe(false);
    const empty = pollView(poll({ closed: true, totalVoters: 0, results: [] }), NOW);
    expect(empty.answers.every((a) => !a.winner && a.percent === 0)).toBe(true);
  });
});

describe('writing a poll', () => {
  const two = ['yes', 'no'];
  it.each([
    ['a question and two answers', 'q'.repeat(300), two, '', true],
    ['a question of 301 characters', 'q'.repeat(301), two, '', false],
    ['a question of 300 emoji', '😀'.repeat(300), two, '', true],
    ['a blank question', '   ', two, '', false],
    ['one answer with text', 'q', ['yes', '  '], '', false],
    ['an answer of 56 characters', 'q', ['yes', 'n'.repeat(56)], '', false],
    ['an answer of 55 characters with spaces around', 'q', ['yes', `  ${'n'.repeat(55)}  `], '', true],
    ['a message of 4001 characters', 'q', two, 'm'.repeat(4001), false],
  ])('%s', (_, question, answers, text, ready) => {
    expect(pollReady(question, answers, text)).toBe(ready);
  });

  it('sends the answers with text, trimmed, with their emoji', () => {
    expect(pollAnswers([' tea ', '', 'coffee'], ['🍵', '🔥', null])).toEqual([{ text: 'tea', emoji: '🍵' }, { text: 'coffee' }]);
  });
});

describe('poll voters, page by page', () => {
  const people = (from: number, n: number) => Array.from({ length: n }, (_, i) => ({ id: String(from + i), username: `u${from + i}` }));

  it('opens on the first answer with a vote', () => {
    expect(firstVotedAnswer([{ id: 1, count: 0 }, { id: 2, count: 3 }, { id: 3, count: 1 }])).toBe(2);
    expect(firstVotedAnswer([{ id: 4, count: 0 }, { id: 5, count: 0 }])).toBe(4);
    expect(firstVotedAnswer([])).toBeNull();
  });

  it('asks after the last voter shown, appends without repeats and stops after a short page', async () => {
    const asked: Array<string | null> = [];
    const pages = [people(1, 25), [...people(25, 1), ...people(26, 3)]];
    const p = new PollVoterPages(async (_answer, after) => {
      asked.push(after);
      return pages.shift()!;
    }, () => {});
    await p.load(1);
    expect(p.of(1)).toMatchObject({ more: true, loaded: true });
    await p.load(1);
    expect(asked).toEqual([null, '25']);
    expect(p.of(1).voters.map((v) => v.id)).toEqual(people(1, 28).map((v) => v.id));
    expect(p.of(1).more).toBe(false);
    await p.load(1);
    expect(asked).toHaveLength(2);
  });

  it('keeps "more" after a failed page and reports the error', async () => {
    const errors: unknown[] = [];
    let fail = true;
    const p = new PollVoterPages(async () => {
      if (fail) throw { code: 10001, message: 'offline' };
      return people(1, 2);
    }, (e) => errors.push(e));
    await p.load(7);
    expect(errors).toHaveLength(1);
    expect(p.of(7)).toMatchObject({ voters: [], more: true, loading: false });
    fail = false;
    await p.load(7);
    expect(p.of(7)).toMatchObject({ more: false });
    expect(p.of(7).voters).toHaveLength(2);
  });
});
