// The authorisation screens' rules that need no document: callback address
// rules, callback building, deep-link parsing, the approval-key fingerprint
// (digest injected), countdowns, and the texts of request, grant and client
// rows and of the client registration form. Nothing here may touch
// `document`: node imports this module to test it.
import { ACCT_KINDS, fieldValue } from './account_logic.js';

const text = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

export const OP_LABELS = Object.freeze({
  pick_item: '请你选一个条目',
  get_item: '读取一条条目',
  list_items: '读取条目列表',
  create_item: '请你新建条目',
  update_item: '请你批准修改',
});
export const CARD_KINDS = Object.freeze(['login', 'credit_card', 'bank_card', 'api_key', 'server', 'secure_note']);
export const PLATFORM_NAMES = Object.freeze({ ios: 'iOS', macos: 'macOS', web: 'Web', server: '服务端' });

export const BAD_REDIRECT = '授权链接的回调地址不合法，没有打开。';

// ---- callback addresses ----

// Whether a callback address may ever be opened.
export function redirectShapeOk(address) {
  if (typeof address !== 'string' || !address || address.length > 500 || /\s/.test(address)) return false;
  const at = address.indexOf('://');
  if (at <= 0) return false;
  const scheme = address.slice(0, at);
  if (!/^[A-Za-z][A-Za-z0-9+.-]*$/.test(scheme)) return false;
  const lower = scheme.toLowerCase();
  const rest = address.slice(at + 3);
  if (lower === 'https') return /^[^/?#]/.test(rest);
  if (lower === 'http') return /^(127\.0\.0\.1|localhost)(:\d+)?(\/|$)/.test(rest);
  if (lower === 'quillet') return false;
  return /^[a-z][a-z0-9+.-]{1,63}:\/\/\S{1,400}$/.test(address);
}

// Whether a callback address fits the client's type before any card shows: a
// public client calls back to its own custom scheme, a confidential one to
// https or loopback http, as registration requires. "#" never fits: the
// parameters could not follow it.
export function redirectFitsClient(address, clientType) {
  if (!redirectShapeOk(address) || address.includes('#') || address.includes('*')) return false;
  const scheme = address.slice(0, address.indexOf('://')).toLowerCase();
  const web = scheme === 'https' || scheme === 'http';
  if (clientType === 'public') return !web;
  if (clientType === 'confidential') return web;
  return false;
}

// The callback URL: parameters without a value are left out; "&" after an
// address that already has a query.
export function callbackUrl(address, params) {
  const query = Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`)
    .join('&');
  if (!query) return address;
  return `${address}${address.includes('?') ? '&' : '?'}${query}`;
}

// ---- deep links ----

const B64URL43 = /^[A-Za-z0-9_-]{43}$/;
const REQUEST_ID = /^[0-9A-Fa-f-]{36}$/;

// {ok: true, link} or {ok: false, message, callback (address or null), params}.
export function parseDeepLink(raw) {
  let url;
  try {
    url = new URL(String(raw));
  } catch {
    return { ok: false, message: '无法识别的 Quillet 链接。', callback: null };
  }
  if (url.protocol.toLowerCase() !== 'quillet:') return { ok: false, message: '无法识别的 Quillet 链接。', callback: null };
  const kind = (url.host || url.pathname.replace(/^\/+/, '')).toLowerCase();
  if (kind !== 'authorize' && kind !== 'request') return { ok: false, message: '不支持的 Quillet 链接。', callback: null };
  const get = (key) => (url.searchParams.get(key) ?? '').trim();
  const link = {
    kind,
    raw: String(raw),
    clientId: get('client_id'),
    redirect: get('redirect_uri'),
    state: get('state'),
  };
  if (kind === 'authorize') {
    link.approvalKey = get('approval_key');
    link.sealKey = get('seal_key');
    link.codeChallenge = get('code_challenge');
    link.codeChallengeMethod = get('code_challenge_method');
  } else {
    link.requestId = get('id');
  }
  const redirectOk = redirectShapeOk(link.redirect);
  const fail = (message) => ({
    ok: false,
    message,
    callback: redirectOk ? link.redirect : null,
    params: failureParams(link),
  });
  if (!link.clientId || link.clientId.length > 100 || !/^[A-Za-z0-9_.-]+$/.test(link.clientId)) {
    return fail('授权链接缺少应用标识。');
  }
  if (!redirectOk) return { ok: false, message: BAD_REDIRECT, callback: null };
  if (!link.state || link.state.length > 512) return fail('授权链接缺少 state。');
  if (kind === 'authorize') {
    if (!B64URL43.test(link.approvalKey)) return fail('授权链接的审批钥不合法。');
    if (link.sealKey && !B64URL43.test(link.sealKey)) return fail('授权链接的密封公钥不合法。');
    if ((link.codeChallenge && !B64URL43.test(link.codeChallenge)) || (link.codeChallengeMethod && link.codeChallengeMethod !== 'S256')) {
      return fail('授权链接的 PKCE 校验值不合法。');
    }
  } else if (!REQUEST_ID.test(link.requestId)) {
    return fail('链接缺少请求编号。');
  }
  return { ok: true, link };
}

function failureParams(link) {
  const params = { ql: link.kind, error: 'invalid_request', state: link.state };
  if (link.kind === 'request' && link.requestId) params.request_id = link.requestId;
  return params;
}

// The parameters every callback of a link starts with.
export function baseParams(link) {
  return link.kind === 'request'
    ? { ql: 'request', request_id: link.requestId, state: link.state }
    : { ql: 'authorize', state: link.state };
}

// ---- the approval key's fingerprint ----

export function base64urlBytes(value) {
  if (typeof value !== 'string' || !/^[A-Za-z0-9_-]*$/.test(value) || value.length % 4 === 1) return null;
  const b64 = value.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(value.length / 4) * 4, '=');
  try {
    const bin = atob(b64);
    return Uint8Array.from(bin, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

// The first 8 bytes of SHA-256 of the 32-byte key as 16 lower-case hex
// digits; `digest(bytes)` answers the SHA-256 as an ArrayBuffer. Throws
// "invalid_public_key" for a key that is not 32 bytes.
export async function keyFingerprint(key, digest) {
  const bytes = base64urlBytes(key);
  if (!bytes || bytes.length !== 32) throw new Error('invalid_public_key');
  const hash = new Uint8Array(await digest(bytes));
  return [...hash.slice(0, 8)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// ---- countdowns and request rows ----

// The card's countdown from expires_at: {text, warning, expired}; null for a
// time that does not parse.
export function countdown(expiresAt, nowMs) {
  const at = Date.parse(expiresAt);
  if (Number.isNaN(at)) return null;
  const left = Math.max(0, Math.floor((at - nowMs) / 1000));
  return {
    text: `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')} 后过期`,
    warning: left <= 60,
    expired: left <= 0,
  };
}

export function minutesLeft(expiresAt, nowMs) {
  const at = Date.parse(expiresAt);
  if (Number.isNaN(at)) return null;
  return Math.max(0, Math.ceil((at - nowMs) / 60000));
}

const FINISHED = { completed: '完成', denied: '拒绝', cancelled: '取消', expired: '过期' };
// A request that is no longer pending nor approved: the status the client
// hears and the notice.
export function finishedRequest(state) {
  const status = Object.prototype.hasOwnProperty.call(FINISHED, state) ? state : 'expired';
  return { status, notice: `该请求已${FINISHED[status]}。` };
}

export function requestLine(request, nowMs) {
  const parts = [OP_LABELS[request.op] ?? text(request.op)];
  parts.push(text(request.vault_name) || (request.op === 'pick_item' ? '全部授权库' : '共享库'));
  parts.push(request.state === 'approved' ? '已批准，待执行' : '等待处理');
  if (request.reason) parts.push(text(request.reason));
  const minutes = minutesLeft(request.expires_at, nowMs);
  if (minutes !== null) parts.push(`${minutes} 分钟后过期`);
  return parts.join(' · ');
}

// A request the user only needs to send: an approved read, or a trusted one.
export function readWithoutCard(request) {
  return (request.op === 'get_item' || request.op === 'list_items') && (request.state === 'approved' || request.policy === 'trust');
}

export function vaultLabel(vault) {
  return text(vault.name) || (vault.kind === 'personal' ? '个人库' : '共享库');
}

export function grantLine(grant) {
  const vaults = (grant.vaults || [])
    .map((v) => `${vaultLabel(v)} · ${v.mode === 2 ? '服务端模式（已停用新建）' : '设备模式'}`)
    .join('；');
  const parts = [vaults];
  const sealed = 'has_seal_key' in grant ? grant.has_seal_key : 'seal_public_key' in grant ? Boolean(grant.seal_public_key) : null;
  if (sealed !== null) parts.push(sealed ? '密封钥已就位' : '无密封钥，无法执行请求');
  return parts.filter((p) => p).join(' · ');
}

export function clientTypeBadge(type) {
  if (type === 'public') return '公开客户端';
  if (type === 'confidential') return '机密客户端';
  return null;
}

export function clientLine(client) {
  const status = client.platform_disabled ? '平台已停用' : client.disabled ? '已停用' : '正常';
  const platforms = (client.platforms || []).map((p) => PLATFORM_NAMES[p] ?? p).join(' / ');
  const parts = [text(client.client_id), status, platforms, `授权 ${client.active_grants ?? 0}`];
  if (client.client_type === 'confidential') parts.push(client.has_seal_key ? '密封钥已登记' : '无密封钥');
  return parts.join(' · ');
}

// ---- brands ----

export function brandColor(brand) {
  const c = brand && text(brand.color);
  return /^#[0-9A-Fa-f]{6}$/.test(c) ? c : null;
}
export function brandLogo(brand) {
  const u = brand && text(brand.logo_url);
  return u.startsWith('https://') && u.length <= 500 ? u : null;
}
export function brandInitial(name) {
  const first = [...text(name).trim()][0];
  return first ? first.toUpperCase() : 'Q';
}
export function homepageHost(brand) {
  try {
    return new URL(text(brand && brand.homepage)).host || null;
  } catch {
    return null;
  }
}

// ---- the client registration form ----

// The body of `account_oauth_register_client` from the form, or throws the
// first sentence the form fails with.
export function clientRegistration(form) {
  const name = text(form.name).trim();
  const count = [...name].length;
  if (count < 1 || count > 100) throw new Error('名称为 1–100 个字符。');
  const uris = text(form.redirects).split('\n').map((l) => l.trim()).filter((l) => l);
  if (uris.length < 1 || uris.length > 10) throw new Error('回调地址 1–10 个，每行一个。');
  const confidential = form.clientType === 'confidential';
  for (const uri of uris) {
    if (confidential) {
      const ok = !uri.includes('*') && (/^https:\/\/[^/?#\s]/.test(uri) || /^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?(\/|$)/.test(uri)) && redirectShapeOk(uri);
      if (!ok) throw new Error(`机密客户端的回调地址须是 https（或本机 http），不接受：${uri}`);
    } else {
      const scheme = uri.includes('://') ? uri.slice(0, uri.indexOf('://')).toLowerCase() : '';
      const ok = !uri.includes('*') && !['http', 'https', 'quillet'].includes(scheme) && redirectShapeOk(uri);
      if (!ok) throw new Error(`公开客户端的回调地址须是自定义 scheme（如 com.example.ai://quillet/callback），不接受：${uri}`);
    }
  }
  const color = text(form.color).trim();
  const logo = text(form.logo).trim();
  const homepage = text(form.homepage).trim();
  if (color && !/^#[0-9A-Fa-f]{6}$/.test(color)) throw new Error('品牌色格式为 #RRGGBB。');
  if (logo && (!logo.startsWith('https://') || logo.length > 500)) throw new Error('图标地址须是 https，且不超过 500 字符。');
  if (homepage && (!/^https?:\/\//.test(homepage) || homepage.length > 500)) throw new Error('主页须是网址。');
  const seal = text(form.sealKey).trim();
  if (confidential && seal) {
    const bytes = B64URL43.test(seal) ? base64urlBytes(seal) : null;
    if (!bytes || bytes.length !== 32) throw new Error('密封公钥须是 32 字节的 base64url（43 个字符）。');
  }
  const body = {
    name,
    description: text(form.description).trim(),
    client_type: confidential ? 'confidential' : 'public',
    platforms: [...(form.platforms || [])],
    redirect_uris: uris,
  };
  if (color || logo || homepage) {
    body.brand = {};
    if (color) body.brand.color = color.toUpperCase();
    if (logo) body.brand.logo_url = logo;
    if (homepage) body.brand.homepage = homepage;
  }
  if (confidential && seal) body.seal_public_key = seal;
  return body;
}

// ---- the consent and update cards ----

export function authorizeBody(link, vaultIds, policy) {
  const body = {
    client_id: link.clientId,
    redirect_uri: link.redirect,
    state: link.state,
    approval_key_public: link.approvalKey,
    policy,
    selections: vaultIds.map((vault_id) => ({ vault_id, mode: 1 })),
  };
  if (link.sealKey) body.seal_public_key = link.sealKey;
  if (link.codeChallenge) {
    body.code_challenge = link.codeChallenge;
    body.code_challenge_method = link.codeChallengeMethod || 'S256';
  }
  return body;
}

const TOP_NAMES = Object.freeze({ title: '名称', username: '账号', password: '密码', url: '网址', notes: '备注' });

// The rows of the update card: {key, label, current, proposed, secret}.
export function updateRows(review) {
  const record = (review.item && review.item.record) || {};
  const kind = Object.prototype.hasOwnProperty.call(ACCT_KINDS, record.kind) ? record.kind : 'login';
  const patch = review.patch && typeof review.patch === 'object' ? review.patch : {};
  const keys = Array.isArray(review.fields) && review.fields.length ? review.fields : Object.keys(patch);
  const extra = record.extra && typeof record.extra === 'object' ? record.extra : {};
  return keys.map((key) => {
    const field = ACCT_KINDS[kind].fields.find((f) => f.key === key);
    const label = kind === 'login' ? TOP_NAMES[key] ?? field?.label ?? key : field?.label ?? TOP_NAMES[key] ?? key;
    let current;
    if (key === 'title') current = text(record.title);
    else if (field) current = fieldValue(record, kind, field);
    else if (key in TOP_NAMES && !(key in extra)) current = text(record[key]);
    else current = text(extra[key]);
    return {
      key,
      label,
      current,
      proposed: text(patch[key]),
      secret: key === 'password' || Boolean(field && field.secret),
    };
  });
}

// 6 to 12 dots by length.
export function maskedDots(value) {
  return '•'.repeat(Math.min(12, Math.max(6, [...text(value)].length)));
}
