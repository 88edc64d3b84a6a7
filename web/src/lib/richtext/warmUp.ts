// The first message text of a kind the page draws (a code block, a quote, a
// spoiler, a task list, marks and inline code) runs code and lays out text
// that nothing drew before, and the channel that first shows it pays for that
// before its first paint. Drawn once out of sight while the page is idle, the
// same texts cost that channel what they cost every channel after it.

// Every kind of block and mark a typical channel holds, in the two ways the
// page draws message text: straight from its tree (words, marks, inline code,
// links) and through the block components (the rest).
export const WARM_TEXTS = [
  'Warm **bold** *it* __under__ ~~old~~ `code` [link](https://warm.invalid/) https://warm.invalid/\n\n> quote\n\n- [x] done\n- [ ] open',
  'Warm ||hidden|| **bold** `code` [link](https://warm.invalid/)\n\n> quote\n\n- [x] done\n- [ ] open\n\n```\nconst n = 1;\n```',
];

export interface WarmHost {
  // Draws a text in a place that is laid out but never shown; returns a
  // function that takes it away.
  draw(text: string): () => void;
  // Runs the function once the drawn texts have been through a frame;
  // returns a function that cancels it.
  afterFrame(fn: () => void): () => void;
}

// Draws the texts, then takes them away once a frame has laid them out.
// Returns a function that takes them away at once (nothing stays drawn
// whenever it is called).
export function warmTexts(host: WarmHost, texts: readonly string[] = WARM_TEXTS): () => void {
  let drawn: (() => void)[] = [];
  try {
    for (const t of texts) drawn.push(host.draw(t));
  } catch (e) {
    // what was drawn before the failure goes with it
    for (const u of drawn) u();
    throw e;
  }
  const clear = () => {
    const undraw = drawn;
    drawn = [];
    for (const u of undraw) u();
  };
  const stop = host.afterFrame(clear);
  return () => {
    stop();
    clear();
  };
}
