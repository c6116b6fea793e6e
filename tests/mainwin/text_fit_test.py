"""Every view of the main window in every language and theme: no visible text is a raw
message key or an unfilled placeholder, and no text is wider than its box."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_preview import LOCALES, THEMES, VIEWS, PagePreview, open_view, page_problems  # noqa: E402


class TextFit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.preview = PagePreview().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.preview.__exit__(None, None, None)

    def test_views(self):
        for name in VIEWS:
            for theme in THEMES:
                for lang in LOCALES:
                    with self.subTest(view=name, theme=theme, lang=lang):
                        open_view(self.preview, name, theme, lang)
                        self.assertEqual(page_problems(self.preview), [])


if __name__ == "__main__":
    unittest.main()
