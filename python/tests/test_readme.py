"""The README's first exchange in Python runs when pasted into the
interactive interpreter and prints what its comments say."""

import code
import contextlib
import io
import os
import re
import sys
import unittest

from tests.support import LIBRARY

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
# The library's path as the README gives it (after scripts/demo).
README_LIBRARY = '"build/demo/libmorvel.so"'


class Console(code.InteractiveConsole):
    """The interpreter a paste goes into: what it would show on standard
    error (a syntax error, a traceback) is kept in errors, and what it echoes
    of an expression statement in echoed, apart from what the code prints."""

    def __init__(self):
        super().__init__(filename="<stdin>")
        self.errors = []
        self.echoed = []

    def write(self, data):
        self.errors.append(data)

    def runcode(self, compiled):
        hook = sys.displayhook
        sys.displayhook = lambda value: value is None or self.echoed.append(value)
        try:
            super().runcode(compiled)
        finally:
            sys.displayhook = hook


def paste(lines):
    """Each line pushed to a fresh console as the interpreter reads a paste.
    -> (printed lines, console, whether input was still awaited at the end)"""
    console = Console()
    out = io.StringIO()
    more = False
    with contextlib.redirect_stdout(out):
        for line in lines:
            more = console.push(line)
    return out.getvalue().splitlines(), console, more


class ReadmeTest(unittest.TestCase):
    def test_first_exchange(self):
        if not LIBRARY:
            self.skipTest("MORVEL_LIBRARY is not set")
        with open(README, encoding="utf-8") as f:
            blocks = re.findall(r"^```python\n(.*?)^```", f.read(), re.M | re.S)
        self.assertEqual(len(blocks), 1, "the README holds one Python block: the first exchange")
        block = blocks[0]
        self.assertIn(README_LIBRARY, block)
        # Every print states what it prints in a comment of its line.
        want = re.findall(r"^print\(.*\)\s*# (.+)$", block, re.M)
        self.assertTrue(want, "the block prints nothing it states")
        printed, console, more = paste(block.replace(README_LIBRARY, repr(LIBRARY)).splitlines())
        self.assertFalse(console.errors, "the pasted block shows an error:\n" + "".join(console.errors))
        self.assertFalse(more, "the pasted block leaves the interpreter waiting for more")
        self.assertEqual(printed, want)
        # What the interpreter echoes besides: the loop's replies, as the
        # README says ("Key pair successfully generated", ...).
        self.assertEqual(len(console.echoed), 3)
        for reply in console.echoed:
            self.assertIn(" successfully ", reply)


if __name__ == "__main__":
    unittest.main()
