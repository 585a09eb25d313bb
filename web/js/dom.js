// Building the page's elements: el() for one element, and tables whose columns sort by mouse and keyboard. Text from the server only ever goes in as text, never as HTML.

// el('a', {href: '#/x', class: 'y'}, 'text', child): attributes, then
// children (strings become text nodes; null and false are left out).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      node.addEventListener(name.slice(2), value);
    } else if (name === 'dataset') {
      Object.assign(node.dataset, value);
    } else {
      node.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces the children of node.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

// A link to a view: link('#/devices/260b1234', '260b1234').
export function link(href, text, attrs = {}) {
  return el('a', { href, ...attrs }, text);
}

// Text that says the full time stamp when hovered: "3 min ago".
export function stamped(text, stamp) {
  return el('span', { title: stamp || undefined }, text);
}

function compare(a, b) {
  const aMissing = a === null || a === undefined;
  const bMissing = b === null || b === undefined;
  if (aMissing || bMissing) return aMissing === bMissing ? 0 : aMissing ? 1 : -1;
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return String(a).localeCompare(String(b));
}

// A table with a header of sort buttons.
//   columns: [{key, label, numeric, nowrap, sortable, value(row), cell(row), defaultOrder}]
//     value(row) is what sorting compares (default row[key]); cell(row) what
//     the cell shows (default value as text).
//   sort: {key, order: 'asc' | 'desc'}: the sort shown at first.
//   onSort(key, order): given when the server sorts; without it the table sorts
//     its rows itself, missing values last.
//   rowAttrs(row): attributes of a row's <tr>.
// Returns {element, table, setRows(rows), setSort(key, order)}.
export function sortableTable({ label, columns, sort = null, onSort = null, rowAttrs = null, emptyText = 'Nothing yet.' }) {
  let rows = [];
  let current = sort ? { ...sort } : null;
  const tbody = el('tbody');
  const headRow = el('tr');
  const table = el('table', { 'aria-label': label }, el('thead', {}, headRow), tbody);
  const element = el('div', { class: 'table-wrap', tabindex: '0', role: 'region', 'aria-label': label }, table);

  function renderHead() {
    const cells = columns.map((column) => {
      const attrs = { scope: 'col', class: column.numeric ? 'num' : undefined };
      if (!column.sortable) return el('th', attrs, column.label);
      const active = current && current.key === column.key;
      if (active) attrs['aria-sort'] = current.order === 'asc' ? 'ascending' : 'descending';
      const arrow = active ? (current.order === 'asc' ? '▲' : '▼') : '';
      return el('th', attrs, el('button', {
        type: 'button',
        class: 'sort',
        dataset: { sort: column.key },
        onclick: () => choose(column),
      }, column.label, el('span', { class: 'arrow', 'aria-hidden': 'true' }, arrow)));
    });
    headRow.replaceChildren(...cells);
  }

  function choose(column) {
    const order = current && current.key === column.key
      ? (current.order === 'asc' ? 'desc' : 'asc')
      : (column.defaultOrder ?? (column.numeric ? 'desc' : 'asc'));
    current = { key: column.key, order };
    renderHead();
    // Keep the keyboard where it was: the header is drawn anew.
    headRow.querySelector(`button[data-sort="${column.key}"]`)?.focus();
    if (onSort) onSort(current.key, current.order);
    else renderBody();
  }

  function sorted() {
    if (onSort || !current) return rows;
    const column = columns.find((c) => c.key === current.key);
    const value = column.value ?? ((row) => row[column.key]);
    const sign = current.order === 'asc' ? 1 : -1;
    return rows
      .map((row, index) => ({ row, index }))
      .sort((a, b) => {
        const va = value(a.row);
        const vb = value(b.row);
        const oneMissing = (va === null || va === undefined) !== (vb === null || vb === undefined);
        // Missing values stay last whichever the order.
        const byValue = oneMissing ? compare(va, vb) : sign * compare(va, vb);
        return byValue || a.index - b.index;
      })
      .map(({ row }) => row);
  }

  function renderBody() {
    if (rows.length === 0) {
      tbody.replaceChildren(el('tr', {}, el('td', { class: 'empty', colspan: String(columns.length) }, emptyText)));
      return;
    }
    tbody.replaceChildren(...sorted().map((row) => el('tr', rowAttrs ? rowAttrs(row) : {},
      columns.map((column) => {
        const content = column.cell ? column.cell(row) : (column.value ? column.value(row) : row[column.key]);
        return el('td', { class: column.numeric ? 'num' : column.nowrap ? 'nowrap' : undefined }, content);
      }))));
  }

  renderHead();
  renderBody();
  return {
    element,
    table,
    setRows(next) { rows = next; renderBody(); },
    setSort(key, order) { current = key ? { key, order } : null; renderHead(); },
  };
}
