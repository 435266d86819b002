// The trace-event JSON timeline, loaded into a trace viewer (speedscope's
// built page, from file://, through its file input: its URL-hash loading
// fetches over http(s) only).
import { after, before, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { dirname } from 'node:path';
import { launch, openPage, tool, workDir } from './browser.mjs';

const require = createRequire(import.meta.url);
const viewer = `${dirname(require.resolve('speedscope/package.json'))}/dist/release/index.html`;

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

it('loads the timeline with a profile for every tile', async () => {
  const dir = workDir('speedscope');
  const tiles = 6;
  tool(['synth', '--seed', '7', '--tiles', String(tiles), '--samples', '400', '-o', `${dir}/small.json`]);
  tool(['timeline', `${dir}/small.json`, '-o', `${dir}/small.json.trace.json`]);

  const { page, problems } = await openPage(browser, viewer);
  const dialogs = [];
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  await page.setInputFiles('#file', `${dir}/small.json.trace.json`);
  // The toolbar names the profile shown and how many there are: "NAME (1/N)".
  const title = page.getByText(/\(\d+\/\d+\)$/);
  await title.waitFor({ timeout: 15000 });
  const count = Number((await title.innerText()).match(/\/(\d+)\)$/)[1]);
  // A track per tile, and one each for the supersteps, the barriers and the
  // critical path.
  assert.equal(count, tiles + 3);
  const names = [];
  const heading = title.locator('xpath=..');
  for (let i = 0; i < count; ++i) {
    names.push((await heading.innerText()).replace(/\s*\(\d+\/\d+\)$/, ''));
    await page.keyboard.press('n');
  }
  for (let tile = 0; tile < tiles; ++tile) {
    assert.ok(names.some((name) => name.endsWith(`tile ${tile} (tid ${tile + 4})`)), `no profile for tile ${tile}: ${names.join('; ')}`);
  }
  assert.equal(await page.getByText('Something went wrong').count(), 0);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
  await page.screenshot({ path: `${dir}/speedscope.png` });
});
