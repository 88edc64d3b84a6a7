// The code font is loaded ahead of the first message with code: the family the
// code font stack starts with must be a face the page declares (else nothing is
// loaded ahead), and a failing or missing font set must not break the page.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { firstFamily, loadCodeFont, type FontLoader } from '../../src/lib/views/common/codeFont';

const css = (name: string) => readFileSync(join(process.cwd(), 'src/styles', name), 'utf8');

function recorder(fail = false): FontLoader & { asked: string[] } {
  const asked: string[] = [];
  return {
    asked,
    load: (font: string) => {
      asked.push(font);
      return fail ? Promise.reject(new DOMException('bad font', 'SyntaxError')) : Promise.resolve([]);
    },
  };
}

describe('code font loaded ahead', () => {
  it.each([
    [`'JetBrains Mono Variable', ui-monospace, monospace`, 'JetBrains Mono Variable'],
    [`"Fira Code", monospace`, 'Fira Code'],
    [`  monospace  `, 'monospace'],
    [``, ''],
    [` , monospace`, ''],
  ])('takes the first family of %j', (stack, family) => {
    expect(firstFamily(stack)).toBe(family);
  });

  it('asks the font set for the first family only, quoted', async () => {
    const fonts = recorder();
    await loadCodeFont(`'JetBrains Mono Variable', ui-monospace, 'DejaVu Sans Mono', monospace`, fonts);
    expect(fonts.asked).toEqual(['1em "JetBrains Mono Variable"']);
  });

  it('escapes a quote in the family name', async () => {
    const fonts = recorder();
    await loadCodeFont(`'Odd"Name', monospace`, fonts);
    expect(fonts.asked).toEqual(['1em "Odd\\"Name"']);
  });

  it('resolves when the load fails, when there is no font set and when the stack is empty', async () => {
    const failing = recorder(true);
    await expect(loadCodeFont(`'Gone Mono', monospace`, failing)).resolves.toBeUndefined();
    expect(failing.asked).toHaveLength(1);
    await expect(loadCodeFont(`'Gone Mono'`, undefined)).resolves.toBeUndefined();
    const unused = recorder();
    await loadCodeFont('', unused);
    expect(unused.asked).toEqual([]);
  });

  it('starts from a face the page declares', () => {
    const stack = /--font-mono:\s*([^;]+);/.exec(css('tokens.css'))![1];
    const declared = [...css('fonts.css').matchAll(/font-family:\s*'([^']+)'/g)].map((m) => m[1]);
    expect(declared).toContain(firstFamily(stack));
  });
});
