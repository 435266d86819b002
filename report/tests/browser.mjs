// Opens pages from file:// in Debian's Chromium (or Firefox ESR), headless,
// and records what a person would notice going wrong: console errors,
// uncaught exceptions, and any request that fails or goes anywhere but the
// page's own file.
import { chromium, firefox } from 'playwright-core';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

// The browser comes from the system's packages; nothing here downloads one.
export const browserPath = process.env.QUARN_CHROMIUM || '/usr/bin/chromium';

export async function launch() {
  return chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// Debian's Firefox ESR, driven over WebDriver BiDi: the `moz-firefox` channel
// drives a stock Firefox, where the default one needs a patched build that
// would have to be downloaded.
export const firefoxPath = process.env.QUARN_FIREFOX || '/usr/bin/firefox-esr';

export async function launchFirefox() {
  return firefox.launch({ channel: 'moz-firefox', executablePath: firefoxPath, headless: true });
}

// A page that records its troubles in `problems`. Requests for anything but
// file: and data: URLs are aborted and recorded, so that a report that tries to
// reach the network fails the test without reaching it.
export async function openPage(browser, file, { width = 1280, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()} ${request.failure()?.errorText ?? ''}`));
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    problems.push(`outgoing request: ${url}`);
    return route.abort();
  });
  await page.goto(pathToFileURL(file).href, { waitUntil: 'load' });
  return { page, problems, context };
}

// A report opened as a reader relies on it: without a fault, every chart it
// kept drawn with a size, and its script finished. Returns the page, its
// problems and the charts' canvas sizes.
export async function openReport(browser, file) {
  const opened = await openPage(browser, file);
  await opened.page.waitForFunction(() => window.quarnReport?.ready === true, null, { timeout: 15000 }).catch(() => {});
  const ready = await opened.page.evaluate(() => window.quarnReport?.ready === true);
  assert.ok(ready, `the page did not finish drawing: ${opened.problems.join('; ')}`);
  const charts = await opened.page.evaluate(() =>
    [...document.querySelectorAll('.chart')].filter((e) => !e.closest('[hidden]')).map((element) => {
      const canvas = element.querySelector('canvas');
      return { id: element.id, width: canvas ? canvas.width : 0, height: canvas ? canvas.height : 0 };
    }));
  for (const chart of charts) {
    assert.ok(chart.width > 0 && chart.height > 0, `chart ${chart.id} has no drawing`);
  }
  return { ...opened, charts };
}

// Runs the built tool; throws with its standard error unless it exits 0.
export function tool(args, { expectStatus = 0 } = {}) {
  const binary = process.env.QUARN_TOOL;
  if (!binary) throw new Error('QUARN_TOOL must name the built quarn-profile');
  const run = spawnSync(binary, args, { encoding: 'utf8', maxBuffer: 1 << 30 });
  if (run.status !== expectStatus) {
    throw new Error(`quarn-profile ${args.join(' ')} exited ${run.status}: ${run.stderr}`);
  }
  return run;
}

// A scratch folder in the build tree, where screenshots are kept for a look.
export function workDir(name) {
  const dir = `${process.env.QUARN_TEST_OUT || '/tmp/quarn-report-tests'}/${name}`;
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The JSON documents embedded in a report, by id.
export function embeddedDocuments(html) {
  const documents = {};
  for (const match of html.matchAll(/<script type="application\/json" id="data-([\w-]+)">([\s\S]*?)<\/script>/g)) {
    documents[match[1]] = JSON.parse(match[2]);
  }
  return documents;
}
