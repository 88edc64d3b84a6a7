// The characters the user's keyboard layout puts on each key, where the
// system reports them (null elsewhere).
export async function keyboardLayout(): Promise<ReadonlyMap<string, string> | null> {
  const kb = (navigator as unknown as { keyboard?: { getLayoutMap?: () => Promise<ReadonlyMap<string, string>> } }).keyboard;
  try {
    return (await kb?.getLayoutMap?.()) ?? null;
  } catch {
    return null;
  }
}
