// The account screens' rules that need no document: the kind table of the
// item form, row subtitles, search, sorting and site groups, the form checks,
// one-time-code display, the sentences of sync, import, devices, members and
// conflicts, biometric readiness and the automatic prompt. Nothing here may
// touch `document`: node imports this module to test it.
import { acctSessionLost, errorText } from './logic.js';

const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

// Kind → {name, fields}. Login keeps its fields at the top level of the
// record and only the one-time-code key in `extra`; every other kind keeps
// all its fields in `extra`.
export const ACCT_KINDS = Object.freeze({
  login: {
    name: '网站账号',
    fields: [
      { key: 'url', label: '网址', placeholder: 'https://' },
      { key: 'username', label: '账号', copy: true, placeholder: '用户名或邮箱' },
      { key: 'password', label: '密码 / 密钥', secret: true, generate: true, copy: true, placeholder: '输入或生成密码' },
      { key: 'notes', label: '备注', multiline: true, optional: true, placeholder: '添加备注' },
      { key: 'totp', label: '验证码密钥', secret: true, optional: true, extra: true, placeholder: 'otpauth:// 链接或密钥' },
    ],
  },
  credit_card: {
    name: '信用卡',
    fields: [
      { key: 'card_number', label: '卡号', required: true, secret: true, placeholder: '信用卡号' },
      { key: 'expiry', label: '有效期', pair: true, placeholder: 'MM/YY' },
      { key: 'cvv', label: '安全码', secret: true, pair: true, placeholder: 'CVV' },
      { key: 'holder', label: '持卡人', placeholder: '持卡人姓名' },
      { key: 'issuer', label: '发卡机构', placeholder: '例如：招商银行' },
    ],
  },
  bank_card: {
    name: '银行卡',
    fields: [
      { key: 'bank_name', label: '银行', required: true, placeholder: '例如：招商银行' },
      { key: 'card_number', label: '卡号', required: true, secret: true, placeholder: '银行卡号' },
      { key: 'holder', label: '持卡人', placeholder: '持卡人姓名' },
    ],
  },
  api_key: {
    name: 'API 密钥',
    fields: [
      { key: 'service', label: '服务', required: true, placeholder: '例如：OpenAI' },
      { key: 'key', label: 'Key', secret: true, placeholder: 'API Key' },
      { key: 'secret', label: 'Secret', secret: true, generate: true, placeholder: 'API Secret' },
      { key: 'endpoint', label: '接入地址', placeholder: 'https://' },
    ],
  },
  server: {
    name: '服务器主机',
    fields: [
      { key: 'host', label: '主机', required: true, pair: true, wide: true, placeholder: 'IP 或域名' },
      { key: 'port', label: '端口', pair: true, numeric: true, placeholder: '22' },
      { key: 'username', label: '用户名', placeholder: '例如：root' },
      { key: 'auth', label: '密码 / 密钥', secret: true, generate: true, placeholder: '登录密码或私钥' },
    ],
  },
  secure_note: {
    name: '安全笔记',
    fields: [{ key: 'body', label: '正文', required: true, multiline: true, rows: 6, placeholder: '笔记内容' }],
  },
  passkey: {
    name: '通行密钥',
    readOnly: true,
    fields: [
      { key: 'rp_id', label: '网站', required: true, placeholder: 'example.com' },
      { key: 'user_display_name', label: '显示名' },
      { key: 'credential_id', label: '凭据 ID' },
      { key: 'created', label: '创建时间' },
    ],
  },
});

// The kinds a user can pick for a new or edited item.
export const FORM_KINDS = Object.freeze(['login', 'credit_card', 'bank_card', 'api_key', 'server', 'secure_note']);

export const ACCT_AUTH_TITLE = Object.freeze({
  login: '登录',
  unlock: '已锁定',
  register: '注册账号',
  recover: '找回主密码',
});

export const LOGIN_DESC = '邮箱 + 主密码登录；Secret Key 只在新设备首次登录时需要，之后本机记住。';
export const SEALED_TITLE = '无法解密的条目';
export const SEALED_NOTE = '这条条目由旧密钥加密，当前无法解密。可以删除，或用仍持有旧密钥的设备改主密码保全。';
export const IDLE_REASON = '5 分钟无操作已锁定';
export const MANUAL_REASON = '已手动锁定';

// The kind of an item: its record's kind when the table knows it, else login.
export function acctKindOf(item) {
  const record = item && item.record;
  return record && own(ACCT_KINDS, record.kind) ? record.kind : 'login';
}

export function kindName(kind) {
  return own(ACCT_KINDS, kind) ? ACCT_KINDS[kind].name : ACCT_KINDS.login.name;
}

const text = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));
const extraOf = (record) => (record && record.extra && typeof record.extra === 'object' ? record.extra : {});

// A field's value in a record: top level for login (but its one-time-code
// key), else in `extra`.
export function fieldValue(record, kind, field) {
  if (!record) return '';
  if (kind === 'login' && !field.extra) return text(record[field.key]);
  return text(extraOf(record)[field.key]);
}

function lastFour(number) {
  const digits = text(number).replace(/\D/g, '');
  return digits ? `****${digits.slice(-4)}` : '';
}
const joined = (parts, sep = ' · ') => parts.filter((p) => p).join(sep);

// The line under an item's title in the list.
export function acctSubtitle(item) {
  const record = item.record;
  if (!record) return '由其他密钥加密';
  const kind = acctKindOf(item);
  const x = extraOf(record);
  let line = '';
  switch (kind) {
    case 'login':
      line = joined([text(record.username), text(record.url)]);
      break;
    case 'credit_card':
      line = joined([text(x.holder), lastFour(x.card_number)]);
      break;
    case 'bank_card':
      line = joined([text(x.bank_name), lastFour(x.card_number)]);
      break;
    case 'api_key':
      line = text(x.service);
      break;
    case 'server':
      line = `${x.username ? `${text(x.username)}@` : ''}${text(x.host)}${x.port ? `:${text(x.port)}` : ''}`;
      break;
    case 'secure_note':
      line = [...text(x.body)].slice(0, 30).join('');
      break;
    case 'passkey':
      line = joined([text(record.username), text(x.rp_id)]);
      break;
    default:
      break;
  }
  return line || kindName(kind);
}

// What the search looks in: the lower-cased join of the title, the kind's
// name, username, URL and every extra value; for an undecryptable item its
// list title.
function searchText(item) {
  if (!item.record) return SEALED_TITLE;
  const r = item.record;
  return [text(r.title), kindName(acctKindOf(item)), text(r.username), text(r.url), ...Object.values(extraOf(r)).map(text)]
    .join('\n')
    .toLowerCase();
}
const needleOf = (search) => search.trim().toLowerCase();

// Whether an item passes the kind filter and the (trimmed, lower-cased)
// search text.
export function acctMatches(item, filter, search) {
  if (filter && acctKindOf(item) !== filter) return false;
  const needle = needleOf(search);
  return !needle || searchText(item).includes(needle);
}

const collator = new Intl.Collator('zh-Hans-CN');
// By lower-cased title (undecryptable items last), ties by username. Each
// item's sort texts are made once, not at every comparison.
export function sortItems(items) {
  const keyed = items.map((item) => ({
    item,
    title: item.record ? text(item.record.title).toLowerCase() : '',
    username: item.record ? text(item.record.username) : '',
  }));
  keyed.sort((a, b) => {
    if (!a.item.record !== !b.item.record) return a.item.record ? -1 : 1;
    if (!a.item.record) return 0;
    return collator.compare(a.title, b.title) || collator.compare(a.username, b.username);
  });
  return keyed.map((k) => k.item);
}

function urlParts(url) {
  try {
    const parsed = new URL(url);
    return { origin: parsed.origin, host: parsed.host };
  } catch {
    return null;
  }
}

// The site group of a login: its title and the origin of its URL; none
// without a URL and for other kinds.
export function groupKey(item) {
  if (!item.record || acctKindOf(item) !== 'login') return null;
  const url = text(item.record.url).trim();
  if (!url) return null;
  const parts = urlParts(url);
  return `${text(item.record.title).trim().toLowerCase()}\n${parts ? parts.origin : url.toLowerCase()}`;
}

// Sorted items as list entries: consecutive items with the same group key,
// two or more, form {group, key, members}; the rest {item}.
export function groupItems(sorted) {
  return groupKeyed(sorted.map(keyedItem));
}
// An item with what the list asks of it, each worked out once when first
// needed: its kind, its search text, and its group key (only ever asked
// when its neighbour has the same title: a site group's items share it).
function keyedItem(item) {
  return {
    item,
    kind: acctKindOf(item),
    title: item.record ? text(item.record.title).trim().toLowerCase() : null,
    text: null,
    group: undefined,
  };
}
function keyOf(k) {
  if (k.group === undefined) k.group = groupKey(k.item);
  return k.group;
}
function sameGroup(a, b) {
  return a.title !== null && a.title === b.title && keyOf(a) !== null && keyOf(a) === keyOf(b);
}
function groupKeyed(keyed) {
  const out = [];
  for (let i = 0; i < keyed.length; ) {
    let j = i + 1;
    while (j < keyed.length && sameGroup(keyed[i], keyed[j])) j += 1;
    if (j - i >= 2) out.push({ group: true, key: keyOf(keyed[i]), members: keyed.slice(i, j).map((k) => k.item) });
    else out.push({ item: keyed[i].item });
    i = j;
  }
  return out;
}

// The items of one load, sorted once: a keystroke then only filters them (a
// vault may hold ten thousand items, and the list follows every keystroke).
export function indexItems(items) {
  const keyed = sortItems(items).map(keyedItem);
  return {
    // The items that pass the filter and the search as list entries, and
    // how many items that is.
    visible(filter, search) {
      const needle = needleOf(search);
      const passed = keyed.filter((k) => {
        if (filter && k.kind !== filter) return false;
        if (!needle) return true;
        k.text ??= searchText(k.item);
        return k.text.includes(needle);
      });
      return { count: passed.length, entries: groupKeyed(passed) };
    },
  };
}

// The line under a group's head.
export function groupLine(members) {
  const url = text(members[0].record.url);
  const parts = urlParts(url);
  return `${members.length} 个账号 · ${parts ? parts.host : url}`;
}

export function countLine(visible, total) {
  return `· 显示 ${visible} / ${total}`;
}

export function noMatchHint(filter, search) {
  const parts = [];
  if (filter) parts.push(`类型：${kindName(filter)}`);
  const needle = search.trim();
  if (needle) parts.push(`「${needle}」`);
  return parts.join(' · ');
}

// Reads the form's values into a record. `values` maps field keys to texts.
export function buildRecord(kind, title, values, now = new Date()) {
  const record = {
    title: title.trim(),
    kind,
    extra: {},
    username: '',
    password: '',
    url: '',
    notes: '',
    updated_at: now.toISOString(),
  };
  for (const field of ACCT_KINDS[kind].fields) {
    const value = text(values[field.key]);
    if (kind === 'login' && !field.extra) record[field.key] = value;
    else if (value !== '' || kind !== 'login') record.extra[field.key] = value;
  }
  return record;
}

// The form's checks: {title, fields: {key: sentence}, first} with the first
// sentence, or null when the form may be saved.
export function checkForm(kind, title, values) {
  const out = { title: null, fields: {}, first: null };
  if (!title.trim()) out.title = '名称不能为空。';
  for (const field of ACCT_KINDS[kind].fields) {
    if (field.required && !text(values[field.key]).trim()) out.fields[field.key] = `${field.label}不能为空。`;
  }
  out.first = out.title ?? Object.values(out.fields)[0] ?? null;
  return out.first === null ? null : out;
}

// Password checks of registration, recovery and the change dialog.
export function checkNewMaster(master, confirm, { changing = false } = {}) {
  const word = changing ? '新主密码' : '主密码';
  if ([...master].length < 12) return `${word}至少需要 12 个字符。`;
  if (master !== confirm) return `两次输入的${word}不一致。`;
  return null;
}

// Six digits as two groups of three; other lengths unchanged.
export function totpDisplay(code) {
  const c = text(code);
  return /^\d{6}$/.test(c) ? `${c.slice(0, 3)} ${c.slice(3)}` : c;
}
export function totpSeconds(remaining) {
  return { text: `${remaining} 秒`, urgent: Number(remaining) <= 5 };
}

// A live value (the one-time code) asked for at once and every `periodMs`.
// An answer is used only while `current()` holds; no new question goes out
// while one is unanswered; a failure stops this refresher alone, so a late
// answer about an item no longer open cannot stop the open item's refresh.
export function startRefresh({ ask, current, show, fail, periodMs = 1000, timers = globalThis }) {
  let timer = null;
  let asking = false;
  const stop = () => {
    if (timer !== null) timers.clearInterval(timer);
    timer = null;
  };
  const tick = async () => {
    if (!current()) {
      stop();
      return;
    }
    if (asking) return;
    asking = true;
    try {
      const answer = await ask();
      if (current()) show(answer);
    } catch (e) {
      if (current()) {
        fail(e);
        stop();
      }
    } finally {
      asking = false;
    }
  };
  timer = timers.setInterval(tick, periodMs);
  tick();
  return {
    stop,
    get running() {
      return timer !== null;
    },
  };
}

export function syncNotice(summary) {
  const conflicts = Array.isArray(summary.conflicts) ? summary.conflicts.length : Number(summary.conflicts) || 0;
  return {
    text: `同步完成：推送 ${summary.pushed}，拉取 ${summary.pulled}，冲突 ${conflicts}。`,
    error: conflicts > 0,
  };
}

export function importNotice(result) {
  const parts = [`已从 ${result.format} 导入 ${result.count} 条`];
  const skipped = result.skipped || [];
  const failed = result.failed || [];
  if (skipped.length) {
    parts.push(`跳过 ${skipped.length} 条：${skipped.slice(0, 3).join('；')}${skipped.length > 3 ? '…' : ''}`);
  }
  if (failed.length) parts.push(`${failed.length} 条写入失败：${failed.slice(0, 2).join('；')}`);
  return { text: `${parts.join('。')}。`, error: failed.length > 0 };
}

export function exportNotice(result) {
  return `已导出 ${result.count} 条明文，迁移完成后请删除文件。`;
}

function localTime(seconds) {
  const d = new Date(Number(seconds) * 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function accountDeviceLine(device, format = localTime) {
  const created = device.created_at ? text(device.created_at) : '—';
  const active = device.last_active ? format(device.last_active) : '—';
  return `创建 ${created} · 最近活跃 ${active}${device.revoked ? ' · 已吊销' : ''}`;
}

// The right side of a shared vault's navigation row.
export function vaultNavLine(vault) {
  if (vault.openable === false) return '待对方重新共享';
  return `${vault.member_count} 人${vault.access === 'read' ? ' · 只读' : ''}`;
}

export function memberLine(member) {
  if (member.role === 'owner') return '所有者';
  if (!member.has_identity) return '对方还没登录过新版客户端，无法共享密钥';
  if (!member.has_wrap) return '待重新共享密钥';
  return member.access === 'read' ? '只读' : '可编辑';
}

// One side of a conflict as lines of text; secret values masked.
export function conflictSideLines(side) {
  if (!side) return ['（无）'];
  if (side.state === 'deleted') return ['（已删除）'];
  if (side.state === 'sealed' || !side.record) return ['（无法解密）'];
  const record = side.record;
  const kind = own(ACCT_KINDS, record.kind) ? record.kind : 'login';
  const lines = [`名称：${text(record.title) || '—'}`, `类型：${kindName(kind)}`];
  for (const field of ACCT_KINDS[kind].fields) {
    const value = fieldValue(record, kind, field);
    lines.push(`${field.label}：${value ? (field.secret ? '••••••••' : value) : '—'}`);
  }
  return lines;
}

export function conflictTitle(row) {
  const pick = (side) => (side && side.record && text(side.record.title)) || '';
  return pick(row.local) || pick(row.server) || '条目冲突';
}

// ---- biometrics and the automatic prompt ----

export const BIOMETRIC_DEFAULT = Object.freeze({
  available: false,
  enabled: false,
  email: null,
  reason: '',
  kind: null,
  name: 'Touch ID',
  label: '用 Touch ID 解锁',
});

export function biometricFor(status, email) {
  const wanted = text(email).trim().toLowerCase();
  return Boolean(status.available && status.enabled && wanted && text(status.email) === wanted);
}

// The prompt comes once per lock, only with the window in front.
export function shouldAutoTouch(s) {
  return !s.prompted && !s.touchBusy && !s.busy && !s.signedIn && s.unlockShown && s.ready && s.focused;
}

// The preference box is usable only while biometric unlock can be used or is
// on (ticking it otherwise could only fail).
export function bioBoxUsable(status) {
  return Boolean(status.available || status.enabled);
}

// ---- account actions ----

export const IDLE_LOCKED_TEXT = '账号会话已因闲置锁定，请重新登录。';
export function acctIdleLocked(e) {
  return errorText(e).includes('账号会话已因闲置锁定');
}

// The account action's error road: a session the back end ended while the
// page is signed in shows the lock screens first (an idle expiry with its
// reason); then the error goes on as its sentence.
export function createAcctAction({ run, signedIn, onLocked, sentence }) {
  return (fn) =>
    run(async () => {
      try {
        return await fn();
      } catch (e) {
        if (signedIn()) {
          if (acctIdleLocked(e)) onLocked(IDLE_REASON);
          else if (acctSessionLost(e)) onLocked(null);
        }
        throw sentence(e);
      }
    });
}

// ---- preferences ----

export const BROWSER_QUERY_NOTICES = Object.freeze({
  listening: '浏览器通道已在监听。',
  allowed: '已提供账号。',
  credentials_provided: '已提供账号与密码，请在浏览器确认填充结果。',
  saved: '已保存到 Quillet。',
  cancelled: '已取消。',
  timeout: '未收到浏览器请求。',
  unavailable: '请求已失效。',
  signed_out: '桌面端未登录账号。',
  channel_status: '浏览器通道已就绪。',
});
export function browserQueryNotice(answer) {
  return own(BROWSER_QUERY_NOTICES, answer) ? BROWSER_QUERY_NOTICES[answer] : '本次查询已结束。';
}
