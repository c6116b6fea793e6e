"""Every view of the main window in every language and theme: no visible text is a raw
message key or an unfilled placeholder, and no text is wider than its box; in both themes
every text, the hints of empty fields among them, reads at the WCAG contrast level (4.5:1,
large text 3:1).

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
                        self.assertEqual(low_contrast(self.preview.driver), [])

    def test_traffic_records_fit_the_window(self):
        # The recent-usage table stays inside its card, and no sideways scroller of the
        # view (the chart, a long node name) draws a bar over its labels or text.
        for theme in _themes:
            for lang in _langs:
                with self.subTest(theme=theme, lang=lang):
                    open_view(self.preview, "traffic-records", theme, lang)
                    self.assertEqual(self.preview.driver.execute_script(TRAFFIC_FIT_SCRIPT), [])


TRAFFIC_FIT_SCRIPT = r"""
const problems = [];
const table = document.querySelector('.recent-usage-table');
const card = table.closest('.view-card');
const inner = card.clientWidth - parseFloat(getComputedStyle(card).paddingLeft) - parseFloat(getComputedStyle(card).paddingRight);
if (table.getBoundingClientRect().width > inner + 1) problems.push('table ' + table.getBoundingClientRect().width + ' > card ' + inner);
for (const cell of table.querySelectorAll('th, td')) {
  if (cell.querySelector('.recent-usage-node')) continue;
  if (cell.scrollWidth > cell.clientWidth + 1) problems.push('cut: ' + cell.textContent);
}
for (const el of document.querySelectorAll('.traffic-records-view *')) {
  const style = getComputedStyle(el);
  if (!['auto', 'scroll'].includes(style.overflowX) || el.scrollWidth <= el.clientWidth + 1) continue;
  if (style.scrollbarWidth !== 'none') problems.push('scroll bar drawn: ' + el.className);
}
return problems;
"""


if __name__ == "__main__":
    unittest.main()
