// What the memory measurements of the window share: a process's figures and its
// memory by the kind of mapping that holds it, from its memory map.
import { readFileSync, readdirSync } from 'node:fs';

// A process's figures in MiB (PSS, its anonymous part, the resident size) and its
// number of threads.
export function figures(pid) {
  const kib = {};
  try {
    for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
      const m = line.match(/^(\w+):\s+(\d+) kB/);
      if (m) kib[m[1]] = Number(m[2]);
    }
  } catch {
    return null; // the process ended
  }
  let threads = 0;
  try {
    threads = readdirSync(`/proc/${pid}/task`).length;
  } catch {
    // the process ended: its threads with it
  }
  return { pss: kib.Pss / 1024, anon: kib.Pss_Anon / 1024, rss: kib.Rss / 1024, threads };
}

// A process's memory (MiB) by the kind of mapping that holds it, told apart by
// what the memory map shows of each: its size, permissions and flags.
// - "C heap": the C library's main heap and its thread arenas (anonymous
//   mappings made without reserving swap, starting on a 64 MiB boundary);
// - "engine heaps": the other mappings made without reserving swap, below 1 GiB:
//   the script heap's blocks and the web engine's own allocators (its DOM, style,
//   layout and strings kept outside the C heap);
// - "buffer cage": the reservations of 1 GiB and more the engine keeps the
//   contents of typed arrays and array buffers in;
// - "large blocks": other anonymous mappings of 1 MiB or more, mapped one by one:
//   the C heap's large blocks and painted surfaces;
// - "small maps": the other anonymous mappings below 1 MiB;
// - "script JIT": anonymous memory that is writable and executable, the script
//   engine's compiled code; "other code": anonymous executable memory that is not
//   writable (the software renderer's compiled shaders);
// - "stacks": the threads' stacks (8 MiB after a guard page) and the main stack;
// - "file copies": the pages of mapped files the process has written to.
// All of these are in the process's anonymous memory; "shared" (shared memory
// the process maps, its pictures passed to the window) is not, and is shown apart.
export const KINDS = ['C heap', 'engine heaps', 'buffer cage', 'large blocks', 'small maps', 'script JIT', 'other code', 'stacks', 'file copies', 'shared'];
const ARENA_ALIGN = 64n << 20n;
export function memoryKinds(pid) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return null; // the process ended
  }
  // A mapping that changes while the file is read can be listed twice: the last wins.
  const regions = new Map();
  let cur = null;
  for (const line of text.split('\n')) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ (\d+)\s*(.*)$/);
    if (head) {
      cur = { start: BigInt(`0x${head[1]}`), size: BigInt(`0x${head[2]}`) - BigInt(`0x${head[1]}`), perms: head[3], file: head[4] !== '0', name: head[5], pss: 0, anon: 0, flags: [] };
      regions.set(head[1], cur);
      continue;
    }
    if (!cur) continue;
    const kib = line.match(/^(Pss|Anonymous):\s+(\d+) kB/);
    if (kib) cur[kib[1] === 'Pss' ? 'pss' : 'anon'] = Number(kib[2]) / 1024;
    else if (line.startsWith('VmFlags:')) cur.flags = line.split(/\s+/).slice(1);
  }
  const out = Object.fromEntries(KINDS.map((k) => [k, 0]));
  let before = null;
  for (const r of [...regions.values()].sort((a, b) => (a.start < b.start ? -1 : 1))) {
    const noReserve = r.flags.includes('nr');
    let kind;
    if (r.perms[3] === 's') kind = 'shared';
    else if (r.file || r.name.startsWith('/')) kind = 'file copies';
    else if (r.name === '[heap]') kind = 'C heap';
    else if (r.name === '[stack]') kind = 'stacks';
    else if (r.name.startsWith('[')) kind = null; // the kernel's own pages
    else if (r.perms[2] === 'x') kind = r.perms[1] === 'w' ? 'script JIT' : 'other code';
    else if (noReserve && r.size >= 1n << 30n) kind = 'buffer cage';
    else if (noReserve && r.start % ARENA_ALIGN === 0n && r.size <= ARENA_ALIGN) kind = 'C heap';
    else if (noReserve) kind = 'engine heaps';
    else if (r.size === 8n << 20n && before && before.start + before.size === r.start && before.perms === '---p') kind = 'stacks';
    else kind = r.size >= 1n << 20n ? 'large blocks' : 'small maps';
    before = r;
    // Of a file's mapping only the pages written to are the process's own.
    if (kind) out[kind] += kind === 'file copies' ? r.anon : r.pss;
  }
  return out;
}

// A figure in MiB as the measurements print it ('-' when there is none).
export const mib = (v) => (v == null ? '-' : v.toFixed(1));

// The page's own account of its heaps under the test flag (MiB), and what it shows:
// its elements and the message list's rows.
export const pageHeaps = (session) =>
  session.script(`
    const h = window.__oruScriptHeap?.();
    const c = window.__oruCHeap?.();
    return {
      heap: h && h.heapSize / 1048576, capacity: h && h.heapCapacity / 1048576, objects: h && h.objectCount,
      cheap: c && c.inUse / 1048576,
      elements: document.getElementsByTagName('*').length,
      rows: document.querySelectorAll('.vrow').length,
    };`);
