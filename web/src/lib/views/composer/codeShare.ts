// Sharing code from the composer: as a fenced block in the message, or as a
// text file when it is long or holds fences of its own.
import { codePoints } from './text';

export const BLOCK_LIMIT = 3900;

export function sendsAsFile(code: string): boolean {
  return codePoints(code) > BLOCK_LIMIT || code.includes('```');
}

// The file's name: the typed name when it has an extension, else the typed
// name (or "kod") with the language's extension.
export function codeFileName(typed: string, extension: string): string {
  const name = typed.trim();
  if (name.includes('.')) return name;
  return `${name || 'kod'}.${extension || 'txt'}`;
}

// The message text of a code block with its caption above it.
export function codeBlockMessage(caption: string, languageId: string | null, code: string): string {
  const fence = '```' + (languageId && languageId !== 'plaintext' ? languageId : '');
  return `${caption.trim() ? `${caption.trim()}\n` : ''}${fence}\n${code}\n\`\`\``;
}

// The name of a long paste sent as a file.
export function pasteFileName(extension: string | null): string {
  return extension ? `kod.${extension}` : 'mesaj.txt';
}
