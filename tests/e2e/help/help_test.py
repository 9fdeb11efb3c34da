#!/usr/bin/env python3
"""Each program's --help and --version, and its manual page in docs/man/ kept consistent with
the help: the same options, environment variables and exit statuses, and groff finds nothing
to warn about.

Usage: help_test.py MAN_FOLDER PROGRAM_PATH...
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

MAN_FOLDER = ""
PROGRAMS = []

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*")
VARIABLE = re.compile(r"\b(?:TERM|PGPASSFILE|[A-Z][A-Z0-9]*_[A-Z0-9_]+)\b")


def run(arguments):
    return subprocess.run(arguments, capture_output=True, text=True, timeout=30, check=False,
                          stdin=subprocess.DEVNULL)


def section(text, heading, headings):
    """The lines of `text` from the line `heading` to the next of `headings`."""
    lines = text.splitlines()
    out, inside = [], False
    for line in lines:
        stripped = line.strip()
        if stripped in headings:
            inside = stripped == heading
            continue
        if inside:
            out.append(line)
    return "\n".join(out)


def man_text(path):
    """The page's words as a reader sees them: roff requests and escapes taken away."""
    with open(path, encoding="utf-8") as page:
        text = page.read()
    text = text.replace("\\-", "-").replace("\\(em", "-")
    text = re.sub(r"\\f[BIRP]", "", text)
    return text


def man_section(text, name):
    parts = re.split(r"^\.SH\s+", text, flags=re.MULTILINE)
    for part in parts:
        title, _, body = part.partition("\n")
        if title.strip().strip('"') == name:
            return body
    return ""


class HelpTest(unittest.TestCase):
    def test_help_and_version_go_to_standard_output_with_status_0(self):
        for program in PROGRAMS:
            name = os.path.basename(program)
            for option in ("--help", "--version"):
                with self.subTest(program=name, option=option):
                    result = run([program, option])
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")
                    self.assertTrue(result.stdout.strip())
            help_text = run([program, "--help"]).stdout
            self.assertTrue(help_text.startswith("usage: " + name), help_text[:80])
            self.assertRegex(run([program, "--version"]).stdout, r"^" + name + r" \(Korb\) \d+\.\d+\.\d+\n")

    def test_manual_pages_agree_with_the_help(self):
        for program in PROGRAMS:
            name = os.path.basename(program)
            with self.subTest(program=name):
                page = os.path.join(MAN_FOLDER, name + ".1")
                self.assertTrue(os.path.isfile(page), page)
                help_text = run([program, "--help"]).stdout
                text = man_text(page)
                self.assertEqual(set(OPTION.findall(help_text)), set(OPTION.findall(text)),
                                 "options in --help and in the manual page")
                help_variables = set(VARIABLE.findall(section(
                    help_text, "Environment:", {"Environment:", "Exit status:", "Files, in the current directory:",
                                                "Arguments:", "Options:", "Commands:"})))
                page_variables = set(VARIABLE.findall(man_section(text, "ENVIRONMENT")))
                self.assertEqual(help_variables, page_variables, "environment variables")
                help_statuses = set(re.findall(r"^\s+(\d+)\s", section(
                    help_text, "Exit status:", {"Exit status:", "Environment:", "See"}), re.MULTILINE))
                page_statuses = set(re.findall(r"^\.B (\d+)$", man_section(text, "EXIT STATUS"), re.MULTILINE))
                self.assertEqual(help_statuses, page_statuses, "exit statuses")
                self.assertTrue(help_statuses, "the help lists its exit statuses")

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_groff_finds_nothing_to_warn_about(self):
        for page in sorted(os.listdir(MAN_FOLDER)):
            with self.subTest(page=page):
                result = run(["groff", "-man", "-ww", "-z", os.path.join(MAN_FOLDER, page)])
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, "")


if __name__ == "__main__":
    MAN_FOLDER = sys.argv[1]
    PROGRAMS = sys.argv[2:]
    unittest.main(argv=sys.argv[:1])
