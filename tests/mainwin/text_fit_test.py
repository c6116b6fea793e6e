"""Every view of the main window in every language and theme: no visible text is a raw
message key or an unfilled placeholder, and no text is wider than its box; in the light
theme every text reads at the WCAG contrast level (4.5:1, large text 3:1).

    text_fit_test.py [THEME] [LANG]

checks one theme and/or one language only, so CTest can run the combinations side by
side, each in its own browser; without arguments every combination is checked."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from contrast import low_contrast  # noqa: E402
from page_preview import LOCALES, THEMES, VIEWS, PagePreview, open_view, page_problems  # noqa: E402

# Leading arguments that name a theme or a language narrow the check; the rest is unittest's.
_args = []
while len(sys.argv) > 1 and sys.argv[1] in THEMES + LOCALES:
    _args.append(sys.argv.pop(1))
_themes = [a for a in _args if a in THEMES] or list(THEMES)
_langs = [a for a in _args if a in LOCALES] or list(LOCALES)


class TextFit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.preview = PagePreview().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.preview.__exit__(None, None, None)

    def test_views(self):
        for name in VIEWS:
            for theme in _themes:
                for lang in _langs:
                    with self.subTest(view=name, theme=theme, lang=lang):
                        open_view(self.preview, name, theme, lang)
                        self.assertEqual(page_problems(self.preview), [])
                        if theme == "light":
                            self.assertEqual(low_contrast(self.preview.driver), [])


if __name__ == "__main__":
    unittest.main()
