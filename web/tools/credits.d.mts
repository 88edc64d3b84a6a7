import type { Plugin } from 'vite';
export function packageOfModule(id: string): string | null;
export function creditsList(root: string, names: string[]): unknown;
export function creditsPlugin(root: string): Plugin;
