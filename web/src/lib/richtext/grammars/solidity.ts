// Solidity for the code highlighter: contract keywords, the sized integer and
// byte types, units, addresses, NatSpec comments, strings and numbers.
/* eslint-disable @typescript-eslint/no-explicit-any */
export default function solidity(hljs: any) {
  const KEYWORDS = {
    keyword: [
      'pragma', 'solidity', 'import', 'as', 'from', 'contract', 'interface', 'library', 'abstract', 'is', 'using', 'for', 'struct', 'enum',
      'event', 'error', 'modifier', 'function', 'constructor', 'fallback', 'receive', 'returns', 'return', 'if', 'else', 'while', 'do',
      'break', 'continue', 'try', 'catch', 'revert', 'emit', 'new', 'delete', 'assembly', 'unchecked', 'public', 'private', 'internal',
      'external', 'pure', 'view', 'payable', 'virtual', 'override', 'constant', 'immutable', 'memory', 'storage', 'calldata', 'indexed',
      'anonymous', 'type', 'let', 'switch', 'case', 'default', 'leave',
    ],
    type: ['address', 'bool', 'string', 'bytes', 'byte', 'int', 'uint', 'fixed', 'ufixed', 'mapping'],
    literal: ['true', 'false'],
    built_in: [
      'msg', 'block', 'tx', 'abi', 'this', 'super', 'selfdestruct', 'require', 'assert', 'keccak256', 'sha256', 'ripemd160', 'ecrecover',
      'addmod', 'mulmod', 'gasleft', 'blockhash',
    ],
  };
  return {
    name: 'Solidity',
    aliases: ['sol'],
    keywords: KEYWORDS,
    contains: [
      hljs.COMMENT(/\/\/\//, /$/, { contains: [{ scope: 'doctag', begin: /@[A-Za-z]+/ }] }),
      hljs.COMMENT(/\/\*\*/, /\*\//, { contains: [{ scope: 'doctag', begin: /@[A-Za-z]+/ }] }),
      hljs.C_LINE_COMMENT_MODE,
      hljs.C_BLOCK_COMMENT_MODE,
      hljs.APOS_STRING_MODE,
      hljs.QUOTE_STRING_MODE,
      { scope: 'string', begin: /\b(hex|unicode)"/, end: /"/ },
      // sized types: uint256, int8, bytes32, fixed128x18
      { scope: 'type', begin: /\b(u?int(8|16|24|32|40|48|56|64|72|80|88|96|104|112|120|128|136|144|152|160|168|176|184|192|200|208|216|224|232|240|248|256)|bytes([1-9]|[12][0-9]|3[0-2])|u?fixed[0-9]+x[0-9]+)\b/ },
      {
        scope: 'number',
        relevance: 0,
        variants: [
          { begin: /\b0x[0-9a-fA-F_]+\b/ },
          { begin: /\b[0-9][0-9_]*(\.[0-9_]+)?([eE][-+]?[0-9_]+)?(\s*(wei|gwei|ether|seconds|minutes|hours|days|weeks))?\b/ },
        ],
      },
      { scope: 'title.class', begin: /(?<=\b(contract|interface|library)\s+)[A-Za-z_$][A-Za-z0-9_$]*/ },
      { scope: 'title.function', begin: /(?<=\bfunction\s+)[A-Za-z_$][A-Za-z0-9_$]*/ },
      { scope: 'meta', begin: /\bpragma\b/, end: /;/, keywords: { keyword: 'pragma solidity experimental abicoder' } },
    ],
  };
}
