// Takes the README's picture of a report: node screenshot.mjs REPORT.html OUT.png
// (the same headless Chromium as the browser tests).
import { launch, openPage } from '../tests/browser.mjs';

const [report, out] = process.argv.slice(2);
if (!report || !out) {
  console.error('usage: node screenshot.mjs REPORT.html OUT.png');
  process.exit(2);
}
const browser = await launch();
try {
  const { page, problems } = await openPage(browser, report, { width: 1280, height: 1000 });
  await page.waitForFunction(() => window.quarnReport?.ready === true, null, { timeout: 30000 });
  // The top of the page: the glance, the kernels and the start of the timeline.
  await page.screenshot({ path: out, clip: { x: 0, y: 0, width: 1280, height: 1700 }, fullPage: true });
  if (problems.length > 0) {
    console.error(problems.join('\n'));
    process.exit(1);
  }
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
}
