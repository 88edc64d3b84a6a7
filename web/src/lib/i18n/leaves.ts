// Lays the leaves a language's area files do not carry over its dictionary.
// A leaf the dictionary already holds stays as it is: the area file that
// owns a text wins, and the key-tree test names any leaf given twice.
type Leaf = string | readonly unknown[] | ((...args: never[]) => unknown);

export type Merged<A, B> = {
  [K in keyof A | keyof B]: K extends keyof A
    ? K extends keyof B
      ? A[K] extends Leaf
        ? A[K]
        : B[K] extends Leaf
          ? A[K]
          : Merged<A[K], B[K]>
      : A[K]
    : K extends keyof B
      ? B[K]
      : never;
};

const isGroup = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function withLeaves<A extends object, B extends object>(base: A, more: B): Merged<A, B> {
  const out = { ...base } as Record<string, unknown>;
  for (const [key, value] of Object.entries(more)) {
    const held = out[key];
    if (held === undefined) out[key] = value;
    else if (isGroup(held) && isGroup(value)) out[key] = withLeaves(held, value);
  }
  return out as Merged<A, B>;
}
