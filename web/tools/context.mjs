// The content security policy of the two pages and the script hash sources it
// admits. Shared by the C++ generator and the local page server, so that the
// page a browser test loads runs under exactly the policy the program sends.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

export const STYLE_NONCE_PLACEHOLDER = '__ORU_STYLE_NONCE__';

export function readDeploy(path) {
  const d = JSON.parse(readFileSync(path, 'utf8'));
  for (const o of [d.serviceWebOrigin, d.serverOrigin, ...d.gifMediaHosts]) {
    if (!/^https:\/\/[a-z0-9.-]+(:\d+)?$/.test(o)) throw new Error(`deploy: not an https origin: ${o}`);
  }
  return d;
}

// Every file below dir, as page-absolute keys ("/index.html", "/assets/x.js"), sorted.
export function listFiles(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else out.push('/' + relative(dir, p).split(sep).join('/'));
    }
  };
  walk(dir);
  return out.sort();
}

export function hashSource(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

// Directive list in the order the pages send it; the script hashes join
// script-src and a per-response nonce joins style-src.
export function directives(deploy, { dev = false } = {}) {
  const connect = ["'self'"];
  if (dev) connect.push(`ws://localhost:${deploy.devServerPort}`);
  return [
    ['default-src', ["'self'"]],
    ['script-src', ["'self'"]],
    ['style-src', ["'self'", "'unsafe-inline'"]],
    ['img-src', ["'self'", 'data:', 'blob:', deploy.serviceWebOrigin, deploy.serverOrigin, 'https:']],
    ['font-src', ["'self'", 'data:']],
    ['connect-src', connect],
    ['media-src', ['blob:', ...deploy.gifMediaHosts]],
    ['object-src', ["'none'"]],
    ['base-uri', ["'none'"]],
    ['form-action', ["'none'"]],
    ['frame-ancestors', ["'none'"]],
  ];
}

export function policyText(dirs) {
  return dirs.map(([k, v]) => `${k} ${v.join(' ')}`).join('; ');
}

export function pagePolicy(deploy, scriptHashes, { dev = false, nonce = null } = {}) {
  const dirs = directives(deploy, { dev }).map(([k, v]) => {
    if (k === 'script-src') return [k, [...v, ...scriptHashes]];
    if (k === 'style-src' && nonce) return [k, [...v, `'nonce-${nonce}'`]];
    return [k, v];
  });
  return policyText(dirs);
}

export function contentType(path, bytes) {
  if (path.endsWith('.html')) return 'text/html';
  if (path.endsWith('.js')) return 'text/javascript';
  if (path.endsWith('.css')) return 'text/css';
  if (path.endsWith('.svg')) return 'image/svg+xml';
  const magic = bytes.subarray(0, 4).toString('latin1');
  if (magic === 'wOF2' || magic === 'wOFF') return 'application/font-woff';
  if (magic === '\x89PNG') return 'image/png';
  return 'application/octet-stream';
}
