// The account face: sign-in, unlock (with biometric unlock), registration,
// recovery, the workspace with its list, site groups and item form, one-time
// codes, shared vaults and members, sync and conflicts, devices, security,
// password change, reset, import and export, lock and sign-out. The device
// record lives in page storage; its Secret Key in the system's protected
// store, reached through the back end's secret_key_* commands.
import {
  ACCT_AUTH_TITLE, ACCT_KINDS, BIOMETRIC_DEFAULT, FORM_KINDS, IDLE_REASON, LOGIN_DESC, MANUAL_REASON, SEALED_NOTE,
  SEALED_TITLE, accountDeviceLine, acctKindOf, acctSubtitle, bioBoxUsable, biometricFor, buildRecord, checkForm,
  checkNewMaster, conflictSideLines, conflictTitle, countLine, exportNotice, fieldValue, groupLine, importNotice,
  indexItems, kindName, memberLine, noMatchHint, shouldAutoTouch, startRefresh, syncNotice, totpDisplay,
  totpSeconds, vaultNavLine,
} from './account_logic.js';
import { createRowList, glyph, rowText, rowTile } from './row_list.js';
import { acctError, bioIcon, errorText, kindIcon, navTitle } from './logic.js';
import { enhanceSelect, icon } from './select.js';

const DEVICE_KEY = 'quillet.desktop.v1.device';
const ACCOUNT_DIALOGS = ['acct-devices-dialog', 'acct-security-dialog', 'acct-password-dialog', 'acct-conflicts-dialog',
  'acct-reset-dialog', 'acct-oauth-dialog', 'acct-dev-dialog', 'vault-create-dialog', 'vault-members-dialog',
  'acct-transfer-dialog'];
const SECRET_FIELDS = ['acct-login-master', 'acct-login-key', 'acct-unlock-master', 'acct-reg-master', 'acct-reg-confirm',
  'acct-rec-key', 'acct-rec-master', 'acct-rec-confirm', 'acct-pw-old', 'acct-pw-key', 'acct-pw-new', 'acct-pw-confirm',
  'acct-reset-email'];
const lower = (email) => String(email ?? '').trim().toLowerCase();

// `page` is the page core: elements, commands, the busy lock, the banner,
// dialogs, the window shell and the face state it keeps.
export function createAccount(page) {
  const { $, show, invoke, action, notice, ask, openDialog, closeDialog } = page;
  const acct = {
    signedIn: false, email: null, items: [], conflicts: [], selected: null, kit: null, regEmail: null, regMaster: null,
    regSecret: null, recEmail: null, vault: null, vaults: [], openGroups: new Set(),
  };
  let view = 'login';
  let formOpen = false;
  let formReadOnly = false;
  let replaceKey = false; // "更换" pressed: the sign-in form asks for the key again
  const storedKeys = new Set();
  let biometric = { ...BIOMETRIC_DEFAULT };
  let touchPrompted = false;
  let touchBusy = false;
  let totpRefresh = null;
  let loadSerial = 0;

  // ---- device record and Secret Key ----
  function deviceRecord() {
    try {
      const raw = localStorage.getItem(DEVICE_KEY);
      const parsed = raw ? JSON.parse(raw) : null;
      return parsed && typeof parsed.email === 'string' && parsed.email.trim() ? parsed : null;
    } catch {
      return null;
    }
  }
  function registeredEmail() {
    const record = deviceRecord();
    return record && storedKeys.has(lower(record.email)) ? record.email.trim() : null;
  }
  const registered = () => registeredEmail() !== null;
  async function loadKeys() {
    const emails = await invoke('secret_key_emails').catch(() => []);
    storedKeys.clear();
    for (const e of emails || []) storedKeys.add(lower(e));
  }
  async function rememberDevice(email, secretKey) {
    try {
      localStorage.setItem(DEVICE_KEY, JSON.stringify({ email: email.trim() }));
    } catch {
      // Storage unavailable: the device is not remembered.
    }
    try {
      await invoke('secret_key_store', { email, secretKey });
      storedKeys.add(lower(email));
    } catch {
      // No protected store: the device counts as unregistered.
    }
  }
  async function forgetDevice(email) {
    try {
      localStorage.removeItem(DEVICE_KEY);
    } catch {
      // Nothing to remove.
    }
    if (!email) return;
    storedKeys.delete(lower(email));
    await invoke('secret_key_remove', { email }).catch(() => null);
  }
  const storedKey = (email) => invoke('secret_key_read', { email });

  // A registration in progress is forgotten whenever the account is entered
  // or signed out, so it never outlives a later lock.
  function forgetRegistration() {
    acct.kit = null;
    acct.regMaster = null;
    acct.regSecret = null;
    acct.regEmail = null;
    $('acct-reg-secret').textContent = '';
    $('acct-reg-saved').checked = false;
    regStep(1);
  }
  // A button kept off by its own rule stays off when the busy lock ends.
  function setOwnOff(b, off) {
    b.disabled = off;
    if (off) b.dataset.ownOff = '1';
    else delete b.dataset.ownOff;
  }
  const syncEnter = () => setOwnOff($('acct-reg-enter'), !$('acct-reg-saved').checked || !acct.regSecret);
  function regStep(n) {
    for (let i = 1; i <= 4; i += 1) show($(`acct-reg-step${i}`), i === n);
    syncEnter();
  }
  function recStep(n) {
    for (let i = 1; i <= 4; i += 1) show($(`acct-rec-step${i}`), i === n);
  }

  // ---- sidebar and views ----
  function syncSide() {
    const legacy = page.mode() === 'legacy';
    show($('account-open'), legacy);
    show($('account-register-open'), !acct.signedIn && !registered());
    show($('acct-side'), acct.signedIn && !legacy);
    show($('vault-side'), acct.signedIn && !legacy);
    const group = $('sidebar-bottom');
    const anyVisible = [...group.querySelectorAll(':scope > button, :scope > div')].some((el) => !el.hidden);
    show($('manage-heading'), anyVisible);
  }

  function acctShow(next) {
    page.setMode('account');
    view = next;
    const auth = $('account-auth');
    auth.dataset.view = next;
    $('crumb-root').textContent = acct.vault ? vaultName(acct.vault) : '账号保险库';
    show($('account-workspace'), next === 'workspace');
    show(auth, next !== 'workspace');
    for (const id of ['welcome', 'unlock-view', 'workspace', 'lock', 'migration', 'new', 'devices', 'browser-query']) show($(id), false);
    $('source-badge').textContent = '账号';
    $('vault-state').textContent = next === 'workspace' ? '已解锁' : '已锁定';
    $('lock-dot').classList.toggle('on', next === 'workspace');
    syncSide();
    if (next === 'workspace') {
      $('source-state').textContent = `账号保险库 · ${acct.email ?? ''}`;
      markSideKind();
      $('page-title').textContent = navTitle($('acct-kind-filter').value);
      page.syncShell(false, false);
      return;
    }
    if (next !== 'unlock') page.setLockReason('');
    const email = registeredEmail();
    const ready = biometricFor(biometric, email);
    page.syncShell(true, next === 'unlock' && ready);
    show($('acct-form-login'), next === 'login');
    show($('acct-unlock-box'), next === 'unlock');
    show($('acct-register-box'), next === 'register');
    show($('acct-recover-box'), next === 'recover');
    show($('acct-links-login'), next === 'login');
    show($('acct-links-back'), next === 'register' || next === 'recover');
    $('acct-auth-title').textContent = ACCT_AUTH_TITLE[next];
    $('acct-auth-desc').textContent = next === 'login' ? LOGIN_DESC : '';
    show($('acct-auth-desc'), next === 'login');
    $('page-title').textContent = '主保密库';
    $('total').textContent = '0';
    $('source-state').textContent = email ? `账号保险库 · ${email} · 已锁定` : '账号保险库 · 未登录';
    if (next === 'unlock') {
      $('acct-unlock-email').textContent = email ?? '';
      renderTouchUnlock();
      $('acct-unlock-master').focus();
      maybeAutoTouch();
    }
    if (next === 'login') {
      syncKeyField();
      if ($('acct-login-email').value.trim()) $('acct-login-master').focus();
      else $('acct-login-email').focus();
    }
    if (next === 'login' || next === 'unlock') refreshBiometric();
  }
  const showDefault = () => acctShow(registered() ? 'unlock' : 'login');

  function clearPlain() {
    acct.signedIn = false;
    acct.email = null;
    setItems([]);
    acct.conflicts = [];
    acct.selected = null;
    acct.openGroups.clear();
    for (const id of ['acct-migration', 'acct-sync', 'acct-new', 'vault-members-btn']) show($(id), false);
    show($('acct-side'), false);
    rowList.clear();
    closeForm();
    $('acct-search').value = '';
    $('acct-kind-filter').value = '';
    page.setKind('');
    for (const id of ACCOUNT_DIALOGS) closeDialog($(id));
    page.closeCard();
    for (const id of SECRET_FIELDS) $(id).value = '';
    $('acct-conflict-rows').replaceChildren();
    $('acct-device-rows').replaceChildren();
    $('vault-member-rows').replaceChildren();
  }

  function onLocked() {
    clearPlain();
    touchPrompted = false;
    acct.vault = null;
    acct.vaults = [];
    $('vault-nav').replaceChildren();
    show($('vault-side'), false);
    show($('vault-members-btn'), false);
    if (page.mode() === 'account') showDefault();
    page.loadBrowserSettings();
  }

  async function lock() {
    await invoke('account_lock');
    page.setLockReason(MANUAL_REASON);
    onLocked();
    touchPrompted = true;
    notice('账号已锁定。');
  }

  async function enter(status) {
    forgetRegistration();
    acct.signedIn = true;
    acct.email = status.email;
    await load();
    acctShow('workspace');
    page.continueDeepLink();
  }

  // ---- the list ----
  let itemIndex = indexItems([]);
  function setItems(items) {
    acct.items = items;
    itemIndex = indexItems(items);
  }
  async function load() {
    const serial = ++loadSerial;
    let items;
    let conflicts = [];
    if (acct.vault) {
      items = await invoke('account_shared_items', { vaultId: acct.vault });
    } else {
      items = await invoke('account_items');
      conflicts = await invoke('account_conflicts');
    }
    if (serial !== loadSerial || !acct.signedIn) return;
    setItems(items || []);
    acct.conflicts = conflicts || [];
    const read = vaultReadOnly();
    show($('acct-migration'), true);
    show($('acct-sync'), true);
    show($('acct-new'), !read);
    syncSide();
    $('total').textContent = String(acct.items.length);
    renderRows();
    invoke('account_vaults')
      .catch(() => [])
      .then((vaults) => {
        if (!acct.signedIn) return;
        acct.vaults = Array.isArray(vaults) ? vaults : [];
        renderVaultNav();
      });
  }
  const currentVault = () => acct.vaults.find((v) => v.vault_id === acct.vault) ?? null;
  const vaultReadOnly = () => Boolean(acct.vault && currentVault()?.access === 'read');
  function vaultName(id) {
    const v = acct.vaults.find((x) => x.vault_id === id);
    return (v && v.name) || '共享库';
  }

  function renderVaultNav() {
    const nav = $('vault-nav');
    nav.replaceChildren();
    const row = (label, line, iconName, id) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'side-btn vault-row';
      b.classList.toggle('active', acct.vault === id);
      b.append(icon(iconName, iconName === 'quillet' ? 'mark' : ''));
      const name = document.createElement('span');
      name.textContent = label;
      b.append(name);
      if (line) {
        const small = document.createElement('span');
        small.className = 'count';
        small.textContent = line;
        b.append(small);
      }
      b.addEventListener('click', () => page.acctAction(async () => {
        if (acct.vault === id) return;
        acct.vault = id;
        closeForm();
        await load();
        acctShow('workspace');
      }));
      nav.append(b);
    };
    row('个人库', '', 'quillet', null);
    for (const v of acct.vaults.filter((x) => x.kind === 'shared')) row(v.name || '共享库', vaultNavLine(v), 'folder', v.vault_id);
    show($('vault-members-btn'), Boolean(acct.vault));
    $('crumb-root').textContent = acct.vault ? vaultName(acct.vault) : '账号保险库';
    show($('acct-new'), acct.signedIn && !vaultReadOnly());
  }

  function markSideKind() {
    const kind = $('acct-kind-filter').value;
    page.setKind(kind);
  }

  // The rows as descriptions, one per row: a site group's head, or an item (a
  // group's member as a child row).
  function rowDescriptions(entries) {
    const descs = [];
    for (const entry of entries) {
      if (!entry.group) {
        descs.push({ item: entry.item, child: false });
        continue;
      }
      const open = acct.openGroups.has(entry.key) || entry.members.some((m) => m.id === acct.selected);
      descs.push({ group: entry, open });
      if (open) for (const m of entry.members) descs.push({ item: m, child: true });
    }
    return descs;
  }
  function renderRows() {
    const filter = $('acct-kind-filter').value;
    const search = $('acct-search').value;
    $('page-title').textContent = navTitle(filter);
    const visible = itemIndex.visible(filter, search);
    $('acct-count').textContent = countLine(visible.count, acct.items.length);
    show($('acct-empty'), acct.items.length === 0);
    show($('acct-empty-nomatch'), acct.items.length > 0 && visible.count === 0);
    $('acct-nomatch-hint').textContent = noMatchHint(filter, search);
    const n = acct.conflicts.length;
    $('acct-conflict-badge').textContent = String(n);
    show($('acct-conflict-badge'), n > 0);
    show($('acct-conflict-banner'), n > 0);
    rowList.show(rowDescriptions(visible.entries));
  }
  function groupRow({ group, open }) {
    const head = document.createElement('button');
    head.type = 'button';
    head.className = 'row group-head';
    head.setAttribute('role', 'listitem');
    head.setAttribute('aria-expanded', String(open));
    const first = group.members[0].record;
    head.append(rowTile('globe'), rowText(first.title || '未命名条目', groupLine(group.members)), glyph('chevron', open ? 'chevron open' : 'chevron'));
    return head;
  }
  function itemRow({ item, child }) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = child ? 'row child' : 'row';
    b.setAttribute('role', 'listitem');
    b.classList.toggle('selected', acct.selected === item.id);
    if (!item.record) b.append(rowTile('lock'), rowText(SEALED_TITLE, '由其他密钥加密'));
    else if (child) b.append(rowTile('user'), rowText(item.record.username || '未填写账号', null));
    else b.append(rowTile(kindIcon(acctKindOf(item))), rowText(item.record.title || '未命名条目', acctSubtitle(item)));
    return b;
  }
  const rowList = createRowList($('acct-rows'), {
    build: (desc) => (desc.group ? groupRow(desc) : itemRow(desc)),
    child: (desc) => Boolean(desc.child),
    activate(desc) {
      if (!desc.group) {
        page.acctAction(async () => openItem(desc.item.id));
        return;
      }
      const { key } = desc.group;
      if (acct.openGroups.has(key)) acct.openGroups.delete(key);
      else acct.openGroups.add(key);
      renderRows();
    },
  });

  // ---- the item form ----
  const fieldId = (key) => `acct-field-${key}`;
  function formKind() {
    return $('acct-f-kind').value;
  }
  function renderFields(kind, readOnly) {
    const box = $('acct-f-fields');
    box.replaceChildren();
    stopTotp();
    const def = ACCT_KINDS[kind];
    if (kind === 'login') {
      const caption = document.createElement('h3');
      caption.textContent = '登录信息';
      box.append(caption);
    }
    let pairRow = null;
    for (const field of def.fields) {
      const wrap = document.createElement('div');
      wrap.className = 'acct-field';
      wrap.dataset.key = field.key;
      const label = document.createElement('label');
      label.htmlFor = fieldId(field.key);
      label.textContent = field.required ? `${field.label} *` : field.label;
      const input = document.createElement(field.multiline ? 'textarea' : 'input');
      input.id = fieldId(field.key);
      input.placeholder = field.placeholder ?? '';
      input.autocomplete = 'off';
      input.spellcheck = false;
      if (field.multiline) input.rows = field.rows ?? 3;
      else input.type = field.secret ? 'password' : 'text';
      if (field.numeric) input.inputMode = 'numeric';
      if (field.secret) input.classList.add('mono');
      input.readOnly = readOnly;
      input.addEventListener('input', markUnsaved);
      const row = document.createElement('div');
      row.className = 'field-row';
      row.append(input);
      if (field.secret) row.append(button('显示', `显示或隐藏${field.label}`, () => revealField(field.key)));
      if (field.copy) row.append(button('复制', `复制${field.label}`, () => page.acctAction(() => copyField(field))));
      if (field.generate && !readOnly) row.append(button('生成', `生成${field.label}`, () => page.acctAction(() => generateInto(field.key))));
      const error = document.createElement('p');
      error.className = 'field-error';
      error.id = `acct-err-${field.key}`;
      error.hidden = true;
      wrap.append(label, row, error);
      if (field.optional) {
        wrap.hidden = true;
        const add = button(`+ 添加${field.label}`, null, () => {
          wrap.hidden = false;
          add.hidden = true;
          input.focus();
        });
        add.className = 'link-btn add-field';
        add.dataset.for = field.key;
        add.hidden = readOnly;
        box.append(add);
      }
      if (field.pair) {
        if (!pairRow) {
          pairRow = document.createElement('div');
          pairRow.className = 'pair-row';
          box.append(pairRow);
        }
        if (field.wide) pairRow.classList.add('has-wide');
        pairRow.append(wrap);
      } else {
        pairRow = null;
        box.append(wrap);
      }
    }
  }
  function button(textContent, label, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn secondary';
    b.textContent = textContent;
    if (label) b.setAttribute('aria-label', label);
    b.addEventListener('click', onClick);
    return b;
  }
  function revealField(key) {
    const input = $(fieldId(key));
    const shown = input.type === 'password';
    input.type = shown ? 'text' : 'password';
    input.closest('.field-row').querySelector('button').textContent = shown ? '隐藏' : '显示';
  }
  function setFieldValue(key, value) {
    const input = $(fieldId(key));
    if (!input) return;
    input.value = value;
    const wrap = input.closest('.acct-field');
    if (wrap.hidden && value) {
      wrap.hidden = false;
      const add = $('acct-f-fields').querySelector(`.add-field[data-for="${key}"]`);
      if (add) add.hidden = true;
    }
  }
  function markUnsaved() {
    if (formReadOnly) return;
    $('acct-form').classList.add('unsaved');
    $('acct-dirty').textContent = '未保存的修改';
    clearErrors();
  }
  function clearErrors() {
    for (const e of $('acct-form').querySelectorAll('.field-error')) {
      e.hidden = true;
      e.textContent = '';
    }
  }
  function headIcon(kind, sealed) {
    $('acct-detail-icon').replaceChildren(icon(sealed ? 'lock' : kindIcon(kind)));
  }
  function setFormReadOnly(readOnly, { canDelete, sealedNote }) {
    formReadOnly = readOnly;
    $('acct-f-title').readOnly = readOnly;
    $('acct-f-kind').disabled = readOnly;
    setOwnOff($('acct-save'), readOnly);
    show($('acct-delete'), canDelete);
    $('acct-sealed-note').textContent = sealedNote ?? '';
    show($('acct-sealed-note'), Boolean(sealedNote));
  }
  function closeForm() {
    stopTotp();
    formOpen = false;
    formReadOnly = false;
    acct.selected = null;
    $('acct-f-title').value = '';
    $('acct-f-fields').replaceChildren();
    $('acct-form').classList.remove('unsaved');
    show($('acct-form'), false);
    show($('acct-detail-empty'), true);
    clearErrors();
  }
  function openForm() {
    formOpen = true;
    show($('acct-form'), true);
    show($('acct-detail-empty'), false);
    $('acct-form').classList.remove('unsaved');
    $('acct-dirty').textContent = '';
  }
  function setKindSelect(kind) {
    const select = $('acct-f-kind');
    let passkey = select.querySelector('option[value=passkey]');
    if (kind === 'passkey' && !passkey) {
      passkey = document.createElement('option');
      passkey.value = 'passkey';
      passkey.textContent = '通行密钥';
      select.append(passkey);
    } else if (kind !== 'passkey' && passkey) {
      passkey.remove();
    }
    select.value = kind;
  }

  function openItem(id) {
    const item = acct.items.find((i) => i.id === id);
    if (!item) return;
    acct.selected = id;
    renderRows();
    const kind = acctKindOf(item);
    const sealed = !item.record;
    const passkey = kind === 'passkey';
    const read = vaultReadOnly();
    const readOnly = sealed || passkey || read;
    setKindSelect(kind);
    openForm();
    renderFields(kind, readOnly);
    $('acct-f-title').value = sealed ? SEALED_TITLE : item.record.title ?? '';
    $('acct-detail-title').textContent = $('acct-f-title').value;
    if (!sealed) for (const field of ACCT_KINDS[kind].fields) setFieldValue(field.key, fieldValue(item.record, kind, field));
    headIcon(kind, sealed);
    setFormReadOnly(readOnly, { canDelete: !read && !passkey, sealedNote: sealed ? SEALED_NOTE : null });
    if (passkey) show($('acct-delete'), !read);
    if (!sealed && kind === 'login' && fieldValue(item.record, kind, { key: 'totp', extra: true })) startTotp(id);
  }

  function newItem() {
    const filter = $('acct-kind-filter').value;
    const kind = FORM_KINDS.includes(filter) ? filter : 'login';
    acct.selected = null;
    renderRows();
    setKindSelect(kind);
    openForm();
    renderFields(kind, false);
    $('acct-f-title').value = '';
    headIcon(kind, false);
    setFormReadOnly(false, { canDelete: false, sealedNote: null });
    markUnsaved();
    $('acct-f-title').focus();
  }

  function formValues(kind) {
    const values = {};
    for (const field of ACCT_KINDS[kind].fields) values[field.key] = $(fieldId(field.key))?.value ?? '';
    return values;
  }

  async function save() {
    if (formReadOnly) return;
    const kind = formKind();
    const values = formValues(kind);
    const title = $('acct-f-title').value;
    const failed = checkForm(kind, title, values);
    if (failed) {
      clearErrors();
      if (failed.title) {
        $('acct-err-title').textContent = failed.title;
        show($('acct-err-title'), true);
      }
      for (const [key, sentence] of Object.entries(failed.fields)) {
        const line = $(`acct-err-${key}`);
        line.textContent = sentence;
        line.hidden = false;
        line.closest('.acct-field').hidden = false;
      }
      throw new Error(failed.first);
    }
    const record = buildRecord(kind, title, values);
    const id = acct.vault
      ? await invoke('account_shared_save', { vaultId: acct.vault, id: acct.selected, record })
      : await invoke('account_save', { id: acct.selected, record });
    acct.selected = id;
    await load();
    openItem(id);
    notice('已保存并同步。');
  }

  async function remove() {
    const id = acct.selected;
    if (!id || !(await ask('删除这条条目？删除会同步到全部设备。'))) return;
    if (acct.vault) await invoke('account_shared_delete', { vaultId: acct.vault, id });
    else await invoke('account_delete', { id });
    closeForm();
    await load();
    notice('条目已删除并同步。');
  }

  async function copyField(field) {
    if (!acct.selected || $('acct-form').classList.contains('unsaved')) throw new Error('请先保存条目再复制。');
    await invoke('account_copy', { id: acct.selected, field: field.key === 'password' ? 'secret' : field.key });
    notice('已复制，30 秒后自动清理；你后来复制的其他内容会保留。');
  }

  async function generateInto(key) {
    const password = await invoke('account_generate_password', { length: 24, symbols: true });
    const input = $(fieldId(key));
    if (!input) return;
    input.value = password;
    input.type = 'text';
    input.closest('.field-row').querySelector('button').textContent = '隐藏';
    markUnsaved();
  }

  // ---- one-time codes ----
  function stopTotp() {
    totpRefresh?.stop();
    totpRefresh = null;
    $('acct-f-fields').querySelector('.totp-block')?.remove();
  }
  function startTotp(id) {
    const wrap = $('acct-f-fields').querySelector('.acct-field[data-key="totp"]');
    if (!wrap) return;
    const block = document.createElement('div');
    block.className = 'totp-block';
    const code = document.createElement('button');
    code.type = 'button';
    code.className = 'totp-code mono';
    code.title = '复制验证码';
    const seconds = document.createElement('span');
    seconds.className = 'totp-seconds';
    const error = document.createElement('span');
    error.className = 'field-error';
    block.append(code, seconds, error);
    wrap.append(block);
    code.addEventListener('click', () => page.acctAction(async () => {
      await invoke('account_totp_code', { id, copy: true });
      notice('验证码已复制，30 秒后自动清理。');
    }));
    totpRefresh = startRefresh({
      ask: () => invoke('account_totp_code', { id }),
      current: () => acct.selected === id && block.isConnected,
      show(answer) {
        code.textContent = totpDisplay(answer.code);
        const s = totpSeconds(answer.remaining);
        seconds.textContent = s.text;
        seconds.classList.toggle('urgent', s.urgent);
      },
      fail(e) {
        code.textContent = '——';
        error.textContent = acctError(e);
      },
    });
  }

  // ---- sync and conflicts ----
  async function sync() {
    const summary = acct.vault ? await invoke('account_shared_sync', { vaultId: acct.vault }) : await invoke('account_sync');
    await load();
    const n = syncNotice(summary);
    notice(n.text, n.error);
  }
  async function showConflicts() {
    const rows = await invoke('account_conflicts');
    const box = $('acct-conflict-rows');
    box.replaceChildren();
    if (!rows.length) {
      const p = document.createElement('p');
      p.textContent = '没有待裁决的冲突。';
      box.append(p);
    }
    for (const row of rows) {
      const card = document.createElement('div');
      card.className = 'conflict';
      const h = document.createElement('h3');
      h.textContent = conflictTitle(row);
      const cols = document.createElement('div');
      cols.className = 'conflict-cols';
      for (const [caption, side] of [['本机', row.local], [`服务器（修订 ${row.server_revision}）`, row.server]]) {
        const col = document.createElement('div');
        const c = document.createElement('strong');
        c.textContent = caption;
        const body = document.createElement('p');
        body.className = 'conflict-side';
        body.textContent = conflictSideLines(side).join('\n');
        col.append(c, body);
        cols.append(col);
      }
      const actions = document.createElement('div');
      actions.className = 'dialog-actions';
      const keep = (keepLocal) => page.acctAction(async () => {
        await invoke('account_resolve', { id: row.id, keepLocal });
        await showConflicts();
        await load();
        notice('冲突已裁决并同步。');
      });
      const local = button('保留本机', null, () => keep(true));
      local.className = 'btn primary';
      actions.append(local, button('保留服务器', null, () => keep(false)));
      card.append(h, cols, actions);
      box.append(card);
    }
    openDialog($('acct-conflicts-dialog'), $('acct-conflicts-dialog').querySelector('.dialog-close'));
  }

  // ---- shared vaults ----
  async function showMembers() {
    const detail = await invoke('account_vault_detail', { vaultId: acct.vault });
    const name = detail.name || '共享库';
    $('vault-members-title').textContent = `${name} · 成员`;
    const owner = detail.role === 'owner';
    const box = $('vault-member-rows');
    box.replaceChildren();
    for (const m of detail.members || []) {
      const row = document.createElement('div');
      row.className = 'device-row';
      const text = document.createElement('div');
      text.className = 'device-text';
      const who = document.createElement('strong');
      const me = lower(m.email) === lower(acct.email);
      who.textContent = `${m.email}${me ? '（我）' : ''}`;
      const line = document.createElement('div');
      line.className = 'device-line';
      line.textContent = memberLine(m);
      text.append(who, line);
      row.append(text);
      if (owner && !me) {
        const select = document.createElement('select');
        select.setAttribute('aria-label', `${m.email} 的权限`);
        for (const [value, label] of [['write', '可编辑'], ['read', '只读']]) {
          const o = document.createElement('option');
          o.value = value;
          o.textContent = label;
          select.append(o);
        }
        select.value = m.access === 'read' ? 'read' : 'write';
        select.addEventListener('change', () => page.acctAction(async () => {
          await invoke('account_vault_set_access', { vaultId: acct.vault, accountId: m.account_id, access: select.value });
          notice('权限已更新。');
        }));
        const removeButton = button('移除', `移除 ${m.email}`, () => page.acctAction(async () => {
          if (!window.confirm(`移除 ${m.email}？会更换这个库的密钥并重新加密全部条目，对方将无法再打开。`)) return;
          await invoke('account_vault_remove_member', { vaultId: acct.vault, accountId: m.account_id });
          notice('成员已移除，库密钥已更换。');
          await showMembers();
          await load();
        }));
        removeButton.className = 'btn danger';
        row.append(select, removeButton);
      }
      box.append(row);
      // Built after the start, so turned into the custom select here.
      const access = row.querySelector('select');
      if (access) enhanceSelect(access);
    }
    show($('vault-invite-form'), owner);
    show($('vault-leave'), !owner);
    show($('vault-delete'), owner);
    $('vault-members-dialog').dataset.name = name;
    openDialog($('vault-members-dialog'), $('vault-members-dialog').querySelector('.dialog-close'));
  }
  async function toPersonal() {
    acct.vault = null;
    closeForm();
    await load();
    acctShow('workspace');
  }

  // ---- devices ----
  async function showDevices() {
    const devices = await invoke('account_devices');
    const box = $('acct-device-rows');
    box.replaceChildren();
    for (const d of devices) {
      const row = document.createElement('div');
      row.className = 'device-row';
      const text = document.createElement('div');
      text.className = 'device-text';
      const name = document.createElement('strong');
      name.textContent = d.name || '设备';
      const line = document.createElement('div');
      line.className = 'device-line';
      line.textContent = accountDeviceLine(d);
      text.append(name, line);
      row.append(text);
      if (!d.revoked) {
        const revoke = button('吊销', `吊销 ${d.name || '设备'}`, () => page.acctAction(async () => {
          if (!(await ask(`吊销设备「${d.name || '设备'}」？其会话立即失效。`))) return;
          await invoke('account_revoke_device', { id: d.id });
          await showDevices();
          notice('设备已吊销。');
        }));
        revoke.className = 'btn danger';
        row.append(revoke);
      }
      box.append(row);
    }
    openDialog($('acct-devices-dialog'), $('acct-devices-dialog').querySelector('.dialog-close'));
  }

  // ---- biometric unlock ----
  function renderBioLabels() {
    for (const use of document.querySelectorAll('.bio-icon use')) use.setAttribute('href', `icons.svg#${bioIcon(biometric.kind)}`);
    $('bio-name').textContent = biometric.name;
    $('bio-unlock-label').textContent = biometric.label;
    $('unlock-touch').setAttribute('aria-label', biometric.label);
    $('unlock-touch').title = biometric.label;
  }
  function renderTouchUnlock() {
    if (view !== 'unlock' || page.mode() !== 'account') return;
    const ready = biometricFor(biometric, registeredEmail());
    page.syncShell(true, ready);
    show($('acct-unlock-lead'), !ready);
    show($('touchid-block'), ready);
    show($('unlock-touch'), ready);
  }
  function renderBioBox() {
    const box = $('bio-unlock');
    const email = acct.signedIn ? acct.email : registeredEmail();
    box.checked = biometricFor(biometric, email);
    if (!box.dataset.changing) box.disabled = !bioBoxUsable(biometric);
  }
  async function refreshBiometric() {
    try {
      biometric = { ...BIOMETRIC_DEFAULT, ...(await invoke('biometric_status')) };
    } catch (e) {
      biometric = { ...biometric, available: false, enabled: false, email: null, reason: acctError(e) };
    }
    renderBioLabels();
    renderTouchUnlock();
    renderBioBox();
    maybeAutoTouch();
  }
  function maybeAutoTouch() {
    const state = {
      prompted: touchPrompted,
      touchBusy,
      busy: page.busy(),
      signedIn: acct.signedIn,
      unlockShown: view === 'unlock' && page.mode() === 'account',
      ready: biometricFor(biometric, registeredEmail()),
      focused: document.hasFocus(),
    };
    if (shouldAutoTouch(state)) touchUnlock();
  }
  function touchUnlock() {
    if (touchBusy || page.busy() || acct.signedIn) return;
    touchPrompted = true;
    touchBusy = true;
    $('touchid-state').textContent = '验证中';
    $('touchid-state').classList.add('pulse');
    page.acctAction(async () => {
      try {
        const status = await invoke('account_unlock_biometric');
        await enter(status);
        notice('已解锁，保险库已同步。');
      } catch (e) {
        const text = errorText(e);
        if (text !== 'touch_cancelled' && text !== 'touch_busy') throw e;
      }
    }).finally(() => {
      touchBusy = false;
      $('touchid-state').textContent = '就绪';
      $('touchid-state').classList.remove('pulse');
      if (!acct.signedIn) {
        refreshBiometric();
        $('acct-unlock-master').focus();
      }
    });
  }
  async function changeBioSetting() {
    const box = $('bio-unlock');
    const want = box.checked;
    box.dataset.changing = '1';
    box.disabled = true;
    show($('bio-unlock-error'), false);
    try {
      biometric = { ...BIOMETRIC_DEFAULT, ...(await invoke(want ? 'biometric_enable' : 'biometric_disable')) };
    } catch (e) {
      if (errorText(e) !== 'touch_cancelled') {
        $('bio-unlock-error').textContent = acctError(e);
        show($('bio-unlock-error'), true);
      }
      await refreshBiometric();
    } finally {
      delete box.dataset.changing;
      box.disabled = !bioBoxUsable(biometric);
      renderBioLabels();
      renderBioBox();
      renderTouchUnlock();
    }
  }

  // ---- handlers ----
  function syncKeyField() {
    const email = lower($('acct-login-email').value);
    const known = Boolean(email) && storedKeys.has(email) && !replaceKey;
    show($('acct-login-key-label'), !known);
    show($('acct-login-known'), known);
  }
  const bind = (id, event, handler) => $(id).addEventListener(event, handler);
  const submit = (id, fn) => bind(id, 'submit', (e) => {
    e.preventDefault();
    page.acctAction(fn);
  });

  function register() {
    bind('acct-to-register', 'click', () => acctShow('register'));
    bind('acct-to-recover', 'click', () => {
      recStep(1);
      acctShow('recover');
    });
    bind('acct-to-login', 'click', showDefault);
    bind('acct-login-email', 'input', () => {
      replaceKey = false;
      syncKeyField();
    });
    bind('acct-login-change', 'click', () => {
      replaceKey = true;
      syncKeyField();
      $('acct-login-key').focus();
    });

    submit('acct-form-login', async () => {
      const email = $('acct-login-email').value.trim();
      const master = $('acct-login-master').value;
      const known = !$('acct-login-known').hidden;
      const secretKey = known ? await storedKey(email) : $('acct-login-key').value.trim();
      if (!secretKey) throw new Error('请输入 Secret Key（新设备首次登录需要，可在应急包里找到）。');
      $('acct-login-submit').textContent = '正在验证…';
      let status;
      try {
        status = await invoke('account_login', { email, master, secretKey });
      } finally {
        $('acct-login-submit').textContent = '登录';
        $('acct-login-master').value = '';
        $('acct-login-key').value = '';
      }
      await rememberDevice(status.email || email, secretKey);
      replaceKey = false;
      await enter(status);
      notice('已登录，保险库已同步。');
    });

    submit('acct-unlock-form', async () => {
      const email = registeredEmail();
      if (!email) {
        acctShow('login');
        throw new Error('本机未登记 Secret Key，请用完整登录重新登记本设备。');
      }
      const master = $('acct-unlock-master').value;
      $('acct-unlock-master').value = '';
      const secretKey = await storedKey(email);
      if (!secretKey) {
        storedKeys.delete(lower(email));
        acctShow('login');
        throw new Error('本机未登记 Secret Key，请用完整登录重新登记本设备。');
      }
      $('acct-unlock-submit').firstChild.textContent = '正在解锁…';
      let status;
      try {
        status = await invoke('account_login', { email, master, secretKey });
      } finally {
        $('acct-unlock-submit').firstChild.textContent = '解锁';
      }
      await enter(status);
      notice('已解锁，保险库已同步。');
    });
    bind('acct-unlock-reveal', 'click', () => {
      const field = $('acct-unlock-master');
      const on = field.type === 'password';
      field.type = on ? 'text' : 'password';
      $('acct-unlock-reveal').querySelector('use').setAttribute('href', `icons.svg#${on ? 'eye-off' : 'eye'}`);
      field.focus();
    });
    bind('acct-unlock-recover', 'click', () => {
      recStep(1);
      acctShow('recover');
    });
    bind('acct-unlock-switch', 'click', () => {
      $('acct-login-email').value = registeredEmail() ?? '';
      acctShow('login');
    });
    bind('acct-unlock-logout', 'click', () => page.acctAction(async () => {
      await invoke('account_logout');
      await forgetDevice(registeredEmail() ?? deviceRecord()?.email);
      forgetRegistration();
      $('acct-login-email').value = '';
      acctShow('login');
      notice('已退出登录，本机 Secret Key 已清除。');
    }));
    bind('touchid-block', 'click', touchUnlock);
    bind('unlock-touch', 'click', touchUnlock);

    // Registration.
    submit('acct-reg-step1', async () => {
      const email = $('acct-reg-email').value.trim();
      if (!email) throw new Error('请先填写邮箱。');
      await invoke('account_request_code', { email });
      acct.regEmail = email;
      regStep(2);
      $('acct-reg-code').focus();
      notice('验证码已发送（10 分钟内有效）。');
    });
    submit('acct-reg-step2', async () => {
      const code = $('acct-reg-code').value.trim();
      if (!code) throw new Error('请填写验证码。');
      await invoke('account_verify_code', { email: acct.regEmail, code });
      $('acct-reg-code').value = '';
      regStep(3);
      $('acct-reg-master').focus();
    });
    submit('acct-reg-step3', async () => {
      const master = $('acct-reg-master').value;
      const problem = checkNewMaster(master, $('acct-reg-confirm').value);
      if (problem) throw new Error(problem);
      const deviceName = $('acct-reg-device').value.trim() || '桌面设备';
      const result = await invoke('account_register', { email: acct.regEmail, master, deviceName });
      acct.kit = result.kit;
      acct.regMaster = master;
      acct.regSecret = result.secret_key;
      $('acct-reg-master').value = '';
      $('acct-reg-confirm').value = '';
      $('acct-reg-secret').textContent = result.secret_key;
      $('acct-reg-saved').checked = false;
      regStep(4);
    });
    bind('acct-reg-saved', 'change', syncEnter);
    bind('acct-reg-kit', 'click', () => page.acctAction(async () => {
      if (!acct.kit) return;
      const saved = await invoke('account_save_kit', { kit: acct.kit });
      if (!saved) return;
      $('acct-reg-saved').checked = true;
      syncEnter();
      notice('应急包已保存。');
    }));
    bind('acct-reg-enter', 'click', () => page.acctAction(async () => {
      if (!$('acct-reg-saved').checked || !acct.regSecret) return;
      const email = acct.regEmail;
      const secretKey = acct.regSecret;
      const status = await invoke('account_login', { email, master: acct.regMaster, secretKey });
      await rememberDevice(status.email || email, secretKey);
      await enter(status);
      notice('欢迎使用，保险库已就绪。');
    }));

    // Recovery.
    submit('acct-rec-step1', async () => {
      const email = $('acct-rec-email').value.trim();
      if (!email) throw new Error('请先填写邮箱。');
      await invoke('account_recover_request', { email });
      acct.recEmail = email;
      recStep(2);
      notice('若该邮箱已注册，验证码已发送（10 分钟内有效）。');
    });
    submit('acct-rec-step2', async () => {
      const code = $('acct-rec-code').value.trim();
      if (!code) throw new Error('请填写验证码。');
      await invoke('account_recover_verify', { email: acct.recEmail, code });
      $('acct-rec-code').value = '';
      recStep(3);
    });
    submit('acct-rec-step3', async () => {
      const newMaster = $('acct-rec-master').value;
      const problem = checkNewMaster(newMaster, $('acct-rec-confirm').value);
      if (problem) throw new Error(problem);
      const secretKey = $('acct-rec-key').value.trim();
      await invoke('account_recover_rotate', { email: acct.recEmail, newMaster, secretKey });
      for (const id of ['acct-rec-key', 'acct-rec-master', 'acct-rec-confirm']) $(id).value = '';
      recStep(4);
    });
    bind('acct-rec-login', 'click', () => {
      $('acct-login-email').value = acct.recEmail ?? '';
      acct.recEmail = null;
      recStep(1);
      acctShow('login');
    });

    // Workspace.
    bind('acct-search', 'input', renderRows);
    bind('acct-kind-filter', 'change', () => {
      markSideKind();
      renderRows();
    });
    bind('acct-new', 'click', () => page.acctAction(async () => newItem()));
    bind('acct-f-kind', 'change', () => {
      const kind = formKind();
      renderFields(kind, false);
      headIcon(kind, false);
      markUnsaved();
    });
    bind('acct-f-title', 'input', markUnsaved);
    submit('acct-form', save);
    bind('acct-cancel', 'click', () => {
      closeForm();
      renderRows();
    });
    bind('acct-delete', 'click', () => page.acctAction(remove));
    bind('acct-sync', 'click', () => page.acctAction(sync));
    bind('acct-open-conflicts', 'click', () => page.acctAction(showConflicts));
    bind('acct-migration', 'click', () => openDialog($('acct-transfer-dialog'), $('acct-transfer-dialog').querySelector('.tile')));
    for (const t of document.querySelectorAll('#acct-transfer-dialog .tile')) {
      t.addEventListener('click', () => page.acctAction(async () => {
        closeDialog($('acct-transfer-dialog'));
        const result = await invoke('account_transfer', { operation: t.dataset.op, format: t.dataset.format ?? null });
        if (result === null) {
          notice('操作已取消，保险库未修改。');
          return;
        }
        if (t.dataset.op === 'import') {
          await load();
          const n = importNotice(result);
          notice(n.text, n.error);
        } else {
          notice(exportNotice(result));
        }
      }));
    }

    // Shared vaults.
    bind('vault-create-btn', 'click', () => {
      $('vault-create-name').value = '';
      openDialog($('vault-create-dialog'), $('vault-create-name'));
    });
    submit('vault-create-form', async () => {
      const name = $('vault-create-name').value.trim();
      if (!name) return;
      const row = await invoke('account_vault_create', { name });
      closeDialog($('vault-create-dialog'));
      acct.vaults = await invoke('account_vaults').catch(() => acct.vaults);
      acct.vault = row.vault_id;
      closeForm();
      await load();
      acctShow('workspace');
      notice(`共享库「${name}」已创建，去「成员」邀请同事。`);
    });
    bind('vault-members-btn', 'click', () => page.acctAction(showMembers));
    submit('vault-invite-form', async () => {
      const email = $('vault-invite-email').value.trim();
      const invited = await invoke('account_vault_invite', { vaultId: acct.vault, email, access: $('vault-invite-access').value });
      $('vault-invite-email').value = '';
      notice(`已邀请 ${invited}。`);
      await showMembers();
      acct.vaults = await invoke('account_vaults').catch(() => acct.vaults);
      renderVaultNav();
    });
    bind('vault-leave', 'click', () => page.acctAction(async () => {
      const name = $('vault-members-dialog').dataset.name;
      if (!window.confirm(`退出共享库「${name}」？`)) return;
      await invoke('account_vault_leave', { vaultId: acct.vault });
      closeDialog($('vault-members-dialog'));
      await toPersonal();
      notice('已退出共享库。');
    }));
    bind('vault-delete', 'click', () => page.acctAction(async () => {
      const name = $('vault-members-dialog').dataset.name;
      if (!window.confirm(`删除共享库「${name}」？库里的全部条目会一起删除，所有成员都将失去访问。`)) return;
      await invoke('account_vault_delete', { vaultId: acct.vault });
      closeDialog($('vault-members-dialog'));
      await toPersonal();
      notice('共享库已删除。');
    }));

    // Sidebar account entries.
    bind('acct-devices-btn', 'click', () => page.acctAction(showDevices));
    bind('acct-devices-refresh', 'click', () => page.acctAction(showDevices));
    bind('acct-security-btn', 'click', () => {
      $('acct-security-email').textContent = `当前账号：${acct.email ?? ''}`;
      openDialog($('acct-security-dialog'), $('sec-password'));
    });
    bind('sec-password', 'click', () => {
      closeDialog($('acct-security-dialog'));
      openDialog($('acct-password-dialog'), $('acct-pw-old'));
    });
    bind('sec-devices', 'click', () => {
      closeDialog($('acct-security-dialog'));
      page.acctAction(showDevices);
    });
    bind('sec-reset', 'click', () => {
      closeDialog($('acct-security-dialog'));
      openDialog($('acct-reset-dialog'), $('acct-reset-email'));
    });
    $('acct-password-dialog').addEventListener('close', () => {
      for (const id of ['acct-pw-old', 'acct-pw-key', 'acct-pw-new', 'acct-pw-confirm']) $(id).value = '';
    });
    submit('acct-password-form', async () => {
      const newMaster = $('acct-pw-new').value;
      const problem = checkNewMaster(newMaster, $('acct-pw-confirm').value, { changing: true });
      if (problem) throw new Error(problem);
      const args = { oldMaster: $('acct-pw-old').value, newMaster, secretKey: $('acct-pw-key').value.trim() };
      for (const id of ['acct-pw-old', 'acct-pw-key', 'acct-pw-new', 'acct-pw-confirm']) $(id).value = '';
      await invoke('account_change_password', args);
      closeDialog($('acct-password-dialog'));
      onLocked();
      notice('主密码已更换，全部会话已失效，请用新主密码重新登录。');
    });
    submit('acct-reset-form', async () => {
      const confirmEmail = $('acct-reset-email').value.trim();
      const count = await invoke('account_reset_vault', { confirmEmail });
      $('acct-reset-email').value = '';
      closeDialog($('acct-reset-dialog'));
      closeForm();
      await load();
      notice(`保险库已清空（${count} 项记录），账号与设备登记保留。`);
    });
    bind('acct-lock-btn', 'click', () => page.acctAction(lock));
    bind('acct-logout-btn', 'click', () => page.acctAction(async () => {
      if (!(await ask('退出账号？本机的同步日志将被删除（服务器与其它设备不受影响）。'))) return;
      const email = acct.email;
      await invoke('account_logout');
      await forgetDevice(email);
      forgetRegistration();
      clearPlain();
      acct.vault = null;
      acct.vaults = [];
      $('vault-nav').replaceChildren();
      $('acct-login-email').value = '';
      acctShow('login');
      notice('已退出账号，本机 Secret Key 已清除。');
    }));
    bind('bio-unlock', 'change', changeBioSetting);
    window.addEventListener('focus', () => {
      if (page.mode() === 'account' && acct.signedIn) load().catch(() => null);
      maybeAutoTouch();
    });
  }

  return {
    acct,
    view: () => view,
    signedIn: () => acct.signedIn,
    registered,
    register,
    loadKeys,
    acctShow,
    showDefault,
    clearPlain,
    onLocked,
    lock,
    enter,
    load,
    syncSide,
    renderRows,
    sideKind(kind) {
      $('acct-kind-filter').value = kind;
      page.setKind(kind);
      renderRows();
    },
    refreshBiometric,
    maybeAutoTouch,
    touchUsePassword() {
      touchPrompted = true;
      if (!acct.signedIn && view === 'unlock') $('acct-unlock-master').focus();
    },
    renderBioBox,
    formOpen: () => formOpen,
    items: () => acct.items,
    vaultName,
  };
}
