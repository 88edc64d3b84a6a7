// What a code block keeps of its text: at most 2000 lines and 262144 bytes,
// each line at most 2000 characters (never splitting a surrogate pair).
export const MAX_LINES = 2000;
export const MAX_BYTES = 262_144;
export const MAX_LINE = 2000;

export function keptLines(text: string): { lines: string[]; rest: number; total: number } {
  const all = text.split('\n');
  const enc = new TextEncoder();
  const lines: string[] = [];
  let bytes = 0;
  for (const line of all) {
    if (lines.length >= MAX_LINES) break;
    const size = enc.encode(line).length + (lines.length > 0 ? 1 : 0);
    if (lines.length > 0 && bytes + size > MAX_BYTES) break;
    bytes += size;
    if (line.length > MAX_LINE) {
      let cut = MAX_LINE;
      const c = line.charCodeAt(cut - 1);
      if (c >= 0xd800 && c <= 0xdbff) cut--;
      lines.push(line.slice(0, cut) + '…');
    } else lines.push(line);
  }
  return { lines, rest: all.length - lines.length, total: all.length };
}
