// The page's side of the warm-up (see warmUp.ts): the texts are drawn by the
// message text component in a box that is laid out but hidden, inert and left
// out of the accessibility tree, and the box goes with them.
import { mount, unmount } from 'svelte';
import { afterPaint } from '../views/common/afterPaint';
import { whenIdle } from '../views/common/whenIdle';
import RichText from './RichText.svelte';
import { warmTexts } from './warmUp';

let warmed = false;

// Once a page's life, when the page is idle: the drawing waits for it, and a
// later sign-in finds the code already run. Returns a function that cancels it.
export function warmMessageTexts(doc: Document = document): () => void {
  if (warmed) return () => {};
  let stop: (() => void) | null = null;
  const stopIdle = whenIdle(() => {
    if (warmed) return;
    warmed = true;
    const box = doc.createElement('div');
    box.setAttribute('aria-hidden', 'true');
    box.inert = true;
    box.style.cssText = 'position:fixed;left:0;top:0;width:40rem;visibility:hidden;pointer-events:none;z-index:-1;';
    doc.body.appendChild(box);
    let undraw: () => void;
    try {
      undraw = warmTexts({
        draw(text) {
          // not kept in the parse cache: no message holds these texts
          const c = mount(RichText, { target: box, props: { content: text, transient: true } });
          return () => void unmount(c);
        },
        afterFrame: (fn) =>
          afterPaint(() => {
            fn();
            box.remove();
          }),
      });
    } catch (e) {
      // a text that cannot be drawn leaves no box behind; the failure still shows
      box.remove();
      throw e;
    }
    stop = () => {
      undraw();
      box.remove();
    };
  });
  return () => {
    stopIdle();
    stop?.();
  };
}
