import { describe, expect, it } from 'vitest';
import {
  emojiCount,
  hasFormatting,
  isJumboEmoji,
  markupPlainText,
  markupPreviewText,
  mentionedUserIds,
  parseMarkup,
  parseRecord,
  type Block,
  type Inline,
} from '../../src/lib/richtext/parse';

// A compact notation of the tree, so that a table row shows the whole result.
function inl(nodes: Inline[]): string {
  return nodes
    .map((n) => {
      switch (n.kind) {
        case 'text':
          return n.v;
        case 'br':
          return '⏎';
        case 'code':
          return `{code:${n.v}}`;
        case 'math':
          return `{math:${n.v}}`;
        case 'user':
        case 'role':
        case 'channel':
          return `{${n.kind}:${n.id}}`;
        case 'emoji':
          return `{emoji:${n.animated ? 'a:' : ''}${n.name}:${n.id}}`;
        case 'link':
          return n.c ? `{link:${n.href}|${inl(n.c)}}` : `{link:${n.href}}`;
        default:
          return `[${n.kind} ${inl(n.c)}]`;
      }
    })
    .join('');
}

function blk(blocks: Block[]): string {
  return blocks
    .map((b) => {
      switch (b.kind) {
        case 'p':
          return `p(${inl(b.c)})`;
        case 'h':
          return `h${b.level}(${inl(b.c)})`;
        case 'sub':
          return `sub(${inl(b.c)})`;
        case 'quote':
          return `quote(${blk(b.c)})`;
        case 'code':
          return `code[${b.lang}](${b.text})`;
        case 'math':
          return `math(${b.tex})`;
        case 'list':
          return `${b.ordered ? 'ol' : 'ul'}@${b.start}(${b.items.map((i) => (i.task === null ? '' : i.task ? '[x]' : '[ ]') + blk(i.c)).join(';')})`;
        case 'table':
          return `table[${b.align.join(',')}](${b.head.map(inl).join('|')} / ${b.rows.map((r) => r.map(inl).join('|')).join(' / ')})`;
      }
    })
    .join(' ');
}

const md = (text: string) => blk(parseMarkup(text));

describe('inline marks', () => {
  it.each([
    ['**bold *it* x**', 'p([b bold [i it] x])'],
    ['***word***', 'p([i [b word]])'],
    ['*a**', 'p([i a]*)'],
    ['__init__.py', 'p(__init__.py)'],
    ['snake_case_name', 'p(snake_case_name)'],
    ['2*3*4', 'p(2*3*4)'],
    ['a*b*c', 'p(a[i b]c)'],
    ['~a~ and |b|', 'p(~a~ and |b|)'],
    ['~~gone~~', 'p([s gone])'],
    ['||secret||', 'p([spoiler secret])'],
    ['||outer ||inner|| still||', 'p([spoiler outer [spoiler inner] still])'],
    ['__under__ _it_', 'p([u under] [i it])'],
    ['**unclosed', 'p(**unclosed)'],
    ['a * b * c', 'p(a * b * c)'],
    ['\\*not\\*', 'p(*not*)'],
    ['\\a stays', 'p(\\a stays)'],
  ])('%s', (src, want) => expect(md(src)).toBe(want));

  it('opens at most ten marks at once', () => {
    const marks = ['**', '__', '~~', '||'];
    let open = '';
    let close = '';
    for (let k = 0; k < 11; k++) {
      open += marks[k % 4] + 'a ';
      close = ' b' + marks[k % 4] + close;
    }
    const p = parseMarkup(open + close)[0] as { c: Inline[] };
    let depth = 0;
    let n: Inline[] = p.c;
    while (n.length && n.find((x) => x.kind !== 'text')) {
      const inner = n.find((x) => x.kind !== 'text') as { c: Inline[] };
      depth++;
      n = inner.c;
    }
    expect(depth).toBe(10);
    // The eleventh pair ("~~") shows its delimiters.
    expect(inl(n)).toBe('a ~~a  b~~ b');
  });
});

describe('code and formulas', () => {
  it.each([
    ['a `code` b', 'p(a {code:code} b)'],
    ['``a ` b``', 'p({code:a ` b})'],
    ['` x `', 'p({code:x})'],
    ['`  `', 'p({code:  })'],
    ['`open', 'p(`open)'],
    ['```x```', 'code[](x)'],
    ['```py\nprint(1)\n```', 'code[py](print(1))'],
    ['```js\nunclosed()', 'code[js](unclosed())'],
    ['text ```mid', 'p(text ```mid)'],
    ['say ```a``` then', 'p(say ) code[](a) p( then)'],
    ['```MATH\nx^2\n```', 'math(x^2)'],
    ['~~~\nfence\n~~~', 'code[](fence)'],
    ['``````', 'p(``````)'],
    ['costs $5 and $6', 'p(costs $5 and $6)'],
    ['$x$ and $$y$$', 'p({math:x} and {math:y})'],
    ['$ x$', 'p($ x$)'],
    ['$x $', 'p($x $)'],
    ['$$\\frac{1}{2}$$', 'math(\\frac{1}{2})'],
    ['$$e=mc^2$$ after', 'p({math:e=mc^2} after)'],
    ['$$\na\n$$\nnext', 'math(a) p(next)'],
    ['$a\\$b$', 'p({math:a\\$b})'],
  ])('%s', (src, want) => expect(md(src)).toBe(want));
});

describe('mentions, emoji and links', () => {
  it.each([
    ['<@0042>', 'p({user:42})'],
    ['<@&7> <#9>', 'p({role:7} {channel:9})'],
    ['<@123456789012345678901>', 'p(<@123456789012345678901>)'],
    ['<@18446744073709551616>', 'p(<@18446744073709551616>)'],
    ['<@18446744073709551615>', 'p({user:18446744073709551615})'],
    ['<:kalp:12> <a:dance_2:13>', 'p({emoji:kalp:12} {emoji:a:dance_2:13})'],
    ['<:bad name:12>', 'p(<:bad name:12>)'],
    ['see https://x.example/a_(b).', 'p(see {link:https://x.example/a_(b}).)'],
    ['[w](https://x.example/a_(b))', 'p({link:https://x.example/a_(b)|w})'],
    ['[ ](https://x.example)', 'p([ ]({link:https://x.example}))'],
    ['[**b** t](https://x.example)', 'p({link:https://x.example|[b b] t})'],
    ['[a](https://x.example/a b)', 'p([a]({link:https://x.example/a} b))'],
    ['<https://x.example/q?a=1>', 'p({link:https://x.example/q?a=1})'],
    ['http:// nothing', 'p(http:// nothing)'],
    ['ftp://x.example', 'p(ftp://x.example)'],
    ['**see https://x.example**', 'p([b see {link:https://x.example}])'],
  ])('%s', (src, want) => expect(md(src)).toBe(want));

  it('finds mentioned users once each, in order, and not roles', () => {
    expect(mentionedUserIds('<@5> hi <@&6> <@7> <@5>')).toEqual(['5', '7']);
  });
});

describe('blocks', () => {
  it.each([
    ['> a\n> b', 'quote(p(a⏎b))'],
    ['>>> a\n\nb', 'quote(p(a⏎⏎b))'],
    ['>no space', 'p(>no space)'],
    ['> > inner', 'quote(p(> inner))'],
    ['# One\n## Two\n### Three\n#### Four', 'h1(One) h2(Two) h3(Three) p(#### Four)'],
    ['#nospace', 'p(#nospace)'],
    ['-# small print', 'sub(small print)'],
    ['1) a\n2) b', 'ol@1(p(a);p(b))'],
    ['3. a\n7. b', 'ol@3(p(a);p(b))'],
    ['- a\n1. b', 'ul@1(p(a)) ol@1(p(b))'],
    ['- [x] done\n- [ ] open\n- [ ]', 'ul@1([x]p(done);[ ]p(open);p([ ]))'],
    ['- a\n  - b\n    - c\n  more', 'ul@1(p(a) ul@1(p(b) ul@1(p(c))) p(more))'],
    ['- a\n\n- b', 'ul@1(p(a)) ul@1(p(b))'],
    ['a\n\nb', 'p(a⏎⏎b)'],
    ['\n\n  \nx\n\n', 'p(x)'],
    ['| a | b |\n|:-:|--:|\n| 1 |', 'table[center,right](a|b / 1|)'],
    ['a | b\n--- | :--\nx | y | z', 'table[,left](a|b / x|y)'],
    ['a | b\n-- | x-', 'p(a | b⏎-- | x-)'],
  ])('%s', (src, want) => expect(md(src)).toBe(want));

  it('refuses a table of 21 columns', () => {
    const row = Array.from({ length: 21 }, (_, i) => `c${i}`).join(' | ');
    const delim = Array.from({ length: 21 }, () => '---').join(' | ');
    expect(parseMarkup(`${row}\n${delim}`)[0].kind).toBe('p');
    const row20 = Array.from({ length: 20 }, (_, i) => `c${i}`).join(' | ');
    const delim20 = Array.from({ length: 20 }, () => '---').join(' | ');
    expect(parseMarkup(`${row20}\n${delim20}`)[0].kind).toBe('table');
  });

  it('nests lists five deep at most', () => {
    const src = Array.from({ length: 7 }, (_, d) => `${'  '.repeat(d)}- l${d}`).join('\n');
    let b = parseMarkup(src)[0];
    let depth = 0;
    let last: Block | undefined;
    while (b && b.kind === 'list') {
      depth++;
      last = b;
      b = b.items[0].c.find((x) => x.kind === 'list') as Block;
    }
    expect(depth).toBe(5);
    expect(md(src)).toContain('l4⏎- l5⏎- l6');
    expect(last).toBeDefined();
  });
});

describe('marks across lines', () => {
  it.each([
    ['a **b\nc\n\nd** e', 'p(a [b b]⏎[b c]⏎⏎[b d] e)'],
    ['**a\nb', 'p(**a⏎b)'],
    ['||a\nb||', 'p(||a⏎b||)'],
    ['*a\nb*', 'p(*a⏎b*)'],
    ['x ~~y\nz~~ **w**', 'p(x [s y]⏎[s z] [b w])'],
    ['- **a\n- b**', 'ul@1(p([b a]);p([b b]))'],
  ])('%s', (src, want) => expect(md(src)).toBe(want));
});

describe('plain mode and normalisation', () => {
  it('recognises only mentions, emoji and bare addresses', () => {
    expect(blk(parseMarkup('**x** <@1> `c` https://x.example.\n\n<https://y.example>', { plain: true }))).toBe(
      'p(**x** {user:1} `c` {link:https://x.example}.⏎⏎<{link:https://y.example}>)',
    );
    expect(parseMarkup(' \n\t', { plain: true })).toEqual([]);
  });

  it('drops bidirectional controls and internal markers', () => {
    expect(md('a\u202eb\ufdd3c\u2066d\r\ne')).toBe('p(abcd⏎e)');
  });

  it('parses a 10,000 character line quickly and completely', () => {
    // Unclosed openers of every kind: nothing pairs, everything stays text.
    const line = '*a _b ~~c ||d [e $f <g h '.repeat(450).slice(0, 10_000);
    const t0 = performance.now();
    const blocks = parseMarkup(line);
    expect(performance.now() - t0).toBeLessThan(500);
    expect(markupPlainText(blocks, { user: () => '' }, ' ')).toBe(line);
    const dollars = '$1 '.repeat(3400);
    expect(markupPlainText(parseMarkup(dollars), { user: () => '' }, ' ')).toBe(dollars);
  });
});

describe('plain text and preview', () => {
  const resolver = { user: (id: string) => (id === '1' ? 'Ada' : 'unknown user'), role: (id: string) => (id === '2' ? 'mods' : null), channel: () => null };
  it('flattens every node', () => {
    const blocks = parseMarkup('**b** ||s|| <@1> <@&2> <@&3> <#4> <:e:5> [l](https://x.example) https://y.example\n```\ncode\n```\n| h | i |\n|---|---|\n| 1 | 2 |');
    expect(markupPlainText(blocks, resolver, '\n')).toBe('b ▒▒▒ @Ada @mods @3 #4 :e: l https://y.example\ncode\nh | i\n1 | 2');
  });
  it('makes a one-line preview and drops fence languages', () => {
    expect(markupPreviewText('look:\n```ts\nlet a = 1\n```\n  done', resolver)).toBe('look: let a = 1 done');
    expect(markupPreviewText('**x** <@1>', resolver, true)).toBe('**x** @Ada');
  });
  it('tells formatting from plain text', () => {
    expect(hasFormatting(parseMarkup('just\ntext'))).toBe(false);
    expect(hasFormatting(parseMarkup('a **b**'))).toBe(true);
    expect(hasFormatting(parseMarkup('# h'))).toBe(true);
  });
});

describe('emoji-only messages', () => {
  it.each([
    ['🔥🎉🔥', 3],
    ['👍🏽', 1],
    ['👨‍👩‍👧‍👦', 1],
    ['🇹🇷', 1],
    ['🇹🇷🇩', 2],
    ['1️⃣ #⃣', 2],
    ['❤️ ok', -1],
  ])('%s counts %i', (src, n) => expect(emojiCount(src)).toBe(n));

  it('is large with 1 to 27 emoji only', () => {
    expect(isJumboEmoji(parseMarkup('😀'.repeat(27)))).toBe(true);
    expect(isJumboEmoji(parseMarkup('😀'.repeat(28)))).toBe(false);
    expect(isJumboEmoji(parseMarkup('<:a:1> 😀\n🎉'))).toBe(true);
    expect(isJumboEmoji(parseMarkup('😀 a'))).toBe(false);
    expect(isJumboEmoji(parseMarkup('**😀**'))).toBe(false);
  });

  it('keeps parse records, with their derived fields', () => {
    const r = parseRecord('$x$ ```\nA\n```');
    expect(r.math).toBe(true);
    expect(r.codes).toEqual(['A']);
    expect(parseRecord('$x$ ```\nA\n```')).toBe(r);
    expect(parseRecord('$x$', true).math).toBe(false);
  });
});
