// A small client of the W3C WebDriver protocol over plain HTTP: enough to
// drive the desktop window through WebKitGTK's driver.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(command, status, value) {
    super(`${command}: ${value?.error ?? status}: ${value?.message ?? ''}`.trim());
    this.error = value?.error;
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async start(base, capabilities, timeoutMs = 60_000) {
    const r = await request(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } }, timeoutMs);
    return new Session(base, r.sessionId);
  }

  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body).then((r) => r);
  }

  async quit() {
    try {
      await request(this.base, 'DELETE', `/session/${this.id}`, undefined, 15_000);
    } catch {
      // the program may already be gone
    }
  }

  // Runs a script in the page; `args` are passed as `arguments`.
  script(source, ...args) {
    return this.cmd('POST', '/execute/sync', { script: source, args });
  }

  async find(css) {
    const r = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return new Element(this, r[ELEMENT]);
  }

  async findAll(css) {
    const r = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return r.map((e) => new Element(this, e[ELEMENT]));
  }

  // Waits until `css` matches an element for which `test` (given the element's
  // text) holds, and returns it; fails after the bound with what was seen.
  async waitFor(css, { text = null, timeoutMs = 15_000 } = {}) {
    const until = Date.now() + timeoutMs;
    let seen = [];
    let failedLook = null;
    while (Date.now() < until) {
      // The page may replace what it just drew while the driver looks at it, and on
      // a loaded machine a look may fail with the driver's "unknown error" and no
      // message (seen as the settings first opened): the next look tells.
      const all = await this.findAll(css).catch((e) => {
        if (e.error === 'stale element reference') return [];
        if (e.error !== 'unknown error') throw e;
        failedLook = e.message;
        return [];
      });
      seen = [];
      for (const el of all) {
        let t = '';
        try {
          t = await el.text();
        } catch {
          continue;
        }
        seen.push(t);
        if (text === null || (text instanceof RegExp ? text.test(t) : t.includes(text))) return el;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`no element ${css}${text ? ` with text ${text}` : ''} within ${timeoutMs} ms; saw ${JSON.stringify(seen.slice(0, 8))}${failedLook ? `; a look failed: ${failedLook}` : ''}`);
  }

  // Waits until a script returns a truthy value; returns that value.
  async until(source, { timeoutMs = 15_000, what = source } = {}, ...args) {
    const until = Date.now() + timeoutMs;
    let last;
    while (Date.now() < until) {
      last = await this.script(source, ...args);
      if (last) return last;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`timed out waiting for ${what} (last ${JSON.stringify(last)})`);
  }

  async screenshot(timeoutMs = 10_000) {
    return Buffer.from(await request(this.base, 'GET', `/session/${this.id}/screenshot`, undefined, timeoutMs), 'base64');
  }
}

// Whether a notice (a toast) lies over the middle of the element.
const COVERED_BY_NOTICE = `(el) => {
  const r = el.getBoundingClientRect();
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !!top && !el.contains(top) && !!top.closest('.toasts, .toast');
}`;

export class Element {
  constructor(session, id) {
    this.s = session;
    this.id = id;
  }
  // A click that something else would take says what covers the element.
  async click(waitedForNotice = false) {
    try {
      return await this.s.cmd('POST', `/element/${this.id}/click`, {});
    } catch (e) {
      if (e.error !== 'element click intercepted') throw e;
      // A notice over the element goes away on its own, as a user would wait for it to.
      const covered = `return (${COVERED_BY_NOTICE})(arguments[0])`;
      if (!waitedForNotice && (await this.s.script(covered, { [ELEMENT]: this.id }).catch(() => false))) {
        await this.s
          .until(`return !(${COVERED_BY_NOTICE})(arguments[0])`, { what: 'the notice over the element to go', timeoutMs: 20_000 }, { [ELEMENT]: this.id })
          .catch(() => {});
        return this.click(true);
      }
      const cover = await this.s
        .script(
          `const el = arguments[0];
           const r = el.getBoundingClientRect();
           const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           const name = (n) => n ? n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\\s+/).join('.') : '') : 'nothing';
           return name(el) + ' at ' + Math.round(r.left) + ',' + Math.round(r.top) + ' ' + Math.round(r.width) + 'x' + Math.round(r.height) + ' is under ' + name(top) + ' in ' + name(top && top.parentElement);`,
          { [ELEMENT]: this.id },
        )
        .catch((why) => `(not found out: ${why.message})`);
      e.message += ` ${cover}`;
      throw e;
    }
  }
  text() {
    return this.s.cmd('GET', `/element/${this.id}/text`);
  }
  clear() {
    return this.s.cmd('POST', `/element/${this.id}/clear`, {});
  }
  type(text) {
    return this.s.cmd('POST', `/element/${this.id}/value`, { text });
  }
  attribute(name) {
    return this.s.cmd('GET', `/element/${this.id}/attribute/${name}`);
  }
}

async function request(base, method, path, body, timeoutMs = 30_000) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await res.json().catch(() => ({}));
  if (!res.ok || (json.value && json.value.error)) throw new WebDriverError(`${method} ${path}`, res.status, json.value);
  return json.value;
}
