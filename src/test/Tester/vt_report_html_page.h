/*
 * Holds the stylesheet and the script that an HTML report page embeds as two constant texts. The
 * stylesheet lays out the tests table as grid rows grouped in chunks, colours each row's status
 * cell by its status class, and hides rows by the table's data-filter attribute or by each row's
 * hidden flag. The script drives those two switches from the filter buttons and the search field.
 * After each change it recomputes each chunk's reserved height and the shown count. Both texts
 * rely on the page's ids and classes: tests-table, chunk, row, filters, search and shown.
 */
#pragma once

// The style and the script of the HTML report, inlined into every page so that it opens from
// an artifact store or a mail without any network. The page's Content-Security-Policy allows
// exactly these two texts (by their hashes) and nothing else: no other script, style, font,
// image or connection, even if some text escaped its escaping.

#include <string_view>

namespace Tester::ReportPage {

// Each row, the head included, is a grid of seven columns; the script's search reads its second
// and third cells. Status filtering is pure CSS: each attribute selector hides the rows of a chunk
// whose class differs from data-filter, and the value 'all' matches none of them, so every row
// shows. The explicit [hidden] rule is needed because the row's own display: grid would otherwise
// override the browser's default hiding. content-visibility: auto skips laying out chunks off
// screen, and contain-intrinsic-height gives each one a placeholder height: 4200px until the
// script sets a real one.
inline constexpr std::string_view Style = R"(
:root { --ok: #1a7f37; --fail: #cf222e; --time: #bc4c00; --err: #8250df; --skip: #6e7781; --line: #d0d7de; }
* { box-sizing: border-box; }
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; margin: 0 auto; max-width: 1200px;
       padding: 16px 24px; color: #1f2328; background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px; overflow-wrap: anywhere; }
h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid var(--line); padding-bottom: 4px; }
h3 { font-size: 13px; margin: 10px 0 2px; color: #57606a; }
.exit { font-weight: 600; margin: 0 0 12px; }
.exit.s0 { color: var(--ok); } .exit.s1 { color: var(--fail); } .exit.s2 { color: var(--err); } .exit.s3 { color: var(--time); }
table { border-collapse: collapse; }
.facts { display: grid; grid-template-columns: max-content minmax(0, 1fr) max-content minmax(0, 1fr);
         gap: 1px 16px; margin: 0; }
.facts dt { color: #57606a; } .facts dd { margin: 0; overflow-wrap: anywhere; }
.counts { display: flex; flex-wrap: wrap; gap: 8px; list-style: none; padding: 0; margin: 12px 0; }
.counts li { border: 1px solid var(--line); border-radius: 6px; padding: 4px 12px; }
.counts b { font-size: 18px; margin-right: 4px; }
.filters { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; margin: 8px 0; }
.filters button { font: inherit; border: 1px solid var(--line); background: #f6f8fa; border-radius: 6px;
                  padding: 2px 10px; cursor: pointer; }
.filters button[aria-pressed="true"] { background: #0969da; border-color: #0969da; color: #fff; }
.filters input { font: inherit; padding: 2px 8px; border: 1px solid var(--line); border-radius: 6px; min-width: 240px; }
#tests-table .row { display: grid; border-bottom: 1px solid #eaeef2; line-height: 1.3;
                    grid-template-columns: 52px minmax(0, 12%) minmax(0, 1fr) 130px 90px 90px minmax(0, 22%); }
#tests-table .row > span { padding: 1px 6px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
#tests-table .row > .name, #tests-table .row > .st { white-space: normal; overflow-wrap: anywhere; }
#tests-table .head { font-weight: 600; border-bottom-color: var(--line); }
#tests-table .num { text-align: right; }
#tests-table .chunk { content-visibility: auto; contain-intrinsic-height: auto 4200px; }
.st { font-weight: 600; }
.row.passed .st { color: var(--ok); } .row.failed .st { color: var(--fail); } .row.timedout .st { color: var(--time); }
.row.errored .st { color: var(--err); } .row.notrun .st { color: var(--skip); }
.st .warn { color: var(--time); font-weight: 400; cursor: help; }
#tests-table .row[hidden] { display: none; }
#tests-table[data-filter="passed"] .chunk > .row:not(.passed),
#tests-table[data-filter="failed"] .chunk > .row:not(.failed),
#tests-table[data-filter="timedout"] .chunk > .row:not(.timedout),
#tests-table[data-filter="errored"] .chunk > .row:not(.errored),
#tests-table[data-filter="notrun"] .chunk > .row:not(.notrun),
#tests-table[data-filter="flaky"] .chunk > .row:not(.flaky) { display: none; }
details { border: 1px solid var(--line); border-radius: 6px; margin: 8px 0; padding: 4px 10px; }
summary { cursor: pointer; font-weight: 600; overflow-wrap: anywhere; }
pre { background: #f6f8fa; padding: 6px 8px; margin: 2px 0; white-space: pre-wrap; overflow-wrap: anywhere;
      max-height: 420px; overflow: auto; font: 12px/1.4 ui-monospace, "DejaVu Sans Mono", monospace; }
.note { color: #57606a; }
svg text { font: 11px system-ui, sans-serif; fill: #1f2328; }
svg .timeout { fill: #eaeef2; } svg .ok { fill: #2da44e; } svg .near { fill: #d4a72c; } svg .over { fill: var(--fail); }
svg .band { fill: #b6e3ff; } svg .mean { fill: none; stroke: #0969da; stroke-width: 1.5; } svg .miss { fill: var(--fail); }
.loop td, .loop th { padding: 2px 8px; border-bottom: 1px solid #eaeef2; text-align: right; }
.loop td:first-child, .loop th:first-child { text-align: left; overflow-wrap: anywhere; }
)";

// Runs once at load and does nothing when the page has no tests table. A filter button copies its
// data-filter to the table, marks only itself pressed and calls update(). Typing in the search
// field hides each row whose lower-cased second and third cells do not contain the lower-cased
// query; an empty query shows every row. update() counts, per chunk, the rows that are neither
// hidden nor filtered out. It reserves that count times the first row's height, measured once,
// with 21px used when the height is zero or there are no rows: 100 shown rows reserve 2100px. A
// hash naming no button leaves the page unfiltered.
inline constexpr std::string_view Script = R"(
(function () {
  var table = document.getElementById('tests-table');
  if (!table) return;
  var chunks = table.querySelectorAll('.chunk');
  var rows = table.querySelectorAll('.chunk > .row');
  var buttons = document.querySelectorAll('.filters button');
  var search = document.getElementById('search');
  var shown = document.getElementById('shown');
  var rowHeight = 0;
  // Counted from the classes, not from the layout: chunks out of view are never laid out. Each
  // chunk gets the height its shown rows will take, so the page does not jump while scrolling.
  function update() {
    var filter = table.getAttribute('data-filter');
    if (!rowHeight) rowHeight = rows.length ? rows[0].getBoundingClientRect().height || 21 : 21;
    var total = 0;
    chunks.forEach(function (chunk) {
      var here = 0;
      for (var row = chunk.firstElementChild; row; row = row.nextElementSibling)
        if (!row.hidden && (filter === 'all' || row.classList.contains(filter))) ++here;
      chunk.style.containIntrinsicHeight = 'auto ' + Math.round(here * rowHeight) + 'px';
      total += here;
    });
    shown.textContent = total + ' of ' + rows.length + ' shown';
  }
  buttons.forEach(function (button) {
    button.addEventListener('click', function () {
      table.setAttribute('data-filter', button.getAttribute('data-filter'));
      buttons.forEach(function (b) { b.setAttribute('aria-pressed', b === button ? 'true' : 'false'); });
      update();
    });
  });
  search.addEventListener('input', function () {
    var wanted = search.value.toLowerCase();
    for (var i = 0; i < rows.length; ++i) {
      var cells = rows[i].children;
      var text = (cells[1].textContent + ' ' + cells[2].textContent).toLowerCase();
      rows[i].hidden = wanted !== '' && text.indexOf(wanted) < 0;
    }
    update();
  });
  // A link can open the page filtered: report.html#filter=failed.
  var linked = /^#filter=(\w+)$/.exec(location.hash);
  var chosen = linked && document.querySelector('.filters button[data-filter="' + linked[1] + '"]');
  if (chosen) chosen.click();
})();
)";

} // namespace Tester::ReportPage
