// Message text made only of words, marks, line breaks, inline code, links and
// the plain block kinds (paragraphs, headings, small text, quotes, lists) is
// drawn straight from its parse tree with the page's own node calls, the same
// nodes the block and inline components make, without their loops, branches
// and markers per node: a channel's first frame builds a screenful of messages,
// and those were most of each row's cost. No markup text is made or parsed;
// every text goes in as a text node and every address as an attribute value.
// Anything else (mentions, spoilers, custom emoji, formulas, code blocks,
// tables) goes through the components.
import type { Block, Inline } from './tree';

const BULLETS = ['disc', 'circle', 'square'];

function inlinesDrawable(list: readonly Inline[]): boolean {
  for (const n of list) {
    switch (n.kind) {
      case 'text':
      case 'br':
      case 'code':
        break;
      case 'b':
      case 'i':
      case 'u':
      case 's':
        if (!inlinesDrawable(n.c)) return false;
        break;
      case 'link':
        if (n.c && !inlinesDrawable(n.c)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

// Whether every node of `blocks` is one this module draws.
export function drawable(blocks: readonly Block[]): boolean {
  for (const b of blocks) {
    switch (b.kind) {
      case 'p':
      case 'h':
      case 'sub':
        if (!inlinesDrawable(b.c)) return false;
        break;
      case 'quote':
        if (!drawable(b.c)) return false;
        break;
      case 'list':
        for (const it of b.items) if (!drawable(it.c)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

export interface DrawContext {
  inlineFirst: boolean;
  inlineLast: boolean;
  taskDone: string;
  taskOpen: string;
  // the title of a bare address: where it leads
  opens: (href: string) => string;
  onlabelled: (e: MouseEvent, href: string, label: Inline[]) => void;
  onbare: (e: MouseEvent, href: string) => void;
}

const MARK_TAG = { b: 'strong', i: 'em', u: 'u', s: 's' } as const;

function drawInlines(doc: Document, into: Node, list: readonly Inline[], ctx: DrawContext): void {
  for (const n of list) {
    switch (n.kind) {
      case 'text':
        into.appendChild(doc.createTextNode(n.v));
        break;
      case 'br':
        into.appendChild(doc.createElement('br'));
        break;
      case 'b':
      case 'i':
      case 'u':
      case 's': {
        const el = doc.createElement(MARK_TAG[n.kind]);
        drawInlines(doc, el, n.c, ctx);
        into.appendChild(el);
        break;
      }
      case 'code': {
        const el = doc.createElement('code');
        el.className = 'inline-code';
        el.textContent = n.v;
        into.appendChild(el);
        break;
      }
      case 'link': {
        const a = doc.createElement('a');
        const href = n.href;
        const label = n.c;
        if (label) {
          a.className = 'link';
          a.href = href;
          a.title = href;
          a.rel = 'noreferrer noopener';
          drawInlines(doc, a, label, ctx);
          a.addEventListener('click', (e) => ctx.onlabelled(e, href, label));
        } else {
          a.className = 'link bare';
          a.dir = 'ltr';
          a.href = href;
          a.title = ctx.opens(href);
          a.rel = 'noreferrer noopener';
          a.textContent = href;
          a.addEventListener('click', (e) => ctx.onbare(e, href));
        }
        into.appendChild(a);
        break;
      }
      default:
        throw new Error(`rich text: no drawing for ${n.kind}`);
    }
  }
}

// Draws `blocks` into `into` as the block components would: `inlineFirst` and
// `inlineLast` make the first and last paragraphs run inline with what stands
// beside the text (the compact row's header, the edited mark).
export function drawBlocks(doc: Document, into: Node, blocks: readonly Block[], ctx: DrawContext, depth = 0): void {
  const last = blocks.length - 1;
  blocks.forEach((b, i) => {
    switch (b.kind) {
      case 'p': {
        const inline = (ctx.inlineFirst && i === 0) || (ctx.inlineLast && i === last);
        const el = doc.createElement(inline ? 'span' : 'p');
        if (inline) el.className = 'p inline';
        el.dir = 'auto';
        drawInlines(doc, el, b.c, ctx);
        into.appendChild(el);
        break;
      }
      case 'h': {
        const el = doc.createElement(`h${b.level}`);
        el.dir = 'auto';
        drawInlines(doc, el, b.c, ctx);
        into.appendChild(el);
        break;
      }
      case 'sub': {
        const el = doc.createElement('p');
        el.className = 'sub';
        el.dir = 'auto';
        drawInlines(doc, el, b.c, ctx);
        into.appendChild(el);
        break;
      }
      case 'quote': {
        const el = doc.createElement('blockquote');
        drawBlocks(doc, el, b.c, { ...ctx, inlineFirst: false, inlineLast: false }, depth);
        into.appendChild(el);
        break;
      }
      case 'list': {
        const list = doc.createElement(b.ordered ? 'ol' : 'ul');
        if (b.ordered) list.setAttribute('start', String(b.start));
        else list.style.listStyleType = BULLETS[depth % 3];
        const inner = { ...ctx, inlineFirst: true, inlineLast: false };
        for (const it of b.items) {
          const li = doc.createElement('li');
          if (it.task !== null) {
            li.className = 'task';
            const box = doc.createElement('span');
            box.className = it.task ? 'box done' : 'box';
            box.setAttribute('role', 'img');
            box.setAttribute('aria-label', it.task ? ctx.taskDone : ctx.taskOpen);
            li.appendChild(box);
          }
          // the space the template leaves between the box and the item's text
          li.appendChild(doc.createTextNode(' '));
          drawBlocks(doc, li, it.c, inner, depth + 1);
          list.appendChild(li);
        }
        into.appendChild(list);
        break;
      }
      default:
        throw new Error(`rich text: no drawing for ${b.kind}`);
    }
  });
}
