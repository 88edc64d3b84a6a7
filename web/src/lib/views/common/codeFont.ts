// The code font is a web font that nothing on the first screens uses: left to
// itself, the engine loads and decodes it while laying out the first message
// with code in it, and that channel's first paint waits for it. Loaded ahead,
// once start-up has settled, that paint finds it ready.

export interface FontLoader {
  load(font: string, text?: string): Promise<unknown>;
}

// The first family of a CSS font stack, without its quotes: '' when there is none.
export function firstFamily(stack: string): string {
  const first = stack.split(',')[0]?.trim() ?? '';
  return first.replace(/^(['"])(.*)\1$/, '$2').trim();
}

// Loads the faces of the stack's first family that Latin text needs (the
// default text, a space, selects the Latin file; other scripts load on use).
// Never fails: a font that does not load is drawn with the next family anyway.
export async function loadCodeFont(stack: string, fonts: FontLoader | undefined): Promise<void> {
  const family = firstFamily(stack);
  if (!family || !fonts) return;
  try {
    await fonts.load(`1em "${family.replace(/["\\]/g, '\\$&')}"`);
  } catch {
    // the next family of the stack draws the code
  }
}

// The page's own code font stack and font set.
export function loadPageCodeFont(doc: Document = document): Promise<void> {
  const stack = getComputedStyle(doc.documentElement).getPropertyValue('--font-mono');
  return loadCodeFont(stack, doc.fonts as FontLoader | undefined);
}
