// Which rows of a long list to lay out: those that meet the viewport, with a
// margin above and below. Rows not yet measured count at an estimate.

// `heights[i]` is row i's measured height or undefined. Answers the first row
// to lay out, the row after the last, and the space above and below them.
export function visibleRange(heights, scrollTop, viewport, { estimate = 64, overscan = 600 } = {}) {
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
  let after = 0;
  for (let i = end; i < n; i += 1) after += heights[i] ?? estimate;
  return { start, end, before, after, total: y + after };
}

// Whether a scroll position is at the end of its list (within `slack` pixels).
export function atBottom(scrollTop, viewport, scrollHeight, slack = 24) {
  return scrollHeight - (scrollTop + viewport) <= slack;
}
