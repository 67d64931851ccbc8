// Which rows of a long list to lay out: those that meet the viewport, with a
// margin above and below. Rows not yet measured count at an estimate.

export const rowEstimate = 64;

// How far past the view the rows are laid out, and how near its edge the
// view may come before they are laid out again: a scroll that stays inside
// changes nothing in the page, so most frames of a scroll are the browser's
// alone, as on a page without windowing.
export const overscan = 800;
export const scrollSlack = 200;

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

// Whether the rows laid out ({start, end, top, bottom, count}: rows
// [start, end) of `count`, covering [top, bottom) px) still fill the view
// with `slack` px to spare on each side that has more rows.
export function coversView(laid, scrollTop, viewport, slack = scrollSlack) {
  if (!laid) return false;
  const topHeld = laid.start === 0 || laid.top <= Math.max(0, scrollTop - slack);
  const bottomHeld = laid.end === laid.count || laid.bottom >= scrollTop + viewport + slack;
  return topHeld && bottomHeld;
}

// The first row of `range` that meets the view's top.
function firstInView(heights, range, top, estimate) {
  let y = range.before;
  for (let i = range.start; i < range.end; i += 1) {
    const hgt = heights[i] ?? estimate;
    if (y + hgt > top) return i;
    y += hgt;
  }
  return range.end;
}

// One draw of a windowed list. `place(range)` lays out rows [range.start,
// range.end) between spaces of range.before and range.after px and answers
// their heights; `heights` takes them in place. While rows above the first
// one in view are measured, the scroll position moves by what they grew, so
// that row stays where it is shown; `stick` keeps the view at the end.
// Answers the scroll position to show (`top`), the rows laid out (`laid`, as
// coversView takes it), the indices whose height changed and the total.
export function layOut(heights, { scrollTop, viewport, stick = false }, place,
  { estimate = rowEstimate, passes = 3 } = {}) {
  let total = totalHeight(heights, estimate);
  let top = stick ? Math.max(0, total - viewport) : scrollTop;
  const changed = [];
  let laid = null;
  for (let pass = 0; pass < passes; pass += 1) {
    const range = visibleRange(heights, top, viewport, { estimate, overscan, total });
    const anchor = stick ? range.end : firstInView(heights, range, top, estimate);
    const got = place(range);
    let shift = 0;
    let moved = false;
    let laidHeight = 0;
    for (let i = range.start; i < range.end; i += 1) {
      const hgt = got[i - range.start];
      laidHeight += hgt;
      if (heights[i] === hgt) continue;
      const grew = hgt - (heights[i] ?? estimate);
      total += grew;
      if (i < anchor) shift += grew;
      heights[i] = hgt;
      changed.push(i);
      moved = true;
    }
    top = stick ? Math.max(0, total - viewport) : top + shift;
    laid = { start: range.start, end: range.end, top: range.before, bottom: range.before + laidHeight, count: heights.length };
    // Rows that came out shorter than their estimate may leave too little
    // laid out past the view's edge: lay out again around it.
    if (!moved || coversView(laid, top, viewport)) break;
  }
  return { top, laid, changed, total };
}
