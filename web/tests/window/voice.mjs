// Two people talk in the real window: the desktop program and an oru-cli user, each
// on a private PulseAudio server, against the stand-in chat service and the stand-in
// media server. The window's user joins the demo guild's voice channel from the
// channel list, sees the voice view with both participants and the other one's
// speaking ring (a tone plays into the other one's microphone), mutes from the user
// panel and leaves. Run it like run.mjs, inside an X server and a D-Bus session:
//
//   node tests/window/voice.mjs --oru <oru> --server <oru-chat-server>
//        --media <oru-media-server> --cli <oru-cli> [--shots <dir>]
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { PASSWORD, api, newAccount, problems, rest, session, setUp, shot, signIn, startChild, stop, tearDown } from './harness.mjs';
import { signsIn } from './account.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};

// Generous bounds: a loaded 2-core machine connects media slowly.
const MEDIA_MS = 60_000;

let home;
let media;
let cli;
let tone;
const pulses = [];

// A private PulseAudio server: a null sink "speaker" as the default output and a
// null sink "mic" whose monitor is the default input.
async function startPulse(name) {
  const dir = join(home, name);
  const socket = join(dir, 'native');
  const config = join(dir, 'server.pa');
  const env = { HOME: dir, XDG_RUNTIME_DIR: dir, PATH: process.env.PATH };
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    config,
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1\n` +
      'load-module module-null-sink sink_name=speaker rate=48000\n' +
      'load-module module-null-sink sink_name=mic rate=48000\n' +
      'set-default-sink speaker\nset-default-source mic.monitor\n',
  );
  const { child } = await startChild('pulseaudio', ['-n', '-F', config, '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes', '--log-target=stderr', '--log-level=error'], { env, match: null });
  pulses.push(child);
  const server = `unix:${socket}`;
  // answers once it has loaded its modules
  const until = Date.now() + 30_000;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const p = spawn('pactl', ['-s', server, 'info'], { stdio: 'ignore', env });
      p.once('exit', (code) => resolve(code === 0));
      p.once('error', () => resolve(false));
    });
    if (ok) return server;
    if (Date.now() > until) throw new Error(`pulseaudio ${name} did not answer`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A 440 Hz tone in bursts (400 ms on, 200 ms off) into a server's microphone, paced
// by the sink, until it is stopped.
function playTone(server) {
  const p = spawn('pacat', ['--playback', '--device=mic', '--format=s16le', '--rate=48000', '--channels=1', '--raw', '--latency-msec=40'], {
    env: { ...process.env, PULSE_SERVER: server },
    stdio: ['pipe', 'ignore', 'ignore'],
    detached: true,
  });
  const period = 48000 * 0.6;
  const chunk = Buffer.alloc(480 * 2);
  let n = 0;
  const fill = () => {
    for (let i = 0; i < 480; i++, n++) {
      const inBurst = n % period < 48000 * 0.4;
      chunk.writeInt16LE(inBurst ? Math.round(16000 * Math.sin((2 * Math.PI * 440 * n) / 48000)) : 0, i * 2);
    }
    return Buffer.from(chunk);
  };
  const pump = () => {
    while (p.stdin.writable && p.stdin.write(fill()));
  };
  p.stdin.on('drain', pump);
  p.stdin.on('error', () => {});
  pump();
  return p;
}

// oru-cli as the second participant: one JSON command per line, replies and events
// as JSON lines.
class Cli {
  constructor(child, lines) {
    this.child = child;
    this.lines = lines;
    this.next = 1;
  }
  static async start(path, server) {
    const data = join(home, 'cli');
    const { child, lines } = await startChild(path, ['--data', data, '--credentials', 'memory'], {
      env: { ...process.env, PULSE_SERVER: server },
      match: null,
      input: true,
    });
    return new Cli(child, lines);
  }
  async waitLine(test, what, timeoutMs = 30_000) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const found = this.lines.find(test);
      if (found) return found;
      if (Date.now() > until) throw new Error(`oru-cli: no ${what} within ${timeoutMs} ms; last lines: ${this.lines.slice(-5).join(' | ')}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  async call(command, args = {}, timeoutMs = MEDIA_MS) {
    const id = this.next++;
    this.child.stdin.write(`${JSON.stringify({ id, command, args })}\n`);
    const line = await this.waitLine((l) => l.startsWith(`{"id":${id},`), `reply to ${command}`, timeoutMs);
    const reply = JSON.parse(line);
    assert.ok(!reply.error, `${command}: ${line}`);
    return reply;
  }
}

// The members the voice view shows, and which of them have the speaking ring.
const VIEW = `const seen = [...document.querySelectorAll('.person[data-user]')]
  .filter((e) => !e.closest('.voice'))
  .map((e) => ({ user: e.dataset.user, speaking: e.classList.contains('speaking') }));`;

describe('a voice call in the desktop window', () => {
  let voiceChannel;
  let guildId;
  let otherId;
  let meId;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'oru-window-voice-'));
    const windowPulse = await startPulse('pulse-window');
    const cliPulse = await startPulse('pulse-cli');
    // The media server with a fresh key shared with the chat service, which it tells
    // when someone leaves a room for good.
    const key = join(home, 'media-key');
    writeFileSync(key, 'k'.repeat(48));
    chmodSync(key, 0o600);
    const webhook = join(home, 'webhook');
    writeFileSync(webhook, '');
    const started = await startChild(arg('--media'), ['--media-key-file', key, '--test-mode', '--webhook-url-file', webhook, '--listen', '127.0.0.1:0', '--exit-with-parent'], {
      env: process.env,
      match: /listening on (http:\/\/\S+)/,
    });
    media = { child: started.child, url: started.m[1] };
    await setUp({
      oru: arg('--oru'),
      server: arg('--server'),
      shots: arg('--shots', join(process.cwd(), 'screenshots')),
      serverArgs: ['--media-url', media.url, '--media-key-file', key],
      programEnv: { PULSE_SERVER: windowPulse },
    });
    writeFileSync(webhook, `${api}/v1/voice/media-events\n`);
    // The second participant: a new account in the demo guild, signed in on oru-cli.
    const other = await newAccount('voicemate');
    otherId = (await rest('GET', '/v1/users/@me', undefined, other)).id;
    cli = await Cli.start(arg('--cli'), cliPulse);
    await cli.call('login', { serverUrl: api, username: 'voicemate', password: PASSWORD });
    tone = playTone(cliPulse);
    globalThis.__otherToken = other;
  });
  after(async () => {
    tone?.kill('SIGKILL');
    await stop(cli?.child);
    await tearDown();
    await stop(media?.child);
    for (const p of pulses) await stop(p);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('signs in and the other participant joins the voice channel', async () => {
    await signsIn.run();
    guildId = await session.script('return document.querySelector(\'nav [data-guild][aria-label^="Oru Demo"]\')?.dataset.guild');
    assert.ok(guildId, 'the strip names the guild id');
    const owner = await signIn('demo');
    meId = (await rest('GET', '/v1/users/@me', undefined, owner)).id;
    const invite = await rest('POST', `/v1/guilds/${guildId}/invites`, {}, owner);
    await rest('POST', `/v1/invites/${encodeURIComponent(invite.code)}`, {}, globalThis.__otherToken);
    voiceChannel = await session.script('return document.querySelector(".voice button.row[data-channel]")?.dataset.channel');
    assert.ok(voiceChannel, 'the channel list shows a voice channel');
    // The tone is steady; the gate must not wear it down.
    await cli.call('set_audio_settings', {
      settings: { echoCancellation: false, noiseSuppression: 'off', autoGain: false, highPass: false, gate: { mode: 'manual', thresholdDb: -100 } },
    });
    const joined = await cli.call('join_voice', { channelId: voiceChannel });
    assert.equal(joined.ok?.kind, 'joined', JSON.stringify(joined));
    // Signed in before it joined the guild, the oru-cli user shows online to its members.
    await session.until(
      `const row = [...document.querySelectorAll('.member.person-row')].find((r) => (r.querySelector('button.open')?.getAttribute('aria-label') ?? '').includes('voicemate'));
       return !!row && !row.classList.contains('offline');`,
      { what: 'the oru-cli user online in the member list', timeoutMs: MEDIA_MS },
    );
  });

  it('joins from the channel list and sees both participants and the speaking ring', async () => {
    // the other participant shows in the list under the channel
    await session.waitFor(`.voice .person[data-user="${otherId}"]`, { timeoutMs: MEDIA_MS });
    await (await session.find(`.voice button.row[data-channel="${voiceChannel}"]`)).click();
    await session.until(
      `${VIEW} return seen.some((p) => p.user === arguments[0]) && seen.some((p) => p.user === arguments[1]);`,
      { what: 'both participants in the voice view', timeoutMs: MEDIA_MS },
      meId,
      otherId,
    );
    await session.waitFor('[data-action="leave-voice"]', { timeoutMs: MEDIA_MS });
    // the other one's tone reaches the window: its ring shows
    await session.until(
      `${VIEW} return seen.some((p) => p.user === arguments[0] && p.speaking);`,
      { what: 'the speaking ring of the other participant', timeoutMs: MEDIA_MS },
      otherId,
    );
    await shot('voice-view');
    assert.deepEqual(await problems(), []);
  });

  it('mutes from the user panel', async () => {
    const updates = async () =>
      (await rest('GET', '/__control/requests')).filter((r) => r.method === 'PATCH' && r.path === `/v1/guilds/${guildId}/voice-states/@me` && r.status === 200).length;
    const before = await updates();
    await (await session.find('[data-action="mute"]')).click();
    await session.waitFor('[data-action="mute"][aria-pressed="true"]');
    // the service is told of the own mute
    const until = Date.now() + MEDIA_MS;
    while ((await updates()) <= before) {
      if (Date.now() > until) throw new Error('the mute never reached the service');
      await new Promise((r) => setTimeout(r, 200));
    }
  });

  it('leaves', async () => {
    await (await session.find('[data-action="leave-voice"]')).click();
    await session.until('return !document.querySelector(\'[data-action="leave-voice"]\')', { what: 'the connection panel to go', timeoutMs: MEDIA_MS });
    // the media server no longer has the window's user in the room
    const until = Date.now() + MEDIA_MS;
    for (;;) {
      const list = await (await fetch(`${media.url}/__control/participants`)).json();
      if (!list.some((p) => p.identity === meId)) break;
      if (Date.now() > until) throw new Error(`still in the room: ${JSON.stringify(list)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.deepEqual(await problems(), []);
  });
});
