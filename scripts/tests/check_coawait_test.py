#!/usr/bin/env python3
"""The co_await temporaries check: what it must find and what it must let through."""
import unittest

import script_module

check = script_module.load("check-coawait")


def found(code):
    text = check.strip(code)
    out = []
    for start in [i for i in range(len(text)) if text.startswith("co_await", i)]:
        end = check.expression_end(text, start + len("co_await"))
        out += check.findings(text[start + len("co_await"):end])
    return out


class Findings(unittest.TestCase):
    def test_flagged(self):
        cases = {
            # The share crash: the lambda's copy of the pointer was released twice.
            "auto r = co_await pool.run([media] { return media->sources(); });": "[media]",
            "co_await pool.run([x = std::move(y), &z]() mutable { return x; });": "[x = std::move(y)]",
            "co_await run_all([=] { return 1; });": "[=]",
            "auto s = co_await media->start(room, CaptureSettings{id, 30});": "CaptureSettings{...}",
            "co_await send(ns::Request<int>{.text = t});": "ns::Request<int>{...}",
            "co_return co_await pc.create_offer({restart, true});": "a braced argument",
            "if (auto r = co_await f(a, Options{1}); !r) return;": "Options{...}",
            "co_await f(\n    g(1),\n    [p](int) { return p; });": "[p]",
        }
        for code, want in cases.items():
            with self.subTest(code=code):
                got = found(code)
                self.assertEqual(len(got), 1, got)
                self.assertIn(want, got[0])

    def test_let_through(self):
        cases = [
            "auto listing = pool.run([media] { return media->sources(); });\nauto r = co_await std::move(listing);",
            "co_await pool.run([&state, this] { return state; });",
            "co_await f(Settings(a, b), std::string(\"x{y}\"), values[i]);",
            "co_await pc.create_answer({});",
            "co_await f(T{});",
            "co_await timer.async_wait(asio::use_awaitable);",
            # A lambda's own body is not part of the awaited expression.
            "co_await socket->with([&](auto& ws) -> asio::awaitable<void> { use(Input{x}); co_await g(ws); });",
            "// co_await f([p] { return p; });\nint a;",
            "const char* t = \"co_await f([p] {})\";",
            "auto r = R\"(co_await f(X{1}))\";",
            "if (co_await f(x)) { use(Y{2}); }",
        ]
        for code in cases:
            with self.subTest(code=code):
                self.assertEqual(found(code), [])


if __name__ == "__main__":
    unittest.main()
