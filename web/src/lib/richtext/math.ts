// The formula engine, loaded on first use, and the outcomes of every formula
// typeset so far.
/* eslint-disable @typescript-eslint/no-explicit-any */
let engine: Promise<any> | null = null;
const outcomes = new Map<string, boolean>();
const MAX_OUTCOMES = 2000;
export const MAX_TEX = 4000;

export function loadMath(): Promise<any> {
  engine ??= Promise.all([import('katex'), import('katex/dist/katex.min.css')]).then(([m]) => m.default);
  engine.catch(() => {
    engine = null;
  });
  return engine;
}

export function outcome(tex: string, display: boolean): boolean | undefined {
  return outcomes.get((display ? 'D' : 'I') + tex);
}

function remember(key: string, ok: boolean) {
  outcomes.delete(key);
  outcomes.set(key, ok);
  if (outcomes.size > MAX_OUTCOMES) outcomes.delete(outcomes.keys().next().value!);
}

// Typesets into the element; false when the formula cannot be shown.
export async function typeset(el: HTMLElement, tex: string, display: boolean): Promise<boolean> {
  const key = (display ? 'D' : 'I') + tex;
  if (tex.length > MAX_TEX) {
    remember(key, false);
    return false;
  }
  try {
    const katex = await loadMath();
    katex.render(tex, el, { throwOnError: false, trust: false, strict: 'ignore', maxSize: 20, maxExpand: 200, output: 'htmlAndMathml', displayMode: display });
    const ok = !el.querySelector('.katex-error');
    if (!ok) el.textContent = '';
    remember(key, ok);
    return ok;
  } catch {
    el.textContent = '';
    remember(key, false);
    return false;
  }
}
