// The page: commands and events over the shell's bridge, the busy lock, the
// banner, the two faces (account, the default, and local mode), and the
// local-mode screens. The rules that need no document live in logic.js.
import {
  LOCAL_NAMES, acctError, acctSessionLost, createBusy, createEpoch, createNotice, createPinger,
  createSearch, deviceLine, errorText, kindIcon, localKindOf, navTitle, platformText, rowSubtitle,
  settleDraft, transferNotice,
} from './logic.js';
import { enhanceSelect } from './select.js';
import { createRowList, rowText, rowTile } from './row_list.js';
import { IDLE_REASON, browserQueryNotice, createAcctAction } from './account_logic.js';
import { createAccount } from './account.js';
import { createOAuth } from './oauth.js';

const bridge = window.__QUILLET__;
const $ = (id) => document.getElementById(id);
const show = (el, on) => {
  el.hidden = !on;
};

// What the page heard from the back end, in order, for the automation tests;
// payloads are links, sentences and booleans, never vault contents.
const heard = [];
window.quilletEvents = heard;

export function invoke(cmd, args = {}) {
  return bridge.core.invoke(cmd, args);
}
function listen(name, handler) {
  bridge.event.listen(name, (event) => {
    heard.push({ event: event.event, payload: event.payload });
    handler(event.payload);
  });
}

const MAC = navigator.platform.includes('Mac') || navigator.userAgent.includes('Mac OS');

// ---- page state ----
let mode = 'account';
let state = { selected: false, unlocked: false, read_only: false, location: null, count: 0, local_only: true };
let rows = [];
let selected = null;
let kind = '';
let dirty = false;
let saving = false;
let legacyWarning = '';
let browserManual = false;
let lockReason = '';
const epoch = createEpoch();

// ---- banner ----
const banner = $('message');
const notices = createNotice({
  show(text, error) {
    banner.textContent = text;
    banner.classList.toggle('error', error);
    banner.hidden = false;
  },
  hide() {
    banner.hidden = true;
    banner.textContent = '';
    banner.classList.remove('error');
  },
});
export const notice = (text, error = false) => notices.notice(text, error);

// ---- busy lock ----
// Buttons the lock turned off come back when the action ends; a button off by
// its own rule stays off. They are drawn faded once the action has lasted
// BUSY_FADE_MS (style.css), so that a brief one (a search) does not repaint
// every button twice.
const BUSY_FADE_MS = 150;
let fadeTimer = null;
function setBusy(on) {
  if (on) {
    for (const b of document.querySelectorAll('button')) {
      if (b.disabled || b.id === 'lock' || b.closest('dialog[open]')) continue;
      b.disabled = true;
      b.dataset.busyOff = '1';
    }
    fadeTimer = setTimeout(() => document.body.classList.add('busy-faded'), BUSY_FADE_MS);
  } else {
    clearTimeout(fadeTimer);
    document.body.classList.remove('busy-faded');
    for (const b of document.querySelectorAll('button[data-busy-off]')) {
      delete b.dataset.busyOff;
      // A button its own rule keeps off stays off.
      if (b.dataset.ownOff !== '1') b.disabled = false;
    }
  }
}
const busy = createBusy({
  onChange: setBusy,
  async onError(e) {
    notice(errorText(e), true);
    if (mode !== 'legacy' || !state.unlocked) return;
    // The vault may have locked by idle behind the failed step.
    const now = await invoke('status').catch(() => null);
    if (now && !now.unlocked) renderState(now);
  },
});

// One user action at a time.
export function action(fn) {
  return busy.run(fn);
}
// An account action: a session the back end ended shows the lock screens
// first; errors become sentences.
const acctAction = createAcctAction({
  run: (fn) => busy.run(fn),
  signedIn: () => account.signedIn(),
  onLocked(reason) {
    if (reason) lockReason = reason;
    account.onLocked();
  },
  sentence: acctError,
});

// ---- dialogs ----
const openers = new Map();
// The control last pressed: the busy lock may have taken the focus from it
// (a disabled button loses it) by the time its action opens a dialog.
let lastPressed = null;
window.addEventListener('pointerdown', (e) => {
  lastPressed = e.target instanceof Element ? e.target.closest('button, input, select, textarea') : null;
}, true);
function openDialog(dialog, focus) {
  if (dialog.open) return;
  const active = document.activeElement;
  openers.set(dialog, active && active !== document.body ? active : lastPressed);
  for (const b of dialog.querySelectorAll('button[data-busy-off]')) {
    b.disabled = false;
    delete b.dataset.busyOff;
  }
  dialog.showModal();
  if (focus) focus.focus();
}
function closeDialog(dialog) {
  if (dialog.open) dialog.close();
}
for (const dialog of document.querySelectorAll('dialog')) {
  dialog.addEventListener('close', () => {
    const opener = openers.get(dialog);
    openers.delete(dialog);
    if (!opener || !opener.isConnected || typeof opener.focus !== 'function') return;
    // A control the busy lock turned off takes the focus back once it returns.
    if (opener.disabled) busy.afterIdle(() => opener.focus());
    else opener.focus();
  });
  for (const close of dialog.querySelectorAll('.dialog-close')) {
    close.addEventListener('click', () => closeDialog(dialog));
  }
}

// Resolves with the button that closed a dialog, or null for any other close.
function answerOf(dialog, buttons, focus) {
  return new Promise((resolve) => {
    let answer = null;
    const clicks = buttons.map(([id, value]) => {
      const handler = () => {
        answer = value;
        closeDialog(dialog);
      };
      $(id).addEventListener('click', handler);
      return [id, handler];
    });
    dialog.addEventListener(
      'close',
      () => {
        for (const [id, handler] of clicks) $(id).removeEventListener('click', handler);
        resolve(answer);
      },
      { once: true },
    );
    for (const [id] of buttons) $(id).disabled = false;
    openDialog(dialog, $(focus));
  });
}

export async function ask(message) {
  $('confirm-message').textContent = message;
  return (await answerOf($('confirm-dialog'), [['confirm-yes', true], ['confirm-no', false]], 'confirm-no')) === true;
}

// ---- window shell ----
export function syncShell(locked, blur) {
  document.body.classList.toggle('locked', Boolean(blur));
  show($('sidebar-lock-pill'), Boolean(blur));
  $('lock-pill-text').textContent = locked ? '已锁定 · 待验证' : '已解锁';
  $('lock-pill').classList.toggle('unlocked', !locked);
  if (!locked) lockReason = '';
  const reason = locked && lockReason;
  $('footnote-reason').textContent = reason || '5 分钟后自动锁定';
  $('footnote-dot').classList.toggle('reason', Boolean(reason));
}

// ---- account face (account.js) ----
const account = createAccount({
  $, show, invoke, action, acctAction, notice, ask, openDialog, closeDialog, syncShell,
  mode: () => mode,
  setMode(next) {
    mode = next;
  },
  setLockReason(reason) {
    lockReason = reason;
  },
  setKind: (next) => setKind(next),
  busy: () => busy.busy,
  closeCard: () => oauthCloseCard(),
  continueDeepLink: () => continueDeepLink(),
  loadBrowserSettings: () => loadBrowserSettings(),
});
async function acctLockNow() {
  try {
    await account.lock();
  } catch (e) {
    if (account.signedIn() && acctSessionLost(e)) account.onLocked();
    notice(acctError(e), true);
  }
}

// ---- faces ----
async function enterLegacy() {
  if (mode === 'legacy') return;
  if (account.signedIn()) {
    await invoke('account_lock').catch(() => null);
    account.clearPlain();
  }
  mode = 'legacy';
  account.syncSide();
  show($('account-auth'), false);
  show($('account-workspace'), false);
  setKind('');
  renderState(await invoke('status'));
  if (legacyWarning) {
    notice(legacyWarning, true);
    legacyWarning = '';
  }
}
async function leaveLegacy() {
  if (mode !== 'legacy') return true;
  if (state.unlocked) {
    if (!(await settle())) return false;
    await lockVault();
  }
  mode = 'account';
  renderState(state);
  return true;
}

// ---- local mode ----
const LOCAL_DIALOGS = ['transfer-dialog', 'confirm-dialog', 'draft-dialog', 'about-dialog', 'cloud-setup-dialog',
  'devices-dialog', 'password-dialog', 'add-device-dialog'];
const MASTER_FIELDS = ['create-master', 'create-confirm', 'unlock-master', 'cloud-master', 'cloud-confirm',
  'password-current', 'password-new', 'password-confirm', 'add-device-master', 'add-device-confirm'];
const FORM_FIELDS = ['kind', 'title', 'url', 'username', 'secret', 'notes'];
const legacy = () => mode === 'legacy';

function emptyFields(ids) {
  for (const id of ids) $(id).value = '';
}
function closeForm() {
  emptyFields(['title', 'url', 'username', 'secret', 'notes']);
  $('kind').value = 'login';
  hideSecret();
  selected = null;
  dirty = false;
  show($('entry-form'), false);
  show($('detail-empty'), true);
}
function clearDevices() {
  $('device-rows').replaceChildren();
  $('devices-vault').textContent = '';
  $('devices-hint').textContent = '';
}
function clearPlaintext() {
  epoch.raise();
  rows = [];
  rowList.clear();
  closeForm();
  search.cancel();
  $('search').value = '';
  if (legacy()) $('total').textContent = '0';
  $('visible-count').textContent = '';
  for (const id of LOCAL_DIALOGS) closeDialog($(id));
  clearDevices();
  emptyFields(MASTER_FIELDS);
  unlockReveal(false);
}

function readOnlyControls() {
  const ro = Boolean(state.read_only);
  for (const id of FORM_FIELDS) {
    if (id === 'kind') $(id).disabled = ro || saving;
    else $(id).readOnly = ro || saving;
  }
  show($('save'), !ro);
  show($('delete'), Boolean(selected) && !ro);
  show($('generator'), !ro);
  $('cancel').textContent = ro ? '关闭' : '取消';
  for (const tile of document.querySelectorAll('#transfer-dialog .tile')) {
    show(tile, !(ro && (tile.dataset.op === 'import' || tile.dataset.op === 'restore')));
  }
}

function renderState(next) {
  if (!next.unlocked) clearPlaintext();
  state = next;
  const inLegacy = legacy();
  const ro = Boolean(state.read_only);
  show($('welcome'), inLegacy && !state.selected);
  show($('unlock-view'), inLegacy && state.selected && !state.unlocked);
  show($('workspace'), inLegacy && state.unlocked);
  show($('migration'), inLegacy && state.unlocked);
  show($('new'), inLegacy && state.unlocked && !ro);
  show($('lock'), inLegacy && state.unlocked);
  show($('devices'), inLegacy && state.unlocked);
  show($('browser-query'), browserManual);
  show($('change-password'), state.unlocked);
  $('change-password').textContent = ro ? '更换当前设备主密码' : '更换主密码';
  show($('add-device'), state.unlocked && ro);
  show($('setup-cloud'), !ro);
  $('unlock-title').textContent = ro ? '云端设备已锁定' : '保险库已锁定';
  $('forget').textContent = ro ? '关闭此设备' : '忘记此目录';
  $('unlock-hint').textContent = ro ? '云端快照只读，重新解锁刷新。' : '';
  show($('unlock-hint'), ro);
  $('location').textContent = state.location || '';
  show($('location'), Boolean(state.location));
  readOnlyControls();
  if (!inLegacy) return;
  $('source-badge').textContent = ro ? '云端' : '本机';
  $('source-state').textContent = ro
    ? (state.unlocked ? '云端快照 · 只读 · 重新解锁刷新' : '云端设备 · 尚未连接')
    : '本机保险库 · 未同步';
  $('vault-state').textContent = state.unlocked ? '已解锁' : '已锁定';
  $('lock-dot').classList.toggle('on', Boolean(state.unlocked));
  $('page-title').textContent = state.unlocked ? navTitle(kind) : state.selected ? '保险库已锁定' : 'Quillet';
  $('crumb-root').textContent = ro ? '云端设备' : '本机保险库';
  syncShell(!state.unlocked, false);
  if (state.selected && !state.unlocked) $('unlock-master').focus();
}

function localRow(row) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'row';
  button.setAttribute('role', 'listitem');
  button.classList.toggle('selected', Boolean(selected && selected.id === row.id));
  button.append(rowTile(kindIcon(row.kind)), rowText(row.title, rowSubtitle(row)));
  return button;
}
const rowList = createRowList($('rows'), {
  build: localRow,
  activate: (row) => action(() => openRow(row.id)),
});
function renderRows() {
  rowList.show(rows);
}

async function refresh() {
  const noted = epoch.value;
  const localKind = localKindOf(kind);
  const found = localKind === null ? [] : await invoke('list_entries', { query: $('search').value, kind: localKind });
  if (epoch.stale(noted, state.unlocked)) return;
  rows = found;
  show($('list-empty'), rows.length === 0);
  $('visible-count').textContent = String(rows.length);
  $('page-title').textContent = navTitle(kind);
  renderRows();
  const now = await invoke('status');
  if (noted !== epoch.value) return;
  if (!now.unlocked) {
    renderState(now);
    return;
  }
  $('total').textContent = String(now.count);
}

function hideSecret() {
  $('secret').type = 'password';
  $('reveal').textContent = '显示';
}

async function openRow(id) {
  if (!(await settle())) return;
  const row = rows.find((r) => r.id === id);
  if (!row) return;
  const noted = epoch.value;
  const record = await invoke('get_entry', { id });
  if (epoch.stale(noted, state.unlocked)) return;
  for (const field of FORM_FIELDS) $(field).value = record[field] ?? '';
  delete record.secret;
  delete record.notes;
  selected = row;
  dirty = false;
  hideSecret();
  show($('entry-form'), true);
  show($('detail-empty'), false);
  $('entry-label').textContent = LOCAL_NAMES[row.kind] ?? row.kind;
  $('detail-title').textContent = row.title;
  $('dirty-label').textContent = state.read_only ? '云端快照 · 只读' : '已保存';
  readOnlyControls();
  renderRows();
}

function draftAnswer() {
  return answerOf($('draft-dialog'), [['draft-keep', 'keep'], ['draft-discard', 'discard'], ['draft-save', 'save']], 'draft-keep');
}
function settle() {
  return settleDraft({
    dirty: () => dirty,
    epoch,
    unlocked: () => state.unlocked,
    ask: draftAnswer,
    save: saveDraft,
    discard() {
      closeForm();
      renderRows();
      notice('已放弃未保存的修改。');
    },
  });
}

async function saveDraft() {
  if (state.read_only) {
    notice('云端快照只读。');
    return false;
  }
  if (!state.unlocked) return false;
  const form = $('entry-form');
  if (!form.checkValidity()) {
    notice('请补全条目后保存，尚未离开当前编辑。', true);
    return false;
  }
  const noted = epoch.value;
  const record = {};
  for (const field of FORM_FIELDS) record[field] = $(field).value;
  saving = true;
  readOnlyControls();
  let id;
  try {
    id = await invoke('save_entry', {
      id: selected ? selected.id : null,
      revision: selected ? selected.revision : 0,
      record,
    });
  } finally {
    delete record.secret;
    delete record.notes;
    saving = false;
    readOnlyControls();
  }
  if (epoch.stale(noted, state.unlocked)) return false;
  closeForm();
  await refresh();
  if (rows.some((r) => r.id === id)) await openRow(id);
  notice('条目已加密保存。');
  return true;
}

async function newItem() {
  if (!(await settle())) return;
  closeForm();
  $('kind').value = localKindOf(kind) || 'login';
  show($('entry-form'), true);
  show($('detail-empty'), false);
  $('entry-label').textContent = '新条目';
  $('detail-title').textContent = '新建条目';
  $('dirty-label').textContent = '尚未保存';
  readOnlyControls();
  $('title').focus();
  renderRows();
}

function setKind(next) {
  kind = next;
  for (const b of document.querySelectorAll('.kind-nav [data-kind]')) {
    b.classList.toggle('active', b.dataset.kind === next);
    if (b.dataset.kind === next) b.setAttribute('aria-current', 'true');
    else b.removeAttribute('aria-current');
  }
}

export async function lockVault() {
  lockReason = '已手动锁定';
  renderState({ ...state, unlocked: false });
  try {
    renderState(await invoke('lock'));
    notice('保险库已锁定。');
  } catch (e) {
    notice(errorText(e), true);
  }
}

function unlockReveal(on) {
  const field = $('unlock-master');
  field.type = on ? 'text' : 'password';
  $('unlock-reveal').querySelector('use').setAttribute('href', `icons.svg#${on ? 'eye-off' : 'eye'}`);
}

async function refreshDevices() {
  const noted = epoch.value;
  const list = await invoke('devices');
  if (epoch.stale(noted, state.unlocked)) return;
  $('devices-hint').textContent = list.local_only
    ? '此库只保存在本机，没有云端设备登记或撤销。'
    : '可撤销其他已登记设备，当前设备保留。';
  show($('refresh-devices'), !list.local_only);
  $('devices-vault').textContent = `保险库编号：${list.vault_id}`;
  const box = $('device-rows');
  box.replaceChildren();
  for (const device of list.devices) {
    const row = document.createElement('div');
    row.className = 'device-row';
    const text = document.createElement('div');
    text.className = 'device-text';
    const name = document.createElement('strong');
    name.textContent = device.name;
    const line = document.createElement('div');
    line.className = 'device-line';
    line.textContent = `${deviceLine(device)}\n${device.id}`;
    text.append(name, line);
    row.append(text);
    if (device.can_revoke) {
      const revoke = document.createElement('button');
      revoke.type = 'button';
      revoke.className = 'btn danger';
      revoke.textContent = '撤销';
      revoke.setAttribute('aria-label', `撤销 ${device.name}`);
      revoke.addEventListener('click', () => action(async () => {
        const done = await invoke('revoke_device', { id: device.id });
        renderState(await invoke('status'));
        if (done) {
          notice('已收到撤销确认。请重新解锁，查看目标设备显示为已撤销。');
        } else {
          notice('撤销已取消，未提交撤销。');
          if (state.unlocked) await refreshDevices();
        }
      }));
      row.append(revoke);
    }
    box.append(row);
  }
}

async function renderAnswer(answer) {
  renderState(answer && answer.status ? answer.status : await invoke('status'));
}

// ---- element handlers ----
function bind(id, event, handler) {
  $(id).addEventListener(event, handler);
}
const search = createSearch({ busy, refresh: () => refresh() });

// A dialog form that takes master passwords: closing empties them; a submit
// reads the fields, empties the passwords, closes, runs `command` with the
// fields as arguments, renders the status it answers, then tells the outcome.
function bindPasswordForm({ dialog, form, fields, secrets, command, outcome }) {
  $(dialog).addEventListener('close', () => emptyFields(secrets));
  bind(form, 'submit', (e) => {
    e.preventDefault();
    action(async () => {
      const args = Object.fromEntries(Object.entries(fields).map(([key, id]) => [key, $(id).value]));
      emptyFields(secrets);
      closeDialog($(dialog));
      const answer = await invoke(command(), args);
      await renderAnswer(answer);
      outcome(answer);
    });
  });
}

function registerHandlers() {
  banner.addEventListener('click', () => notices.click());
  bind('legacy-toggle', 'click', () => {
    const open = $('legacy-actions').hidden;
    show($('legacy-actions'), open);
    $('legacy-chevron').textContent = open ? '▾' : '▸';
    $('legacy-toggle').setAttribute('aria-expanded', String(open));
  });
  for (const b of document.querySelectorAll('.kind-nav [data-kind]')) {
    b.addEventListener('click', () => {
      if (!legacy()) {
        if (account.signedIn()) account.sideKind(b.dataset.kind);
        else setKind(b.dataset.kind);
        return;
      }
      action(async () => {
        if (!state.unlocked) return;
        if (!(await settle())) return;
        setKind(b.dataset.kind);
        closeForm();
        await refresh();
      });
    });
  }
  bind('legacy-enter', 'click', () => action(async () => {
    await enterLegacy();
    notice('');
  }));
  bind('open', 'click', () => action(async () => {
    await enterLegacy();
    if (!(await settle())) return;
    clearPlaintext();
    renderState({ ...state, unlocked: false });
    const answer = await invoke('open_vault');
    await renderAnswer(answer);
    if (answer && answer.warning) notice(answer.warning, true);
    else notice('');
  }));
  bind('open-cloud', 'click', () => action(async () => {
    await enterLegacy();
    if (!(await settle())) return;
    clearPlaintext();
    renderState({ ...state, unlocked: false });
    const answer = await invoke('open_cloud');
    renderState(answer || (await invoke('status')));
    notice(answer ? '只读取云端，不登记设备、不修改条目。' : '');
  }));
  bind('setup-cloud', 'click', () => action(async () => {
    await enterLegacy();
    if (!(await settle())) return;
    clearPlaintext();
    renderState(await invoke('lock'));
    notice('');
    openDialog($('cloud-setup-dialog'), $('cloud-name'));
  }));
  bindPasswordForm({
    dialog: 'cloud-setup-dialog',
    form: 'cloud-setup-form',
    fields: { name: 'cloud-name', master: 'cloud-master', confirm: 'cloud-confirm' },
    secrets: ['cloud-master', 'cloud-confirm'],
    command: () => 'create_cloud',
    outcome(answer) {
      if (!answer) notice('首次云端设置已取消。');
      else if (answer.enrollment_acknowledged) notice('已收到云端登记确认，设备文件已保存。请用刚设置的主密码解锁核对，并另行备份设备文件。');
      else notice('设备文件已保存，但云端登记结果未确认，可能已经成功。请保留此文件并解锁核对；不要重新创建，没有自动重试。', true);
    },
  });

  bind('create-form', 'submit', (e) => {
    e.preventDefault();
    action(async () => {
      const args = { master: $('create-master').value, confirm: $('create-confirm').value };
      emptyFields(['create-master', 'create-confirm']);
      const answer = await invoke('create_vault', args);
      if (!answer) return;
      renderState(answer.status);
      if (state.unlocked) await refresh();
      if (answer.warning) notice(answer.warning, true);
      else notice('本机保险库已创建。请备份完整目录，并妥善保管主密码。');
    });
  });
  bind('unlock-form', 'submit', (e) => {
    e.preventDefault();
    action(async () => {
      const master = $('unlock-master').value;
      $('unlock-master').value = '';
      renderState(await invoke('unlock', { master }));
      if (state.unlocked) await refresh();
      notice('');
    });
  });
  bind('unlock-reveal', 'click', () => {
    unlockReveal($('unlock-master').type === 'password');
    $('unlock-master').focus();
  });
  bind('forget', 'click', () => action(async () => {
    const ro = Boolean(state.read_only);
    renderState(await invoke('forget_vault'));
    notice(ro ? '云端设备已关闭，文件保留。' : '已忘记最近目录，保险库文件保留。');
  }));

  bind('search', 'input', () => search.input());
  for (const id of FORM_FIELDS) {
    bind(id, 'input', () => {
      dirty = true;
      $('dirty-label').textContent = '未保存';
    });
  }
  bind('entry-form', 'submit', (e) => {
    e.preventDefault();
    action(saveDraft);
  });
  bind('new', 'click', () => action(newItem));
  bind('cancel', 'click', () => action(async () => {
    if (!(await settle())) return;
    closeForm();
    renderRows();
  }));
  bind('delete', 'click', () => action(async () => {
    if (!selected) return;
    const row = selected;
    if (!(await ask('确定删除这个条目？删除后不能撤销。'))) return;
    const noted = epoch.value;
    await invoke('delete_entry', { id: row.id, revision: row.revision });
    if (epoch.stale(noted, state.unlocked)) return;
    closeForm();
    await refresh();
    notice('条目已删除。');
  }));
  bind('reveal', 'click', () => {
    const shown = $('secret').type === 'password';
    $('secret').type = shown ? 'text' : 'password';
    $('reveal').textContent = shown ? '隐藏' : '显示';
  });
  const copy = (field) => action(async () => {
    if (!selected || dirty) {
      notice('请先保存条目，再复制已保存的内容。');
      return;
    }
    await invoke('copy_field', { id: selected.id, field });
    notice('已复制，30 秒后自动清理；你后来复制的其他内容会保留。');
  });
  bind('copy-user', 'click', () => copy('username'));
  bind('copy-secret', 'click', () => copy('secret'));
  bind('generate', 'click', () => action(async () => {
    const noted = epoch.value;
    const password = await invoke('generate_password', {
      length: Number($('length').value),
      symbols: $('symbols').checked,
    });
    if (epoch.stale(noted, state.unlocked)) return;
    hideSecret();
    $('secret').value = password;
    dirty = true;
    $('dirty-label').textContent = '未保存';
  }));
  bind('lock', 'click', () => lockVault());

  bind('devices', 'click', () => action(async () => {
    if (!(await settle())) return;
    await refreshDevices();
    if (state.unlocked) openDialog($('devices-dialog'), $('devices-dialog').querySelector('.dialog-close'));
  }));
  bind('refresh-devices', 'click', () => action(refreshDevices));
  $('devices-dialog').addEventListener('close', clearDevices);

  bind('change-password', 'click', () => action(async () => {
    if (!(await settle())) return;
    notice('');
    closeDialog($('devices-dialog'));
    const ro = Boolean(state.read_only);
    $('password-title').textContent = ro ? '更换当前云端设备主密码' : '更换本机主密码';
    $('password-hint').textContent = ro
      ? '先保存新设备文件，再轮换此云端设备；原文件保留，完成后请打开新文件。'
      : '先保存新设备文件，再更换此库的主密码。条目和账号保留，完成后需重新解锁。';
    $('password-note').textContent = ro
      ? '仅更换当前设备，其他设备不变。旧包与旧密码仍可解密离线密文副本；结果未确认时不要重复更换。'
      : '仅适用于本机库。旧设备文件与旧密码仍可解密旧密文副本；更换后请更新完整库备份。';
    openDialog($('password-dialog'), $('password-current'));
  }));
  bindPasswordForm({
    dialog: 'password-dialog',
    form: 'password-form',
    fields: { current: 'password-current', new: 'password-new', confirm: 'password-confirm' },
    secrets: ['password-current', 'password-new', 'password-confirm'],
    // Chosen when the dialog is submitted: the vault's kind may have changed since it opened.
    command: () => (state.read_only ? 'change_cloud_password' : 'change_password'),
    outcome(answer) {
      if (!answer) {
        notice('主密码更换已取消，未修改设备文件。');
        return;
      }
      const path = answer.saved_device;
      if ('rotation_confirmed' in answer) {
        if (answer.rotation_confirmed) notice(`已核对新云端身份和条目。请打开新设备文件，再用新密码解锁：${path}`);
        else notice(`新设备文件已保存，但云端轮换或新身份核对未确认，可能已经成功。请打开同一新文件核对，不要重复更换：${path}`, true);
      } else if (answer.replacement_confirmed) {
        notice(`主密码已更换，请用新密码解锁核对。新设备文件：${path}`);
      } else {
        notice(`新设备文件已保存，但当前包替换结果未确认，可能已经更换。请保留 ${path}，重新解锁核对；不要重复更换。`, true);
      }
    },
  });

  bind('add-device', 'click', () => action(async () => {
    if (!(await settle())) return;
    notice('');
    closeDialog($('devices-dialog'));
    openDialog($('add-device-dialog'), $('add-device-name'));
  }));
  bindPasswordForm({
    dialog: 'add-device-dialog',
    form: 'add-device-form',
    fields: { name: 'add-device-name', master: 'add-device-master', confirm: 'add-device-confirm' },
    secrets: ['add-device-master', 'add-device-confirm'],
    command: () => 'add_cloud_device',
    outcome(answer) {
      if (!answer) notice('添加设备已取消，未保存或登记新设备。');
      else if (answer.enrollment_acknowledged) notice(`已收到新设备登记确认。请打开同一保存文件并解锁核对：${answer.saved_device}`);
      else notice(`新设备文件已保存，但登记结果未确认，可能已经成功。请打开同一文件核对，不要重新创建：${answer.saved_device}`, true);
    },
  });

  bind('migration', 'click', () => action(async () => {
    if (!(await settle())) return;
    readOnlyControls();
    openDialog($('transfer-dialog'), $('transfer-dialog').querySelector('.tile:not([hidden])'));
  }));
  for (const tile of document.querySelectorAll('#transfer-dialog .tile')) {
    tile.addEventListener('click', () => action(async () => {
      closeDialog($('transfer-dialog'));
      notice('');
      const noted = epoch.value;
      const count = await invoke('transfer', { operation: tile.dataset.op });
      if (count === null) {
        notice('操作已取消，保险库未修改。');
        return;
      }
      if (epoch.stale(noted, state.unlocked)) return;
      closeForm();
      await refresh();
      notice(transferNotice(tile.dataset.op, count));
    }));
  }

  // The account face's entries.
  account.register();
  oauth.register();
  bind('account-open', 'click', () => acctAction(async () => {
    if (!(await leaveLegacy())) return;
    const status = await invoke('account_status');
    if (status.signed_in) await account.enter(status);
    else account.showDefault();
  }));
  bind('account-register-open', 'click', () => action(async () => {
    if (!(await leaveLegacy())) return;
    account.acctShow('register');
  }));
  const about = () => openDialog($('about-dialog'), $('about-dialog').querySelector('.dialog-close'));
  bind('about', 'click', about);
  bind('help-open', 'click', about);
  bind('prefs-open', 'click', openPrefs);
  bind('browser-policy', 'change', saveBrowserSettings);
  bind('browser-manual', 'change', saveBrowserSettings);
  bind('browser-query', 'click', () => action(async () => {
    const noted = epoch.value;
    notice('等待浏览器请求（30 秒）。');
    const answer = await invoke('browser_query');
    if (noted !== epoch.value) return;
    notice(browserQueryNotice(answer));
  }));

  // Linux keeps the window manager's title bar; the header still drags and maximises.
  const header = document.querySelector('.header');
  header.addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.detail === 1 && !e.target.closest('button, input, select, a')) {
      bridge.window.startDragging().catch(() => null);
    }
  });
  header.addEventListener('dblclick', (e) => {
    if (!e.target.closest('button, input, select, a')) bridge.window.toggleMaximize().catch(() => null);
  });
}

// ---- keyboard, pings, secret hiding ----
function registerKeyboard() {
  window.addEventListener('keydown', (e) => {
    const mod = MAC ? e.metaKey : e.ctrlKey;
    if (!mod) return;
    const key = e.key.toLowerCase();
    if (key === ',') {
      e.preventDefault();
      if ($('prefs-dialog').open) closeDialog($('prefs-dialog'));
      else openPrefs();
      return;
    }
    if (legacy() && state.unlocked && ['k', 'n', 'l', 's'].includes(key)) {
      e.preventDefault();
      if (key === 'l') {
        lockVault();
        return;
      }
      if (busy.busy) return;
      if (key === 'k') $('search').focus();
      else if (key === 'n') action(newItem);
      else if (key === 's' && !$('entry-form').hidden) $('entry-form').requestSubmit();
      return;
    }
    if (!MAC && key === 'l' && !e.altKey && mode === 'account' && account.signedIn()) {
      e.preventDefault();
      acctLockNow();
    }
  }, true);

  const ping = createPinger({
    now: () => Date.now(),
    unlocked: () => legacy() && state.unlocked,
    ping: () => invoke('touch').catch(() => null),
  });
  for (const type of ['input', 'pointerdown', 'keydown']) window.addEventListener(type, ping, true);

  window.addEventListener('blur', hideSecret);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) hideSecret();
  });
}

function registerEvents() {
  listen('vault-locked', () => {
    lockReason = '5 分钟无操作已锁定';
    renderState({ ...state, unlocked: false });
    notice('5 分钟无操作，保险库已自动锁定。');
  });
  listen('vault-manual-locked', () => {
    if (!legacy()) {
      if (account.signedIn()) acctLockNow();
      return;
    }
    lockReason = '已手动锁定';
    renderState({ ...state, unlocked: false });
    notice('保险库已锁定。');
  });
  listen('vault-changed', async (payload) => {
    if (mode !== 'account' || !account.signedIn()) return;
    try {
      await account.load();
      if (payload === true) notice('已从浏览器保存一条登录。');
    } catch (e) {
      notice(acctError(e), true);
    }
  });
  listen('clipboard-warning', (text) => notice(text, true));
  listen('browser-warning', (text) => notice(text, true));
  listen('quillet-deeplink', (link) => onDeepLink(link));
}

// The back end ends an idle account session silently; this poll notices it.
const ACCOUNT_POLL_MS = 15000;
function startAccountPoll() {
  setInterval(async () => {
    if (mode !== 'account' || !account.signedIn() || busy.busy) return;
    const status = await invoke('account_status').catch(() => null);
    if (!status || status.signed_in || !account.signedIn()) return;
    lockReason = IDLE_REASON;
    account.onLocked();
    notice('5 分钟无操作，账号已自动锁定。');
  }, ACCOUNT_POLL_MS);
}

// ---- outside applications (oauth.js) ----
const oauth = createOAuth({
  $, show, invoke, acctAction, notice, ask, openDialog, closeDialog, account,
  mode: () => mode,
  busy: () => busy.busy,
  leaveLegacy: () => leaveLegacy(),
});
const onDeepLink = (link) => oauth.onDeepLink(link);
const continueDeepLink = () => oauth.continueDeepLink();
const oauthCloseCard = () => oauth.closeCard();

// ---- preferences ----
function openPrefs() {
  show($('bio-unlock-error'), false);
  account.refreshBiometric();
  openDialog($('prefs-dialog'), $('prefs-dialog').querySelector('.dialog-close'));
}
function applyBrowserSettings(settings) {
  browserManual = Boolean(settings.manual_start);
  show($('browser-query'), browserManual);
}
async function loadBrowserSettings() {
  try {
    const settings = await invoke('browser_settings_get');
    applyBrowserSettings(settings);
    $('browser-policy').value = settings.fill_level;
    $('browser-manual').checked = Boolean(settings.manual_start);
  } catch {
    // The controls stay as they are.
  }
}
function saveBrowserSettings() {
  action(async () => {
    const stored = await invoke('browser_settings_set', {
      fillLevel: $('browser-policy').value,
      manualStart: $('browser-manual').checked,
    });
    applyBrowserSettings(stored);
    notice('浏览器设置已保存。');
  });
}

// Platform texts off macOS.
function applyKindIcons() {
  for (const b of document.querySelectorAll('.kind-nav [data-kind]')) {
    b.querySelector('use').setAttribute('href', `icons.svg#${kindIcon(b.dataset.kind)}`);
  }
}

function applyPlatform() {
  if (MAC) {
    document.documentElement.classList.add('mac');
    show(document.querySelector('.drag-strip'), true);
    return;
  }
  document.querySelector('.drag-strip').remove();
  for (const hint of document.querySelectorAll('kbd.hint')) hint.textContent = platformText(hint.textContent, false);
  $('prefs-open').textContent = platformText($('prefs-open').textContent, false);
  $('cloud-name').value = platformText($('cloud-name').value, false);
  $('acct-reg-device').value = platformText($('acct-reg-device').value, false);
  $('add-device-name').placeholder = platformText($('add-device-name').placeholder, false);
  $('enclave-chip').remove();
  $('enclave-sep').remove();
}

async function start() {
  applyPlatform();
  applyKindIcons();
  registerHandlers();
  registerKeyboard();
  registerEvents();
  let version = '0.2.2';
  try {
    version = String(await bridge.app.getVersion());
  } catch {
    // The label keeps the built-in version.
  }
  $('app-version').textContent = `v${version}`;
  $('prefs-version').textContent = `v${version}`;
  listen('account-unlocked', async (status) => {
    while (busy.busy) await new Promise((resolve) => setTimeout(resolve, 200));
    if (account.signedIn()) return;
    acctAction(async () => {
      await account.enter(status);
      notice('已在浏览器里验证解锁。');
    });
  });
  listen('unlock-use-password', () => account.touchUsePassword());
  account.refreshBiometric();
  loadBrowserSettings();
  for (const select of document.querySelectorAll('select')) enhanceSelect(select);
  await account.loadKeys();
  account.showDefault();
  await acctAction(async () => {
    const status = await invoke('account_status');
    if (status.signed_in) await account.enter(status);
    try {
      const started = await invoke('startup');
      renderState(started.status);
      legacyWarning = started.warning || '';
    } catch (e) {
      legacyWarning = errorText(e);
    }
  });
  account.maybeAutoTouch();
  const link = await invoke('deeplink_take').catch(() => null);
  if (link !== null) {
    heard.push({ event: 'quillet-deeplink', payload: link });
    onDeepLink(link);
  }
  startAccountPoll();
  document.body.dataset.ready = 'true';
}

start();
