import { describe, expect, it } from 'vitest';
import { codeBlockMessage, codeFileName, pasteFileName, sendsAsFile } from '../../src/lib/views/composer/codeShare';

describe('code share', () => {
  it.each([
    ['short code', 'let a = 1;', false],
    ['3900 code points', 'ğ'.repeat(3900), false],
    ['3901 code points', 'ğ'.repeat(3901), true],
    ['code with its own fence', 'see ```js\nx\n```', true],
  ])('%s goes as a file: %s', (_n, code, file) => {
    expect(sendsAsFile(code)).toBe(file);
  });

  it.each([
    ['', 'rs', 'kod.rs'],
    ['main', 'rs', 'main.rs'],
    ['build.gradle.kts', 'rs', 'build.gradle.kts'],
    ['notes', '', 'notes.txt'],
  ])('file name from %j with extension %j is %j', (typed, ext, name) => {
    expect(codeFileName(typed, ext)).toBe(name);
  });

  it('a block carries the caption, the language and the code between fences', () => {
    expect(codeBlockMessage(' look ', 'rust', 'fn main() {}')).toBe('look\n```rust\nfn main() {}\n```');
    expect(codeBlockMessage('', 'plaintext', 'x')).toBe('```\nx\n```');
    expect(codeBlockMessage('', null, 'x')).toBe('```\nx\n```');
  });

  it('a long paste is named after its language, else as a message', () => {
    expect([pasteFileName('py'), pasteFileName(null)]).toEqual(['kod.py', 'mesaj.txt']);
  });
});
