// The adapter singleton, chosen once when the page loads: the desktop shell's
// runtime when the shell has marked the page, the sample runtime otherwise.
// The sample adapter and its world are a separate chunk that only the
// browser preview loads.
import { createAdapter, SHELL_KIND, type Adapter } from './adapter';
import { inShell } from './runtime';
import { loadSampleAdapter } from './sample';
import { webkitRuntime } from './webkit';

export { normalizeError, ErrorCode, type ErrorReply, type FieldError } from './errors';
export { SHELL_KIND, type Adapter } from './adapter';

async function choose(): Promise<Adapter> {
  if (inShell()) return createAdapter(webkitRuntime(), { kind: SHELL_KIND, nativePushToTalk: true });
  const { createMockAdapter, mockHandle } = await loadSampleAdapter();
  const { adapter, runtime } = createMockAdapter();
  (globalThis as Record<string, unknown>).__oruMock = mockHandle(runtime);
  return adapter;
}

export const adapter: Adapter = await choose();
