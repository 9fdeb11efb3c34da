#!/usr/bin/env python3
"""Feeds scripts/check_layers.py small made-up trees and the real one, and checks what it says."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
CHECK = SOURCE / "scripts" / "check_layers.py"


def run_check(root):
    result = subprocess.run([sys.executable, str(CHECK), "--root", str(root)],
                            capture_output=True, text=True, check=False)
    return result.returncode, result.stdout


class MadeUpTree:
    """A scratch tree with the given files (path: text), removed afterwards."""

    def __init__(self, files):
        self.files = files

    def __enter__(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="korb-layers-")
        root = pathlib.Path(self.scratch.name)
        for path, text in self.files.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text)
        return root

    def __exit__(self, *exc):
        self.scratch.cleanup()


SOUND = {
    "src/platform/far_address.h": "#pragma once\n",
    "src/access/request_layer.h": '#include "platform/far_address.h"\n',
    "src/errors/error_reporting.cc": '#include "access/request_layer.h"\n',
    "src/access/CMakeLists.txt": "korb_folder_library(korb_access DEPENDS korb_platform)\n",
    "src/errors/CMakeLists.txt": "korb_folder_library(korb_errors DEPENDS korb_access)\n",
    "src/platform/CMakeLists.txt": "korb_folder_library(korb_platform)\n",
    "tests/support/world.h": "#pragma once\n",
    "tests/access/a_test.cc": '#include "support/world.h"\n#include "access/request_layer.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def test_the_tree_as_it_stands_keeps_every_rule(self):
        code, out = run_check(SOURCE)
        self.assertEqual(code, 0, out)

    def test_a_sound_made_up_tree_passes(self):
        with MadeUpTree(SOUND) as root:
            code, out = run_check(root)
        self.assertEqual(code, 0, out)

    def test_broken_rules_are_named(self):
        cases = [
            ("an include cycle between two layers",
             {"src/access/request_layer.cc": '#include "errors/error_reporting.h"\n'},
             ["src/access/request_layer.cc:1", "access/ may not use errors/",
              "cycle between folders: access -> errors -> access"]),
            ("a target link cycle",
             {"src/access/CMakeLists.txt":
              "korb_folder_library(korb_access DEPENDS korb_platform\n  korb_errors)\n"},
             ["korb_access links korb_errors", "cycle between folders: access -> errors -> access"]),
            ("the library including the host runtime",
             {"src/runtime/value.h": "#pragma once\n",
              "src/tables/table_files.cc": '#include "runtime/value.h"\n'},
             ["tables/ may not use runtime/"]),
            ("the record manager including the library",
             {"src/engine/record_manager.cc": '#include "access/request_layer.h"\n'},
             ["engine/ may not use access/"]),
            ("the host runtime linking the library",
             {"src/runtime/CMakeLists.txt":
              "korb_folder_library(korb_runtime DEPENDS korb_platform korb_access)\n"},
             ["korb_runtime links korb_access", "runtime/ may not use access/"]),
            ("a relative include",
             {"src/errors/x.cc": '#include "../access/request_layer.h"\n'},
             ["relative include"]),
            ("a folder nobody placed",
             {"src/gadgets/g.h": "#pragma once\n"},
             ["src/gadgets/"]),
            ("a test including another test folder's header",
             {"tests/errors/world.h": "#pragma once\n",
              "tests/tables/t_test.cc": '#include "../errors/world.h"\n'},
             ["tests/tables/t_test.cc:1", "of tests/errors/"]),
        ]
        for name, extra, expected in cases:
            with self.subTest(name), MadeUpTree({**SOUND, **extra}) as root:
                code, out = run_check(root)
                self.assertEqual(code, 1, f"{name}: {out}")
                for text in expected:
                    self.assertIn(text, out, name)


if __name__ == "__main__":
    unittest.main()
