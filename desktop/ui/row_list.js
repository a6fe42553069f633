// The item lists (local and account) can hold thousands of rows. Building,
// styling and laying out every row before the first frame is what made a
// long list slow to appear, so a list is cut into chunks of rows: the chunks
// around the visible part are built at once, the others stand as empty
// blocks of the same height and are built when they come near the visible
// part (scrolling) or next to the focus (Tab). A row, once built, stays.
// Rows are buttons found by their text like any other; one delegated
// listener serves the clicks of all of them.

const CHUNK = 50;

// A row's kind icon as one masked box: laid out like any box, where an
// inline SVG would clone its drawing for every row. The drawings stay in
// icons.svg, each shown through a view of its own (style.css, `.glyph`).
export function glyph(name, extra = '') {
  const box = document.createElement('span');
  box.className = `glyph ${extra}`.trim();
  box.dataset.icon = name;
  box.setAttribute('aria-hidden', 'true');
  return box;
}

// A row's kind tile and its text: the title, and the line under it unless
// `sub` is null.
export function rowTile(name) {
  const t = document.createElement('span');
  t.className = 'kind-tile';
  t.append(glyph(name));
  return t;
}
export function rowText(title, sub) {
  const text = document.createElement('span');
  text.className = 'row-text';
  const t = document.createElement('span');
  t.className = 'row-title';
  t.textContent = title;
  text.append(t);
  if (sub !== null) {
    const s = document.createElement('span');
    s.className = 'row-sub';
    s.textContent = sub;
    text.append(s);
  }
  return text;
}

// The row heights the style sheet gives (`--row-height`, `--child-row-height`).
function rowHeights() {
  const style = getComputedStyle(document.documentElement);
  const px = (name, fallback) => parseFloat(style.getPropertyValue(name)) || fallback;
  return { row: px('--row-height', 66), child: px('--child-row-height', 44) };
}

// `list` is the list element; `build(desc)` makes the row element of one
// row description, `child(desc)` tells a child row (its own, lower height) and
// `activate(desc)` runs when a row is clicked.
export function createRowList(list, { build, child = () => false, activate }) {
  let descs = [];
  let chunks = [];
  let heights = null;
  const descOf = new WeakMap();
  const chunkOf = new WeakMap();

  function fill(chunk) {
    if (chunk.built) return;
    chunk.built = true;
    observer.unobserve(chunk.box);
    const rows = [];
    for (let i = chunk.start; i < chunk.end; i += 1) {
      const row = build(descs[i]);
      descOf.set(row, descs[i]);
      rows.push(row);
    }
    chunk.box.style.height = '';
    chunk.box.replaceChildren(...rows);
  }

  const observer = new IntersectionObserver(
    (seen) => {
      for (const entry of seen) {
        if (!entry.isIntersecting) continue;
        const chunk = chunkOf.get(entry.target);
        if (chunk) fill(chunk);
      }
    },
    { root: list, rootMargin: '100% 0px' },
  );

  // Shows `next` (row descriptions, in order) in place of the rows shown.
  function show(next) {
    heights ??= rowHeights();
    observer.disconnect();
    descs = next;
    chunks = [];
    // Where the list is scrolled to, read before the change while the
    // layout is still clean; the rows from a screen above to a screen below
    // are built now.
    const view = list.clientHeight || window.innerHeight;
    const from = list.scrollTop - view;
    const to = list.scrollTop + 2 * view;
    const boxes = [];
    let top = 0;
    for (let start = 0; start < descs.length; start += CHUNK) {
      const end = Math.min(start + CHUNK, descs.length);
      let height = 0;
      for (let i = start; i < end; i += 1) height += child(descs[i]) ? heights.child : heights.row;
      const box = document.createElement('div');
      box.className = 'row-chunk';
      box.setAttribute('role', 'none');
      const chunk = { box, start, end, built: false };
      chunks.push(chunk);
      chunkOf.set(box, chunk);
      boxes.push(box);
      if (top < to && top + height > from) fill(chunk);
      else box.style.height = `${height}px`;
      top += height;
    }
    list.replaceChildren(...boxes);
    for (const chunk of chunks) if (!chunk.built) observer.observe(chunk.box);
  }

  list.addEventListener('click', (e) => {
    const row = e.target instanceof Element ? e.target.closest('.row') : null;
    const desc = row && descOf.get(row);
    if (desc) activate(desc);
  });
  // Tab and Shift+Tab reach the rows of the chunks on either side.
  list.addEventListener('focusin', (e) => {
    const at = chunks.findIndex((c) => c.box.contains(e.target));
    if (at < 0) return;
    if (at > 0) fill(chunks[at - 1]);
    if (at + 1 < chunks.length) fill(chunks[at + 1]);
  });

  return {
    show,
    clear: () => show([]),
  };
}
