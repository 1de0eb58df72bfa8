#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""scripts/check-links against a small tree of pages whose broken links are known."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = None  # the path of scripts/check-links, from the command line

GUIDE = """\
    # Guide

    ## The `tarnel` tool: usage
    ## Result codes (-EINVAL, -ENOMEM)
    ## snake_case and kebab-case
    ## Repeated
    ## Repeated

    Setext heading
    --------------

    <a id="explicit"></a>
    """

INDEX = """\
    # Index

    Good: [guide](docs/guide.md), [folder](docs/), [image](docs/pic.svg),
    ![picture](docs/pic.svg "its title"), [here](#index), [angle](<docs/guide.md>),
    [tool](docs/guide.md#the-tarnel-tool-usage), [codes](docs/guide.md#result-codes--einval--enomem),
    [case](docs/guide.md#snake_case-and-kebab-case), [second](docs/guide.md#repeated-1),
    [setext](docs/guide.md#setext-heading), [anchor](docs/guide.md#explicit),
    [web](https://example.org/missing.md#nowhere), [mail](mailto:someone@example.org),
    [encoded](docs/with%20space.md), [source](docs/pic.svg#L3).

    `[in code](missing-in-span.md)`

    ```sh
    [in a fence](missing-in-fence.md)
    ```

    Bad: [file](docs/missing.md), [heading](docs/guide.md#no-such-heading),
    [third](docs/guide.md#repeated-2), [self](#nowhere), [root](/README.md),
    [up](../outside.md), [wrapped
    text](docs/wrapped.md).

    [ref]: docs/gone.md
    """


class CheckLinksTest(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                path = os.path.join(root, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as out:
                    out.write(textwrap.dedent(text))
            result = subprocess.run([sys.executable, SCRIPT, "--root", root],
                                    capture_output=True, text=True, check=False)
        return result

    def test_reports_exactly_the_broken_links(self):
        result = self.run_check({
            "README.md": INDEX,
            "docs/guide.md": GUIDE,
            "docs/pic.svg": "<svg/>\n",
            "docs/with space.md": "# Spaced\n",
        })
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        broken = [line.split(": ", 2)[1] for line in result.stderr.splitlines()
                  if line.startswith("broken link: ")]
        self.assertEqual(broken, [
            "README.md:17",  # docs/missing.md
            "README.md:17",  # #no-such-heading
            "README.md:18",  # #repeated-2: only two headings of that name
            "README.md:18",  # #nowhere on the page itself
            "README.md:18",  # /README.md
            "README.md:19",  # ../outside.md
            "README.md:19",  # docs/wrapped.md, its text over two lines
            "README.md:22",  # [ref]: docs/gone.md
        ], result.stderr)
        for reason in ("no file docs/missing.md", "no heading #no-such-heading in docs/guide.md",
                       "no heading #repeated-2", "no heading #nowhere in README.md",
                       "an absolute path", "no file ../outside.md", "no file docs/wrapped.md",
                       "no file docs/gone.md"):
            self.assertIn(reason, result.stderr)
        self.assertNotIn("missing-in", result.stderr)
        self.assertIn("8 of 24 links broken", result.stderr)

    def test_passes_a_tree_without_broken_links(self):
        result = self.run_check({"README.md": "[guide](docs/guide.md#guide)\n",
                                 "docs/guide.md": "# Guide\n[back](../README.md)\n"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("2 links in 2 pages, none broken", result.stdout)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
