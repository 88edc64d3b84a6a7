// A sharer's camera placed on their stream: the choices kept on this device
// (whether it is merged by default or per person, its corner and size), the
// size steps, and the geometry of the corner picture inside the stream's
// picture, kept clear of the tile's bars and dragged within the picture.
import { CORNERS, nearestCorner, type Area, type Corner } from './streamViews';

export const STREAM_CAMERA_KEY = 'oru.streamCamera';
export type StreamCameraMode = 'separate' | 'corner';

export interface CameraPlacement {
  merged: boolean;
  corner: Corner;
  size: number;
}
export interface StreamCameraChoices {
  mode: StreamCameraMode;
  users: Record<string, CameraPlacement>;
}

export const CAMERA_SIZE_MIN = 0.16;
export const CAMERA_SIZE_MAX = 0.4;
export const CAMERA_SIZE_DEFAULT = 0.22;
export const CAMERA_SIZE_STEPS = { s: 0.16, m: 0.22, l: 0.3 } as const;
export type CameraSizeStep = keyof typeof CAMERA_SIZE_STEPS;
const STEP_ORDER: readonly CameraSizeStep[] = ['s', 'm', 'l'];

// The corner picture's constants, in CSS pixels.
export const CORNER_INSET = 12;
export const CORNER_RING = 2;
export const CORNER_RADIUS = 6;
export const CORNER_MIN_WIDTH = 40;
// Below these picture widths the corner's buttons go (the size button first).
export const CORNER_BUTTONS_MIN = 72;
export const CORNER_SIZE_BUTTON_MIN = 88;
// A press must travel this far before it drags.
export const DRAG_START_PX = 4;

const clampSize = (v: number) => Math.min(CAMERA_SIZE_MAX, Math.max(CAMERA_SIZE_MIN, v));

export function readStreamCamera(raw: string | null): StreamCameraChoices {
  /* eslint-disable-next-line @typescript-eslint/no-explicit-any */
  let v: any = null;
  try {
    v = raw ? JSON.parse(raw) : null;
  } catch {
    v = null;
  }
  const users: Record<string, CameraPlacement> = {};
  const given = v && typeof v === 'object' && v.users && typeof v.users === 'object' && !Array.isArray(v.users) ? v.users : {};
  for (const [id, e] of Object.entries(given)) {
    /* eslint-disable-next-line @typescript-eslint/no-explicit-any */
    const r = e as any;
    if (!/^\d+$/.test(id) || !r || typeof r !== 'object' || typeof r.merged !== 'boolean') continue;
    users[id] = {
      merged: r.merged,
      corner: CORNERS.includes(r.corner) ? r.corner : 'br',
      size: typeof r.size === 'number' && Number.isFinite(r.size) ? clampSize(r.size) : CAMERA_SIZE_DEFAULT,
    };
  }
  return { mode: v?.mode === 'corner' ? 'corner' : 'separate', users };
}

// A person's placement: their entry, or the default of the mode.
export function placementOf(choices: StreamCameraChoices, userId: string): CameraPlacement {
  return choices.users[userId] ?? { merged: choices.mode === 'corner', corner: 'br', size: CAMERA_SIZE_DEFAULT };
}

// The step nearest a size (the smaller one on a tie).
export function sizeStep(size: number): CameraSizeStep {
  let best: CameraSizeStep = 's';
  for (const k of STEP_ORDER) if (Math.abs(CAMERA_SIZE_STEPS[k] - size) < Math.abs(CAMERA_SIZE_STEPS[best] - size)) best = k;
  return best;
}

// Cycling the size: from the nearest step to the next (s → m → l → s).
export function nextSize(size: number): number {
  const i = STEP_ORDER.indexOf(sizeStep(size));
  return CAMERA_SIZE_STEPS[STEP_ORDER[(i + 1) % STEP_ORDER.length]];
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The largest rectangle of the aspect centred in the tile.
export function streamPicture(tileW: number, tileH: number, aspect: number | null): Rect {
  const a = aspect && aspect > 0 && Number.isFinite(aspect) ? aspect : 16 / 9;
  const W = Math.max(0, tileW);
  const H = Math.max(0, tileH);
  let width = W;
  let height = width / a;
  if (height > H) {
    height = H;
    width = height * a;
  }
  return { x: (W - width) / 2, y: (H - height) / 2, width, height };
}

// The aspect the corner picture uses until the camera reports its own.
export const cameraAspectOr = (reported: number | null, portraitSource: boolean) => (reported && reported > 0 ? reported : portraitSource ? 9 / 16 : 16 / 9);

export interface CornerClearance {
  variant: 'stage' | 'tile' | 'mini';
  // the stage variant's bars are showing
  bars: boolean;
  // several tiles share the stage and it is not full screen
  several: boolean;
  // the tile variant is hovered
  hovered: boolean;
}

// The corner picture's size in the picture: a share of its width (a portrait
// camera narrower by its aspect), never under the smallest width, never over
// the picture less the insets, its aspect kept.
export function cornerSize(picture: Rect, size: number, cameraAspect: number): { width: number; height: number } {
  const a = cameraAspect > 0 ? cameraAspect : 16 / 9;
  let width = picture.width * size * (a < 1 ? a : 1);
  width = Math.max(width, Math.min(CORNER_MIN_WIDTH, 0.4 * picture.width));
  width = Math.min(width, picture.width - 2 * CORNER_INSET, (picture.height - 2 * CORNER_INSET) * a);
  width = Math.max(0, width);
  return { width, height: width / a };
}

// Where the corner picture sits: at its corner, 12 from the picture's edges,
// moved clear of the bars that show, and never outside the picture.
export function cornerRect(picture: Rect, corner: Corner, size: number, cameraAspect: number, clear: CornerClearance): Rect {
  const { width, height } = cornerSize(picture, size, cameraAspect);
  const right = corner === 'tr' || corner === 'br';
  const bottom = corner === 'bl' || corner === 'br';
  const x = right ? picture.x + picture.width - CORNER_INSET - width : picture.x + CORNER_INSET;
  let y = bottom ? picture.y + picture.height - CORNER_INSET - height : picture.y + CORNER_INSET;
  if (clear.variant === 'stage') {
    if (!bottom && (clear.bars || clear.several)) y = Math.max(y, 48);
    if (bottom && clear.bars) y -= 62;
  } else if (clear.variant === 'tile' && bottom && clear.hovered) y -= 44;
  return { ...clampInto(picture, x, y, width, height), width, height };
}

// A dragged corner picture's place, held within the picture.
export function dragWithin(picture: Rect, x: number, y: number, width: number, height: number): { x: number; y: number } {
  return clampInto(picture, x, y, width, height);
}

function clampInto(picture: Rect, x: number, y: number, width: number, height: number): { x: number; y: number } {
  const cx = Math.min(Math.max(x, picture.x), picture.x + Math.max(0, picture.width - width));
  const cy = Math.min(Math.max(y, picture.y), picture.y + Math.max(0, picture.height - height));
  return { x: cx, y: cy };
}

// The corner a released drag snaps to: the one nearest the picture's centre point.
export function snapCorner(picture: Rect, placed: Rect): Corner {
  const area: Area = { left: picture.x, top: picture.y, width: picture.width, height: picture.height };
  return nearestCorner(area, placed.x + placed.width / 2, placed.y + placed.height / 2);
}

// The shell's names of the corners in viewer windows.
export const VIEWER_CORNERS: Record<Corner, string> = { tl: 'topLeft', tr: 'topRight', bl: 'bottomLeft', br: 'bottomRight' };
