// The picture viewer's zoom and pan: zoom between 1 and 8 about a point, and
// a pan that never lets the picture leave more of the stage empty than it
// has to.

export interface View {
  zoom: number;
  x: number; // translation of the picture's centre from the stage's centre
  y: number;
}

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 8;

export const clampZoom = (z: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));

// Keeps the picture covering as much of the stage as it can: at each axis the
// translation is at most half of what the scaled picture exceeds the stage.
export function clampPan(v: View, picture: { width: number; height: number }, stage: { width: number; height: number }): View {
  const limit = (size: number, room: number) => Math.max(0, (size * v.zoom - room) / 2);
  const lx = limit(picture.width, stage.width);
  const ly = limit(picture.height, stage.height);
  return { zoom: v.zoom, x: Math.min(lx, Math.max(-lx, v.x)), y: Math.min(ly, Math.max(-ly, v.y)) };
}

// Zooms to `zoom` keeping the picture's point under `at` (relative to the
// stage's centre) where it is.
export function zoomAbout(v: View, zoom: number, at: { x: number; y: number }): View {
  const z = clampZoom(zoom);
  if (z === MIN_ZOOM) return { zoom: z, x: 0, y: 0 };
  const k = z / v.zoom;
  return { zoom: z, x: at.x - (at.x - v.x) * k, y: at.y - (at.y - v.y) * k };
}

// The wheel's zoom factor: e to the power −deltaY × 0.0015.
export const wheelFactor = (deltaY: number) => Math.exp(-deltaY * 0.0015);

// Pictures copied through the shell may be at most this large.
export const MAX_COPY_BYTES = 8_388_608;
