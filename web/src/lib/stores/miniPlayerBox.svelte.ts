// Where the mini player stands while it is shown (its resting place, not a
// glide's or a drag's), for the views it floats over.
import type { Area } from '../rules/streamViews';

class MiniPlayerBox {
  rect = $state<Area | null>(null);
}

export const miniPlayerBox = new MiniPlayerBox();
