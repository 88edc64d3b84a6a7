#!/usr/bin/env python3
"""The Node 18 check: what it must find in the code Node runs, and what it must let through."""
import json
import pathlib
import tempfile
import unittest

import script_module

check = script_module.load("check-node")


def findings(files, lock_packages=None):
    """The check's findings over a web folder holding `files` (path -> text)."""
    with tempfile.TemporaryDirectory() as d:
        web = pathlib.Path(d)
        (web / "package.json").write_text(json.dumps({"engines": {"node": ">=18.20"}}))
        (web / "package-lock.json").write_text(json.dumps({"packages": lock_packages or {}}))
        for folder in ("tests", "tools", "bench", "src"):
            (web / folder).mkdir()
        for path, text in files.items():
            (web / path).parent.mkdir(parents=True, exist_ok=True)
            (web / path).write_text(text)
        oldest = check.oldest_supported(web)
        return check.check_packages(web, oldest) + check.check_code(web, oldest)


class Findings(unittest.TestCase):
    def test_flagged(self):
        cases = {
            "tests/window/a.mjs": "import { crc32 } from 'node:zlib';\n",
            "tests/unit/b.test.ts": "const f = new File([], 'x');\n",
            "tools/c.mjs": "const d = import.meta.dirname;\n",
            "bench/d.mjs": "const h = crypto.hash('sha1', 'x');\n",
            "tests/browser/e.mjs": "const s = [3, 1].toSorted();\n",
            "src/lib/f.ts": "const { promise, resolve } = Promise.withResolvers();\n",
            "vite.config.ts": "const u = URL.parse('http://x');\n",
        }
        for path, code in cases.items():
            with self.subTest(path=path):
                got = findings({path: code})
                self.assertEqual(len(got), 1, got)
                self.assertIn(f"web/{path}:1", got[0])

    def test_let_through(self):
        cases = {
            # Text sent to the page, whose engine has everything.
            "tests/window/a.mjs": "await session.run(`return [3, 1].toSorted()`);\n",
            "tests/window/b.mjs": "// const f = new File([], 'x');\n",
            # Browser globals in the page's own code.
            "src/lib/c.ts": "const f = new File([], 'x');\n",
            "tests/unit/d.test.ts": "const a = [3, 1].sort();\n",
            # An import's words inside a string (a fixture a test writes out).
            "tests/e.mjs": "const c = ['zlib', \"import { crc32 } from 'node:zlib';\"];\n",
        }
        for path, code in cases.items():
            with self.subTest(path=path):
                self.assertEqual(findings({path: code}), [])

    def test_packages(self):
        got = findings({}, {"node_modules/new": {"engines": {"node": ">=20.19"}},
                            "node_modules/old": {"engines": {"node": "^18.18.0 || >=20"}}})
        self.assertEqual(got, ["web/package-lock.json: node_modules/new needs Node >=20.19"])


if __name__ == "__main__":
    unittest.main()
