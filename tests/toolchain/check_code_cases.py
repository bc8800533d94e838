#!/usr/bin/env python3
"""Plants each forbidden shape in a file of its own and checks that scripts/check-code names the
rule it breaks; the allowed neighbours of each shape must pass."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-code")

CASES = [
    # (rule expected, or None for a shape that must pass; the code)
    ("coroutine-lambda-capture", "void f(TaskSet& t, int x) { t.spawn([x]() -> Task<void> { co_return; }()); }"),
    (None, "Task<void> f(int x) { co_await [x]() -> Task<void> { co_return; }(); }"),
    (None, "void f(Runtime& rt, int x) { rt.block_on([&]() -> Task<void> { co_return; }()); }"),
    (None, "void f(TaskSet& t, int x) { auto job = [x]() -> Task<void> { co_return; }; t.spawn(job()); }"),
    ("thread-local-in-coroutine", "thread_local int t_n = 0;\nTask<void> f() { ++t_n; co_await sleep(1ms); }"),
    ("thread-local-in-coroutine", "Task<int> f() { co_await sleep(1ms); co_return errno; }"),
    (None, "Task<int> f() { auto read = [] { return errno; }; co_await sleep(1ms); co_return read(); }"),
    (None, "thread_local int t_n = 0;\nint g() { return t_n; }\nTask<int> f() { co_await sleep(1ms); co_return g(); }"),
    ("detached-task", "void f(Executor ex) { run(ex, g(), boost::asio::detached); }"),
    ("detached-task", "void f() { Runtime::current().spawn(g()); }"),
    ("raw-co-spawn", "void f(Executor ex) { co_spawn(ex, g(), use_awaitable); }"),
    ("empty-catch-all", "void f() { try { g(); } catch (...) {} }"),
    (None, "void f() { try { g(); } catch (...) { report(); } }"),
    ("string-error", "std::expected<int, std::string> f();"),
    ("string-error", "Result<void, std::string> f();"),
    (None, "std::expected<int, CryptoError> f();"),
    ("exit-from-command", "int f() { std::_Exit(3); }"),
    (None, "void f() { // check-code: allow empty-catch-all (a test of the allowance)\n try { g(); } catch (...) {} }"),
    (None, 'const char* f() { return "catch (...) {} and std::expected<int, std::string>"; }'),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for n, (rule, code) in enumerate(CASES):
            path = os.path.join(tmp, f"case{n}.cpp")
            with open(path, "w") as fh:
                fh.write(code + "\n")
            out = subprocess.run([CHECK, path], capture_output=True, text=True).stdout
            found = sorted({line.split(": ")[1] for line in out.splitlines() if ": " in line})
            want = [rule] if rule else []
            if found != want:
                failures += 1
                print(f"case {n}: expected {want or 'no finding'}, got {found or 'none'}:\n  {code}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
