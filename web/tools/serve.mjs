#!/usr/bin/env node
// Serves the built pages on a loopback port the way the program serves its
// embedded files: the same content types, the same fallbacks and the same
// content security policy. Without the desktop shell the pages run on the
// sample adapter.
//
//   node tools/serve.mjs [--dist <dir>] [--port <n>]
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { contentType, hashSource, listFiles, pagePolicy, readDeploy, STYLE_NONCE_PLACEHOLDER } from './context.mjs';

const webDir = join(dirname(fileURLToPath(import.meta.url)), '..');

export function startServer({ dist, port = 0, host = '127.0.0.1' } = {}) {
  const deploy = readDeploy(join(webDir, 'deploy.json'));
  const files = new Map(listFiles(dist).map((k) => [k, readFileSync(join(dist, k))]));
  const hashes = [...files].filter(([k]) => k.endsWith('.js')).map(([, b]) => hashSource(b));
  const resolve = (path) => {
    for (const p of [path, `${path}.html`, `${path}/index.html`, '/index.html']) if (files.has(p)) return p;
    return null;
  };
  const server = createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent((req.url ?? '/').split(/[?#]/)[0]);
    } catch {
      // a malformed escape names no file
      res.writeHead(400, { 'Content-Type': 'text/plain' }).end('bad request');
      return;
    }
    const key = resolve(path);
    if (!key) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    let body = files.get(key);
    const type = contentType(key, body);
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type === 'text/html') {
      let text = body.toString('utf8');
      let nonce = null;
      if (text.includes(STYLE_NONCE_PLACEHOLDER)) {
        nonce = randomBytes(16).toString('base64');
        text = text.split(STYLE_NONCE_PLACEHOLDER).join(nonce);
      }
      body = Buffer.from(text, 'utf8');
      headers['Content-Security-Policy'] = pagePolicy(deploy, hashes, { nonce });
    }
    res.writeHead(200, headers).end(body);
  });
  return new Promise((resolvePromise, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const { port: bound } = server.address();
      resolvePromise({ server, url: `http://${host}:${bound}/` });
    });
  });
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
  };
  const dist = arg('--dist', join(webDir, 'dist'));
  if (!existsSync(join(dist, 'index.html'))) {
    console.error(`serve: no built pages in ${dist}`);
    process.exit(1);
  }
  const { url } = await startServer({ dist, port: Number(arg('--port', '0')) });
  console.log(`The front end runs on the sample adapter at ${url}`);
}
