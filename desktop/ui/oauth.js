// Outside applications on the account: deep links of the kinds "authorize"
// and "request", the approval cards (consent, pick, read, create, update) one
// at a time, the dialog "第三方授权" (pending requests, granted applications)
// and the dialog "开发者接入" (the user's own clients).
//
// A callback is opened only where the service vouched for its address: an
// authorize link's after the consent answered a code (the service checks the
// address against the client's registration), a request link's after the
// service returned that request for the link's own client. Everything else
// shows its notice and opens nothing.
import { ACCT_KINDS, acctIdleLocked, kindName } from './account_logic.js';
import { acctError, acctSessionLost, errorText, kindIcon } from './logic.js';
import {
  BAD_REDIRECT, CARD_KINDS, OP_LABELS, authorizeBody, brandColor, brandInitial, brandLogo, callbackUrl, clientLine,
  clientRegistration, clientTypeBadge, countdown, finishedRequest, grantLine, homepageHost, keyFingerprint, maskedDots,
  minutesLeft, parseDeepLink, readWithoutCard, redirectFitsClient, redirectShapeOk, requestLine, updateRows, vaultLabel,
} from './oauth_logic.js';
import { enhanceSelect, icon } from './select.js';

const WAIT_STEP_MS = 50;
const WAIT_STEPS = 200;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sessionGone = (e) => acctSessionLost(e) || acctIdleLocked(e);

export function createOAuth(page) {
  const { $, show, invoke, notice, openDialog, closeDialog, account } = page;
  const dl = { pending: null };
  let countdownTimer = null;
  let cardClose = null;

  // ---- small builders ----
  const el = (tag, className, text) => {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  function btn(text, kind, onClick) {
    const b = el('button', `btn ${kind}`, text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }
  function brandTile(client, small = false) {
    const tile = el('span', small ? 'brand-tile small' : 'brand-tile');
    const brand = client.brand || {};
    const initial = () => tile.replaceChildren(brandInitial(client.name), bar);
    const bar = el('span', 'brand-bar');
    const color = brandColor(brand);
    if (color) bar.style.background = color;
    const logo = brandLogo(brand);
    if (logo) {
      const img = document.createElement('img');
      img.alt = '';
      img.src = logo;
      img.addEventListener('error', initial);
      tile.append(img, bar);
    } else {
      initial();
    }
    return tile;
  }
  function clientOf(row) {
    return row.client && typeof row.client === 'object'
      ? row.client
      : { name: row.client_name, client_type: row.client_type, brand: row.brand };
  }

  // A command whose failure ends the step with its sentence; a closed
  // session goes on to the account action. Answers {ok, value}.
  async function orNotice(cmd, args) {
    try {
      return { ok: true, value: await invoke(cmd, args) };
    } catch (e) {
      if (sessionGone(e)) throw e;
      notice(acctError(e), true);
      return { ok: false };
    }
  }

  // ---- callbacks ----
  async function openCallback(address, params) {
    if (!address || !redirectShapeOk(address)) return;
    try {
      await invoke('open_external', { url: callbackUrl(address, params) });
    } catch (e) {
      notice(acctError(e), true);
    }
  }

  // ---- the card dialog ----
  function closeCard() {
    if (countdownTimer !== null) clearInterval(countdownTimer);
    countdownTimer = null;
    const dialog = $('oauth-card-dialog');
    cardClose = null;
    closeDialog(dialog);
    dialog.replaceChildren();
  }
  function openCard(parts, { expiresAt, onExpire, label } = {}) {
    if (cardClose) cardClose();
    closeCard();
    const dialog = $('oauth-card-dialog');
    dialog.replaceChildren(...parts);
    dialog.setAttribute('aria-label', label || '授权请求');
    if (expiresAt && countdown(expiresAt, Date.now())) {
      const line = el('p', 'countdown');
      dialog.append(line);
      const tick = () => {
        const c = countdown(expiresAt, Date.now());
        line.textContent = c.text;
        line.classList.toggle('warning', c.warning);
        if (c.expired) {
          clearInterval(countdownTimer);
          countdownTimer = null;
          onExpire();
        }
      };
      tick();
      countdownTimer = setInterval(tick, 1000);
    }
    if (!dialog.open) openDialog(dialog, dialog.querySelector('input, button'));
  }
  function cardHead(client, title, sub) {
    const head = el('div', 'card-head');
    const text = el('div');
    text.append(el('strong', '', client.name || '未命名应用'));
    const host = homepageHost(client.brand) || (client.client_type === 'public' ? '公开客户端' : '');
    if (host) text.append(el('div', 'card-sub', host));
    head.append(brandTile(client), text);
    const out = [head, el('h2', 'card-title', title)];
    if (sub) out.push(el('p', 'card-sub', sub));
    return out;
  }
  function cardActions(primary, primaryFn, secondary, secondaryFn) {
    const row = el('div', 'dialog-actions');
    row.append(
      btn(secondary, 'secondary', () => page.acctAction(secondaryFn)),
      btn(primary, 'primary', () => page.acctAction(primaryFn)),
    );
    return row;
  }
  // The line that says where the finished request goes back to.
  function returnLine(ctx) {
    return ctx.callback ? [el('p', 'note', `完成后回到：${ctx.callback}`)] : [];
  }

  // ---- finishing a request ----
  async function finish(request, ctx, status, text, error = false) {
    closeCard();
    if (text) notice(text, error);
    if (ctx.callback) {
      await openCallback(ctx.callback, { ql: 'request', request_id: request.request_id, state: ctx.state, status });
    }
    if ($('acct-oauth-dialog').open) await loadOAuthDialog().catch(() => null);
  }
  async function deny(request, ctx, text = '已拒绝。') {
    try {
      await invoke('account_oauth_decide', { request, decision: 'deny' });
    } catch (e) {
      if (sessionGone(e)) throw e;
      await finish(request, ctx, 'denied', acctError(e), true);
      return;
    }
    await finish(request, ctx, 'denied', text);
  }

  async function openRequestCard(request, ctx) {
    switch (request.op) {
      case 'pick_item':
        return pickCard(request, ctx);
      case 'create_item':
        return createCard(request, ctx);
      case 'update_item':
        return updateCard(request, ctx);
      case 'get_item':
      case 'list_items':
        return readCard(request, ctx);
      default:
        return finish(request, ctx, 'denied', '不支持的请求类型。', true);
    }
  }
  const expiry = (request, ctx) => ({
    expiresAt: request.expires_at,
    onExpire: () => finish(request, ctx, 'expired', `「${request.client_name}」的请求已过期。`, true),
  });

  // ---- pick card ----
  async function pickCard(request, ctx) {
    const answer = await invoke('account_oauth_pick_candidates', { request });
    const candidates = (answer && answer.candidates) || [];
    const vaults = new Set(candidates.map((c) => c.vault_id));
    let chosen = null;
    const search = document.createElement('input');
    search.type = 'search';
    search.placeholder = '搜索名称、网址、账号';
    search.setAttribute('aria-label', '搜索候选条目');
    const list = el('div', 'candidates');
    list.setAttribute('role', 'listbox');
    list.setAttribute('aria-label', '候选条目');
    const render = () => {
      const needle = search.value.trim().toLowerCase();
      const visible = candidates.filter((c) =>
        [c.title, c.subtitle, c.username, c.url].map((v) => String(v ?? '')).join('\n').toLowerCase().includes(needle));
      if (!visible.some((c) => c.id === chosen)) chosen = visible.length ? visible[0].id : null;
      list.replaceChildren();
      if (!visible.length) list.append(el('p', 'note', candidates.length ? '没有匹配的条目' : '授权库里还没有条目'));
      for (const c of visible) {
        const row = el('button', 'candidate');
        row.type = 'button';
        row.setAttribute('role', 'option');
        row.setAttribute('aria-selected', String(c.id === chosen));
        row.classList.toggle('selected', c.id === chosen);
        const text = el('span', 'row-text');
        text.append(el('span', 'row-title', c.title || '未命名条目'),
          el('span', 'row-sub', c.subtitle || c.username || c.url || kindName(c.kind)));
        if (vaults.size > 1) text.append(el('span', 'row-sub', c.vault_name || '共享库'));
        const tile = el('span', 'kind-tile');
        tile.append(icon(kindIcon(c.kind)));
        row.append(tile, text);
        row.addEventListener('click', () => {
          chosen = c.id;
          render();
        });
        list.append(row);
      }
    };
    search.addEventListener('input', render);
    render();
    const sub = request.reason || (request.hint && request.hint.title ? `用于 ${request.hint.title}` : '');
    openCard([
      ...cardHead(clientOf(request), `${request.client_name} 请你选一个条目`, sub),
      search, list, ...returnLine(ctx),
      cardActions('用这条', async () => {
        if (!chosen) {
          notice('请先选择一条条目。', true);
          return;
        }
        await invoke('account_oauth_execute_pick', { request, pickedItemId: chosen });
        await finish(request, ctx, 'completed', '已把所选条目密封发送给应用。');
      }, '不给', () => deny(request, ctx)),
    ], { ...expiry(request, ctx), label: '选择条目' });
    search.focus();
  }

  // ---- read card ----
  function readTarget(request) {
    if (request.op === 'list_items') return `${request.vault_name || '共享库'}的条目列表`;
    const item = account.items().find((i) => i.id === request.item_id);
    return `『${(item && item.record && item.record.title) || '一条条目'}』`;
  }
  async function readCard(request, ctx) {
    const target = readTarget(request);
    if (readWithoutCard(request)) {
      await invoke('account_oauth_decide', { request, decision: 'approve' });
      await finish(request, ctx, 'completed',
        `已按你的信任设置向「${request.client_name}」提供${target}。可在「第三方授权」里改回每次询问。`);
      return;
    }
    openCard([
      ...cardHead(clientOf(request), `${request.client_name} 想读取${target}`, request.reason),
      el('p', 'note', `来自 ${request.vault_name || '共享库'}。结果只密封给这台设备上的这一次授权。`),
      ...returnLine(ctx),
      cardActions('允许一次', async () => {
        await invoke('account_oauth_decide', { request, decision: 'approve' });
        await finish(request, ctx, 'completed', '已发送。');
      }, '拒绝', () => deny(request, ctx)),
    ], { ...expiry(request, ctx), label: '读取条目' });
  }

  // ---- create card ----
  async function createCard(request, ctx) {
    const [grants, vaultAnswer] = await Promise.all([invoke('account_oauth_grants'), invoke('account_oauth_vaults')]);
    const grant = ((grants && grants.grants) || []).find((g) => g.grant_id === request.grant_id && !g.revoked_at);
    const inScope = new Set(((grant && grant.vaults) || []).filter((v) => v.mode === 1).map((v) => v.vault_id));
    const vaults = ((vaultAnswer && vaultAnswer.vaults) || []).filter((v) => v.kind === 'personal' || v.role === 'owner');
    const prefill = request.prefill || request.site || {};
    const extraHint = prefill.extra_hint && typeof prefill.extra_hint === 'object' ? prefill.extra_hint : {};
    const grid = el('div', 'card-grid');
    const field = (labelText, input, whole) => {
      const label = el('label', whole ? 'whole' : '', labelText);
      label.append(input);
      return label;
    };
    const title = document.createElement('input');
    title.maxLength = 200;
    title.value = String(prefill.title ?? '');
    const kind = document.createElement('select');
    for (const k of CARD_KINDS) kind.append(new Option(ACCT_KINDS[k].name, k));
    kind.value = CARD_KINDS.includes(request.kind) ? request.kind : 'login';
    const vault = document.createElement('select');
    if (request.vault_id && !vaults.some((v) => v.vault_id === request.vault_id)) {
      vault.append(new Option(request.vault_name || '共享库', request.vault_id));
    }
    for (const v of vaults) {
      vault.append(new Option(`${vaultLabel(v)}${inScope.has(v.vault_id) ? '' : '（授权范围外）'}`, v.vault_id));
    }
    if (request.vault_id) vault.value = request.vault_id;
    const fieldsBox = el('div', 'card-grid whole');
    const inputs = new Map();
    const renderFields = () => {
      fieldsBox.replaceChildren();
      inputs.clear();
      const k = kind.value;
      for (const f of ACCT_KINDS[k].fields) {
        const input = document.createElement(f.multiline ? 'textarea' : 'input');
        if (!f.multiline) input.type = f.secret ? 'password' : 'text';
        input.placeholder = f.placeholder ?? '';
        input.autocomplete = 'off';
        const required = f.required || (k === 'login' && f.key === 'password');
        let hint = '';
        if (!f.secret) {
          if (k === 'login' && f.key === 'username') hint = prefill.username_hint;
          else if (k === 'login' && f.key === 'url') hint = prefill.url;
          else if (k !== 'login') hint = extraHint[f.key];
        }
        if (typeof hint === 'string') input.value = hint;
        const wrap = el('div', f.multiline || f.key === 'url' || f.key === 'notes' ? 'whole' : '');
        const label = el('label', '', required ? `${f.label}（必填）` : f.label);
        label.append(input);
        wrap.append(label);
        if (f.secret) {
          wrap.append(btn('显示', 'secondary', (e) => {
            const shown = input.type === 'password';
            input.type = shown ? 'text' : 'password';
            e.currentTarget.textContent = shown ? '隐藏' : '显示';
          }));
        }
        if (f.generate) {
          wrap.append(btn('生成', 'secondary', () => page.acctAction(async () => {
            input.value = await invoke('account_generate_password', { length: 24, symbols: true });
            input.type = 'text';
          })));
        }
        inputs.set(f.key, { field: f, input, required });
        fieldsBox.append(wrap);
      }
    };
    kind.addEventListener('change', renderFields);
    renderFields();
    grid.append(field('名称（必填）', title, true), field('类型', kind), field('保存到', vault), fieldsBox);
    openCard([
      ...cardHead(clientOf(request), `${request.client_name} 请你新建条目`, request.reason),
      grid, ...returnLine(ctx),
      cardActions('保存并用于本次任务', async () => {
        if (!title.value.trim()) {
          notice('名称不能为空。', true);
          return;
        }
        for (const { field: f, input, required } of inputs.values()) {
          if (required && !input.value.trim()) {
            notice(`${f.label}不能为空。`, true);
            return;
          }
        }
        const k = kind.value;
        const form = { title: title.value.trim(), url: '', username: '', password: '', notes: '', vault_id: vault.value, kind: k, extra: {} };
        for (const { field: f, input } of inputs.values()) {
          if (k === 'login' && !f.extra) form[f.key] = input.value;
          else form.extra[f.key] = input.value;
        }
        const answer = await invoke('account_oauth_create_save', { request, form });
        await finish(request, ctx, 'completed', answer && answer.in_scope
          ? '已保存并密封发送给应用，本次任务可用。'
          : '已保存到你选择的库（本次授权范围外），应用仅收到回执。');
      }, '不用了', () => deny(request, ctx)),
    ], { ...expiry(request, ctx), label: '新建条目' });
    enhanceSelect(kind);
    enhanceSelect(vault);
    title.focus();
  }

  // ---- update card ----
  async function updateCard(request, ctx) {
    let review;
    try {
      review = await invoke('account_oauth_update_review', { request });
    } catch (e) {
      if (sessionGone(e)) throw e;
      await deny(request, ctx, `无法批准修改：${acctError(e)}`);
      return;
    }
    const record = (review.item && review.item.record) || {};
    const table = el('table', 'patch-table');
    const head = el('tr');
    for (const h of ['字段', '现在', '改为']) head.append(el('th', '', h));
    table.append(head);
    for (const row of updateRows(review)) {
      const tr = el('tr');
      const cell = (value, proposed) => {
        const td = el('td', proposed ? 'proposed' : '');
        const shown = value === '' ? '（空）' : value;
        if (!row.secret || value === '') {
          td.textContent = shown;
          return td;
        }
        const span = el('span', '', maskedDots(value));
        const toggle = btn('显示', 'secondary', () => {
          const hidden = toggle.textContent === '显示';
          span.textContent = hidden ? value : maskedDots(value);
          toggle.textContent = hidden ? '隐藏' : '显示';
        });
        td.append(span, toggle);
        return td;
      };
      tr.append(el('td', '', row.label), cell(row.current, false), cell(row.proposed, true));
      table.append(tr);
    }
    openCard([
      ...cardHead(clientOf(request), `${request.client_name} 想修改『${record.title || '条目'}』`, request.reason),
      table, ...returnLine(ctx),
      cardActions('保存修改', async () => {
        try {
          await invoke('account_oauth_update_save', { request });
        } catch (e) {
          if (sessionGone(e)) throw e;
          if (errorText(e) === 'conflict') {
            await finish(request, ctx, 'denied', '条目在审阅期间已有变化，这次修改没有保存，已拒绝。', true);
          } else {
            await deny(request, ctx, `修改没有保存：${acctError(e)}`);
          }
          return;
        }
        await finish(request, ctx, 'completed', '修改已保存并同步。');
      }, '拒绝', () => deny(request, ctx)),
    ], { ...expiry(request, ctx), label: '批准修改' });
  }

  // ---- consent card ----
  async function fingerprintOf(key) {
    try {
      if (globalThis.crypto && crypto.subtle) return await keyFingerprint(key, (b) => crypto.subtle.digest('SHA-256', b));
    } catch (e) {
      if (errorText(e) === 'invalid_public_key') return '无法计算';
    }
    try {
      return await invoke('account_oauth_fingerprint', { key });
    } catch {
      return '无法计算';
    }
  }
  async function consentCard(link) {
    const asked = await orNotice('account_oauth_authorize_info', { clientId: link.clientId });
    if (!asked.ok) return;
    const info = asked.value || {};
    const client = info.client || {};
    if (!redirectFitsClient(link.redirect, client.client_type)) {
      notice(BAD_REDIRECT, true);
      return;
    }
    if (client.client_type === 'public' && !link.sealKey) {
      notice('授权链接缺少本安装的密封公钥。', true);
      return;
    }
    if (client.client_type === 'public' && !link.codeChallenge) {
      notice('授权链接缺少 PKCE 校验值。', true);
      return;
    }
    const name = client.name || '应用';
    const caps = el('div');
    for (const [i, t] of [['eye', '读取你选定的条目'], ['grid', '请你选条目'], ['plus', '请你在 Quillet 里新建'], ['transfer', '请你批准修改']]) {
      const row = el('div', 'cap-row');
      row.append(icon(i), el('span', '', t));
      caps.append(row);
    }
    const boxes = [];
    const vaultBox = el('div');
    for (const v of info.vaults || []) {
      const label = el('label', 'inline check');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = Boolean(v.default) || v.kind === 'personal';
      box.value = v.vault_id;
      label.append(box, el('span', '', vaultLabel(v)));
      boxes.push(box);
      vaultBox.append(label);
    }
    if (!boxes.length) vaultBox.append(el('p', 'note', '没有可授权的库。'));
    const policyBox = el('div');
    const radio = (value, text, checked) => {
      const label = el('label', 'inline check');
      const r = document.createElement('input');
      r.type = 'radio';
      r.name = 'oauth-policy';
      r.value = value;
      r.checked = checked;
      label.append(r, el('span', '', text));
      return label;
    };
    policyBox.append(radio('ask', '每次询问', true), radio('trust', '信任此应用', false),
      el('p', 'note', '读取不再逐次询问，仍需你打开 Quillet 执行'));
    const fingerprint = el('span', 'fingerprint', '…');
    const fpLine = el('p', 'note', '审批钥 ');
    fpLine.append(fingerprint);
    openCard([
      ...cardHead({ ...client, name }, `${name} 想接入你的 Quillet`, client.description),
      el('h3', '', '将能做什么'), caps,
      el('h3', '', '可访问的库'), vaultBox,
      el('h3', '', '审批策略'), policyBox,
      fpLine,
      el('p', 'note', `授权码将发往：${link.redirect}`),
      cardActions('允许', async () => {
        const chosen = boxes.filter((b) => b.checked).map((b) => b.value);
        if (!chosen.length) {
          notice('请至少选择一个库。', true);
          return;
        }
        const policy = policyBox.querySelector('input:checked').value;
        closeCard();
        const authorized = await orNotice('account_oauth_authorize', { body: authorizeBody(link, chosen, policy) });
        if (!authorized.ok) return;
        const answer = authorized.value || {};
        await openCallback(link.redirect, { ql: 'authorize', code: answer.code, state: answer.state || link.state });
        notice(`已授权「${name}」。`);
        if ($('acct-oauth-dialog').open) await loadOAuthDialog().catch(() => null);
      }, '拒绝', async () => {
        closeCard();
        notice('已拒绝授权。');
      }),
    ], { label: '授权应用' });
    fingerprint.textContent = await fingerprintOf(link.approvalKey);
  }

  // ---- deep links ----
  function onDeepLink(raw) {
    const parsed = parseDeepLink(raw);
    if (!parsed.ok) {
      notice(parsed.message, true);
      return;
    }
    dl.pending = parsed.link;
    advance(parsed.link);
  }
  async function advance(link) {
    for (let i = 0; i < WAIT_STEPS && page.busy(); i += 1) await sleep(WAIT_STEP_MS);
    if (dl.pending !== link) return;
    if (page.mode() === 'legacy' && !(await page.leaveLegacy())) return;
    if (!account.signedIn()) {
      if (!account.registered()) {
        dl.pending = null;
        account.acctShow('login');
        notice('请先登录 Quillet 账号', true);
        return;
      }
      if (account.view() !== 'unlock') account.acctShow('unlock');
      notice('解锁后继续处理第三方应用的请求。');
      account.maybeAutoTouch();
      return;
    }
    dl.pending = null;
    await page.acctAction(() => (link.kind === 'authorize' ? consentCard(link) : requestLink(link)));
  }
  async function requestLink(link) {
    const asked = await orNotice('account_oauth_request', { requestId: link.requestId });
    if (!asked.ok) return;
    const request = asked.value;
    if (!request || request.client_id !== link.clientId || request.request_id !== link.requestId) {
      notice('请求与应用不匹配。', true);
      return;
    }
    const ctx = { callback: link.redirect, state: link.state };
    if (request.state !== 'pending' && request.state !== 'approved') {
      const done = finishedRequest(request.state);
      notice(done.notice);
      await openCallback(ctx.callback, { ql: 'request', request_id: request.request_id, state: ctx.state, status: done.status });
      return;
    }
    await openRequestCard(request, ctx);
  }
  function continueDeepLink() {
    if (dl.pending) advance(dl.pending);
  }

  // ---- the dialog "第三方授权" ----
  async function loadOAuthDialog() {
    const [grants, requests] = await Promise.all([invoke('account_oauth_grants'), invoke('account_oauth_requests')]);
    const now = Date.now();
    const reqBox = $('oauth-requests');
    reqBox.replaceChildren();
    const reqRows = (requests && requests.requests) || [];
    if (!reqRows.length) reqBox.append(el('p', 'note', '没有待处理请求。'));
    for (const r of reqRows) {
      const row = el('div', 'device-row');
      const text = el('div', 'device-text');
      text.append(el('strong', '', r.client_name || ''), el('div', 'device-line', requestLine(r, now)));
      const run = r.op === 'get_item' && readWithoutCard(r) ? '执行并发送' : '处理';
      row.append(brandTile(clientOf(r), true), text,
        btn(run, 'primary', () => page.acctAction(() => openRequestCard(r, { callback: null, state: null }))));
      if (r.state === 'pending') {
        row.append(btn('拒绝', 'secondary', () => page.acctAction(async () => {
          await invoke('account_oauth_decide', { request: r, decision: 'deny' });
          await loadOAuthDialog();
          notice('已拒绝。');
        })));
      }
      reqBox.append(row);
    }
    const grantBox = $('oauth-grants');
    grantBox.replaceChildren();
    const grantRows = ((grants && grants.grants) || []).filter((g) => !g.revoked_at);
    if (!grantRows.length) grantBox.append(el('p', 'note', '暂无授权。'));
    for (const g of grantRows) {
      const row = el('div', 'device-row');
      const text = el('div', 'device-text');
      // The service sends the client as an object, or else its fields on the row.
      const client = clientOf(g);
      const name = el('strong', '', client.name || '');
      const badge = clientTypeBadge(client.client_type);
      if (badge) name.append(el('span', 'badge-inline', badge));
      const fp = el('span', 'fingerprint', g.approval_key_fingerprint || '');
      fp.title = g.approval_key_fingerprint || '';
      const fpLine = el('div', 'device-line', '审批钥 ');
      fpLine.append(fp);
      text.append(name, el('div', 'device-line', grantLine(g)), fpLine);
      const policy = document.createElement('select');
      policy.setAttribute('aria-label', `${client.name || '应用'} 的审批策略`);
      policy.append(new Option('每次询问', 'ask'), new Option('信任此应用', 'trust'));
      policy.value = g.policy === 'trust' ? 'trust' : 'ask';
      policy.addEventListener('change', () => page.acctAction(async () => {
        await invoke('account_oauth_set_policy', { grantId: g.grant_id, policy: policy.value });
        notice('已更新。');
      }));
      const revoke = btn('撤销', 'danger', () => page.acctAction(async () => {
        if (!(await page.ask(`撤销对「${client.name}」的授权？立即生效。`))) return;
        await invoke('account_oauth_revoke_grant', { grantId: g.grant_id });
        await loadOAuthDialog();
        notice('已撤销。');
      }));
      row.append(brandTile(client, true), text, policy, revoke);
      grantBox.append(row);
      enhanceSelect(policy);
    }
  }

  // ---- the dialog "开发者接入" ----
  function devPane(which) {
    show($('dev-home'), which === 'home');
    show($('dev-form'), which === 'form');
    show($('dev-result'), which === 'result');
  }
  function devReset() {
    $('dev-form').reset();
    $('dev-type').value = 'public';
    show($('dev-seal-label'), false);
    $('dev-client-id').textContent = '';
    $('dev-client-secret').textContent = '';
    $('dev-result-title').textContent = '';
    show($('dev-secret-row'), false);
    devPane('home');
  }
  async function loadClients() {
    const answer = await invoke('account_oauth_clients');
    const box = $('dev-clients');
    box.replaceChildren();
    const clients = (answer && answer.clients) || [];
    if (!clients.length) box.append(el('p', 'note', '还没有登记应用。'));
    for (const c of clients) {
      const row = el('div', 'device-row');
      const text = el('div', 'device-text');
      const name = el('strong', '', c.name || '');
      name.append(el('span', 'badge-inline', clientTypeBadge(c.client_type) ?? String(c.client_type ?? '')));
      text.append(name, el('div', 'device-line', clientLine(c)), el('div', 'device-line code', (c.redirect_uris || []).join('\n')));
      row.append(brandTile(c, true), text);
      if (!c.disabled && !c.platform_disabled) {
        row.append(btn('停用', 'danger', () => page.acctAction(async () => {
          if (!(await page.ask(`停用「${c.name}」？其全部授权立即撤销，不可恢复。`))) return;
          await invoke('account_oauth_delete_client', { clientId: c.client_id });
          await loadClients();
          notice('已停用。');
        })));
      }
      box.append(row);
    }
  }

  function register() {
    const bind = (id, event, handler) => $(id).addEventListener(event, handler);
    bind('acct-oauth-btn', 'click', () => page.acctAction(async () => {
      await loadOAuthDialog();
      openDialog($('acct-oauth-dialog'), $('oauth-refresh'));
    }));
    bind('oauth-refresh', 'click', () => page.acctAction(loadOAuthDialog));
    bind('acct-dev-btn', 'click', () => page.acctAction(async () => {
      devReset();
      await loadClients();
      openDialog($('acct-dev-dialog'), $('dev-new'));
    }));
    $('acct-dev-dialog').addEventListener('close', devReset);
    bind('dev-refresh', 'click', () => page.acctAction(loadClients));
    bind('dev-new', 'click', () => {
      devPane('form');
      $('dev-name').focus();
    });
    bind('dev-back', 'click', () => devPane('home'));
    bind('dev-type', 'change', () => show($('dev-seal-label'), $('dev-type').value === 'confidential'));
    bind('dev-form', 'submit', (e) => {
      e.preventDefault();
      page.acctAction(async () => {
        const body = clientRegistration({
          name: $('dev-name').value,
          description: $('dev-desc').value,
          clientType: $('dev-type').value,
          platforms: [...document.querySelectorAll('input[name=dev-platform]:checked')].map((b) => b.value),
          redirects: $('dev-redirects').value,
          color: $('dev-color').value,
          homepage: $('dev-homepage').value,
          logo: $('dev-logo').value,
          sealKey: $('dev-seal').value,
        });
        const answer = await invoke('account_oauth_register_client', { body });
        $('dev-result-title').textContent = `已登记「${body.name}」`;
        $('dev-client-id').textContent = answer.client_id;
        const secret = answer.client_secret;
        show($('dev-secret-row'), Boolean(secret));
        $('dev-client-secret').textContent = secret || '';
        $('dev-result-note').textContent = secret
          ? 'client_secret 只显示这一次，关闭后无法再查看；请立即保存到服务端配置。'
          : '公开客户端没有 secret：换 token 走 PKCE，密封钥与审批钥由 SDK 在每台设备上生成。';
        devPane('result');
      });
    });
    const copy = (id) => page.acctAction(async () => {
      const text = $(id).textContent;
      await invoke('account_oauth_copy', { text });
      notice('已复制，30 秒后自动清理。');
    });
    bind('dev-copy-id', 'click', () => copy('dev-client-id'));
    bind('dev-copy-secret', 'click', () => copy('dev-client-secret'));
    bind('dev-done', 'click', () => page.acctAction(async () => {
      devReset();
      await loadClients();
    }));
    // Escape closes the card and decides nothing.
    $('oauth-card-dialog').addEventListener('close', () => {
      if (countdownTimer !== null) clearInterval(countdownTimer);
      countdownTimer = null;
      $('oauth-card-dialog').replaceChildren();
    });
  }

  return { register, onDeepLink, continueDeepLink, closeCard, minutesLeft };
}
