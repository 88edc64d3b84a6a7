// A value worked out per key (a guild's member or channel groups) and kept
// while nothing it was worked out from changes: reading it again, also after
// the view that showed it is gone, costs a check of what it read instead of
// the work. `select` picks the input of a key (a guild's entry); `compute`
// works the value out from it (and the key). A change to anything either of them read
// works the value out anew on the next read, unless `select` still gives the
// same input and nothing `compute` read changed. The `limit` keys read most
// recently are kept.
export function keptPerKey<I, V>(select: (key: string) => I, compute: (input: I, key: string) => V, limit = 8): (key: string) => V {
  const kept = new Map<string, { read: () => V; stop: () => void }>();
  return (key) => {
    let k = kept.get(key);
    if (k) kept.delete(key);
    else {
      let read!: () => V;
      // In a root of its own: a value made inside a view would stop following
      // its inputs once that view is destroyed.
      const stop = $effect.root(() => {
        const input = $derived(select(key));
        const value = $derived(compute(input, key));
        read = () => value;
      });
      k = { read, stop };
      while (kept.size >= limit) {
        const [oldest, o] = kept.entries().next().value!;
        o.stop();
        kept.delete(oldest);
      }
    }
    kept.set(key, k);
    return k.read();
  };
}
