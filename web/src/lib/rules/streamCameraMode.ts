// The default place of a sharer's camera, as the voice settings page edits
// it: "corner" shows it on their stream, "separate" (the default) as a tile
// of its own. It shares its stored record with the per-user choices, which a
// change of the mode keeps as they are.
export const STREAM_CAMERA_KEY = 'oru.streamCamera';
export type StreamCameraMode = 'separate' | 'corner';

function parse(raw: string | null): Record<string, unknown> | null {
  try {
    const v = raw == null ? null : JSON.parse(raw);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

export const readStreamCameraMode = (raw: string | null): StreamCameraMode => (parse(raw)?.mode === 'corner' ? 'corner' : 'separate');

// The stored text with the mode replaced; a malformed record starts over.
export function withStreamCameraMode(raw: string | null, mode: StreamCameraMode): string {
  return JSON.stringify({ ...(parse(raw) ?? {}), mode });
}
