import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { keptPerKey } from '../../src/lib/views/common/keptPerKey.svelte';

describe('values kept per key', () => {
  // A stand-in for the guild list: each guild's names, sorted per guild;
  // `runs` lists the guilds whose names were sorted, in order.
  function world() {
    const s = $state({ guilds: [{ id: 'a', names: ['can', 'ada'] }, { id: 'b', names: ['bora'] }, { id: 'c', names: ['cem'] }] });
    const runs: string[] = [];
    const sorted = keptPerKey(
      (key) => s.guilds.find((g) => g.id === key) ?? null,
      (g) => {
        runs.push(g?.id ?? '-');
        return [...(g?.names ?? [])].sort();
      },
      2,
    );
    return { s, runs, sorted };
  }
  // A view reading the value of a key through a value of its own, as the
  // member list does while shown.
  function view(read: () => string[]) {
    let seen: string[] = [];
    const stop = $effect.root(() => {
      const rows = $derived(read());
      $effect(() => {
        seen = rows;
      });
    });
    flushSync();
    return { seen: () => seen, stop };
  }

  it('is worked out once while its input is unchanged, also after the view that read it is gone', () => {
    const w = world();
    const v = view(() => w.sorted('a'));
    expect(v.seen()).toEqual(['ada', 'can']);
    v.stop();
    expect(w.sorted('a')).toBe(v.seen());
    // another guild replaced, the list with it: this one is not worked out again
    w.s.guilds = w.s.guilds.map((g) => (g.id === 'b' ? { ...g, names: ['deniz'] } : g));
    expect(w.sorted('a')).toBe(v.seen());
    expect(w.runs).toEqual(['a']);
    // and it still follows its own guild
    w.s.guilds[0].names.push('bay');
    expect(w.sorted('a')).toEqual(['ada', 'bay', 'can']);
  });

  it('follows changes to its input, watched or not', () => {
    const w = world();
    w.sorted('a');
    w.s.guilds[0].names.push('bay');
    expect(w.sorted('a')).toEqual(['ada', 'bay', 'can']);
    w.s.guilds = w.s.guilds.map((g) => (g.id === 'a' ? { ...g, names: ['zeki'] } : g));
    expect(w.sorted('a')).toEqual(['zeki']);
    w.s.guilds = w.s.guilds.filter((g) => g.id !== 'a');
    expect(w.sorted('a')).toEqual([]);
    // a view made after the value was kept sees later changes too
    const v = view(() => w.sorted('b'));
    w.s.guilds[0].names = ['deniz', 'bora'];
    flushSync();
    expect(v.seen()).toEqual(['bora', 'deniz']);
    v.stop();
  });

  it('keeps the keys read most recently and works an evicted one out again', () => {
    const w = world();
    w.sorted('a');
    w.sorted('b');
    w.sorted('a'); // a is now the most recent
    w.sorted('c'); // evicts b
    w.sorted('a');
    expect(w.runs).toEqual(['a', 'b', 'c']);
    expect(w.sorted('b')).toEqual(['bora']);
    expect(w.runs).toEqual(['a', 'b', 'c', 'b']);
  });
});
