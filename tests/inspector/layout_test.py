"""The inspector's page in a real WebKit view (with the preview shell's answers): the
controls of one toolbar row line up, in every language and theme; a drop-down list is as
tall as the buttons and the filter beside it, its text centred like theirs.

    layout_test.py
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mainwin"))
sys.path.insert(0, HERE)
from page_preview import LOCALES, THEMES  # noqa: E402
from screenshots import InspectorPreview  # noqa: E402

# Each control of the connections toolbar: its height. The lists are drawn by the page,
# not by the toolkit, whose menu buttons are taller than the row.
TOOLBAR_SCRIPT = r"""
const bar = document.querySelector('.insp-toolbar');
return [...bar.querySelectorAll(':scope > .insp-segment, :scope > .insp-filter, :scope > button, :scope > select')]
  .map((el) => [el.tagName.toLowerCase() + '.' + el.className, Math.round(el.getBoundingClientRect().height)]);
"""


class InspectorLayout(unittest.TestCase):
    def test_toolbar_controls_share_one_height(self):
        with InspectorPreview() as preview:
            for theme in THEMES:
                for lang in LOCALES:
                    with self.subTest(theme=theme, lang=lang):
                        preview.open("connections", theme, lang)
                        heights = preview.driver.execute_script(TOOLBAR_SCRIPT)
                        self.assertIn("select", " ".join(name for name, _ in heights))
                        tallest, lowest = max(h for _, h in heights), min(h for _, h in heights)
                        self.assertLessEqual(tallest - lowest, 2, heights)


if __name__ == "__main__":
    unittest.main()
