// The tree that message text parses into. Views render it node by node;
// nothing in it is ever turned into markup text.

export type MarkKind = 'b' | 'i' | 'u' | 's' | 'spoiler';

export type Inline =
  | { kind: 'text'; v: string }
  | { kind: 'br' }
  | { kind: MarkKind; c: Inline[] }
  | { kind: 'code'; v: string }
  | { kind: 'math'; v: string }
  | { kind: 'user' | 'role' | 'channel'; id: string }
  | { kind: 'emoji'; id: string; name: string; animated: boolean }
  | { kind: 'link'; href: string; c: Inline[] | null };

export type Align = 'left' | 'right' | 'center' | null;

export interface ListItem {
  task: boolean | null;
  c: Block[];
}

export type Block =
  | { kind: 'p'; c: Inline[] }
  | { kind: 'h'; level: 1 | 2 | 3; c: Inline[] }
  | { kind: 'sub'; c: Inline[] }
  | { kind: 'quote'; c: Block[] }
  | { kind: 'list'; ordered: boolean; start: number; items: ListItem[] }
  | { kind: 'code'; lang: string; text: string }
  | { kind: 'math'; tex: string }
  | { kind: 'table'; align: Align[]; head: Inline[][]; rows: Inline[][][] };

export interface ParseRecord {
  blocks: Block[];
  math: boolean;
  codes: string[];
  jumbo: boolean;
}

export interface NameResolver {
  user(id: string): string;
  role?(id: string): string | null | undefined;
  channel?(id: string): string | null | undefined;
}
