// Zig for the code highlighter: keywords, builtins (@name), primitive types,
// numbers in every base, strings, multi-line \\ strings, chars and comments.
/* eslint-disable @typescript-eslint/no-explicit-any */
export default function zig(hljs: any) {
  const KEYWORDS = {
    keyword: [
      'addrspace', 'align', 'allowzero', 'and', 'anyframe', 'anytype', 'asm', 'async', 'await', 'break', 'callconv', 'catch', 'comptime',
      'const', 'continue', 'defer', 'else', 'enum', 'errdefer', 'error', 'export', 'extern', 'fn', 'for', 'if', 'inline', 'linksection',
      'noalias', 'noinline', 'nosuspend', 'opaque', 'or', 'orelse', 'packed', 'pub', 'resume', 'return', 'struct', 'suspend', 'switch',
      'test', 'threadlocal', 'try', 'union', 'unreachable', 'usingnamespace', 'var', 'volatile', 'while',
    ],
    type: [
      'bool', 'void', 'noreturn', 'type', 'anyerror', 'anyopaque', 'comptime_int', 'comptime_float', 'isize', 'usize', 'f16', 'f32', 'f64',
      'f80', 'f128', 'c_char', 'c_short', 'c_ushort', 'c_int', 'c_uint', 'c_long', 'c_ulong', 'c_longlong', 'c_ulonglong', 'c_longdouble',
    ],
    literal: ['true', 'false', 'null', 'undefined'],
  };
  return {
    name: 'Zig',
    aliases: ['zig'],
    keywords: KEYWORDS,
    contains: [
      hljs.C_LINE_COMMENT_MODE,
      // multi-line string: every line starts with \\
      { scope: 'string', begin: /\\\\/, end: /$/ },
      { scope: 'string', begin: /"/, end: /"/, illegal: /\n/, contains: [hljs.BACKSLASH_ESCAPE] },
      { scope: 'string', begin: /'(\\.|[^\\'\n])+'/ },
      { scope: 'built_in', begin: /@[A-Za-z_][A-Za-z0-9_]*/ },
      // arbitrary-width integers: u8, i32, u128 ...
      { scope: 'type', begin: /\b[iu][0-9]+\b/ },
      {
        scope: 'number',
        relevance: 0,
        variants: [
          { begin: /\b0x[0-9a-fA-F_]+(\.[0-9a-fA-F_]+)?([pP][-+]?[0-9_]+)?\b/ },
          { begin: /\b0o[0-7_]+\b/ },
          { begin: /\b0b[01_]+\b/ },
          { begin: /\b[0-9][0-9_]*(\.[0-9_]+)?([eE][-+]?[0-9_]+)?\b/ },
        ],
      },
      {
        scope: 'title.function',
        begin: /(?<=\bfn\s+)[A-Za-z_][A-Za-z0-9_]*/,
        relevance: 0,
      },
    ],
  };
}
