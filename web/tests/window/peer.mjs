// The other side of a call in the window's flows and benches: a private sound
// server for each participant, a tone into a microphone, oru-cli as the second
// participant and a private X screen for it to share.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startChild, stop } from './harness.mjs';

// Generous bounds: a loaded 2-core machine connects media slowly.
export const MEDIA_MS = 60_000;

// A folder of test cameras for the window and oru-cli: one camera, "desk", a bright bar
// moving over grey.
export function testCameras(home) {
  const cameras = join(home, 'cameras');
  mkdirSync(cameras);
  writeFileSync(join(cameras, 'desk'), '');
  return cameras;
}

// The media server with a fresh key shared with the chat service. `serverArgs` point
// the chat service at it; `tellChat(api)` then gives it the chat service's address,
// which it tells when someone leaves a room for good.
export async function startMedia(program, home) {
  const key = join(home, 'media-key');
  writeFileSync(key, 'k'.repeat(48));
  chmodSync(key, 0o600);
  const webhook = join(home, 'webhook');
  writeFileSync(webhook, '');
  const started = await startChild(
    program,
    ['--media-key-file', key, '--test-mode', '--webhook-url-file', webhook, '--listen', '127.0.0.1:0', '--exit-with-parent'],
    { env: process.env, match: /listening on (http:\/\/\S+)/ },
  );
  const url = started.m[1];
  return {
    child: started.child,
    lines: started.lines,
    url,
    serverArgs: ['--media-url', url, '--media-key-file', key],
    tellChat: (api) => writeFileSync(webhook, `${api}/v1/voice/media-events\n`),
  };
}

// A private PulseAudio server in the folder `dir`: a null sink "speaker" as the
// default output and a null sink "mic" whose monitor is the default input. Its
// address comes back with its child, which the caller stops.
export async function startPulse(dir) {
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
  const server = `unix:${socket}`;
  // answers once it has loaded its modules
  const until = Date.now() + 30_000;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const p = spawn('pactl', ['-s', server, 'info'], { stdio: 'ignore', env });
      p.once('exit', (code) => resolve(code === 0));
      p.once('error', () => resolve(false));
    });
    if (ok) return { server, child };
    if (Date.now() > until) {
      await stop(child);
      throw new Error(`pulseaudio in ${dir} did not answer`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A 440 Hz tone in bursts (400 ms on, 200 ms off) into a server's microphone, paced
// by the sink, until it is stopped; with `steady` it does not pause. The samples come
// from a process of their own, never from this one: the flows read the X screen with
// blocking calls that, on a loaded machine, held this event loop up for longer than
// the pipe and the sound server hold, and the tone broke off once a look.
const TONE = `import math, sys
steady = sys.argv[1] == "1"
period = []
for n in range(int(48000 * 0.6)):
    loud = steady or n < 48000 * 0.4
    period.append(round(16000 * math.sin(2 * math.pi * 440 * n / 48000)) if loud else 0)
out = sys.stdout.buffer
chunk = b"".join(s.to_bytes(2, "little", signed=True) for s in period)
try:
    while True:
        out.write(chunk)
        out.flush()
except (BrokenPipeError, KeyboardInterrupt):
    pass
`;
export function playTone(server, { steady = false } = {}) {
  // a quarter second held by the sound server rides out pacat's own turns on the cores
  const p = spawn('sh', ['-c', 'python3 -c "$0" "$1" | exec pacat --playback --device=mic --format=s16le --rate=48000 --channels=1 --raw --latency-msec=250', TONE, steady ? '1' : '0'], {
    env: { ...process.env, PULSE_SERVER: server },
    stdio: 'ignore',
    detached: true,
  });
  // the generator and pacat form the shell's process group: both end together
  return {
    kill(signal = 'SIGTERM') {
      try {
        process.kill(-p.pid, signal);
      } catch {
        // already gone
      }
    },
  };
}

// oru-cli as the second participant: one JSON command per line, replies and events
// as JSON lines.
export class Cli {
  constructor(child, lines) {
    this.child = child;
    this.lines = lines;
    this.next = 1;
  }
  // `data` is its data folder; `cameras` the folder of test cameras it may open.
  static async start(path, data, server, display, cameras) {
    const { child, lines } = await startChild(path, ['--data', data, '--credentials', 'memory'], {
      env: { ...process.env, PULSE_SERVER: server, DISPLAY: display, ORU_TEST_CAMERA_FOLDER: cameras },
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

// A private X screen for the oru-cli user, white all over (its shared screen).
export async function startScreen() {
  const started = await startChild('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x720x24', '-wr', '-nolisten', 'tcp', '-noreset'], {
    env: process.env,
    match: /^(\d+)$/,
  });
  return { child: started.child, display: `:${started.m[1]}` };
}
