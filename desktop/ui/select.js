// The custom select: the native select stays the data and event source but is
// never displayed; a button shows its choice and opens a list box of options.

const SVG = 'http://www.w3.org/2000/svg';

export function icon(name, extra = '') {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', `icon ${extra}`.trim());
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG, 'use');
  use.setAttribute('href', `icons.svg#${name}`);
  svg.append(use);
  return svg;
}

const valueProperty = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value');

function labelOf(select) {
  const own = select.getAttribute('aria-label');
  if (own) return own;
  const label = select.labels && select.labels[0];
  if (label) {
    const text = [...label.childNodes]
      .filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => n.textContent.trim())
      .join('');
    if (text) return text;
  }
  return '选择';
}

export function enhanceSelect(select) {
  if (!select || !select.isConnected || select.dataset.enhanced) return;
  select.dataset.enhanced = 'true';

  const wrap = document.createElement('span');
  wrap.className = 'cselect';
  select.replaceWith(wrap);
  wrap.append(select);

  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'cselect-btn';
  button.setAttribute('aria-haspopup', 'listbox');
  button.setAttribute('aria-expanded', 'false');
  button.setAttribute('aria-label', labelOf(select));
  const text = document.createElement('span');
  button.append(text, icon('chevron'));

  const menu = document.createElement('ul');
  menu.className = 'cselect-menu';
  menu.setAttribute('role', 'listbox');
  menu.setAttribute('aria-label', labelOf(select));
  menu.hidden = true;
  wrap.append(button, menu);

  const isOpen = () => !menu.hidden;
  const sync = () => {
    const chosen = select.options[select.selectedIndex];
    text.textContent = chosen ? chosen.textContent : '';
    button.disabled = select.disabled;
    if (select.disabled && isOpen()) close();
    else if (isOpen()) build();
  };
  const choose = (option) => {
    close();
    button.focus();
    if (option.value !== select.value) {
      valueProperty.set.call(select, option.value);
      select.dispatchEvent(new Event('input', { bubbles: true }));
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }
    sync();
  };
  function build() {
    menu.replaceChildren();
    for (const option of select.options) {
      const item = document.createElement('li');
      item.className = 'cselect-item';
      item.setAttribute('role', 'option');
      item.tabIndex = -1;
      const chosen = option.index === select.selectedIndex;
      item.setAttribute('aria-selected', String(chosen));
      item.classList.toggle('chosen', chosen);
      const label = document.createElement('span');
      label.textContent = option.textContent;
      item.append(label);
      if (chosen) item.append(icon('check'));
      item.addEventListener('click', () => choose(option));
      item.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          choose(option);
        } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          const next = e.key === 'ArrowDown' ? item.nextElementSibling : item.previousElementSibling;
          if (next) next.focus();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          close();
          button.focus();
        }
      });
      menu.append(item);
    }
  }
  const outside = (e) => {
    if (!wrap.contains(e.target)) close();
  };
  function open() {
    if (select.disabled) return;
    build();
    menu.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    document.addEventListener('pointerdown', outside, true);
  }
  function close() {
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    document.removeEventListener('pointerdown', outside, true);
  }

  button.addEventListener('click', () => (isOpen() ? close() : open()));
  button.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && isOpen()) {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === 'ArrowDown' && isOpen()) {
      e.preventDefault();
      const first = menu.querySelector('.chosen') || menu.firstElementChild;
      if (first) first.focus();
    }
  });
  select.addEventListener('change', sync);
  new MutationObserver(sync).observe(select, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['disabled'],
  });
  Object.defineProperty(select, 'value', {
    configurable: true,
    get() {
      return valueProperty.get.call(select);
    },
    set(v) {
      valueProperty.set.call(select, v);
      sync();
    },
  });
  sync();
}
