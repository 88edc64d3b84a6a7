import { describe, expect, it } from 'vitest';
import { dropKind, offersFiles, unreadablePastedFiles } from '../../src/lib/views/composer/transfer';

// A drag's data as the engine hands it to the page: its types, its files and the
// text of each type (a file manager's list reads empty in the window's engine).
function drag(types: string[], data: Record<string, string> = {}, files = 0): DataTransfer {
  return { types, files: { length: files }, getData: (t: string) => data[t] ?? '' } as unknown as DataTransfer;
}

describe('what a drop onto the composer brings', () => {
  it.each([
    ['real files', drag(['Files'], {}, 1), 'files'],
    ['a file manager list the engine hides', drag(['text/uri-list', 'text/html']), 'fileList'],
    ['a file manager list the page can read', drag(['text/uri-list'], { 'text/uri-list': 'file:///home/me/a.png\r\nfile:///home/me/b.png\r\n' }), 'fileList'],
    ['a web link', drag(['text/uri-list', 'text/plain'], { 'text/uri-list': 'https://example.com/page', 'text/plain': 'https://example.com/page' }), null],
    ['a mail link', drag(['text/uri-list', 'text/plain'], { 'text/uri-list': 'mailto:a@example.com\r\n' }), null],
    ['a file beside a web link', drag(['text/uri-list'], { 'text/uri-list': 'file:///a.png\nhttps://example.com/' }), null],
    ['plain text', drag(['text/plain'], { 'text/plain': 'file:///not/a/list' }), null],
  ])('%s', (_, data, kind) => {
    expect(dropKind(data)).toBe(kind);
  });

  it.each([
    ['real files', drag(['Files']), true],
    ['a file manager list', drag(['text/uri-list', 'text/html']), true],
    ['a link, which carries its text', drag(['text/uri-list', 'text/plain']), false],
    ['text', drag(['text/plain']), false],
  ])('the drop mark for %s: %s', (_, data, shown) => {
    expect(offersFiles(data)).toBe(shown);
  });
});

describe('a paste of files the page cannot read', () => {
  it.each([
    ['a file manager list the engine hides', drag(['text/uri-list']), true],
    ['a file manager list the page can read', drag(['text/uri-list'], { 'text/uri-list': 'file:///home/me/a.png\r\n' }), true],
    ['files the engine hands over', drag(['Files', 'text/uri-list'], {}, 1), false],
    ['a copied link, which carries its text', drag(['text/uri-list', 'text/plain'], { 'text/uri-list': 'https://example.com/' }), false],
    ['a web link list without text', drag(['text/uri-list'], { 'text/uri-list': 'https://example.com/' }), false],
    ['text', drag(['text/plain']), false],
    ['a picture with nothing behind it', drag([]), false],
  ])('%s', (_, data, unreadable) => {
    expect(unreadablePastedFiles(data)).toBe(unreadable);
  });
});
