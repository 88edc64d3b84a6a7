import type en from './en';
import type { Base } from './en';
import type enLeaves from './leaves/en';
import type enFirst from './first/en';

// Every dictionary has the English one's tree: the same sections in the same
// order, the same leaves, and at each leaf the same kind.
type Widen<T> = T extends (...args: infer A) => infer R
  ? (...args: A) => R
  : T extends string
    ? string
    : T extends readonly (infer E)[]
      ? readonly Widen<E>[]
      : { readonly [K in keyof T]: Widen<T[K]> };

export type Dictionary = Widen<typeof en>;
// A language's dictionary as its area files make it, and the leaves laid over it.
export type BaseDictionary = Widen<Base>;
export type Leaves = Widen<typeof enLeaves>;
// The first screen's texts of a language, laid over its dictionary last.
export type FirstTexts = Widen<typeof enFirst>;
