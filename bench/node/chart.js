'use strict';
// A grouped bar chart as plain SVG: median latency of each approach as a multiple of raw
// git's, per repository, on a logarithmic axis so that 1.02x and 7x are both readable.

const COLORS = ['#1b7837', '#2166ac', '#b2182b', '#e08214', '#762a83', '#4d4d4d'];

function escape(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function niceTicks(lo, hi) {
  const candidates = [0.25, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500];
  return candidates.filter((t) => t >= lo * 0.999 && t <= hi * 1.001);
}

// groups: [{ name, values: { approachKey: ratio|null } }], series: [{ key, label }]
function ratioChart({ title, subtitle, groups, series }) {
  const width = 960;
  const height = 520;
  const margin = { top: 70, right: 20, bottom: 90, left: 70 };
  const plotW = width - margin.left - margin.right;
  const plotH = height - margin.top - margin.bottom;
  const all = groups.flatMap((g) => series.map((s) => g.values[s.key])).filter((v) => v > 0);
  const lo = Math.min(0.5, ...all.map((v) => v * 0.8));
  const hi = Math.max(2, ...all.map((v) => v * 1.25));
  const logLo = Math.log(lo);
  const logHi = Math.log(hi);
  const y = (v) => margin.top + plotH - ((Math.log(v) - logLo) / (logHi - logLo)) * plotH;
  const groupW = plotW / groups.length;
  const barW = Math.min(34, (groupW * 0.8) / series.length);
  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="sans-serif" font-size="12">`);
  out.push(`<rect width="${width}" height="${height}" fill="#ffffff"/>`);
  out.push(`<text x="${width / 2}" y="24" text-anchor="middle" font-size="16" font-weight="bold">${escape(title)}</text>`);
  if (subtitle) out.push(`<text x="${width / 2}" y="44" text-anchor="middle" fill="#555">${escape(subtitle)}</text>`);
  for (const t of niceTicks(lo, hi)) {
    const ty = y(t).toFixed(1);
    const strong = t === 1;
    out.push(`<line x1="${margin.left}" x2="${width - margin.right}" y1="${ty}" y2="${ty}" stroke="${strong ? '#000' : '#ddd'}" stroke-width="${strong ? 1.5 : 1}"${strong ? ' stroke-dasharray="6 3"' : ''}/>`);
    out.push(`<text x="${margin.left - 8}" y="${ty}" text-anchor="end" dominant-baseline="middle">${t}x</text>`);
  }
  out.push(`<text transform="translate(18 ${margin.top + plotH / 2}) rotate(-90)" text-anchor="middle">median latency / raw git median (log scale)</text>`);
  groups.forEach((g, gi) => {
    const gx = margin.left + gi * groupW;
    const start = gx + (groupW - barW * series.length) / 2;
    series.forEach((s, si) => {
      const v = g.values[s.key];
      const x = start + si * barW;
      if (!(v > 0)) {
        out.push(`<text x="${(x + barW / 2).toFixed(1)}" y="${margin.top + plotH - 4}" text-anchor="middle" fill="#999" font-size="10">n/a</text>`);
        return;
      }
      const top = y(v);
      const base = y(lo);
      out.push(`<rect x="${(x + 1).toFixed(1)}" y="${top.toFixed(1)}" width="${(barW - 2).toFixed(1)}" height="${(base - top).toFixed(1)}" fill="${COLORS[si % COLORS.length]}"><title>${escape(`${g.name}, ${s.label}: ${v.toFixed(2)}x`)}</title></rect>`);
      out.push(`<text x="${(x + barW / 2).toFixed(1)}" y="${(top - 4).toFixed(1)}" text-anchor="middle" font-size="10">${v < 10 ? v.toFixed(2) : v.toFixed(0)}</text>`);
    });
    out.push(`<text x="${(gx + groupW / 2).toFixed(1)}" y="${margin.top + plotH + 18}" text-anchor="middle" font-weight="bold">${escape(g.name)}</text>`);
    if (g.note) out.push(`<text x="${(gx + groupW / 2).toFixed(1)}" y="${margin.top + plotH + 34}" text-anchor="middle" fill="#555" font-size="11">${escape(g.note)}</text>`);
  });
  const legendY = height - 24;
  let lx = margin.left;
  for (const [si, s] of series.entries()) {
    out.push(`<rect x="${lx}" y="${legendY - 10}" width="12" height="12" fill="${COLORS[si % COLORS.length]}"/>`);
    out.push(`<text x="${lx + 16}" y="${legendY}">${escape(s.label)}</text>`);
    lx += 28 + s.label.length * 7;
  }
  out.push('</svg>');
  return `${out.join('\n')}\n`;
}

module.exports = { ratioChart };
