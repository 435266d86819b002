// The HTML report, written by the built tool and opened from file:// in a
// real browser; and the timeline file in a trace viewer.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { embeddedDocuments, launch, openReport as openReportIn, tool, workDir } from './browser.mjs';

const dir = workDir('report');
const profile = `${dir}/small.json`;
tool(['synth', '--seed', '7', '--tiles', '24', '--samples', '6000', '-o', profile]);

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const json = (args) => JSON.parse(tool([...args, '--format', 'json']).stdout);

const openReport = (file) => openReportIn(browser, file);

describe('the report', () => {
  // The page shows the tool's own figures: each embedded document is the one
  // the matching command writes with --format json and the same options.
  it('embeds exactly the documents of the commands', () => {
    for (const window of [[], ['--epoch', '1-2'], ['--shared-clock']]) {
      const file = `${dir}/compare.html`;
      tool(['report', profile, '-o', file, '--top', '4', ...window]);
      const embedded = embeddedDocuments(readFileSync(file, 'utf8'));
      assert.deepEqual(embedded.query, json(['query', profile, '--kind', 'compute', '--limit', '4', ...window]));
      assert.deepEqual(embedded.kinds, json(['query', profile, '--group-by', 'kind', ...window]));
      assert.deepEqual(embedded.phases, json(['phases', profile, ...window]));
      const uncropped = window.filter((w) => w !== '--shared-clock');
      assert.deepEqual(embedded.boundaries, json(['boundaries', profile, ...uncropped]));
      assert.deepEqual(embedded.exchange_summary, json(['exchange-summary', profile, ...uncropped]));
      // The heatmap's cells hold every compute cycle that the query counts.
      const everyKernel = json(['query', profile, '--kind', 'compute', ...window]);
      const queried = everyKernel.groups.reduce((sum, g) => sum + g.work_cycles, 0);
      const cells = embedded.heatmap.blocks.work_cycles.reduce((sum, v) => sum + v, 0);
      assert.equal(cells, queried);
      assert.equal(embedded.meta.top, 4);
      // The critical path less each barrier's delay costs, which the page
      // does not draw.
      const path = json(['critical-path', profile, '--arrivals', ...window]);
      for (const barrier of path.barriers) delete barrier.delay_costs;
      assert.deepEqual(embedded.critical_path, path);
    }
  });

  it('opens from file:// and answers hover, sort and zoom', async () => {
    const file = `${dir}/small.html`;
    tool(['report', profile, '-o', file]);
    const { page, problems, charts } = await openReport(file);
    assert.deepEqual(charts.map((c) => c.id).sort(), ['barrier-chart', 'exchange-chart', 'heatmap-chart', 'kernel-chart', 'timeline-chart', 'why-cost-chart', 'why-path-chart', 'why-straggler-chart']);
    const documents = embeddedDocuments(readFileSync(file, 'utf8'));

    // Hovering the costliest kernel's bar shows its exact figures.
    const top = documents.query.groups[0];
    await page.locator('#kernel-chart').scrollIntoViewIfNeeded();
    const point = await page.evaluate((kernelCount) => {
      const chart = window.quarnReport.charts['kernel-chart'];
      const box = chart.getDom().getBoundingClientRect();
      const value = window.quarnReport.documents.query.groups[0].phase_cycles;
      const [x, y] = chart.convertToPixel({ seriesIndex: 0 }, [value / 2, kernelCount - 1]);
      return { x: box.left + x, y: box.top + y };
    }, documents.query.groups.length);
    await page.mouse.move(point.x, point.y);
    const tooltip = page.locator('#kernel-chart div').filter({ hasText: 'phase cycles' }).last();
    await tooltip.waitFor({ state: 'visible', timeout: 5000 });
    const text = await tooltip.innerText();
    assert.match(text, new RegExp(`phase cycles: ${top.phase_cycles.toLocaleString('en-US')}`));
    assert.match(text, new RegExp(`work cycles: ${top.work_cycles.toLocaleString('en-US')}`));
    assert.match(text, new RegExp(`p95 cycles: ${top.p95_cycles.toLocaleString('en-US')}`));

    // A click on a heading sorts the table by it, a second click reverses it.
    const firstKernel = () => page.locator('#kernel-table tbody tr:first-child td:first-child').innerText();
    const byWork = documents.query.groups.slice().sort((a, b) => b.work_cycles - a.work_cycles);
    await page.locator('#kernel-table th', { hasText: 'work cycles' }).click();
    assert.equal(await firstKernel(), byWork[0].name);
    await page.locator('#kernel-table th', { hasText: 'work cycles' }).click();
    assert.equal(await firstKernel(), byWork[byWork.length - 1].name);

    // The wheel over the timeline narrows the visible range.
    const zoom = () => page.evaluate(() => {
      const z = window.quarnReport.charts['timeline-chart'].getOption().dataZoom[0];
      return z.end - z.start;
    });
    assert.equal(await zoom(), 100);
    await page.locator('#timeline-chart').scrollIntoViewIfNeeded();
    const box = await page.locator('#timeline-chart').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -600);
    await page.waitForFunction(() => {
      const z = window.quarnReport.charts['timeline-chart'].getOption().dataZoom[0];
      return z.end - z.start < 100;
    }, null, { timeout: 5000 });

    // Hovering a heatmap cell gives the tile, the superstep and the cycles.
    await page.locator('#heatmap-chart').scrollIntoViewIfNeeded();
    const cell = await page.evaluate(() => {
      const chart = window.quarnReport.charts['heatmap-chart'];
      const box = chart.getDom().getBoundingClientRect();
      const [x, y] = chart.convertToPixel({ seriesIndex: 0 }, [0, 0]);
      return { x: box.left + x, y: box.top + y };
    });
    await page.mouse.move(cell.x, cell.y);
    const cellTip = page.locator('#heatmap-chart div').filter({ hasText: 'tile' }).last();
    await cellTip.waitFor({ state: 'visible', timeout: 5000 });
    const grid = documents.heatmap;
    const s = grid.supersteps[0];
    assert.match(await cellTip.innerText(), new RegExp(`tile ${grid.physical_tiles[0]}, ${s.epoch}/${s.phase}\\s*cycles: ${grid.blocks.work_cycles[0].toLocaleString('en-US')}`));

    await page.screenshot({ path: `${dir}/small.png`, fullPage: true });
    assert.deepEqual(problems, []);
  });

  // The tool embeds the critical path (its arrival table when it fits): the
  // page shows the lateness layer and the section about waiting, and hides
  // them for a page without that document.
  it('shows the critical path only when the page holds it', async () => {
    const withPath = `${dir}/critical-with-path.html`;
    tool(['report', profile, '-o', withPath]);
    const html = readFileSync(withPath, 'utf8');
    const file = `${dir}/critical.html`;
    writeFileSync(file, html.replace(/<script type="application\/json" id="data-critical_path">[^<]*<\/script>/, ''));
    assert.notEqual(readFileSync(file, 'utf8').length, html.length);

    const plain = await openReport(file);
    assert.equal(await plain.page.locator('#why').isVisible(), false);
    assert.equal(await plain.page.locator('#heatmap-layers').isVisible(), false);
    assert.deepEqual(plain.problems, []);

    const shown = await openReport(withPath);
    assert.ok(await shown.page.locator('#why').isVisible());
    assert.ok(shown.charts.some((c) => c.id === 'why-straggler-chart'));
    await shown.page.locator('#heatmap-layers button', { hasText: 'arrival lateness' }).click();
    const axis = await shown.page.evaluate(() => window.quarnReport.charts['heatmap-chart'].getOption().xAxis[0].name);
    assert.equal(axis, 'barrier (epoch/phase)');
    assert.deepEqual(shown.problems, []);
  });
});

// With --compare the page holds `diff`'s document and draws what changed.
describe('the comparison with a base run', () => {
  it('embeds the diff document and answers hover on its charts', async () => {
    const candidate = `${dir}/candidate.json`;
    tool(['synth', '--from', profile, '--slow-kernel', 'gemm_block=10', '--fast-kernel', 'softmax_rows=20', '--late-tile', '5=2000', '-o', candidate]);
    for (const clock of [[], ['--shared-clock']]) {
      const file = `${dir}/compared.html`;
      tool(['report', candidate, '-o', file, '--compare', profile, ...clock]);
      const documents = embeddedDocuments(readFileSync(file, 'utf8'));
      assert.deepEqual(documents.compare, json(['diff', profile, candidate, ...clock]));
      assert.equal(documents.meta.compared_with, profile);
    }
    const file = `${dir}/compared.html`;
    tool(['report', candidate, '-o', file, '--compare', profile]);
    const { page, problems, charts } = await openReport(file);
    for (const id of ['compare-kernel-chart', 'compare-superstep-chart', 'compare-straggler-chart']) {
      assert.ok(charts.some((c) => c.id === id), id);
    }
    const comparison = embeddedDocuments(readFileSync(file, 'utf8')).compare;
    const hover = async (id, at) => {
      await page.locator(`#${id}`).scrollIntoViewIfNeeded();
      const point = await page.evaluate(([id, at]) => {
        const chart = window.quarnReport.charts[id];
        const box = chart.getDom().getBoundingClientRect();
        const [x, y] = chart.convertToPixel({ seriesIndex: 0 }, at);
        return { x: box.left + x, y: box.top + y };
      }, [id, at]);
      await page.mouse.move(point.x, point.y);
      const tip = page.locator(`#${id} div`).filter({ hasText: 'base' }).last();
      await tip.waitFor({ state: 'visible', timeout: 5000 });
      return tip.innerText();
    };

    // The slowed kernel's bar: significant, with both medians and the test.
    const groups = comparison.groups.slice(0, 15).reverse();
    const slowed = groups.findIndex((g) => g.name === 'gemm_block');
    const g = groups[slowed];
    assert.equal(g.verdict, 'slower');
    const kernelTip = await hover('compare-kernel-chart', [50 * g.p50_cycles.relative, slowed]);
    assert.match(kernelTip, /gemm_block: slower/);
    assert.ok(kernelTip.includes(`p50 cycles (base): ${g.p50_cycles.base.toLocaleString('en-US')}`), kernelTip);
    assert.ok(kernelTip.includes(`p50 cycles (this run): ${g.p50_cycles.candidate.toLocaleString('en-US')}`), kernelTip);
    assert.ok(kernelTip.includes(`p-value: ${g.p_value}`), kernelTip);

    // A superstep's column: both runs' spans, exactly.
    const s = comparison.supersteps[3];
    const stepTip = await hover('compare-superstep-chart', [3, 0]);
    assert.ok(stepTip.includes(`span cycles (base): ${s.span_cycles.base.toLocaleString('en-US')}`), stepTip);
    assert.ok(stepTip.includes(`span cycles (this run): ${s.span_cycles.candidate.toLocaleString('en-US')}`), stepTip);

    // The tile made late leads the stragglers; tiles it displaced went away.
    const first = await page.locator('#compare-straggler-table tbody tr:first-child').innerText();
    assert.match(first, /^5\t/);
    assert.ok(await page.locator('#compare-straggler-table td', { hasText: 'went away' }).count() > 0);
    assert.deepEqual(problems, []);
  });
});

describe('unusual profiles', () => {
  const cases = [
    ['no samples', { format_version: 1, clock_hz: 1000, tiles: [{ physical_tile: 0, samples: [] }, { physical_tile: 1 }] }],
    ['no tiles', { format_version: 1, clock_hz: 1000, tiles: [] }],
    ['no barriers, zero clock', {
      format_version: 1, clock_hz: 0,
      steps: [{ kind: 'compute', phase: 1, kernel: 'add' }],
      tiles: [{ physical_tile: 0, samples: [[0, 10, 50], [0, 50, 90]] }, { physical_tile: 1, samples: [[0, 12, 40]] }],
    }],
    ['wrapped counters', JSON.parse(readFileSync(new URL('../../tests/cli/data/wrap_epochs.json', import.meta.url), 'utf8'))],
  ];
  for (const [name, document] of cases) {
    it(`writes a report that opens cleanly: ${name}`, async () => {
      const input = `${dir}/${name.replace(/\W+/g, '_')}.json`;
      writeFileSync(input, JSON.stringify(document));
      const file = input.replace(/\.json$/, '.html');
      tool(['report', input, '-o', file]);
      const { problems } = await openReport(file);
      assert.deepEqual(problems, []);
      // Compared with an ordinary run, either way round: kernels and
      // supersteps found in one run only.
      for (const [run, base] of [[input, profile], [profile, input]]) {
        tool(['report', run, '-o', file, '--compare', base]);
        const compared = await openReport(file);
        assert.ok(await compared.page.locator('#compare').isVisible());
        assert.deepEqual(compared.problems, []);
      }
    });
  }

  it('writes a report that opens cleanly: many tiles', async () => {
    const input = `${dir}/many_tiles.json`;
    tool(['synth', '--seed', '3', '--tiles', '3000', '--samples', '60000', '-o', input]);
    const file = `${dir}/many_tiles.html`;
    tool(['report', input, '-o', file]);
    const { problems } = await openReport(file);
    assert.deepEqual(problems, []);
    const grid = embeddedDocuments(readFileSync(file, 'utf8')).heatmap;
    assert.equal(grid.row_starts.length, 96);
  });
});
