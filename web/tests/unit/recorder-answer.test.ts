import { describe, expect, it } from 'vitest';
import { forgetRecorderType, keepRecorderType, keptRecorderType } from '../../src/lib/views/composer/recorderAnswer';

const store = (init: Record<string, string> = {}) => {
  const m = new Map(Object.entries(init));
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) };
};

describe('the recorder answer kept across launches', () => {
  it.each([
    ['a type for this engine', 'audio/mp4', 'E1', 'audio/mp4'],
    ['"records nothing" for this engine, which is not kept', null, 'E1', undefined],
    ['an answer of another engine', 'audio/mp4', 'E2', undefined],
  ] as const)('reads back %s', (_name, type, reader, expected) => {
    const s = store();
    keepRecorderType('E1', type, s);
    expect(keptRecorderType(reader, s)).toBe(expected);
  });

  it.each([
    ['nothing kept', {}],
    ['text that is not JSON', { 'oru.recorderType': '{' }],
    ['a type of the wrong kind', { 'oru.recorderType': JSON.stringify({ engine: 'E1', type: 5 }) }],
  ])('knows no answer from %s', (_name, init) => {
    expect(keptRecorderType('E1', store(init))).toBeUndefined();
  });

  it('forgets a kept type when the engine is found to record nothing', () => {
    const s = store();
    keepRecorderType('E1', 'audio/mp4', s);
    keepRecorderType('E1', null, s);
    expect(keptRecorderType('E1', s)).toBeUndefined();
    expect(keptRecorderType('E1', store({ 'oru.recorderType': JSON.stringify({ engine: 'E1', type: null }) }))).toBeUndefined();
  });

  it('asks again once forgotten, and a storage that fails counts as none', () => {
    const s = store();
    keepRecorderType('E1', 'audio/mp4', s);
    forgetRecorderType(s);
    expect(keptRecorderType('E1', s)).toBeUndefined();
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); }, removeItem: () => {} };
    expect(() => keepRecorderType('E1', 'audio/mp4', broken)).not.toThrow();
    expect(keptRecorderType('E1', broken)).toBeUndefined();
  });
});
