#!/usr/bin/env python3
"""Runs the include check on small trees made for the purpose, so that the check
itself is proved to fail where it must: a production file that includes test
support, and a library that includes one it does not declare."""
import io
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

MAP = ("vexo_base base  | \n"
       "vexo_web web vexo_base | vexo_testkit_web\n"
       "vexo_testkit testkit vexo_base | \n"
       "vexo_testkit_web testkit/web vexo_testkit vexo_web | \n")


class IncludeCheck(unittest.TestCase):
    def run_check(self, files):
        """Exit status and printed text of the check over a tree holding files."""
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            map_path = os.path.join(root, "modules.txt")
            with open(map_path, "w", encoding="utf-8") as f:
                f.write(MAP)
            out = io.StringIO()
            argv = sys.argv
            sys.argv = ["check_includes.py", root, map_path]
            try:
                with redirect_stdout(out):
                    status = check_includes.main()
            finally:
                sys.argv = argv
            return status, out.getvalue()

    def tree(self, **extra):
        files = {
            "base/Str.h": "#pragma once\n",
            "base/Str.cpp": '#include "base/Str.h"\n',
            "web/Page.h": '#pragma once\n#include "base/Str.h"\n',
            "web/Page.cpp": '#include "web/Page.h"\n',
            "web/Page_test.cpp": ('#include <gtest/gtest.h>\n#include "testkit/TestKit.h"\n'
                                  '#include "testkit/web/Fixture.h"\n#include "web/Page.h"\n'),
            "web/Page_bench.cpp": '#include <benchmark/benchmark.h>\n#include "testkit/TestKit.h"\n',
            "testkit/TestKit.h": "#pragma once\n#include <gtest/gtest.h>\n",
            "testkit/web/Fixture.h": '#pragma once\n#include <gtest/gtest.h>\n#include "web/Page.h"\n',
        }
        files.update(extra)
        return files

    def test_the_clean_tree_passes(self):
        status, text = self.run_check(self.tree())
        self.assertEqual(status, 0, text)

    def test_production_files_including_test_support_fail(self):
        cases = [
            ("a fixture header left in a production folder", "web/PageFixture.h",
             '#pragma once\n#include "testkit/web/Fixture.h"\n', "testkit/web/Fixture.h"),
            ("a library source using the test helpers", "web/Page.cpp",
             '#include "web/Page.h"\n#include "testkit/TestKit.h"\n', "testkit/TestKit.h"),
            ("a library header using the test framework", "web/Page.h",
             "#pragma once\n#include <gtest/gtest.h>\n", "gtest/gtest.h"),
            ("a fuzz target using gmock", "web/fuzz/Page_fuzz.cpp",
             "#include <gmock/gmock.h>\n", "gmock/gmock.h"),
        ]
        for what, rel, text, include in cases:
            with self.subTest(what):
                status, out = self.run_check(self.tree(**{rel: text}))
                self.assertEqual(status, 1, out)
                self.assertIn(f'{rel}:', out)
                self.assertIn(f'includes the test support "{include}"', out)

    def test_an_undeclared_library_fails(self):
        status, out = self.run_check(self.tree(**{"base/Str.cpp": '#include "web/Page.h"\n'}))
        self.assertEqual(status, 1, out)
        self.assertIn('base/Str.cpp:1: vexo_base includes "web/Page.h" of vexo_web', out)


if __name__ == "__main__":
    unittest.main()
