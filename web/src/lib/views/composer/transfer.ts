// What a paste or a drop onto the composer carries, read the way the window's
// engine hands it over.

/** Whether a drag may bring files: real files, or a list of addresses as a file manager offers. */
export function offersFiles(data: DataTransfer | null | undefined): boolean {
  if (!data) return false;
  return data.types.includes('Files') || data.types.includes('text/uri-list');
}

/**
 * Whether a dropped address list holds only web links (which stay text). An empty
 * list counts as local: the engine hides file addresses from the page.
 */
export function isWebLinkList(list: string): boolean {
  const lines = list
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#'));
  return lines.length > 0 && lines.every((l) => /^https?:\/\//i.test(l));
}

const EXTENSIONS: Record<string, string> = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp', 'image/bmp': 'bmp' };

/** The pictures on the clipboard as files, for a paste whose event carried none. */
export async function clipboardPictures(): Promise<File[]> {
  const read = navigator.clipboard?.read;
  if (!read) return [];
  const items = await navigator.clipboard.read();
  const out: File[] = [];
  for (const item of items) {
    // One picture per item: a copier offers the same picture in several formats, the
    // first is its own.
    const type = item.types.find((t) => t.startsWith('image/'));
    if (!type) continue;
    const blob = await item.getType(type);
    out.push(new File([blob], `image.${EXTENSIONS[type] ?? 'png'}`, { type }));
  }
  return out;
}
