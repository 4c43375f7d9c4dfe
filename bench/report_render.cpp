// Opens an HTML report in headless Chromium and prints how long the page took to show its
// first screen and to apply the "failed" filter, as the page's own performance timeline says.
//   bench_report_render <report.html>
// Prints: "<load ms> <first contentful paint ms> <filter ms> <rows>"

#include "HeadlessChromium.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <report.html>\n", argv[0]);
        return 2;
    }
    HeadlessChromium chromium;
    QString error;
    if (!chromium.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    if (!chromium.open(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "the page did not load within 30 s\n");
        return 2;
    }
    const double load = chromium.evaluate("performance.getEntriesByType('navigation')[0].loadEventEnd").toDouble();
    const double paint = chromium.evaluate(
        "(performance.getEntriesByName('first-contentful-paint')[0] || {startTime: -1}).startTime").toDouble();
    const double filter = chromium.evaluate(R"((() => {
        const start = performance.now();
        document.querySelector('button[data-filter=failed]').click();
        document.body.getBoundingClientRect();
        return performance.now() - start; })())").toDouble();
    const int rows = chromium.evaluate("document.querySelectorAll('#tests-table .chunk > .row').length").toInt();
    std::printf("%.0f %.0f %.0f %d\n", load, paint, filter, rows);
    return 0;
}
