import { describe, expect, it } from 'vitest';
import { applySpeaking, applyState, readView, rowsToShow, samplePeople, type Person } from '../../src/lib/overlay/state';

const person = (id: number, extra: Partial<Person> = {}): Person => ({
  id: String(id), name: `P${id}`, initials: 'P', fill: '#000', avatar: null, muted: false, deaf: false, ...extra,
});

describe('overlay page', () => {
  it('lays the received view over the defaults', () => {
    expect(readView(null)).toMatchObject({ size: 'small', opacity: 1, who: 'all', ring: '#5ee6b0' });
    const v = readView({ size: 'huge', opacity: 0.1, ring: '', labels: { done: 'Tamam' }, who: 'speaking' });
    expect(v).toMatchObject({ size: 'small', opacity: 0.3, ring: '#5ee6b0', who: 'speaking' });
    expect(v.labels).toEqual({ placing: '', done: 'Tamam', sample: ['A', 'B', 'C'] });
    expect(readView({ opacity: 0 }).opacity).toBe(1);
    expect(readView({ opacity: 'x' }).opacity).toBe(1);
  });

  it('applies a state and speaking changes', () => {
    const page = applyState({ people: 'nope', speaking: ['1', 2], placing: true, align: ['end', 'center'] });
    expect(page.people).toEqual([]);
    expect([...page.speaking]).toEqual(['1']);
    expect(page.align).toEqual(['end', 'center']);
    applySpeaking(page, { userId: '7', speaking: true });
    applySpeaking(page, { userId: '1', speaking: false });
    expect([...page.speaking]).toEqual(['7']);
  });

  it('shows at most ten rows, speaking people kept first', () => {
    const people = Array.from({ length: 14 }, (_, i) => person(i + 1));
    const speaking = new Set(['12', '14', '3']);
    const rows = rowsToShow(people, speaking, 'all');
    expect(rows.more).toBe(5);
    expect(rows.people.map((p) => p.id)).toEqual(['1', '2', '3', '4', '5', '6', '7', '12', '14']);
    expect(rowsToShow(people.slice(0, 10), speaking, 'all')).toEqual({ people: people.slice(0, 10), more: 0 });
    // Muted people do not count as speaking; "speaking" shows only those who do.
    const muted = people.map((p) => (p.id === '3' ? { ...p, muted: true } : p));
    expect(rowsToShow(muted, speaking, 'speaking').people.map((p) => p.id)).toEqual(['12', '14']);
  });

  it('makes sample people for placing an empty overlay', () => {
    const s = samplePeople(['ilk', '', 'Üç', '😀 yüz']);
    // Turkish upper case; a name that begins outside the basic plane keeps its whole first character.
    expect(s.map((p) => p.initials)).toEqual(['İ', '?', 'Ü', '😀']);
    expect(s.map((p) => p.muted)).toEqual([false, false, true, false]);
    expect(s[1].fill).toBe('#C2410C');
  });
});
