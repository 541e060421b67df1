"""The post-processing exports of libmorvel as the Python client sees them.

Run: MORVEL_LIBRARY=<path of libmorvel.so> python3 -m unittest discover -s python/tests -t python
"""

import json
import os
import unittest

import morvel
from tests.test_frame import CapturedStdout

LIBRARY = os.environ.get("MORVEL_LIBRARY", "")


def setUpModule():
    if not LIBRARY:
        raise unittest.SkipTest("MORVEL_LIBRARY is not set")


def rows(csv_text):
    return [[float(x) for x in line.split(",")] for line in csv_text.split("\n")] if csv_text else []


class PostProcessingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = morvel.Library(LIBRARY)

    def expect_failure(self, message, name, *args, logged=None):
        """The call fails with message, kept whole as the last error, and logs
        one line: the message, or logged where the message quotes the
        caller's values (cells, counts), which never reach the log."""
        with CapturedStdout() as out, self.assertRaises(morvel.MorvelError) as cm:
            self.lib.call(name, *args)
        self.assertEqual(cm.exception.message, message)
        self.assertEqual(self.lib.last_error(), message)
        self.assertEqual(out.text, f"[VarnexMorvel] Error: {message if logged is None else logged}\n")

    def test_statistics(self):
        cases = [
            (b"3,6,14", [{"mean": 2, "variance": 1}]),
            (b"4,10,30,3,6,14\n", [{"mean": 2.5, "variance": 30 / 3 - 100 / 12}, {"mean": 2, "variance": 1}]),
            (b" 2 , 1e1, 0x1p6", [{"mean": 5, "variance": 64 - 50}]),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                got = self.lib.call("PostProcessStatistics", text)
                self.assertEqual(json.loads(got), want)
                self.assertEqual(list(json.loads(got)[0]), ["mean", "variance"])  # member order
        self.assertEqual(self.lib.call("PostProcessStatistics", b"3,6,14"), '[{"mean":2,"variance":1}]')

    def test_statistics_failures(self):
        one_row = "statistics results matrix must have exactly one row"
        cases = [  # (text, message, the log line's text when it differs)
            (b"", one_row),
            (b"3,6,14\n3,6,14", one_row),
            (b"3,6", "number of values must be a multiple of 3 (got 2)"),
            (b"3,x,14", 'strconv.ParseFloat: parsing "x": invalid syntax',
             "the CSV cell at row 1, column 2 is not a number (invalid syntax); its text is not logged"),
            (b"3,6,14,0,1,1", "statistic 1: the mean is infinite (count 0)",
             "statistic 1: the mean is infinite; its count is not logged"),
            (b"3,6,14,0,0,1", "statistic 1: the mean is not a number (count 0)",
             "statistic 1: the mean is not a number; its count is not logged"),
            (b"1,5,25", "statistic 0: the variance is not a number (count 1)",
             "statistic 0: the variance is not a number; its count is not logged"),
            (b"3,NaN,14", "value 1 is not a finite number (got NaN)",
             "value 1 is not a finite number; it is not logged"),
        ]
        for text, message, *logged in cases:
            with self.subTest(text=text):
                self.expect_failure(message, "PostProcessStatistics", text, logged=(logged or [None])[0])

    def test_survival_denoising(self):
        text = b"n0,d0,n1,d1,n2,d2\n9.8,2.2,6.4,0.9,3.7,-0.4\n10,2,7,1,4,0"
        got = self.lib.call("PostProcessSurvivalDP", text)
        self.assertEqual(got, "10,2,7,1,4,0\n10,2,7,1,4,0")
        self.assertEqual(self.lib.call("PostProcessSurvivalDP", b"header only"), "")
        self.expect_failure("can't read first line", "PostProcessSurvivalDP", b"")
        self.expect_failure("group 0: survival group has fewer than 2 values (got 1)", "PostProcessSurvivalDP",
                            b"h\n5")
        self.expect_failure("group 1: value 2 is not a finite number (got -Inf)", "PostProcessSurvivalDP",
                            b"h\n10,2\n10,2,-Inf,1", logged="group 1: value 2 is not a finite number; it is not logged")

    def test_kaplan_meier_interval(self):
        text = b"n0,d0,n1,d1\n100,10,80,20\n50,5,40,4"
        got = rows(self.lib.call("KaplanMeierConfidenceInterval", text, b"1"))
        self.assertEqual(len(got), 4)  # per group: lower bounds, then upper bounds
        curves = [[0.9, 0.9 * 0.75], [0.9, 0.9 * 0.9]]
        for g, curve in enumerate(curves):
            lo, hi = got[2 * g], got[2 * g + 1]
            for t, s in enumerate(curve):
                self.assertTrue(0 <= lo[t] < s < hi[t] <= 1, (g, t, lo[t], s, hi[t]))

    def test_kaplan_meier_failures(self):
        good = b"n0,d0\n10,2"
        not_a_number = "the epsilon argument is not a number; its text is not logged"
        cases = [  # (arguments, message, the log line's text when it differs)
            ((good, b" 1"), 'strconv.ParseFloat: parsing " 1": invalid syntax', not_a_number),
            ((good, b"1e400"), 'strconv.ParseFloat: parsing "1e400": value out of range',
             "the epsilon argument is out of range; its text is not logged"),
            ((b"", b" 1"), 'strconv.ParseFloat: parsing " 1": invalid syntax', not_a_number),  # epsilon comes first
            ((b"", b"1"), "can't read first line"),
            # epsilon is a parameter, not the caller's data: logged as it is.
            ((good, b"0"), "group 0: epsilon must be a positive finite number (got 0)"),
            ((good, b"-Inf"), "group 0: epsilon must be a positive finite number (got -Inf)"),
            ((good, b"5e-324"), "group 0: epsilon 5e-324 is too small: the noise scale 1/epsilon is not finite"),
            ((b"n0,d0\n10,2\n10,NaN", b"1"), "group 1: value 1 is not a finite number (got NaN)",
             "group 1: value 1 is not a finite number; it is not logged"),
        ]
        for args, message, *logged in cases:
            with self.subTest(args=args):
                self.expect_failure(message, "KaplanMeierConfidenceInterval", *args, logged=(logged or [None])[0])

    def test_statistics_interval(self):
        got = rows(self.lib.call("StatisticsConfidenceInterval", b"200,400,999", b"1,0,0\n0,4,0\n0,0,30"))
        self.assertEqual(len(got), 2)  # [lower, upper] of the mean, then of the variance
        (mlo, mhi), (vlo, vhi) = got
        self.assertTrue(mlo < 2 < mhi and mhi - mlo < 0.2, got)
        self.assertTrue(0 <= vlo < 1 < vhi, got)

    def test_statistics_interval_failures(self):
        one_row = "statistics results matrix must have exactly one row"
        cases = [  # (arguments, message, the log line's text when it differs)
            ((b"1,2,3\n4,5,6", b'"'), one_row),  # the matrix is not read
            ((b"", b"1"), one_row),
            ((b"1,2,3", b"1,x"), 'strconv.ParseFloat: parsing "x": invalid syntax',
             "the CSV cell at row 1, column 2 is not a number (invalid syntax); its text is not logged"),
            ((b"1,2,3", b""), "noise weight matrix has no row"),
            ((b"1,2,3", b"1\n1"), "noise weight matrix has 2 rows for 3 values"),
            ((b"3,6,+Inf", b"1\n1\n1"), "value 2 is not a finite number (got +Inf)",
             "value 2 is not a finite number; it is not logged"),
            ((b"3,6,14", b"1,0\n0,1\n0,NaN"), "noise weight matrix row 2: value 1 is not a finite number (got NaN)",
             "noise weight matrix row 2: value 1 is not a finite number; it is not logged"),
            # Not whole triples: refused as PostProcessStatistics refuses them
            # (they used to give "" as a success). A stray quote cuts its
            # record: the values from the field that holds it on are dropped.
            ((b"200,400,1,7", b"1,0\n0,4\n0,0\n0,0"), "number of values must be a multiple of 3 (got 4)"),
            ((b"200,400,999,1,2", b"1,0\n0,4\n0,0\n0,0\n0,0"), "number of values must be a multiple of 3 (got 5)"),
            ((b'200,400,999,1,2"3,4', b"1\n1\n1\n1\n1\n1"), "number of values must be a multiple of 3 (got 4)"),
            ((b"3,6,14,0,5,25", b"0\n0\n0\n0\n0\n0"),
             "statistic 1: the interval of the mean is infinite (count 0)",
             "statistic 1: the interval of the mean is infinite; its count is not logged"),
            # The squared sum overflows (PostProcessStatistics: "the variance
            # is infinite"); the interval was 0, 0.
            ((b"100,9.6e+154,1.5360000000000001e+308", b"1\n1\n1"),
             "statistic 0: the interval of the variance is infinite (count 100)",
             "statistic 0: the interval of the variance is infinite; its count is not logged"),
        ]
        for args, message, *logged in cases:
            with self.subTest(args=args):
                self.expect_failure(message, "StatisticsConfidenceInterval", *args, logged=(logged or [None])[0])


if __name__ == "__main__":
    unittest.main()
