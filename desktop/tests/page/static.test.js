// A static check of the embedded page: nothing the shell's content-security
// policy refuses, no markup built from data, and every element the scripts
// address exists in the document.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';

import { KIND_ICONS } from '../../ui/logic.js';

const ui = new URL('../../ui/', import.meta.url);
const files = readdirSync(ui);
const read = (name) => readFileSync(new URL(name, ui), 'utf8');
const html = read('index.html');
const scripts = files.filter((f) => f.endsWith('.js'));

test('the document has no style attribute, style element, inline script or handler', () => {
  for (const name of files.filter((f) => f.endsWith('.html') || f.endsWith('.svg'))) {
    const text = read(name);
    assert.doesNotMatch(text, /\sstyle\s*=/i, `${name}: style attribute`);
    assert.doesNotMatch(text, /<style[\s>]/i, `${name}: style element`);
    assert.doesNotMatch(text, /\son[a-z]+\s*=/i, `${name}: inline handler`);
    assert.doesNotMatch(text, /javascript:/i, `${name}: script link`);
    for (const tag of text.match(/<script\b[^>]*>[\s\S]*?<\/script>/gi) ?? []) {
      assert.match(tag, /^<script\b[^>]*\ssrc="[^"]+"[^>]*><\/script>$/, `${name}: inline script ${tag}`);
    }
  }
});

test('the scripts build no markup from text and run no strings', () => {
  const refused = [
    [/\.innerHTML\b/, 'innerHTML'],
    [/\.outerHTML\b/, 'outerHTML'],
    [/insertAdjacentHTML/, 'insertAdjacentHTML'],
    [/document\.write/, 'document.write'],
    [/\beval\s*\(/, 'eval'],
    [/new\s+Function\s*\(/, 'Function constructor'],
    [/setAttribute\(\s*['"](style|on[a-z]+)['"]/, 'style or handler attribute'],
    [/set(Timeout|Interval)\(\s*['"`]/, 'timer from a string'],
    [/\bfetch\s*\(/, 'fetch'],
  ];
  for (const name of scripts) {
    const text = read(name);
    for (const [pattern, what] of refused) assert.doesNotMatch(text, pattern, `${name}: ${what}`);
  }
});

test('every element the scripts address by id is in the document, once', () => {
  const ids = new Map();
  for (const [, id] of html.matchAll(/\sid="([^"]+)"/g)) ids.set(id, (ids.get(id) ?? 0) + 1);
  for (const [id, count] of ids) assert.equal(count, 1, `id ${id} appears ${count} times`);
  for (const name of scripts) {
    for (const [, id] of read(name).matchAll(/\$\('([^']+)'\)/g)) {
      assert.ok(ids.has(id), `${name} addresses #${id}, which the document lacks`);
    }
  }
  for (const [, icon] of (html + scripts.map(read).join('\n')).matchAll(/icons\.svg#([a-z-]+)/g)) {
    assert.match(read('icons.svg'), new RegExp(`<symbol id="${icon}"`), `icon ${icon}`);
  }
});

test('the document has the twenty dialogs, each named by its title', () => {
  const dialogs = [...html.matchAll(/<dialog id="([^"]+)"([^>]*)>/g)];
  assert.equal(dialogs.length, 20);
  for (const [, id, attrs] of dialogs) {
    assert.match(attrs, /aria-label(ledby)?="[^"]+"/, `${id} has a name`);
  }
});

test('every icon a list row shows has its masked image: a style rule and a view in icons.svg', () => {
  const css = read('style.css');
  const svg = read('icons.svg');
  const rules = new Map();
  for (const [, name, body] of css.matchAll(/\.glyph\[data-icon=([a-z-]+)\]\s*\{([^}]*)\}/g)) rules.set(name, body);
  const shown = new Set(Object.values(KIND_ICONS).filter((name) => name !== 'grid'));
  for (const name of scripts) {
    for (const [, icon] of read(name).matchAll(/\bglyph\('([a-z-]+)'/g)) shown.add(icon);
  }
  for (const icon of shown) {
    assert.ok(rules.has(icon), `no .glyph rule for ${icon}`);
    for (const [, url] of rules.get(icon).matchAll(/url\(([^)]+)\)/g)) assert.equal(url, `icons.svg#${icon}-glyph`, icon);
    assert.match(svg, new RegExp(`<view id="${icon}-glyph" viewBox="(\\d+) 0 24 24"/>`), `view of ${icon}`);
    const [, x] = svg.match(new RegExp(`<view id="${icon}-glyph" viewBox="(\\d+) 0 24 24"/>`));
    assert.match(svg, new RegExp(`<use href="#${icon}" x="${x}" y="0" width="24" height="24"/>`), `drawing under the view of ${icon}`);
  }
});
