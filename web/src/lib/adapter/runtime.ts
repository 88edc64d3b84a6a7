// What the adapter needs of the page's host: invoke a command with an
// argument object or with a byte body and headers, listen on named channels,
// the current window's functions and the application version.

export type Unlisten = () => void;

export interface WindowFunctions {
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  setTitle(title: string): Promise<void>;
  isMaximized(): Promise<boolean>;
  onResized(handler: () => void): Promise<Unlisten>;
}

export interface Runtime {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // The reply is the command's JSON value, or its bytes for commands that answer bytes.
  invokeRaw(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  listen(channel: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  window: WindowFunctions;
  appVersion(): Promise<string>;
}

// The global marker the desktop shell sets before the page's scripts run.
export const SHELL_MARKER = '__ORU_SHELL__';

export function inShell(global: Record<string, unknown> = globalThis as unknown as Record<string, unknown>): boolean {
  return global[SHELL_MARKER] === true;
}
