#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""check_quotes.py against the tree and against copies of it in which a
source moved on without the pages: a third service, a changed log line, a
wrong id."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = ROOT = None  # from the command line


class CheckQuotesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        for folder in ("driver", "src", "docs", "fuzz"):
            shutil.copytree(os.path.join(ROOT, folder), os.path.join(self.dir, folder),
                            ignore=shutil.ignore_patterns("corpus", "images"))
        for page in ("README.md", "CONTRIBUTING.md"):
            shutil.copy(os.path.join(ROOT, page), self.dir)
        os.mkdir(os.path.join(self.dir, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "test"), os.path.join(self.dir, "scripts"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def edit(self, path, old, new):
        path = os.path.join(self.dir, path)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(old, text, path)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))

    def run_check(self):
        result = subprocess.run([sys.executable, SCRIPT, self.dir], capture_output=True,
                                text=True, check=False)
        return result.returncode, result.stdout

    def faulty_files(self, out):
        return {line.split(":")[0].split(" ")[0] for line in out.splitlines()
                if not line.startswith("check_quotes:")}

    def test_the_tree_passes(self):
        self.assertEqual(self.run_check(), (0, ""))

    def test_a_third_service_names_every_list_of_services(self):
        self.edit("driver/tarnel_wire.h", 'X(1, "QEN")', 'X(1, "QEN")\t\t\t\t\\\n\tX(2, "VOR")')
        status, out = self.run_check()
        self.assertEqual(status, 1, out)
        # The lists that went stale when a third service was added.
        for page in ("README.md", "docs/driver.md", "docs/emulator.md", "docs/fuzzing.md",
                     "docs/tool.md", "docs/tarnel.1", "fuzz/rules.dict", "fuzz/frame.dict",
                     "fuzz/response.dict", "fuzz/arguments.dict"):
            self.assertIn(page, self.faulty_files(out), out)
        self.assertIn("but not VOR", out)

    def test_a_changed_log_line_names_its_quotes(self):
        # The failed-open line, as the library has it now (so that changing
        # it changes the pages, not this test).
        with open(os.path.join(self.dir, "src", "client.cpp"), encoding="utf-8") as f:
            fmt = re.search(r'TARNEL_LOGE\("%s: (open[^"]*)"', f.read()).group(1)
        self.edit("src/client.cpp", f'"%s: {fmt}"', f'"%s: {fmt} (changed)"')
        status, out = self.run_check()
        self.assertEqual(status, 1, out)
        stale = f'quotes "tarnel_init: {fmt.split("%")[0]}'
        self.assertIn("docs/tarnel.1", self.faulty_files(out))
        # Both of the README's quotes: the table's format and the example of a
        # line as liblog writes it on a host, inline.
        readme = [line for line in out.splitlines()
                  if line.startswith("README.md:") and stale in line]
        self.assertGreaterEqual(len(readme), 2, out)

    def test_a_line_the_readme_table_lacks_is_named(self):
        self.edit("src/requests.cpp", '"%s: malloc failed"', '"%s: out of memory"')
        status, out = self.run_check()
        self.assertEqual(status, 1, out)
        self.assertIn('README.md: the table of log lines lacks "%s: out of memory"', out)

    def test_a_wrong_id_is_named(self):
        self.edit("docs/tool.md", "`QEN` (1)", "`QEN` (2)")
        status, out = self.run_check()
        self.assertEqual(status, 1, out)
        self.assertIn("docs/tool.md", out)
        self.assertIn("gives QEN the id 2, not 1", out)

    def test_contributing_lists_what_ci_runs(self):
        cases = [
            # A step of scripts/test that the guide leaves out.
            ("CONTRIBUTING.md", "| `rust/check --guest --arm64` |", "| (the Rust crate) |",
             "lacks rust/check, which scripts/test runs"),
            ("CONTRIBUTING.md", "`release`, `clang`, `asan`, `tsan` |", "`release`, `clang` |",
             "lacks the preset asan"),
            # A new step in scripts/test.
            ("scripts/test", "for check in docs lint", "for check in docs check-quotes lint",
             "lacks scripts/check-quotes, which scripts/test runs"),
            # A step the guide names that CI does not run.
            ("scripts/test", "scripts/check-debian-build\n", "\n",
             "names scripts/check-debian-build, which scripts/test does not run"),
        ]
        for path, old, new, fault in cases:
            with self.subTest(fault):
                self.tearDown()  # a fresh copy for each case
                self.setUp()
                self.edit(path, old, new)
                status, out = self.run_check()
                self.assertEqual(status, 1, out)
                self.assertIn(fault, out)


if __name__ == "__main__":
    SCRIPT, ROOT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
