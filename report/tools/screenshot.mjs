// Takes the README's pictures of a report, one per main part of the page:
//   node screenshot.mjs REPORT.html OUT_DIR [COMPARED_REPORT.html]
// writes OUT_DIR/report-overview.png (the glance and the kernels),
// report-timeline.png (the timeline and the barriers), report-tiles.png (the
// heatmap and why the barriers wait) and, given a report written with
// --compare, report-compare.png (its comparison). The same headless Chromium
// as the browser tests takes them.
import { launch, openPage } from '../tests/browser.mjs';

const [report, outDir, compared] = process.argv.slice(2);
if (!report || !outDir) {
  console.error('usage: node screenshot.mjs REPORT.html OUT_DIR [COMPARED_REPORT.html]');
  process.exit(2);
}
// Each picture spans the page's width from the top of its first section to
// the bottom of its last.
const pictures = [
  [report, 'report-overview.png', ['glance', 'kernels']],
  [report, 'report-timeline.png', ['timeline', 'barriers']],
  [report, 'report-tiles.png', ['heatmap', 'why']],
  ...(compared ? [[compared, 'report-compare.png', ['compare']]] : []),
];
const browser = await launch();
const problems = [];
try {
  for (const [file, name, sections] of pictures) {
    const opened = await openPage(browser, file, { width: 1280, height: 1000 });
    await opened.page.waitForFunction(() => window.quarnReport?.ready === true, null, { timeout: 30000 });
    const clip = await opened.page.evaluate((ids) => {
      const boxes = ids.map((id) => document.getElementById(id).getBoundingClientRect());
      const top = Math.min(...boxes.map((b) => b.top)) + window.scrollY;
      const bottom = Math.max(...boxes.map((b) => b.bottom)) + window.scrollY;
      return { x: 0, y: Math.floor(top), width: document.documentElement.clientWidth, height: Math.ceil(bottom - top) };
    }, sections);
    await opened.page.screenshot({ path: `${outDir}/${name}`, clip, fullPage: true });
    problems.push(...opened.problems);
    console.log(`wrote ${outDir}/${name}`);
    await opened.context.close();
  }
} finally {
  await browser.close();
}
if (problems.length > 0) {
  console.error(problems.join('\n'));
  process.exit(1);
}
