import type { Plugin } from 'vite';
export interface NativePackage {
  name: string;
  version: string;
  home: string;
  license: string;
}
export interface CreditsList {
  notices: unknown[];
  groups: Array<{ license: string; texts: string[]; packages: Array<[string, string, string, string]> }>;
  counts: { shell: number; web: number };
}
export const UNSTATED: string;
export function packageOfModule(id: string): string | null;
export function debianLicence(copyright: string | null): string | null;
export function dependencyNames(field: string | null | undefined): string[];
export function nativePackages(
  devPackages: string[],
  readCopyright?: (name: string) => string | null,
  query?: (names: string[]) => Array<{ name: string; version: string; home: string; depends: string }>,
): NativePackage[];
export function readLinkedPackages(file: string): string[];
export interface CreditNotice {
  name: string;
  license: string;
  by: string;
  url: string;
  note: string;
  texts: string[];
}
export function copyrightHolder(text: string | null): string | null;
export function creditNotices(
  root: string,
  options?: {
    readCopyright?: (name: string) => string | null;
    query?: (names: string[]) => Array<{ name: string; version: string; home: string; depends: string }>;
  },
): CreditNotice[];
export function creditsList(root: string, names: string[], native?: NativePackage[], notices?: CreditNotice[]): CreditsList;
export function creditsPlugin(root: string): Plugin;
