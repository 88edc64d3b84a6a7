// The page's one video-size store, following the shell's reports from the
// moment this module loads, and its one registry of video holes.
import { adapter } from '../adapter';
import { InlineViewports, UnderlayPainter } from './inlineViewports';
import { VideoSizeStore } from './videoSizes.svelte';

export const videoSizes = new VideoSizeStore();
videoSizes.attach((handler) => adapter.onVideoSize(handler));

// The sample adapter draws its stand-in pictures inside the page: nothing lies under it.
export const inlineViewports = new InlineViewports((tiles) => adapter.setInlineViewports(tiles), adapter.kind === 'mock' ? null : new UnderlayPainter());
