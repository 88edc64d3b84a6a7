// What a paste or a drop onto the composer carries, read the way the window's
// engine hands it over.

/**
 * Whether a drag may bring files: real files, or a list of addresses as a file manager
 * offers. A dragged link carries its text beside its address, which a file manager's
 * list does not: the drop mark is not promised for a link that stays text.
 */
export function offersFiles(data: DataTransfer | null | undefined): boolean {
  if (!data) return false;
  return data.types.includes('Files') || (data.types.includes('text/uri-list') && !data.types.includes('text/plain'));
}

/**
 * Whether a dropped address list is a file manager's: only file addresses, or none at
 * all, as the engine hides file addresses from the page. Any other link (web, mail)
 * stays text.
 */
export function isFileList(list: string): boolean {
  return list
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#'))
    .every((l) => /^file:/i.test(l));
}

/**
 * What a drop onto the composer brings: files the page can read, a file manager's
 * list whose files only the chooser can read, or nothing of its own (text and links,
 * left to the engine to insert).
 */
export function dropKind(data: DataTransfer | null | undefined): 'files' | 'fileList' | null {
  if (!data) return null;
  if (data.files.length) return 'files';
  if (data.types.includes('text/uri-list') && isFileList(data.getData('text/uri-list'))) return 'fileList';
  return null;
}

/**
 * Whether a paste brings a file manager's copied files that the page cannot read: a
 * list of file addresses without text beside it (a copied link carries its text) and
 * no file the engine hands over. The window's engine hides the addresses themselves.
 */
export function unreadablePastedFiles(data: DataTransfer | null | undefined): boolean {
  if (!data || data.files.length) return false;
  return data.types.includes('text/uri-list') && !data.types.includes('text/plain') && isFileList(data.getData('text/uri-list'));
}

const EXTENSIONS: Record<string, string> = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp', 'image/bmp': 'bmp' };

/**
 * The pictures on the clipboard as files, for a paste whose event carried none. None
 * when the clipboard holds text as well (cells of a sheet come with a picture of
 * them): the engine's own paste inserts that text.
 */
export async function clipboardPictures(): Promise<File[]> {
  const read = navigator.clipboard?.read;
  if (!read) return [];
  const items = await navigator.clipboard.read();
  if (items.some((item) => item.types.includes('text/plain'))) return [];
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
