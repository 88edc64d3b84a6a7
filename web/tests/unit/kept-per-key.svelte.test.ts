import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { keptPerKey } from '../../src/lib/views/common/keptPerKey.svelte';

describe('values kept per key', () => {
  // A stand-in for a guild's members: `work` counts how often the value is worked out.
  function world() {
    const names = $state<Record<string, string[]>>({ a: ['ada', 'can'], b: ['bora'] });
    const calls: string[] = [];
    const sorted = keptPerKey((key) => {
      calls.push(key);
      return [...(names[key] ?? [])].sort();
    }, 2);
    return { names, calls, sorted };
  }

  it('is worked out once while what it read is unchanged, also after the view that read it is gone', () => {
    const w = world();
    // A view reading it, then destroyed (as a guild switch destroys the member list).
    let seen: string[] = [];
    const stop = $effect.root(() => {
      $effect(() => {
        seen = w.sorted('a');
      });
    });
    flushSync();
    expect(seen).toEqual(['ada', 'can']);
    stop();
    const again = w.sorted('a');
    expect(again).toBe(seen);
    expect(w.calls).toEqual(['a']);
    // Still following its inputs once nobody watches it.
    w.names.a.push('bay');
    expect(w.sorted('a')).toEqual(['ada', 'bay', 'can']);
    w.names.a = ['zeki'];
    expect(w.sorted('a')).toEqual(['zeki']);
    expect(w.calls).toEqual(['a', 'a', 'a']);
  });

  it('a watching view sees every change', () => {
    const w = world();
    let seen: string[] = [];
    const stop = $effect.root(() => {
      $effect(() => {
        seen = w.sorted('b');
      });
    });
    flushSync();
    w.names.b = ['deniz', 'bora'];
    flushSync();
    expect(seen).toEqual(['bora', 'deniz']);
    stop();
  });

  it('keeps the keys read most recently and works an evicted one out again', () => {
    const w = world();
    w.names.c = ['cem'];
    w.sorted('a');
    w.sorted('b');
    w.sorted('a'); // a is now the most recent
    w.sorted('c'); // evicts b
    w.sorted('a');
    expect(w.calls).toEqual(['a', 'b', 'c']);
    expect(w.sorted('b')).toEqual(['bora']);
    expect(w.calls).toEqual(['a', 'b', 'c', 'b']);
  });
});
