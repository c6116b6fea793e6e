#!/usr/bin/env python3
"""Writes the main window's views (login, home connected and disconnected, nodes, the
update dialogs) in light and dark, in en-US, zh-CN and ru-RU, as PNG files.

    /usr/bin/python3 tests/mainwin/screenshots.py [output folder]

The default folder is build/screenshots/main-window. Needs the built pages (ui/dist).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_preview import LOCALES, SOURCE_DIR, THEMES, VIEWS, PagePreview, open_view  # noqa: E402


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.environ.get("RAVU2_BUILD_DIR", os.path.join(SOURCE_DIR, "build")), "screenshots", "main-window")
    with PagePreview() as preview:
        for name in VIEWS:
            for theme in THEMES:
                for lang in LOCALES:
                    open_view(preview, name, theme, lang)
                    path = os.path.join(out, f"{name}-{theme}-{lang}.png")
                    preview.screenshot(path)
                    print(path)


if __name__ == "__main__":
    main()
