// The sample adapter's chunk, fetched once: the page's entry asks for it as
// early as it can in the browser preview, and the adapter chosen below takes
// the same module.
let pending: Promise<typeof import('./mock')> | null = null;

export function loadSampleAdapter(): Promise<typeof import('./mock')> {
  pending ??= import('./mock').catch((e) => {
    pending = null;
    throw e;
  });
  return pending;
}
