"""The README's first exchange in Python runs as written and prints what its
comments say."""

import contextlib
import io
import os
import re
import unittest

from tests.support import LIBRARY

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
# The library's path as the README gives it (after scripts/demo).
README_LIBRARY = '"build/demo/libmorvel.so"'


class ReadmeTest(unittest.TestCase):
    def test_first_exchange(self):
        if not LIBRARY:
            self.skipTest("MORVEL_LIBRARY is not set")
        with open(README, encoding="utf-8") as f:
            blocks = re.findall(r"^```python\n(.*?)^```", f.read(), re.M | re.S)
        self.assertEqual(len(blocks), 1, "the README holds one Python block: the first exchange")
        code = blocks[0]
        self.assertIn(README_LIBRARY, code)
        # Every print states what it prints in a comment of its line.
        want = re.findall(r"^print\(.*\)\s*# (.+)$", code, re.M)
        self.assertTrue(want, "the block prints nothing it states")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code.replace(README_LIBRARY, repr(LIBRARY)), "README.md", "exec"), {})
        self.assertEqual(out.getvalue().splitlines(), want)


if __name__ == "__main__":
    unittest.main()
