// The geometry of the image cropper: the frame for each kind of picture, the
// image's place under it and the rectangle of the image that is kept.
export type CropKind = 'avatar' | 'icon' | 'banner' | 'guild-banner';

export interface CropSpec {
  circular: boolean;
  aspect: number; // width ÷ height
  outputWidth: number;
}

export const CROP_KINDS: Record<CropKind, CropSpec> = {
  avatar: { circular: true, aspect: 1, outputWidth: 512 },
  icon: { circular: true, aspect: 1, outputWidth: 512 },
  banner: { circular: false, aspect: 7 / 2, outputWidth: 1400 },
  'guild-banner': { circular: false, aspect: 5 / 2, outputWidth: 1500 },
};

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 4;

export interface Frame {
  width: number;
  height: number;
  stageHeight: number;
}

// The frame inside a stage of the given width.
export function cropFrame(kind: CropKind, stageWidth: number): Frame {
  const shape = CROP_KINDS[kind];
  const width = Math.max(1, shape.circular ? Math.min(stageWidth - 64, 256) : stageWidth - 40);
  const height = width / shape.aspect;
  return { width, height, stageHeight: height + (shape.circular ? 64 : 96) };
}

export const clampZoom = (z: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Number.isFinite(z) ? z : MIN_ZOOM));

// Image pixels per frame pixel at zoom 1: the image just covers the frame.
export const baseScale = (frame: Frame, imageWidth: number, imageHeight: number) =>
  Math.max(frame.width / imageWidth, frame.height / imageHeight);

// The image's top-left corner relative to the frame's, in frame pixels.
export interface Offset {
  x: number;
  y: number;
}

// Keeps the frame inside the drawn image.
export function clampOffset(o: Offset, frame: Frame, drawnWidth: number, drawnHeight: number): Offset {
  const clamp = (v: number, lo: number) => Math.min(0, Math.max(lo, v));
  return { x: clamp(o.x, frame.width - drawnWidth), y: clamp(o.y, frame.height - drawnHeight) };
}

// The offset that centres the image under the frame.
export const centred = (frame: Frame, drawnWidth: number, drawnHeight: number): Offset => ({
  x: (frame.width - drawnWidth) / 2,
  y: (frame.height - drawnHeight) / 2,
});

// Zooming from one scale to another keeps the image point under `at` (frame pixels) in place.
export function zoomAbout(o: Offset, at: Offset, fromScale: number, toScale: number): Offset {
  const k = toScale / fromScale;
  return { x: at.x - (at.x - o.x) * k, y: at.y - (at.y - o.y) * k };
}

export const wheelFactor = (deltaY: number) => Math.exp(-deltaY * 0.0015);

export interface Crop {
  // the kept rectangle in image pixels
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  // the size of the picture made from it
  width: number;
  height: number;
}

export function cropRect(kind: CropKind, frame: Frame, o: Offset, scale: number): Crop {
  const shape = CROP_KINDS[kind];
  const sw = frame.width / scale;
  const sh = frame.height / scale;
  const width = Math.max(1, Math.min(shape.outputWidth, Math.round(sw)));
  return { sx: -o.x / scale, sy: -o.y / scale, sw, sh, width, height: Math.max(1, Math.round(width / shape.aspect)) };
}
