#!/usr/bin/env python3
"""Prints every text of the main window's views and the inspector's tabs whose contrast is
below the WCAG level, per theme, with the measured ratio.

    /usr/bin/python3 tests/mainwin/contrast_report.py [light|dark] [dist folder]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "inspector"))
from contrast import contrast_results  # noqa: E402
from page_preview import VIEWS, PagePreview, open_view  # noqa: E402


def report(label, results, worst):
    for r in results:
        key = (label.split(":")[0], r["cls"], r["color"])
        if r["ratio"] < r["need"] and (key not in worst or r["ratio"] < worst[key]["ratio"]):
            worst[key] = dict(r, where=label)


def main():
    theme = sys.argv[1] if len(sys.argv) > 1 else "light"
    dist = sys.argv[2] if len(sys.argv) > 2 else None
    worst = {}
    with PagePreview(dist) as preview:
        for name in VIEWS:
            open_view(preview, name, theme, "en-US")
            report(f"main:{name}", contrast_results(preview.driver), worst)
    from screenshots import SHOTS, InspectorPreview  # noqa: E402
    with InspectorPreview(dist) as preview:
        for name in SHOTS:
            preview.shoot(name, theme, "en-US", "/tmp/contrast-report-shots")
            preview.driver.switch_to.frame(preview.driver.find_element("css selector", "#page"))
            report(f"inspector:{name}", contrast_results(preview.driver), worst)
    for r in sorted(worst.values(), key=lambda r: r["ratio"]):
        print(f'{r["ratio"]:5.2f} (need {r["need"]})  {r["where"]:<32} {r["cls"]:<60} {r["color"]:<36} "{r["text"]}"')
    print(f"{len(worst)} texts below the level")


if __name__ == "__main__":
    main()
