import { describe, expect, it } from 'vitest';
import { highlightCode, highlightLoads, languageById } from '../../src/lib/richtext/languages';

// The kind of the first token whose text is exactly `text`.
async function kinds(lang: string, code: string, texts: string[]): Promise<Record<string, string | undefined>> {
  const lines = await highlightCode(code, languageById(lang));
  expect(lines).not.toBeNull();
  const tokens = lines!.flat();
  return Object.fromEntries(texts.map((t) => [t, tokens.find((x) => x.text.trim() === t)?.kind]));
}

describe('our own grammars', () => {
  it('highlights Zig', async () => {
    const code = [
      'const std = @import("std");',
      '// adds two numbers',
      'pub fn add(a: u8, b: i32) !void {',
      '    const x = 0x1F;',
      '    const s =',
      '        \\\\raw line',
      '    ;',
      '    if (a == null) unreachable;',
      '}',
    ].join('\n');
    expect(await kinds('zig', code, ['const', '@import', '"std"', '// adds two numbers', 'add', 'u8', 'i32', '0x1F', '\\\\raw line', 'null', 'unreachable', 'void'])).toEqual({
      const: 'keyword',
      '@import': 'builtin',
      '"std"': 'string',
      '// adds two numbers': 'comment',
      add: 'function',
      u8: 'type',
      i32: 'type',
      '0x1F': 'number',
      '\\\\raw line': 'string',
      null: 'constant',
      unreachable: 'keyword',
      void: 'type',
    });
  });

  it('highlights Solidity', async () => {
    const code = [
      'pragma solidity ^0.8.20;',
      '/// @notice A token',
      'contract Token is ERC20 {',
      '    mapping(address => uint256) public balances;',
      '    function mint(address to) external payable {',
      '        require(msg.value >= 1 ether, "too little");',
      '        bytes32 h = keccak256(abi.encode(to));',
      '    }',
      '}',
    ].join('\n');
    const k = await kinds('sol', code, ['contract', 'Token', 'mapping', 'uint256', 'mint', 'require', '"too little"', 'bytes32', 'keccak256', 'external']);
    expect(k).toEqual({
      contract: 'keyword',
      Token: 'type',
      mapping: 'type',
      uint256: 'type',
      mint: 'function',
      require: 'builtin',
      '"too little"': 'string',
      bytes32: 'type',
      keccak256: 'builtin',
      external: 'keyword',
    });
    const lines = await highlightCode(code, languageById('solidity'));
    expect(lines![1].some((t) => t.kind === 'comment' || t.kind === 'meta')).toBe(true);
  });
});

// A code block waits for its first frame only while its highlighting must
// still load code: once the grammar is in, highlighting is not held back.
describe('highlighting that must load first', () => {
  it('is known per grammar, before and after it loaded', async () => {
    expect(highlightLoads(languageById('lua'))).toBe(true);
    // an alias names the same grammar
    expect(highlightLoads(languageById('tsx'))).toBe(true);
    expect(await highlightCode('local n = 1', languageById('lua'))).not.toBeNull();
    expect(highlightLoads(languageById('lua'))).toBe(false);
    expect(highlightLoads(languageById('tsx'))).toBe(true);
    expect(await highlightCode('const n: number = 1;', languageById('ts'))).not.toBeNull();
    expect(highlightLoads(languageById('tsx'))).toBe(false);
  });

  it.each([['plaintext'], ['csv'], [undefined]])('loads nothing for %s', async (id) => {
    expect(highlightLoads(id ? languageById(id) : undefined)).toBe(false);
  });
});
