// Draws the report from the result documents embedded in the page. Every
// figure shown is read from those documents as the tool wrote them: the page
// computes only sums, shares and folds for display, never a figure of its own
// that a document could hold.
(function () {
  'use strict';

  // Marks for the benchmark (report/tools/bench.mjs): where the time goes.
  const mark = (name) => performance.mark('quarn:' + name);
  mark('start');
  const documentOf = (id) => {
    const element = document.getElementById('data-' + id);
    return element ? JSON.parse(element.textContent) : null;
  };
  const meta = documentOf('meta') || {};
  const query = documentOf('query') || { groups: [] };
  const kinds = documentOf('kinds') || { groups: [] };
  const phases = documentOf('phases') || [];
  const boundaries = documentOf('boundaries') || [];
  const exchange = documentOf('exchange_summary') || {};
  const heatmap = documentOf('heatmap');
  const criticalPath = documentOf('critical_path');
  const comparison = documentOf('compare');

  const charts = [];
  // Tests and the console reach the charts and documents here.
  window.quarnReport = { charts: {}, documents: { meta, query, kinds, phases, boundaries, exchange, heatmap, criticalPath, comparison } };

  // ---- Numbers as the documents hold them -------------------------------
  const exact = (value) => {
    if (value === null || value === undefined) return '–';
    if (typeof value === 'string') return value;
    if (Number.isInteger(value)) return value.toLocaleString('en-US');
    return String(value);
  };
  // Fractions shown short; the cell's title and the tooltips keep the exact value.
  const short = (value) => {
    if (value === null || value === undefined) return '–';
    if (typeof value !== 'number' || Number.isInteger(value)) return exact(value);
    return value.toPrecision(4).replace(/\.?0+$/, '');
  };
  const percent = (fraction) => (fraction === null ? '–' : (100 * fraction).toFixed(1) + '%');
  const hz = meta && query.clock_hz;
  const escapeHtml = (text) => String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));
  const tooltipLines = (title, rows) =>
    `<b>${escapeHtml(title)}</b><br>` + rows.map(([name, value]) => `${escapeHtml(name)}: <b>${escapeHtml(exact(value))}</b>`).join('<br>');

  // ---- Page furniture -------------------------------------------------------
  const figures = (element, rows) => {
    element.textContent = '';
    for (const [name, value, title] of rows) {
      const box = document.createElement('div');
      const dt = document.createElement('dt');
      dt.textContent = name;
      const dd = document.createElement('dd');
      dd.textContent = value;
      if (title) dd.title = title;
      box.append(dt, dd);
      element.append(box);
    }
  };
  const emptyNote = (chartElement, text) => {
    const note = document.createElement('p');
    note.className = 'empty';
    note.textContent = text;
    chartElement.replaceWith(note);
  };
  const makeChart = (id, option) => {
    const element = document.getElementById(id);
    const chart = echarts.init(element, null, { renderer: 'canvas' });
    chart.setOption(Object.assign({ animation: false, textStyle: { fontFamily: 'inherit' } }, option));
    charts.push(chart);
    window.quarnReport.charts[id] = chart;
    return chart;
  };
  // A chart of one bar per row, as tall as its rows need. Sized before it is
  // made: the chart takes its canvas's size from the element once, and a
  // later change would leave the canvas overlapping what follows.
  const makeRowChart = (id, rows, option) => {
    document.getElementById(id).style.height = Math.max(200, 26 * rows + 50) + 'px';
    return makeChart(id, option);
  };
  const axisCycles = { formatter: (v) => (Math.abs(v) >= 1e6 ? (v / 1e6).toFixed(v % 1e6 ? 1 : 0) + 'M' : Math.abs(v) >= 1e3 ? (v / 1e3).toFixed(v % 1e3 ? 1 : 0) + 'k' : String(v)) };

  // A table whose headings sort it; numbers sort as numbers, absent values last.
  const sortableTable = (table, columns, rows) => {
    table.textContent = '';
    const head = table.createTHead().insertRow();
    const body = table.createTBody();
    const draw = () => {
      body.textContent = '';
      for (const row of rows) {
        const tr = body.insertRow();
        for (const column of columns) {
          const td = tr.insertCell();
          const value = column.value(row);
          td.textContent = column.show ? column.show(value) : exact(value);
          if (typeof value === 'number' && !Number.isInteger(value)) td.title = String(value);
          if (column.text) td.className = 'text';
        }
      }
    };
    columns.forEach((column, index) => {
      const th = document.createElement('th');
      th.textContent = column.name;
      th.scope = 'col';
      if (column.sortable !== false) {
        th.className = 'sortable';
        th.tabIndex = 0;
        const sort = () => {
          const ascending = th.getAttribute('aria-sort') === 'descending' || (th.getAttribute('aria-sort') !== 'ascending' && column.text);
          for (const other of head.cells) other.removeAttribute('aria-sort');
          th.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
          const key = (row) => column.value(row);
          rows.sort((a, b) => {
            const x = key(a);
            const y = key(b);
            if (x === null || x === undefined) return y === null || y === undefined ? 0 : 1;
            if (y === null || y === undefined) return -1;
            const order = typeof x === 'number' ? x - y : String(x) < String(y) ? -1 : String(x) > String(y) ? 1 : 0;
            return ascending ? order : -order;
          });
          draw();
        };
        th.addEventListener('click', sort);
        th.addEventListener('keydown', (event) => { if (event.key === 'Enter') sort(); });
      }
      head.append(th);
      void index;
    });
    draw();
  };

  mark('documents read');
  // ---- The profile at a glance ----------------------------------------------
  const worstBarrier = boundaries.reduce((worst, b) => (worst === null || b.arrival_spread_cycles > worst.arrival_spread_cycles ? b : worst), null);
  const exchangeGroup = kinds.groups.find((g) => g.name === 'exchange');
  const span = query.profile_span_cycles || 0;
  const exchangeShare = exchangeGroup && span > 0 ? exchangeGroup.phase_cycles / span : null;
  document.getElementById('subtitle').textContent =
    `${meta.profile ?? ''}` + (meta.window ? ` — ${meta.window}` : '') + (meta.shared_clock ? ' — shared clock (nothing cropped)' : ` — timeline cropped by ${exact(meta.cropped_cycles)} cycles`);
  figures(document.getElementById('glance-figures'), [
    ['clock', hz ? `${exact(hz)} Hz` : 'unknown (clock_hz 0)'],
    ['tiles', exact(query.tile_count)],
    ['samples', exact(query.sample_count)],
    ['span', `${exact(span)} cycles`],
    ['span in ms', hz ? short(query.profile_span_ms) + ' ms' : '–', hz ? `${query.profile_span_ms} ms` : undefined],
    ['exchange share of the time', percent(exchangeShare), exchangeGroup ? `${exact(exchangeGroup.phase_cycles)} of ${exact(span)} cycles with some tile exchanging` : 'no exchange samples'],
    ['supersteps', exact(phases.length)],
    ['barriers', exact(boundaries.length)],
    ['worst barrier', worstBarrier ? `${worstBarrier.epoch}/${worstBarrier.phase}: ${exact(worstBarrier.arrival_spread_cycles)} cycles, tile ${worstBarrier.last_arriving_tile} last` : 'no barriers'],
  ]);

  mark('glance');
  // ---- Compared with the base run (with --compare) ------------------------------
  // A relative change as the page shows it: signed per cent, or why there is none.
  const change = (figure) => {
    if (figure.relative === null || figure.relative === undefined) return figure.candidate === 0 ? 'no change (0)' : 'new';
    return `${figure.relative >= 0 ? '+' : ''}${(100 * figure.relative).toFixed(1)} %`;
  };
  const beforeAfter = (figure) => `${exact(figure.base)} → ${exact(figure.candidate)}`;
  const changeRows = (name, figure) => [[`${name} (base)`, figure.base], [`${name} (this run)`, figure.candidate], [`${name} relative change`, figure.relative === null ? change(figure) : figure.relative]];
  if (comparison) {
    document.getElementById('compare').hidden = false;
    const verdictColour = { slower: '#b3261e', faster: '#3a8f4b', new: '#e08a2c', gone: '#7a4fb5', unchanged: '#c4c9d2' };
    const groupsChanged = comparison.groups;
    const count = (verdict) => groupsChanged.filter((g) => g.verdict === verdict).length;
    const slower = count('slower');
    const faster = count('faster');
    const named = groupsChanged.filter((g) => g.verdict === 'slower').slice(0, 3).map((g) => `${g.name || '(no kernel)'} p50 ${change(g.p50_cycles)}`);
    document.getElementById('compare-verdict').textContent =
      (slower === 0 && faster === 0 ? 'No kernel changed significantly' : `${slower} ${slower === 1 ? 'kernel' : 'kernels'} significantly slower, ${faster} faster`) +
      `; span ${change(comparison.span_cycles)}` + (named.length ? `: ${named.join(', ')}` : '') + '.';
    figures(document.getElementById('compare-figures'), [
      ['base run', meta.compared_with ?? '–'],
      ['span (cycles)', change(comparison.span_cycles), beforeAfter(comparison.span_cycles)],
      ['compute work (cycles)', change(comparison.compute_work_cycles), beforeAfter(comparison.compute_work_cycles)],
      ['exchange (cycles)', change(comparison.exchange_cycles), beforeAfter(comparison.exchange_cycles)],
      ['barrier wait (cycles)', change(comparison.barrier_wait_cycles), beforeAfter(comparison.barrier_wait_cycles)],
      ['kernels new / gone', `${count('new')} / ${count('gone')}`],
      ['tiles', `${exact(comparison.base_tile_count)} → ${exact(comparison.candidate_tile_count)}`],
      ['clocks', comparison.same_clock ? 'the same' : 'differ: compared in cycles', `${exact(comparison.base_clock_hz)} Hz → ${exact(comparison.candidate_clock_hz)} Hz`],
    ]);

    const shownGroups = groupsChanged.slice(0, Math.max(meta.top || 15, 15));
    const groupName = (g) => g.name || '(no kernel)';
    if (shownGroups.length === 0) {
      emptyNote(document.getElementById('compare-kernel-chart'), 'No kernels in either run.');
    } else {
      const ordered = shownGroups.slice().reverse();
      const significant = (g) => g.verdict === 'slower' || g.verdict === 'faster';
      makeRowChart('compare-kernel-chart', ordered.length, {
        grid: { left: 8, right: 120, top: 10, bottom: 24, containLabel: true },
        tooltip: {
          trigger: 'item',
          formatter: (item) => {
            const g = ordered[item.dataIndex];
            return tooltipLines(`${groupName(g)}: ${g.verdict}`, [
              ...changeRows('p50 cycles', g.p50_cycles), ['p95 cycles', beforeAfter(g.p95_cycles)], ['maximum cycles', beforeAfter(g.maximum_cycles)],
              ['samples', beforeAfter(g.samples)], ['work cycles', beforeAfter(g.work_cycles)], ['phase cycles', beforeAfter(g.phase_cycles)],
              ['U', g.u], ['p-value', g.p_value],
            ]);
          },
        },
        xAxis: { type: 'value', name: 'change of the median (%)', nameLocation: 'middle', nameGap: 22, axisLabel: { formatter: (v) => `${v} %` } },
        yAxis: { type: 'category', data: ordered.map(groupName), axisLabel: { width: 180, overflow: 'truncate' } },
        series: [{
          type: 'bar',
          data: ordered.map((g) => ({
            value: g.p50_cycles.relative === null ? 0 : 100 * g.p50_cycles.relative,
            itemStyle: { color: verdictColour[g.verdict] || verdictColour.unchanged },
            // Significance is marked on the bar itself; unchanged kernels carry no mark.
            label: {
              show: g.verdict !== 'unchanged', position: 'right',
              formatter: significant(g) ? `${g.verdict}, ${g.p_value < 1e-9 ? 'p < 1e-9' : 'p = ' + Number(g.p_value).toPrecision(2)}` : g.verdict,
            },
          })),
        }],
      });
    }
    sortableTable(document.getElementById('compare-kernel-table'), [
      { name: 'kernel', value: groupName, text: true },
      { name: 'verdict', value: (g) => g.verdict, text: true },
      { name: 'p50 base', value: (g) => g.p50_cycles.base },
      { name: 'p50 this run', value: (g) => g.p50_cycles.candidate },
      { name: 'p50 change', value: (g) => g.p50_cycles.relative, show: (v) => (v === null ? '–' : change({ relative: v })) },
      { name: 'p95 change', value: (g) => g.p95_cycles.relative, show: (v) => (v === null ? '–' : change({ relative: v })) },
      { name: 'work change', value: (g) => g.work_cycles.relative, show: (v) => (v === null ? '–' : change({ relative: v })) },
      { name: 'phase cycles change', value: (g) => g.phase_cycles.absolute },
      { name: 'p-value', value: (g) => g.p_value, show: short },
    ], groupsChanged.slice());

    const steps = comparison.supersteps;
    const stepName = (s) => `${s.epoch}/${s.next_exchange_phase ?? 'open'}${s.occurrence ? '#' + s.occurrence : ''}`;
    if (steps.length === 0) {
      emptyNote(document.getElementById('compare-superstep-chart'), 'No supersteps in either run.');
    } else {
      const large = steps.length > 2000;
      const spanChange = (s) => s.span_cycles.candidate - s.span_cycles.base;
      makeChart('compare-superstep-chart', {
        grid: { left: 64, right: 24, top: 34, bottom: 64 },
        legend: { top: 0 },
        tooltip: {
          trigger: 'axis',
          axisPointer: { type: 'shadow' },
          formatter: (items) => {
            const s = steps[items[0].dataIndex];
            const late = (tile) => (tile === null ? '–' : `tile ${tile}`);
            return tooltipLines(`superstep ${stepName(s)}${s.in_base && s.in_candidate ? '' : s.in_base ? ': in the base only' : ': in this run only'}`, [
              ...changeRows('span cycles', s.span_cycles), ['work cycles', beforeAfter(s.work_cycles)], ['occupancy', beforeAfter(s.occupancy)],
              ['arrival spread cycles', beforeAfter(s.arrival_spread_cycles)],
              ['last arriving tile', `${late(s.base_last_arriving_tile)} → ${late(s.candidate_last_arriving_tile)}`],
            ]);
          },
        },
        dataZoom: [{ type: 'inside' }, { type: 'slider', bottom: 8, height: 20 }],
        xAxis: { type: 'category', data: steps.map(stepName), name: 'superstep (epoch/phase)', nameLocation: 'middle', nameGap: 24 },
        yAxis: { type: 'value', name: 'span change (cycles)', axisLabel: axisCycles },
        series: [
          { name: 'longer', type: 'bar', barGap: '-100%', large, data: steps.map((s) => Math.max(spanChange(s), 0)), itemStyle: { color: '#b3261e' } },
          { name: 'shorter', type: 'bar', barGap: '-100%', large, data: steps.map((s) => Math.min(spanChange(s), 0)), itemStyle: { color: '#3a8f4b' } },
          {
            name: 'in one run only', type: 'scatter', symbol: 'diamond', symbolSize: 8, itemStyle: { color: '#e08a2c' },
            data: steps.flatMap((s, i) => (s.in_base && s.in_candidate ? [] : [[i, spanChange(s)]])),
          },
        ],
      });
    }

    // How often each tile arrived last, counted over the aligned supersteps.
    const lastCounts = new Map();
    for (const s of steps) {
      for (const [tile, run] of [[s.base_last_arriving_tile, 0], [s.candidate_last_arriving_tile, 1]]) {
        if (tile === null || tile === undefined) continue;
        if (!lastCounts.has(tile)) lastCounts.set(tile, [0, 0]);
        lastCounts.get(tile)[run] += 1;
      }
    }
    const stragglers = [...lastCounts].map(([tile, [base, candidate]]) => ({
      tile, base, candidate, change: candidate - base,
      status: base === 0 ? 'appeared' : candidate === 0 ? 'went away' : candidate > base ? 'more often' : 'less often',
    })).filter((t) => t.change !== 0).sort((a, b) => Math.abs(b.change) - Math.abs(a.change) || a.tile - b.tile);
    if (stragglers.length === 0) {
      emptyNote(document.getElementById('compare-straggler-chart'), 'Every tile arrived last as often in both runs.');
    } else {
      const shown = stragglers.slice(0, 30);
      makeChart('compare-straggler-chart', {
        grid: { left: 56, right: 24, top: 34, bottom: 40 },
        legend: { top: 0 },
        tooltip: {
          trigger: 'item',
          formatter: (item) => {
            const t = shown[item.dataIndex];
            return tooltipLines(`tile ${t.tile}: ${t.status}`, [['last in the base at', `${exact(t.base)} supersteps`], ['last in this run at', `${exact(t.candidate)} supersteps`], ['change', t.change]]);
          },
        },
        xAxis: { type: 'category', data: shown.map((t) => `tile ${t.tile}`), name: 'tile', nameLocation: 'middle', nameGap: 26 },
        yAxis: { type: 'value', name: 'supersteps last', minInterval: 1 },
        series: [
          { name: 'base', type: 'bar', data: shown.map((t) => t.base), itemStyle: { color: '#c4c9d2' } },
          { name: 'this run', type: 'bar', data: shown.map((t) => t.candidate), itemStyle: { color: '#7a4fb5' } },
        ],
      });
    }
    // Every changed tile, in a box of its own height: a large run can list hundreds.
    sortableTable(document.getElementById('compare-straggler-table'), [
      { name: 'tile', value: (t) => t.tile },
      { name: 'last in the base', value: (t) => t.base },
      { name: 'last in this run', value: (t) => t.candidate },
      { name: 'change', value: (t) => t.change },
      { name: 'what changed', value: (t) => t.status, text: true },
    ], stragglers);
  }

  mark('comparison');
  // ---- Where the time goes ----------------------------------------------
  const groups = query.groups.slice();
  if (groups.length === 0) {
    emptyNote(document.getElementById('kernel-chart'), 'No compute samples in this profile (or window).');
  } else {
    const ordered = groups.slice().reverse();
    makeRowChart('kernel-chart', ordered.length, {
      grid: { left: 8, right: 24, top: 10, bottom: 24, containLabel: true },
      tooltip: {
        trigger: 'item',
        formatter: (item) => {
          const g = ordered[item.dataIndex];
          return tooltipLines(g.name || '(no kernel)', [
            ['phase cycles', g.phase_cycles], ['work cycles', g.work_cycles], ['samples', g.sample_count],
            ['p50 cycles', g.p50_cycles], ['p95 cycles', g.p95_cycles], ['useful utilization', g.useful_utilization],
            ['average active tiles', g.average_active_tiles],
          ]);
        },
      },
      xAxis: { type: 'value', name: 'phase cycles', nameLocation: 'middle', nameGap: 22, axisLabel: axisCycles },
      yAxis: { type: 'category', data: ordered.map((g) => g.name || '(no kernel)'), axisLabel: { width: 180, overflow: 'truncate' } },
      series: [{ type: 'bar', data: ordered.map((g) => g.phase_cycles), itemStyle: { color: '#2f6db5' } }],
    });
  }
  sortableTable(document.getElementById('kernel-table'), [
    { name: 'kernel', value: (g) => g.name, text: true },
    { name: 'samples', value: (g) => g.sample_count },
    { name: 'tiles', value: (g) => g.tile_count },
    { name: 'phase cycles', value: (g) => g.phase_cycles },
    { name: 'phase ms', value: (g) => (hz ? g.phase_ms : null), show: short },
    { name: 'work cycles', value: (g) => g.work_cycles },
    { name: 'avg active tiles', value: (g) => g.average_active_tiles, show: short },
    { name: 'useful utilization', value: (g) => g.useful_utilization, show: short },
    { name: 'p50 cycles', value: (g) => g.p50_cycles },
    { name: 'p95 cycles', value: (g) => g.p95_cycles },
    { name: 'max cycles', value: (g) => g.maximum_cycles },
  ], groups);

  mark('kernels');
  // ---- The run along the timeline ------------------------------------------
  const barrierPhases = phases.filter((p) => p.exchange);
  if (phases.length === 0) {
    emptyNote(document.getElementById('timeline-chart'), 'No supersteps: the profile has no compute samples or barriers.');
  } else {
    // Blocks are drawn as one stepped outline per layer rather than an item
    // each, so that thousands of supersteps draw at once; the tooltip finds
    // the superstep and the exchange under the pointer.
    const outline = (spans) => {
      const points = [];
      for (const [start, end, height] of spans) points.push([start, 0], [start, height], [end, height], [end, 0]);
      return points;
    };
    const covering = (list, at, startOf, endOf) => {
      let low = 0;
      let high = list.length;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (startOf(list[middle]) <= at) low = middle + 1; else high = middle;
      }
      // Spans may overlap a little: look back over the few that start earlier.
      for (let i = low - 1; i >= 0 && i >= low - 8; --i) if (endOf(list[i]) >= at) return list[i];
      return null;
    };
    // Filling thousands of blocks costs the browser seconds of rasterising
    // (one polygon of tens of thousands of corners); long runs get outlines.
    const filled = phases.length <= 400;
    const exchangesByEntry = barrierPhases.slice().sort((a, b) => a.exchange.last_entry - b.exchange.last_entry);
    let maxEnd = 0;
    for (const p of phases) maxEnd = Math.max(maxEnd, p.end, p.exchange ? p.exchange.last_exit : 0);
    makeChart('timeline-chart', {
      grid: { left: 56, right: 24, top: 36, bottom: 76 },
      legend: { top: 0, data: ['superstep occupancy', 'exchange occupancy', 'barrier (last arrival)'] },
      toolbox: { right: 10, feature: { dataZoom: { yAxisIndex: 'none', title: { zoom: 'brush to zoom', back: 'undo zoom' } }, restore: { title: 'reset' } } },
      tooltip: {
        trigger: 'axis',
        axisPointer: { type: 'line' },
        formatter: (items) => {
          const at = items.length ? items[0].axisValue : 0;
          const lines = [];
          const p = covering(phases, at, (q) => q.start, (q) => q.end);
          if (p) {
            lines.push(tooltipLines(p.next_exchange_phase === null ? `epoch ${p.epoch}, open phase` : `superstep ${p.epoch}/${p.next_exchange_phase}`, [
              ['start', p.start], ['end', p.end], ['span cycles', p.span_cycles], ['work cycles', p.work_cycles],
              ['active tiles', p.active_tiles], ['occupancy', p.occupancy], ['exposed preparation cycles', p.exposed_preparation_cycles],
            ]));
          }
          const e = covering(exchangesByEntry, at, (q) => q.exchange.last_entry, (q) => q.exchange.last_exit);
          if (e) {
            const x = e.exchange;
            lines.push(tooltipLines(`barrier ${x.epoch}/${x.phase}`, [
              ['first entry', x.first_entry], ['last entry', x.last_entry], ['last exit', x.last_exit],
              ['arrival spread cycles', x.arrival_spread_cycles], ['last arriving tile', x.last_arriving_tile],
              ['after last arrival cycles', x.after_last_arrival_cycles], ['scheduled cycles', x.scheduled_event_cycles],
              ['exchange occupancy', e.exchange_occupancy],
            ]));
          }
          return lines.length ? lines.join('<br>') : `cycle ${exact(Math.round(at))}: between supersteps`;
        },
      },
      dataZoom: [
        { type: 'inside', xAxisIndex: 0, filterMode: 'none' },
        { type: 'slider', xAxisIndex: 0, filterMode: 'none', bottom: 12, height: 22 },
      ],
      xAxis: { type: 'value', min: 0, max: maxEnd, name: 'cycles', nameLocation: 'middle', nameGap: 26, axisLabel: axisCycles },
      yAxis: { type: 'value', min: 0, max: 1, name: 'occupancy' },
      series: [
        {
          name: 'superstep occupancy', type: 'line', showSymbol: false, symbol: 'none', lineStyle: { width: filled ? 1 : 1.5 },
          color: '#2f6db5', areaStyle: filled ? { opacity: 0.75 } : undefined,
          data: outline(phases.map((p) => [p.start, p.end, p.occupancy])),
        },
        {
          name: 'exchange occupancy', type: 'line', showSymbol: false, symbol: 'none', lineStyle: { width: filled ? 1 : 1.5 },
          color: '#e08a2c', areaStyle: filled ? { opacity: 0.75 } : undefined,
          data: outline(exchangesByEntry.map((p) => [p.exchange.last_entry, p.exchange.last_exit, p.exchange_occupancy ?? 0])),
        },
        {
          name: 'barrier (last arrival)', type: 'scatter', symbol: 'triangle', symbolSize: 7, color: '#b3261e', large: true,
          data: barrierPhases.map((p) => [p.exchange.last_entry, 1]),
        },
      ],
    });
  }

  mark('timeline');
  // ---- Barriers ---------------------------------------------------------------
  const phaseOfBarrier = new Map(barrierPhases.map((p) => [`${p.epoch}/${p.next_exchange_phase}`, p]));
  const lateKernels = (b, count) => {
    const p = phaseOfBarrier.get(`${b.epoch}/${b.phase}`);
    if (!p || p.late_tile_kernels.length === 0) return 'nothing recorded';
    const listed = p.late_tile_kernels.slice(0, count).map((k) => `${k.kernel || k.operation || '(unnamed)'} ${exact(k.work_cycles)}`);
    const more = p.late_tile_kernels.length - count;
    return listed.join(', ') + (more > 0 ? `, and ${more} more` : '');
  };
  if (boundaries.length === 0) {
    emptyNote(document.getElementById('barrier-chart'), 'No exchange barriers in this profile (or window).');
  } else {
    makeChart('barrier-chart', {
      grid: { left: 64, right: 24, top: 30, bottom: 64 },
      tooltip: {
        trigger: 'item',
        formatter: (item) => {
          const b = boundaries[item.dataIndex];
          return tooltipLines(`barrier ${b.epoch}/${b.phase}`, [
            ['arrival spread cycles', b.arrival_spread_cycles], ['last arriving tile', b.last_arriving_tile],
            ['first entry', b.first_entry], ['last entry', b.last_entry], ['after last arrival cycles', b.after_last_arrival_cycles],
            ['scheduled cycles', b.scheduled_event_cycles], ['late tile ran', lateKernels(b, 3)],
          ]);
        },
      },
      dataZoom: [{ type: 'inside' }, { type: 'slider', bottom: 8, height: 20 }],
      xAxis: { type: 'category', data: boundaries.map((b) => `${b.epoch}/${b.phase}`), name: 'barrier (epoch/phase)', nameLocation: 'middle', nameGap: 24 },
      yAxis: { type: 'value', name: 'spread (cycles)', axisLabel: axisCycles },
      series: [{ type: 'bar', data: boundaries.map((b) => b.arrival_spread_cycles), itemStyle: { color: '#b3261e' }, large: boundaries.length > 2000 }],
    });
  }
  const worstBarriers = boundaries.slice().sort((a, b) => b.arrival_spread_cycles - a.arrival_spread_cycles || a.last_exit - b.last_exit).slice(0, 20);
  sortableTable(document.getElementById('barrier-table'), [
    { name: 'barrier', value: (b) => `${b.epoch}/${b.phase}`, text: true },
    { name: 'arrival spread cycles', value: (b) => b.arrival_spread_cycles },
    { name: 'late tile', value: (b) => b.last_arriving_tile },
    { name: 'after last arrival cycles', value: (b) => b.after_last_arrival_cycles },
    { name: 'scheduled cycles', value: (b) => b.scheduled_event_cycles },
    { name: 'the late tile ran before arriving', value: (b) => lateKernels(b, 4), text: true, sortable: false },
  ], worstBarriers);

  mark('barriers');
  // ---- Tiles by superstep ----------------------------------------------------
  // Folds cells given as (row, column, value) into the same bins as the
  // tool's grid: n items in B = min(n, limit) bins, bin b from floor(b n / B).
  const binStarts = (items, limit) => {
    const bins = Math.min(items, Math.max(limit, 1));
    return Array.from({ length: bins }, (_, b) => Math.floor((b * items) / bins));
  };
  const binOf = (starts, items) => {
    const bins = new Uint32Array(items);
    starts.forEach((start, b) => bins.fill(b, start, b + 1 < starts.length ? starts[b + 1] : items));
    return bins;
  };
  const rangeText = (starts, b, items, name) => {
    const first = starts[b];
    const last = (b + 1 < starts.length ? starts[b + 1] : items) - 1;
    return first === last ? name(first) : `${name(first)} to ${name(last)}`;
  };

  const layers = [];
  if (heatmap && heatmap.blocks.work_cycles.length > 0) {
    const tiles = heatmap.physical_tiles;
    const steps = heatmap.supersteps;
    const across = heatmap.column_starts.length;
    layers.push({
      name: 'compute work',
      how: 'Compute cycles of each tile (row) in each superstep (column; the epoch and phase of the compute steps), on the report\'s timeline. Large runs are folded into blocks of neighbouring tiles and supersteps; a block is coloured by its mean cell and its tooltip gives the exact sum, least and greatest cell.',
      rows: heatmap.row_starts, columns: heatmap.column_starts, rowCount: tiles.length, columnCount: steps.length,
      rowName: (i) => `tile ${tiles[i]}`, columnName: (i) => `${steps[i].epoch}/${steps[i].phase}`,
      columnAxis: 'superstep (epoch/phase)', unit: 'cycles',
      block: (r, c) => {
        const i = r * across + c;
        return { sum: heatmap.blocks.work_cycles[i], min: heatmap.blocks.minimum_cycles[i], max: heatmap.blocks.maximum_cycles[i] };
      },
    });
  }
  // Arrival lateness per tile and barrier, from the critical path's arrivals.
  const arrivals = criticalPath && criticalPath.arrivals;
  if (arrivals && Array.isArray(arrivals.row_begin) && Array.isArray(criticalPath.barriers) && criticalPath.barriers.length > 0) {
    const cpTiles = criticalPath.tiles || [];
    const barrierCount = criticalPath.barriers.length;
    const tileCount = cpTiles.length || (heatmap ? heatmap.physical_tiles.length : 0);
    if (tileCount > 0) {
      const rows = binStarts(tileCount, 96);
      const columns = binStarts(barrierCount, 192);
      const rowBin = binOf(rows, tileCount);
      const columnBin = binOf(columns, barrierCount);
      const sums = new Float64Array(rows.length * columns.length);
      const mins = new Float64Array(rows.length * columns.length).fill(Infinity);
      const maxs = new Float64Array(rows.length * columns.length);
      const counts = new Float64Array(rows.length * columns.length);
      for (let b = 0; b < barrierCount; ++b) {
        const end = b + 1 < arrivals.row_begin.length ? arrivals.row_begin[b + 1] : arrivals.entries.length;
        for (let e = arrivals.row_begin[b]; e < end; ++e) {
          const entry = arrivals.entries[e];
          const i = rowBin[entry.tile] * columns.length + columnBin[b];
          sums[i] += entry.lateness_cycles;
          mins[i] = Math.min(mins[i], entry.lateness_cycles);
          maxs[i] = Math.max(maxs[i], entry.lateness_cycles);
          counts[i] += 1;
        }
      }
      layers.push({
        name: 'arrival lateness',
        how: 'How late each tile (row) arrived at each barrier (column) after the first arrival, from the critical path. Large runs are folded into blocks; a block is coloured by its mean and its tooltip gives the exact sum, least and greatest lateness of the arrivals in it.',
        rows, columns, rowCount: tileCount, columnCount: barrierCount,
        rowName: (i) => `tile ${cpTiles[i] ? cpTiles[i].physical_tile : i}`,
        columnName: (i) => `${criticalPath.barriers[i].epoch}/${criticalPath.barriers[i].phase}`,
        columnAxis: 'barrier (epoch/phase)', unit: 'cycles late',
        block: (r, c) => {
          const i = r * columns.length + c;
          return counts[i] === 0 ? null : { sum: sums[i], min: mins[i], max: maxs[i], cells: counts[i] };
        },
      });
    }
  }
  const heatmapChart = document.getElementById('heatmap-chart');
  // The colour scale of the legend, low to high; a block's colour is its mean
  // placed linearly between these stops, as the legend draws them.
  const heatmapColours = ['#f7fbff', '#6baed6', '#08306b'];
  const colourStops = heatmapColours.map((hex) => [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)));
  const colourAt = (fraction) => {
    const x = Math.min(Math.max(fraction, 0), 1) * (colourStops.length - 1);
    const i = Math.min(Math.floor(x), colourStops.length - 2);
    return colourStops[i].map((low, k) => Math.round(low + (colourStops[i + 1][k] - low) * (x - i)));
  };
  // The blocks drawn as one bitmap, a pixel per block, enlarged by whole
  // pixels so that the browser's smoothing blurs only the blocks' edges.
  // Tens of thousands of rectangles cost the charting library most of a
  // second to build and draw; one image costs milliseconds. Blocks without a
  // value, and those outside the legend's chosen range, stay transparent.
  const heatmapBitmap = (means, across, down, top, [low, high]) => {
    const cells = document.createElement('canvas');
    cells.width = across;
    cells.height = down;
    const context = cells.getContext('2d');
    const image = context.createImageData(across, down);
    for (let i = 0; i < means.length; ++i) {
      const mean = means[i];
      if (Number.isNaN(mean) || mean < low || mean > high) continue;
      const [red, green, blue] = colourAt(mean / (top || 1));
      image.data.set([red, green, blue, 255], 4 * i);
    }
    context.putImageData(image, 0, 0);
    const enlarged = document.createElement('canvas');
    enlarged.width = across * Math.min(Math.max(1, Math.ceil(1600 / across)), 64);
    enlarged.height = down * Math.min(Math.max(1, Math.ceil(800 / down)), 64);
    const drawing = enlarged.getContext('2d');
    drawing.imageSmoothingEnabled = false;
    drawing.drawImage(cells, 0, 0, enlarged.width, enlarged.height);
    return enlarged;
  };
  // The block under the pointer, kept by a listener that runs before the
  // chart's own (capture on its container), so that the one image's tooltip
  // names the block the pointer is on.
  let pointedBlock = null;
  heatmapChart.addEventListener('mousemove', (event) => {
    const chart = window.quarnReport.charts['heatmap-chart'];
    const box = heatmapChart.getBoundingClientRect();
    const at = chart && chart.convertFromPixel({ gridIndex: 0 }, [event.clientX - box.left, event.clientY - box.top]);
    pointedBlock = at ? [Math.round(at[0]), Math.round(at[1])] : null;
  }, true);
  const showLayer = (layer) => {
    document.getElementById('heatmap-how').textContent = layer.how;
    const across = layer.columns.length;
    const down = layer.rows.length;
    const itemsIn = (starts, b, count) => (b + 1 < starts.length ? starts[b + 1] : count) - starts[b];
    const cellsOf = (block, r, c) => block.cells ?? itemsIn(layer.rows, r, layer.rowCount) * itemsIn(layer.columns, c, layer.columnCount);
    // Each block's mean, row by row; NaN where the layer has no value.
    const means = new Float64Array(across * down).fill(NaN);
    let top = 0;
    for (let r = 0; r < down; ++r) {
      for (let c = 0; c < across; ++c) {
        const block = layer.block(r, c);
        if (!block) continue;
        const mean = block.sum / cellsOf(block, r, c);
        means[r * across + c] = mean;
        top = Math.max(top, mean);
      }
    }
    const chart = window.quarnReport.charts['heatmap-chart'] || makeChart('heatmap-chart', {});
    const tooltip = () => {
      if (!pointedBlock) return '';
      const [c, r] = pointedBlock;
      if (c < 0 || c >= across || r < 0 || r >= down) return '';
      const block = layer.block(r, c);
      const where = `${rangeText(layer.rows, r, layer.rowCount, layer.rowName)}, ${rangeText(layer.columns, c, layer.columnCount, layer.columnName)}`;
      if (!block) return tooltipLines(where, [[layer.unit, 'none recorded']]);
      const cells = cellsOf(block, r, c);
      return cells === 1
        ? tooltipLines(where, [[layer.unit, block.sum]])
        : tooltipLines(where, [['cells', cells], ['sum', block.sum], ['least', block.min], ['greatest', block.max], ['mean', Number((block.sum / cells).toPrecision(6))]]);
    };
    const imageSeries = (bitmap) => ({
      id: 'blocks', type: 'custom', clip: true, data: [[0, 0]], encode: { x: 0, y: 1 },
      renderItem: (params, api) => {
        const [x, y] = api.coord([0, 0]);
        const [width, height] = api.size([1, 1]);
        return { type: 'image', style: { image: bitmap, x: x - width / 2, y: y - height / 2, width: width * across, height: height * down } };
      },
    });
    chart.setOption({
      grid: { left: 90, right: 90, top: 10, bottom: 70 },
      tooltip: { trigger: 'item', formatter: tooltip },
      // About 30 labels across and 24 down, whatever the grid's size.
      xAxis: { type: 'category', data: layer.columns.map((start) => layer.columnName(start)), name: layer.columnAxis, nameLocation: 'middle', nameGap: 26, splitArea: { show: false }, axisLabel: { interval: Math.ceil(across / 30) - 1 } },
      yAxis: { type: 'category', data: layer.rows.map((start) => layer.rowName(start)), inverse: true, name: 'tile', splitArea: { show: false }, axisLabel: { interval: Math.ceil(down / 24) - 1 } },
      // The legend colours no series: the bitmap follows its range by hand.
      visualMap: { min: 0, max: top || 1, range: [0, top || 1], seriesIndex: [], calculable: true, orient: 'vertical', right: 0, top: 'middle', itemHeight: 200, text: ['high', 'low'], inRange: { color: heatmapColours } },
      dataZoom: [{ type: 'inside', xAxisIndex: 0, filterMode: 'none' }, { type: 'slider', xAxisIndex: 0, bottom: 8, height: 18, filterMode: 'none' }],
      series: [imageSeries(heatmapBitmap(means, across, down, top, [0, Infinity]))],
    }, { replaceMerge: ['series', 'xAxis', 'yAxis', 'visualMap'] });
    chart.off('datarangeselected');
    chart.on('datarangeselected', (event) => {
      chart.setOption({ series: [imageSeries(heatmapBitmap(means, across, down, top, event.selected))] });
    });
  };
  if (layers.length === 0) {
    document.getElementById('heatmap-how').textContent = 'Compute cycles per tile and superstep.';
    emptyNote(heatmapChart, 'No compute samples: nothing to show per tile and superstep.');
  } else {
    const switcher = document.getElementById('heatmap-layers');
    const buttons = layers.map((layer) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.setAttribute('role', 'radio');
      button.textContent = layer.name;
      button.addEventListener('click', () => {
        for (const other of buttons) other.setAttribute('aria-checked', String(other === button));
        showLayer(layer);
      });
      switcher.append(button);
      return button;
    });
    switcher.hidden = layers.length < 2;
    buttons[0].setAttribute('aria-checked', 'true');
    showLayer(layers[0]);
  }

  mark('heatmap');
  // ---- Why the barriers wait (when the critical path is embedded) ---------------
  if (criticalPath) {
    document.getElementById('why').hidden = false;
    const run = criticalPath.run || {};
    figures(document.getElementById('why-figures'), [
      ['critical path cycles', exact(run.critical_path_cycles)],
      ['total wait cycles', exact(run.total_wait_cycles)],
      ['wait share', run.wait_share === undefined ? '–' : percent(run.wait_share)],
      ['barriers', exact(run.barriers)],
    ]);
    const cpBarriers = Array.isArray(criticalPath.barriers) ? criticalPath.barriers : [];
    if (cpBarriers.length === 0) {
      emptyNote(document.getElementById('why-path-chart'), 'No barriers on the critical path.');
    } else {
      makeChart('why-path-chart', {
        grid: { left: 64, right: 24, top: 30, bottom: 64 },
        legend: { top: 0 },
        tooltip: {
          trigger: 'item',
          formatter: (item) => {
            const b = cpBarriers[item.dataIndex];
            return tooltipLines(`barrier ${b.epoch}/${b.phase}`, [
              ['superstep start', b.superstep_start], ['first arrival', b.first_arrival], ['release', b.release],
              ['late tile', b.late_tile], ['total wait cycles', b.total_wait_cycles], ['barrier delay cycles', b.barrier_delay_cycles],
            ]);
          },
        },
        dataZoom: [{ type: 'inside' }, { type: 'slider', bottom: 8, height: 20 }],
        xAxis: { type: 'category', data: cpBarriers.map((b) => `${b.epoch}/${b.phase}`) },
        yAxis: { type: 'value', axisLabel: axisCycles },
        series: [
          { name: 'superstep until release', type: 'bar', data: cpBarriers.map((b) => b.release - b.superstep_start), itemStyle: { color: '#2f6db5' }, large: cpBarriers.length > 2000 },
          { name: 'barrier delay', type: 'bar', data: cpBarriers.map((b) => b.barrier_delay_cycles), itemStyle: { color: '#b3261e' }, large: cpBarriers.length > 2000 },
        ],
      });
    }
    const categories = (Array.isArray(criticalPath.categories) ? criticalPath.categories : []).slice(0, meta.top || 15);
    if (categories.length === 0) {
      emptyNote(document.getElementById('why-cost-chart'), 'No delay costs.');
    } else {
      const named = categories.slice().reverse();
      makeChart('why-cost-chart', {
        grid: { left: 8, right: 24, top: 30, bottom: 24, containLabel: true },
        legend: { top: 0 },
        tooltip: {
          trigger: 'item',
          formatter: (item) => {
            const c = named[item.dataIndex];
            return tooltipLines(c.kernel ?? c.category, [
              ['delay cost cycles', c.delay_cost_cycles], ['what-if saving cycles', c.what_if_saving_cycles],
              ['critical path cycles', c.critical_path_cycles], ['imbalance cycles', c.imbalance_cycles],
            ]);
          },
        },
        xAxis: { type: 'value', axisLabel: axisCycles },
        yAxis: { type: 'category', data: named.map((c) => c.kernel ?? c.category) },
        series: [
          { name: 'delay cost', type: 'bar', data: named.map((c) => c.delay_cost_cycles), itemStyle: { color: '#b3261e' } },
          { name: 'what-if saving', type: 'bar', data: named.map((c) => c.what_if_saving_cycles ?? 0), itemStyle: { color: '#3a8f4b' } },
        ],
      });
    }
    const cpTiles = Array.isArray(criticalPath.tiles) ? criticalPath.tiles : [];
    if (cpTiles.length === 0) {
      emptyNote(document.getElementById('why-straggler-chart'), 'No tiles.');
    } else {
      const histogram = new Map();
      for (const t of cpTiles) histogram.set(t.times_last, (histogram.get(t.times_last) || 0) + 1);
      const counts = [...histogram.keys()].sort((a, b) => a - b);
      makeChart('why-straggler-chart', {
        // Room above the plot for the value axis's name, which sits over its top.
        grid: { left: 56, right: 24, top: 34, bottom: 40 },
        tooltip: { trigger: 'item', formatter: (item) => tooltipLines(`arrived last at ${counts[item.dataIndex]} barriers`, [['tiles', histogram.get(counts[item.dataIndex])]]) },
        xAxis: { type: 'category', data: counts.map(String), name: 'barriers reached last', nameLocation: 'middle', nameGap: 26 },
        yAxis: { type: 'value', name: 'tiles' },
        series: [{ type: 'bar', data: counts.map((c) => histogram.get(c)), itemStyle: { color: '#7a4fb5' } }],
      });
    }
  }

  mark('critical path');
  // ---- The exchange account ---------------------------------------------------
  const send = exchange.estimated_send_work_cycles || 0;
  const receive = exchange.estimated_receive_work_cycles || 0;
  const both = exchange.estimated_simultaneous_work_cycles || 0;
  const roles = [
    ['sending only', send - both, '#2f6db5'],
    ['receiving only', receive - both, '#5aa0d8'],
    ['both at once', both, '#7a4fb5'],
    ['partner busy', exchange.estimated_partner_busy_work_cycles || 0, '#e08a2c'],
    ['idle', exchange.estimated_idle_work_cycles || 0, '#c4c9d2'],
  ];
  const timings = [
    ['measured after the last arrival', exchange.measured_phase_cycles, '#3a8f4b'],
    ['scheduled', exchange.scheduled_event_cycles, '#2f6db5'],
    ['arrival wait', exchange.arrival_wait_cycles, '#b3261e'],
    ['beyond scheduled', exchange.phase_boundary_cycles, '#e08a2c'],
  ];
  if (!exchange.exchange_samples) {
    emptyNote(document.getElementById('exchange-chart'), 'No exchange samples in this profile (or window).');
  } else {
    const exchangeTooltip = () =>
      tooltipLines('exchange roles (estimated work cycles)', [
        ['send', send], ['receive', receive], ['simultaneous', both],
        ['partner busy', exchange.estimated_partner_busy_work_cycles], ['idle', exchange.estimated_idle_work_cycles],
      ]);
    // Two panels with their own scales: the roles are tile-cycles summed over
    // the exchanges, the timings cycles of the run summed over the barriers.
    makeChart('exchange-chart', {
      legend: { top: 0 },
      tooltip: {
        trigger: 'item',
        formatter: (item) => (item.seriesIndex < roles.length ? exchangeTooltip() + `<br>${escapeHtml(item.seriesName)}: <b>${exact(item.value)}</b>` : tooltipLines(item.seriesName, [['cycles', item.value]])),
      },
      grid: [
        { left: 150, right: 24, top: 40, height: 50 },
        { left: 150, right: 24, top: 130, bottom: 24 },
      ],
      xAxis: [{ type: 'value', gridIndex: 0, axisLabel: axisCycles }, { type: 'value', gridIndex: 1, axisLabel: axisCycles }],
      yAxis: [
        { type: 'category', gridIndex: 0, data: ['roles (tile-cycles)'] },
        { type: 'category', gridIndex: 1, data: ['barriers (cycles)'] },
      ],
      series: [
        ...roles.map(([name, value, color]) => ({ name, type: 'bar', stack: 'roles', xAxisIndex: 0, yAxisIndex: 0, data: [value], itemStyle: { color } })),
        ...timings.map(([name, value, color]) => ({ name, type: 'bar', xAxisIndex: 1, yAxisIndex: 1, data: [value], itemStyle: { color } })),
      ],
    });
  }
  figures(document.getElementById('exchange-figures'), [
    ['exchange samples', exact(exchange.exchange_samples)],
    ['described samples', exact(exchange.described_samples)],
    ['send / receive / partner-busy intervals', `${exact(exchange.send_intervals)} / ${exact(exchange.receive_intervals)} / ${exact(exchange.partner_busy_intervals)}`],
    ['scheduled exchange cycles', exact(exchange.scheduled_event_cycles)],
    ['measured exchange cycles', exact(exchange.measured_phase_cycles)],
    ['arrival wait cycles', exact(exchange.arrival_wait_cycles)],
    ['beyond scheduled cycles', exact(exchange.phase_boundary_cycles)],
  ]);

  document.getElementById('footer').textContent = `Written by quarn-profile ${meta.tool_version ?? ''}; every figure is read from the result documents embedded in this page.`;

  // Charts follow the page's width, and the paper's when printed.
  const resize = () => charts.forEach((chart) => chart.resize());
  window.addEventListener('resize', resize);
  window.addEventListener('beforeprint', resize);
  window.addEventListener('afterprint', resize);
  mark('exchange');
  window.quarnReport.readyAt = performance.now();
  window.quarnReport.ready = true;
})();
