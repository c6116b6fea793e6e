"""Every tab of the inspector's page in both themes (with the preview shell's answers):
every text, the hints of empty fields among them, reads at the WCAG contrast level (4.5:1,
large text 3:1) on what lies behind it.

    contrast_test.py
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mainwin"))
sys.path.insert(0, HERE)
from contrast import low_contrast  # noqa: E402
from screenshots import SHOTS, InspectorPreview  # noqa: E402


class InspectorContrast(unittest.TestCase):
    def test_both_themes(self):
        with InspectorPreview() as preview:
            for name, theme in [(n, t) for t in ("light", "dark") for n in SHOTS]:
                with self.subTest(view=name, theme=theme):
                    preview.open(name, theme, "en-US")
                    self.assertEqual(low_contrast(preview.driver), [])


if __name__ == "__main__":
    unittest.main()
