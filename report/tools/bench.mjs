// How large a report is and how long Chromium takes to draw it:
//   node bench.mjs REPORT.html [RUNS]
// Each run opens the page from file:// in a fresh context and takes the time
// from navigation start to the end of the page's script (every chart set up),
// to the next frame painted after it (an upper bound: the test polls for the
// mark), and to the browser's load event. Prints one line per run and the
// medians.
import { statSync } from 'node:fs';
import { launch, openPage } from '../tests/browser.mjs';

const [report, runsText] = process.argv.slice(2);
if (!report) {
  console.error('usage: node bench.mjs REPORT.html [RUNS]');
  process.exit(2);
}
const runs = Number(runsText || 5);
const browser = await launch();
const drawn = [];
try {
  console.log(`${report}: ${(statSync(report).size / 1e6).toFixed(2)} MB`);
  for (let run = 0; run < runs; ++run) {
    const { page, problems, context } = await openPage(browser, report);
    await page.waitForFunction(() => window.quarnReport?.ready === true, null, { timeout: 60000 });
    const times = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
      const navigation = performance.getEntriesByType('navigation')[0];
      const marks = performance.getEntriesByType('mark').filter((m) => m.name.startsWith('quarn:'));
      const steps = marks.slice(1).map((m, i) => `${m.name.slice(6)} ${(m.startTime - marks[i].startTime).toFixed(0)}`);
      resolve({ ready: window.quarnReport.readyAt, frame: performance.now(), load: navigation.loadEventEnd,
                parse: marks[0].startTime, steps: steps.join(', ') });
    })));
    drawn.push(times.frame);
    console.log(`run ${run + 1}: page script starts at ${times.parse.toFixed(0)} ms (${times.steps} ms), done at ${times.ready.toFixed(0)} ms, painted by ${times.frame.toFixed(0)} ms, load event at ${times.load.toFixed(0)} ms${problems.length ? ' PROBLEMS: ' + problems.join('; ') : ''}`);
    await context.close();
  }
} finally {
  await browser.close();
}
drawn.sort((a, b) => a - b);
console.log(`median painted by: ${drawn[Math.floor(drawn.length / 2)].toFixed(0)} ms over ${runs} runs`);
