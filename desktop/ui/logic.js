// The page's rules that need no document: kind tables and row subtitles,
// error sentences, the busy lock, the banner's timing, the search delay, the
// activity ping, the draft answers and the platform texts. Nothing here may
// touch `document`: node imports this module to test it.

export const NAV_KINDS = Object.freeze({
  '': '全部条目',
  login: '网站账号',
  credit_card: '信用卡',
  bank_card: '银行卡',
  api_key: 'API 密钥',
  server: '服务器主机',
  secure_note: '安全笔记',
  passkey: '通行密钥',
});

// Sidebar kind to local kind; null where a local vault has no such kind.
export const LEGACY_KIND = Object.freeze({
  '': '',
  login: 'login',
  credit_card: null,
  bank_card: null,
  api_key: 'api_key',
  server: 'ssh',
  secure_note: 'note',
  passkey: null,
});

// Local kind to the name shown under a row and over the form.
export const LOCAL_NAMES = Object.freeze({
  login: '网站账号',
  api_key: 'API 密钥',
  ssh: '服务器主机',
  note: '安全笔记',
});

export const KIND_ICONS = Object.freeze({
  '': 'grid',
  login: 'globe',
  credit_card: 'card',
  bank_card: 'bank',
  api_key: 'key',
  server: 'terminal',
  secure_note: 'note',
  passkey: 'passkey',
});

export const BIO_ICONS = Object.freeze({
  touch_id: 'fingerprint',
  face_id: 'face-id',
  optic_id: 'optic-id',
});

const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

// The icon of a sidebar kind or of a local kind ("ssh" draws as a server).
export function kindIcon(kind) {
  const key = kind ?? '';
  if (own(KIND_ICONS, key)) return KIND_ICONS[key];
  for (const [nav, local] of Object.entries(LEGACY_KIND)) {
    if (nav !== '' && local === key) return KIND_ICONS[nav];
  }
  return 'globe';
}

export function bioIcon(kind) {
  return own(BIO_ICONS, kind) ? BIO_ICONS[kind] : 'fingerprint';
}

export function navTitle(kind) {
  return own(NAV_KINDS, kind ?? '') ? NAV_KINDS[kind ?? ''] : NAV_KINDS[''];
}

export function localKindOf(navKind) {
  return own(LEGACY_KIND, navKind ?? '') ? LEGACY_KIND[navKind ?? ''] : null;
}

// The line under a row's title: the username, else the URL, else the kind.
export function rowSubtitle(row) {
  if (row.username) return row.username;
  if (row.url) return row.url;
  return own(LOCAL_NAMES, row.kind) ? LOCAL_NAMES[row.kind] : row.kind;
}

export const ACCT_ERRORS = Object.freeze({
  invalid_credentials: '邮箱、主密码或 Secret Key 不正确。',
  invalid_code: '验证码不正确或已过期，请重新发送。',
  code_expired: '验证码已过期，请重新发送。',
  email_taken: '该邮箱已注册，请直接登录。',
  account_exists: '该邮箱已注册，请直接登录。',
  email_mismatch: '邮箱与当前账号不一致。',
  register_ticket_expired: '注册已过期，请重新发送验证码。',
  register_ticket_used: '注册已完成，请直接登录。',
  recovery_ticket_expired: '找回已过期，请重新发送验证码。',
  account_network_error: '网络请求失败，请检查网络后重试。',
  account_http_error: '服务器返回错误，请稍后重试。',
  account_request_error: '请求失败，请稍后重试。',
  sync_conflict_unresolved: '该条目有未裁决的同步冲突，请先处理冲突。',
  client_seal_key_missing: '该应用未登记结果密封公钥，无法执行。',
  item_not_found: '条目不存在或已变化，请刷新后重试。',
  item_unavailable: '条目当前无法解密。',
  vault_not_available: '该库当前不可用。',
  request_not_pending: '该请求已处理或已过期。',
  session_closed: '账号会话已关闭，请重新登录。',
  invalid_secret_key: 'Secret Key 格式不正确，请从应急包里复制完整的一行。',
  weak_password: '主密码至少需要 12 个字符。',
  conflict: '条目在审阅期间已有变化，这次修改没有保存。',
  patch_invalid: '修改补丁无法解开或与请求不符。',
  invalid_patch: '修改补丁无法解开或与请求不符。',
  unsupported_kind: '不支持的条目类型。',
  card_incomplete: '请补全必填项。',
  request_incomplete: '请求不完整，请刷新后重试。',
  request_not_found: '请求不存在或已过期。',
  not_found: '请求不存在或已过期。',
  client_not_found: '该应用不存在或已被停用。',
  client_disabled: '该应用已被停用。',
  redirect_uri_mismatch: '回调地址未登记。',
  invalid_redirect_uris: '回调地址不合法。',
  invalid_brand: '品牌信息不合法：颜色为 #RRGGBB，图标须是 https。',
  invalid_platforms: '平台只能是 iOS / macOS / Web / 服务端。',
  invalid_client_type: '客户端类型不正确。',
  seal_key_required: '公开客户端授权必须带密封公钥。',
  invalid_public_key: '公钥格式不正确（base64url 32 字节）。',
  invalid_approval_key: '审批钥不合法。',
  invalid_code_challenge: 'PKCE 校验值不合法。',
  code_challenge_required: '公开客户端授权必须带 PKCE 校验值。',
  mode_retired: '服务端模式已停止新建。',
  invalid_selections: '库选择不合法。',
  invalid_policy: '审批策略不正确。',
  invalid_input: '提交的内容不合法。',
  request_failed: '请求失败，请稍后重试。',
});

export function errorText(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}

export function acctError(e) {
  const text = errorText(e);
  return own(ACCT_ERRORS, text) ? ACCT_ERRORS[text] : text;
}

export function acctSessionLost(e) {
  const text = errorText(e);
  return text === 'session_closed' || text.includes('账号会话已关闭');
}

// The page-wide busy lock: one user action at a time. A call while one runs
// is dropped (answers undefined). A failure goes to `onError` as its text.
// Work deferred with `afterIdle` runs once the running action has ended.
export function createBusy({ onChange = () => {}, onError = () => {} } = {}) {
  let busy = false;
  let deferred = [];
  const lock = {
    get busy() {
      return busy;
    },
    async run(fn) {
      if (busy) return undefined;
      busy = true;
      onChange(true);
      try {
        return await fn();
      } catch (e) {
        await onError(e);
        return undefined;
      } finally {
        busy = false;
        onChange(false);
        const waiting = deferred;
        deferred = [];
        for (const work of waiting) work();
      }
    },
    afterIdle(work) {
      if (busy) deferred.push(work);
      else work();
    },
  };
  return lock;
}

// The banner's timing: a plain notice hides after 3200 ms, an error stays
// until replaced or clicked; every call cancels the pending hide.
export const NOTICE_MS = 3200;
export function createNotice({ show, hide, setTimer = setTimeout, clearTimer = clearTimeout }) {
  let timer = null;
  const cancel = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
  };
  return {
    notice(text, error = false) {
      cancel();
      if (!text) {
        hide();
        return;
      }
      show(String(text), Boolean(error));
      if (!error) {
        timer = setTimer(() => {
          timer = null;
          hide();
        }, NOTICE_MS);
      }
    },
    click() {
      cancel();
      hide();
    },
  };
}

// The search field's delay: each input restarts it; when it fires during an
// action the refresh runs as soon as the action ends, so the list never stays
// on an older text than the field shows.
export const SEARCH_DELAY_MS = 180;
export function createSearch({ busy, refresh, setTimer = setTimeout, clearTimer = clearTimeout }) {
  let timer = null;
  let waiting = false;
  const fire = () => {
    timer = null;
    if (busy.busy) {
      if (!waiting) {
        waiting = true;
        busy.afterIdle(() => {
          waiting = false;
          fire();
        });
      }
      return;
    }
    busy.run(refresh);
  };
  return {
    input() {
      if (timer !== null) clearTimer(timer);
      timer = setTimer(fire, SEARCH_DELAY_MS);
    },
    cancel() {
      if (timer !== null) clearTimer(timer);
      timer = null;
    },
  };
}

// Activity pings: at most one per 10 s, only while the local vault is unlocked.
export const PING_MS = 10000;
export function createPinger({ now, unlocked, ping }) {
  let last = -Infinity;
  return () => {
    if (!unlocked()) return false;
    const t = now();
    if (t - last <= PING_MS) return false;
    last = t;
    ping();
    return true;
  };
}

// The clear counter: a step notes it before awaiting and keeps its answer only
// when no clearing happened meanwhile and the vault is still unlocked.
export function createEpoch() {
  let epoch = 0;
  return {
    get value() {
      return epoch;
    },
    raise() {
      epoch += 1;
    },
    stale(noted, stillUnlocked) {
      return noted !== epoch || !stillUnlocked;
    },
  };
}

// Settling a draft before the form is replaced. `ask` shows the draft dialog
// and answers "keep", "discard" or "save"; true means the caller goes on.
export async function settleDraft({ dirty, epoch, unlocked, ask, save, discard }) {
  if (!dirty()) return true;
  const noted = epoch.value;
  const answer = await ask();
  if (epoch.stale(noted, unlocked())) return false;
  if (answer === 'save') return Boolean(await save());
  if (answer === 'discard') {
    discard();
    return true;
  }
  return false;
}

// Texts that differ off macOS.
export function platformText(text, mac) {
  if (mac) return text;
  return text
    .replaceAll('⌘ ', 'Ctrl+')
    .replace('偏好设置 (⌘,)', '偏好设置 (Ctrl+,)')
    .replace('我的 Mac', '我的电脑')
    .replace('例如：我的另一台 Mac', '例如：我的另一台电脑');
}

// The sentence of a transfer that finished.
export const TRANSFER_DONE = Object.freeze({
  backup: '密文备份已保存',
  export: '明文导出已保存，请在迁移完成后删除',
  import: '导入已完成',
  restore: '恢复已完成',
});
export function transferNotice(operation, count) {
  return `${TRANSFER_DONE[operation]}，共 ${count} 条。`;
}

// The line under a device's name.
export function deviceLine(device) {
  const head = device.current ? '当前设备 · ' : '';
  return `${head}${device.revoked ? '已撤销' : '有效'} · 版本 ${device.revision}`;
}
