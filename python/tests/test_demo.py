"""python/examples/demo.py: a CSV file it cannot read is refused with one
line and a non-zero exit status, never a traceback; the bundled sample runs."""

import os
import subprocess
import sys
import tempfile
import unittest

from tests.support import LIBRARY

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
DEMO = os.path.join(EXAMPLES, "demo.py")


def run_demo(*args):
    return subprocess.run([sys.executable, DEMO, LIBRARY or "libmorvel.so", *args],
                          capture_output=True, text=True, timeout=600)


class DemoCsvTest(unittest.TestCase):
    def test_unreadable_files(self):
        # (name, file text or None for no file, what the message says after
        # the file's path). The refusal comes before the library is loaded.
        cases = [
            ("empty cell", "a,b,c\n1,2,3\n4,,6\n", "row 3, column 2: the cell is empty"),
            ("empty last cell", "a,b\n1,2,\n", "row 2, column 3: the cell is empty"),
            ("line of blanks", "a,b\n1,2\n  \n3,4\n", "row 3, column 1: the cell is empty"),
            ("quoted number", 'a,b\n1,"2.5"\n', "row 2, column 2: '\"2.5\"': the number is quoted (write it bare)"),
            ("; separators", "a;b\n1;2\n", "row 2, column 1: '1;2': cells are separated by \",\" here, not \";\" or tabs"),
            ("not a number", "a,b\n1,x2\n", "row 2, column 2: 'x2': not a number"),
            ("header alone", "a,b\n\n", "no rows of numbers after the header line"),
            ("empty file", "", "no rows of numbers after the header line"),
            ("not UTF-8", b"a,b\n1,\xff\n", "not UTF-8 text (byte 6)"),
            ("missing file", None, "cannot read it: No such file or directory"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, content, message in cases:
                with self.subTest(name):
                    path = os.path.join(tmp, name.replace(" ", "_") + ".csv")
                    if content is not None:
                        with open(path, "wb") as f:
                            f.write(content if isinstance(content, bytes) else content.encode())
                    r = run_demo(path)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertNotIn("Traceback", r.stderr + r.stdout)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(r.stderr, f"demo.py: {path}: {message}\n")

    def test_library_refusal(self):
        # A cell that Python reads but the library refuses: one line too.
        if not LIBRARY:
            self.skipTest("MORVEL_LIBRARY is not set")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "nan.csv")
            with open(path, "w") as f:
                f.write("a,b\n1,nan\n")
            r = run_demo(path)
        self.assertEqual(r.returncode, 1)
        self.assertNotIn("Traceback", r.stderr + r.stdout)
        self.assertEqual(r.stderr, f"demo.py: {path}: the library refused it: EncryptFloatMatrix: encrypting: "
                         "cannot EncryptMatrix: values[0][1] = NaN is not a finite number\n")

    def test_sample_runs(self):
        if not LIBRARY:
            self.skipTest("MORVEL_LIBRARY is not set")
        r = run_demo()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("sample.csv: 12 rows (age,height_m,weight_kg,systolic,score)", r.stdout)
        self.assertIn("all results as expected", r.stdout)


if __name__ == "__main__":
    unittest.main()
