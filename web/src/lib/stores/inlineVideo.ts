// The page's one video-size store, following the shell's reports from the
// moment this module loads, and its one registry of video holes.
import { adapter } from '../adapter';
import { InlineViewports } from './inlineViewports';
import { VideoSizeStore } from './videoSizes.svelte';

export const videoSizes = new VideoSizeStore();
videoSizes.attach((handler) => adapter.onVideoSize(handler));

export const inlineViewports = new InlineViewports((tiles) => adapter.setInlineViewports(tiles));
