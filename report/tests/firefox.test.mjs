// The report in Debian's Firefox ESR, where it must open as well as in
// Chromium: from file://, without a fault, every chart drawn. Skipped where
// firefox-esr is not installed (scripts/deps.sh installs it).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { firefoxPath, launchFirefox, openReport, tool, workDir } from './browser.mjs';

const skip = existsSync(firefoxPath) ? false : `${firefoxPath} is not installed`;

describe('the report in Firefox', { skip }, () => {
  let browser;
  before(async () => { browser = await launchFirefox(); });
  after(async () => { await browser?.close(); });

  it('opens from file:// and draws every chart, the comparison too', async () => {
    const dir = workDir('firefox');
    const base = `${dir}/base.json`;
    const candidate = `${dir}/candidate.json`;
    tool(['synth', '--seed', '7', '--tiles', '24', '--samples', '6000', '-o', base]);
    tool(['synth', '--from', base, '--slow-kernel', 'gemm_block=10', '--late-tile', '5=2000', '-o', candidate]);
    const file = `${dir}/compared.html`;
    tool(['report', candidate, '-o', file, '--compare', base]);
    const { page, problems, charts } = await openReport(browser, file);
    assert.equal(charts.length, 11, charts.map((c) => c.id).join(', '));
    await page.screenshot({ path: `${dir}/compared.png`, fullPage: true });
    assert.deepEqual(problems, []);
  });
});
