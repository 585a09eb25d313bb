// Charts through Chart.js (the global Chart of vendor/chart.js/chart.umd.min.js): themed from the page's colours, without animation, updated in place on each refresh.

import { el } from './dom.js';

// Colours told apart in light and dark mode; series keep theirs by name
// within a view (colorFor).
export const PALETTE = ['#4e79a7', '#f28e2b', '#e15759', '#76b7b2', '#59a14f', '#edc948', '#b07aa1', '#ff9da7', '#9c755f', '#bab0ac'];

function chartLibrary() {
  if (!window.Chart) throw new Error('the chart library (vendor/chart.js/chart.umd.min.js) did not load');
  return window.Chart;
}

function applyTheme() {
  const Chart = window.Chart;
  if (!Chart) return;
  const style = getComputedStyle(document.documentElement);
  Chart.defaults.color = style.getPropertyValue('--muted').trim() || '#666';
  Chart.defaults.borderColor = style.getPropertyValue('--grid').trim() || 'rgba(0,0,0,0.1)';
  Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
  // Figures refresh every few seconds: moving bars would only distract, and
  // screenshots stay the same from run to run.
  Chart.defaults.animation = false;
  Chart.defaults.maintainAspectRatio = false;
  Chart.defaults.plugins.legend.labels.boxWidth = 12;
}

let themed = false;
function ensureTheme() {
  if (themed) return;
  themed = true;
  applyTheme();
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    applyTheme();
    for (const chart of Object.values(window.Chart.instances)) chart.update('none');
  });
}

// Gives each name a colour of its own, in the order names are first asked for.
export function colorMap() {
  const colors = new Map();
  return (name) => {
    if (!colors.has(name)) colors.set(name, PALETTE[colors.size % PALETTE.length]);
    return colors.get(name);
  };
}

// A chart area: a holder of fixed height with a canvas described for screen readers.
export function chartBox(label, { small = false } = {}) {
  const canvas = el('canvas', { role: 'img', 'aria-label': label });
  return { element: el('div', { class: small ? 'chart small' : 'chart' }, canvas), canvas };
}

// Draws config on canvas: the first call makes the chart, later calls replace
// its data and options and redraw it.
export function drawChart(canvas, config, description) {
  const Chart = chartLibrary();
  ensureTheme();
  if (description) canvas.setAttribute('aria-label', description);
  const existing = Chart.getChart(canvas);
  if (existing && existing.config.type === config.type) {
    existing.data = config.data;
    existing.options = config.options ?? {};
    existing.update('none');
    return existing;
  }
  existing?.destroy();
  return new Chart(canvas, config);
}

// Options of a bar chart over hourly or daily labels: stacked or not, a
// y axis of whole numbers from 0.
export function barOptions({ stacked = false, tickLabel, tooltipTitle, legend = stacked }) {
  return {
    responsive: true,
    interaction: { mode: 'index', intersect: false },
    scales: {
      x: {
        stacked,
        grid: { display: false },
        ticks: {
          autoSkip: true,
          maxRotation: 0,
          callback(value) { return tickLabel ? tickLabel(this.getLabelForValue(value), value) : this.getLabelForValue(value); },
        },
      },
      y: { stacked, beginAtZero: true, ticks: { precision: 0 } },
    },
    plugins: {
      legend: { display: legend, position: 'bottom' },
      tooltip: tooltipTitle ? { callbacks: { title: (items) => tooltipTitle(items[0]?.label) } } : {},
    },
  };
}
