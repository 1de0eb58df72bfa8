#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""scripts/check-man against docs/tarnel.1 and copies of it with one part cut out."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT = PAGE = TOOL = None  # from the command line


def entry(tag):
    """The pattern of the tagged paragraph (.TP) whose tag line matches `tag`,
    up to the next .TP, .RS, .RE or section."""
    return re.compile(r"^\.TP\n" + tag + r".*?\n(?=\.(?:TP|RS|RE|SH)\b)",
                      re.MULTILINE | re.DOTALL)


class CheckManTest(unittest.TestCase):
    def run_check(self, text):
        """check-man's result on a page of `text`, and how its lines about
        that page begin."""
        with tempfile.TemporaryDirectory() as root:
            page = os.path.join(root, "tarnel.1")
            with open(page, "w", encoding="utf-8") as out:
                out.write(text)
            result = subprocess.run([SCRIPT, page], env=dict(os.environ, TARNEL_TOOL=TOOL),
                                    capture_output=True, text=True, check=False)
        return result, f"check-man: {page}: "

    def test_the_page_passes_and_each_missing_part_is_named(self):
        with open(PAGE, encoding="utf-8") as page:
            text = page.read()
        result, _ = self.run_check(text)
        self.assertEqual(result.returncode, 0, result.stderr)

        cases = [
            # An option's entry gone, though the synopsis and an example
            # still show the option.
            ("--byte entry", entry(r"\.BI \\-\\-byte "),
             "option --byte (in the tool's --help) has no entry (.TP) of its own"),
            ("listen entry", entry(r"\.B listen\n"),
             "command 'listen' (in 'tarnel --help') has no entry (.TP) of its own"),
            ("every --json", re.compile(r"^.*\\-\\-json.*\n", re.MULTILINE),
             "option --json (in the tool's --help) is not described"),
            # A service of the tool's list gone from the page's list.
            ("QEN (id 1)", re.compile(r"^\.B QEN\n\(id 1\)", re.MULTILINE),
             "service QEN (id 1) (in 'tarnel send --help') is not named"),
        ]
        for what, cut, reason in cases:
            with self.subTest(what):
                changed, count = cut.subn("", text)
                self.assertGreater(count, 0, "the cut matched nothing")
                result, prefix = self.run_check(changed)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual([prefix + reason], result.stderr.splitlines())


if __name__ == "__main__":
    SCRIPT, PAGE, TOOL = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
