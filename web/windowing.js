// Which rows of a long list to lay out: those that meet the viewport, with a
// margin above and below. Rows not yet measured count at an estimate.

export const rowEstimate = 64;

// The height of all rows, those not measured at the estimate.
export function totalHeight(heights, estimate = rowEstimate) {
  let total = 0;
  for (const hgt of heights) total += hgt ?? estimate;
  return total;
}

// `heights[i]` is row i's measured height or undefined. Answers the first row
// to lay out, the row after the last, and the space above and below them.
// `total`, when known (totalHeight's), spares adding up the rows below.
export function visibleRange(heights, scrollTop, viewport, { estimate = rowEstimate, overscan = 600, total } = {}) {
  const n = heights.length;
  const top = Math.max(0, scrollTop - overscan);
  const bottom = scrollTop + viewport + overscan;
  let y = 0;
  let start = 0;
  while (start < n) {
    const hgt = heights[start] ?? estimate;
    if (y + hgt > top) break;
    y += hgt;
    start += 1;
  }
  const before = y;
  let end = start;
  while (end < n && y < bottom) {
    y += heights[end] ?? estimate;
    end += 1;
  }
  if (total !== undefined) return { start, end, before, after: total - y, total };
  let after = 0;
  for (let i = end; i < n; i += 1) after += heights[i] ?? estimate;
  return { start, end, before, after, total: y + after };
}

// Whether a scroll position is at the end of its list (within `slack` pixels).
export function atBottom(scrollTop, viewport, scrollHeight, slack = 24) {
  return scrollHeight - (scrollTop + viewport) <= slack;
}
