// The authorisation screens' DOM-free rules: which callbacks may open, how
// they are built, how links parse, the approval key's fingerprint, countdowns
// and the client registration form.
import test from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';

import {
  authorizeBody, callbackUrl, clientLine, clientRegistration, countdown, finishedRequest, grantLine,
  keyFingerprint, maskedDots, parseDeepLink, readWithoutCard, redirectFitsClient, redirectShapeOk,
  requestLine, updateRows,
} from '../../ui/oauth_logic.js';

const KEY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const sha256 = (bytes) => webcrypto.subtle.digest('SHA-256', bytes);

test('callback addresses open only when they pass the rules', () => {
  const table = [
    ['https://app.example/cb', true],
    ['https://', false],
    ['https:///path', false],
    ['HTTPS://app.example/cb', true],
    ['http://127.0.0.1:8123/cb', true],
    ['http://localhost/cb', true],
    ['http://localhost', true],
    ['http://localhost.evil.example/cb', false],
    ['http://app.example/cb', false],
    ['com.example.ai://quillet/callback', true],
    ['Com.Example.AI://quillet/callback', false], // a custom scheme must be lower case
    ['quillet://authorize', false],
    ['QUILLET://x', false],
    ['no-scheme/at/all', false],
    ['a://x', false], // too short a scheme
    ['com.example.ai://', false],
    ['com.example.ai://has space', false],
    ['', false],
    [`https://app.example/${'a'.repeat(480)}`, true],
    [`https://app.example/${'a'.repeat(481)}`, false],
  ];
  for (const [address, ok] of table) assert.equal(redirectShapeOk(address), ok, address);
});

test('an address must also fit the client type, and never carries "#"', () => {
  const table = [
    ['com.example.ai://cb', 'public', true],
    ['https://app.example/cb', 'public', false],
    ['https://app.example/cb', 'confidential', true],
    ['http://127.0.0.1:9/cb', 'confidential', true],
    ['com.example.ai://cb', 'confidential', false],
    ['https://app.example/cb#frag', 'confidential', false],
    ['com.example.ai://cb', 'unknown', false],
  ];
  for (const [address, type, ok] of table) assert.equal(redirectFitsClient(address, type), ok, `${type} ${address}`);
});

test('callbacks append encoded parameters after "?" or "&" and leave out absent ones', () => {
  assert.equal(
    callbackUrl('com.example.ai://cb', { ql: 'authorize', code: 'a b&c', state: 's/1', error: undefined, x: '' }),
    'com.example.ai://cb?ql=authorize&code=a%20b%26c&state=s%2F1',
  );
  assert.equal(callbackUrl('https://app.example/cb?from=q', { ql: 'request', status: 'completed', request_id: null }),
    'https://app.example/cb?from=q&ql=request&status=completed');
});

test('links parse in order, keeping the callback only when its address passed', () => {
  const good = `quillet://authorize?client_id=app.one&redirect_uri=${encodeURIComponent('com.example.ai://cb')}&state=s1&approval_key=${KEY}`;
  const parsed = parseDeepLink(good);
  assert.equal(parsed.ok, true);
  assert.deepEqual(
    { kind: parsed.link.kind, clientId: parsed.link.clientId, redirect: parsed.link.redirect, state: parsed.link.state },
    { kind: 'authorize', clientId: 'app.one', redirect: 'com.example.ai://cb', state: 's1' },
  );
  const request = parseDeepLink(`quillet:request?client_id=app.one&redirect_uri=https%3A%2F%2Fa.example%2Fcb&state=s&id=${ID}`);
  assert.equal(request.ok, true);
  assert.equal(request.link.requestId, ID);

  const cb = encodeURIComponent('com.example.ai://cb');
  const table = [
    ['not a url', '无法识别的 Quillet 链接。', null],
    ['https://authorize?client_id=a', '无法识别的 Quillet 链接。', null],
    ['quillet://unlock', '不支持的 Quillet 链接。', null],
    [`quillet://authorize?client_id=a%20b&redirect_uri=${cb}&state=s&approval_key=${KEY}`, '授权链接缺少应用标识。', 'com.example.ai://cb'],
    [`quillet://authorize?client_id=a&redirect_uri=${encodeURIComponent('http://evil.example/cb')}&state=s&approval_key=${KEY}`,
      '授权链接的回调地址不合法，没有打开。', null],
    [`quillet://authorize?client_id=a&redirect_uri=${cb}&state=&approval_key=${KEY}`, '授权链接缺少 state。', 'com.example.ai://cb'],
    [`quillet://authorize?client_id=a&redirect_uri=${cb}&state=s&approval_key=${KEY.slice(1)}`, '授权链接的审批钥不合法。', 'com.example.ai://cb'],
    [`quillet://authorize?client_id=a&redirect_uri=${cb}&state=s&approval_key=${KEY}&seal_key=short`, '授权链接的密封公钥不合法。', 'com.example.ai://cb'],
    [`quillet://authorize?client_id=a&redirect_uri=${cb}&state=s&approval_key=${KEY}&code_challenge=${KEY}&code_challenge_method=plain`,
      '授权链接的 PKCE 校验值不合法。', 'com.example.ai://cb'],
    [`quillet://request?client_id=a&redirect_uri=${cb}&state=s&id=123`, '链接缺少请求编号。', 'com.example.ai://cb'],
  ];
  for (const [link, message, callback] of table) {
    const failed = parseDeepLink(link);
    assert.equal(failed.ok, false, link);
    assert.equal(failed.message, message, link);
    assert.equal(failed.callback, callback, link);
  }
  // What a client hears about a bad request link names the request.
  const bad = parseDeepLink(`quillet://request?client_id=a&redirect_uri=${cb}&state=s9&id=123`);
  assert.deepEqual(bad.params, { ql: 'request', error: 'invalid_request', state: 's9', request_id: '123' });
});

test('the fingerprint is the first 8 bytes of the key digest; other lengths fail', async () => {
  assert.equal(await keyFingerprint(KEY, sha256), '630dcd2966c43366');
  assert.equal(await keyFingerprint('A'.repeat(43), sha256), '66687aadf862bd77');
  await assert.rejects(keyFingerprint(KEY.slice(0, 42), sha256), /invalid_public_key/);
  await assert.rejects(keyFingerprint('+'.repeat(43), sha256), /invalid_public_key/);
});

test('the countdown turns to the warning colour at 1:00 and expires at 0:00', () => {
  const at = '2026-01-01T00:10:00Z';
  const t = Date.parse(at);
  assert.deepEqual(countdown(at, t - 61000), { text: '1:01 后过期', warning: false, expired: false });
  assert.deepEqual(countdown(at, t - 60000), { text: '1:00 后过期', warning: true, expired: false });
  assert.deepEqual(countdown(at, t - 9000), { text: '0:09 后过期', warning: true, expired: false });
  assert.deepEqual(countdown(at, t + 5000), { text: '0:00 后过期', warning: true, expired: true });
  assert.equal(countdown('soon', t), null);
});

test('request, grant and client rows read as sentences', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  assert.equal(
    requestLine({ op: 'pick_item', state: 'pending', reason: '填写表单', expires_at: '2026-01-01T00:04:01Z' }, now),
    '请你选一个条目 · 全部授权库 · 等待处理 · 填写表单 · 5 分钟后过期',
  );
  assert.equal(requestLine({ op: 'get_item', state: 'approved', vault_name: '个人', expires_at: 'x' }, now),
    '读取一条条目 · 个人 · 已批准，待执行');
  assert.equal(grantLine({ vaults: [{ name: '', kind: 'personal', mode: 1 }, { name: '研发', kind: 'shared', mode: 2 }], has_seal_key: false }),
    '个人库 · 设备模式；研发 · 服务端模式（已停用新建） · 无密封钥，无法执行请求');
  assert.equal(clientLine({ client_id: 'c1', client_type: 'confidential', platforms: ['server', 'web'], has_seal_key: true }),
    'c1 · 正常 · 服务端 / Web · 授权 0 · 密封钥已登记');
  assert.deepEqual(finishedRequest('denied'), { status: 'denied', notice: '该请求已拒绝。' });
  assert.deepEqual(finishedRequest('weird'), { status: 'expired', notice: '该请求已过期。' });
  assert.equal(readWithoutCard({ op: 'get_item', state: 'pending', policy: 'trust' }), true);
  assert.equal(readWithoutCard({ op: 'pick_item', state: 'approved', policy: 'trust' }), false);
});

test('client registration checks fields in order and builds the body', () => {
  const base = { name: ' 助手 ', description: ' d ', clientType: 'public', platforms: ['ios'], redirects: 'com.example.ai://cb\n\n' };
  assert.deepEqual(clientRegistration(base), {
    name: '助手', description: 'd', client_type: 'public', platforms: ['ios'], redirect_uris: ['com.example.ai://cb'],
  });
  const confidential = { ...base, clientType: 'confidential', redirects: 'https://a.example/cb\nhttp://localhost:8/cb',
    color: '#1d4ed8', homepage: 'https://a.example', sealKey: KEY };
  assert.deepEqual(clientRegistration(confidential).brand, { color: '#1D4ED8', homepage: 'https://a.example' });
  assert.equal(clientRegistration(confidential).seal_public_key, KEY);

  const table = [
    [{ name: '  ' }, '名称为 1–100 个字符。'],
    [{ redirects: '' }, '回调地址 1–10 个，每行一个。'],
    [{ redirects: Array(11).fill('com.example.ai://cb').join('\n') }, '回调地址 1–10 个，每行一个。'],
    [{ redirects: 'https://a.example/cb' }, '公开客户端的回调地址须是自定义 scheme（如 com.example.ai://quillet/callback），不接受：https://a.example/cb'],
    [{ redirects: 'com.example.ai://*' }, '公开客户端的回调地址须是自定义 scheme（如 com.example.ai://quillet/callback），不接受：com.example.ai://*'],
    [{ clientType: 'confidential', redirects: 'http://a.example/cb' }, '机密客户端的回调地址须是 https（或本机 http），不接受：http://a.example/cb'],
    [{ color: '#12345' }, '品牌色格式为 #RRGGBB。'],
    [{ logo: 'http://a.example/l.png' }, '图标地址须是 https，且不超过 500 字符。'],
    [{ homepage: 'a.example' }, '主页须是网址。'],
    [{ clientType: 'confidential', redirects: 'https://a.example/cb', sealKey: 'short' }, '密封公钥须是 32 字节的 base64url（43 个字符）。'],
  ];
  for (const [change, sentence] of table) {
    assert.throws(() => clientRegistration({ ...base, ...change }), { message: sentence }, JSON.stringify(change));
  }
});

test('the consent body carries mode-1 selections and S256 by default', () => {
  const link = { clientId: 'c', redirect: 'com.example.ai://cb', state: 's', approvalKey: KEY, sealKey: KEY, codeChallenge: KEY, codeChallengeMethod: '' };
  assert.deepEqual(authorizeBody(link, ['v1'], 'ask'), {
    client_id: 'c', redirect_uri: 'com.example.ai://cb', state: 's', approval_key_public: KEY, policy: 'ask',
    selections: [{ vault_id: 'v1', mode: 1 }], seal_public_key: KEY, code_challenge: KEY, code_challenge_method: 'S256',
  });
});

test('the update card labels fields and reads current values from the right place', () => {
  const rows = updateRows({
    item: { record: { kind: 'login', title: 'Mail', password: 'old', extra: { totp: 'K' } } },
    fields: [],
    patch: { title: 'Mail 2', password: 'newer', totp: 'K2' },
  });
  assert.deepEqual(rows.map((r) => [r.label, r.current, r.proposed, r.secret]), [
    ['名称', 'Mail', 'Mail 2', false], ['密码', 'old', 'newer', true], ['验证码密钥', 'K', 'K2', true],
  ]);
  const server = updateRows({ item: { record: { kind: 'server', title: 'db', extra: { host: 'h', auth: 'pw' } } }, fields: ['auth', 'port'], patch: { auth: 'x' } });
  assert.deepEqual(server.map((r) => [r.label, r.current, r.proposed, r.secret]), [['密码 / 密钥', 'pw', 'x', true], ['端口', '', '', false]]);
  assert.equal(maskedDots('ab'), '••••••');
  assert.equal(maskedDots('x'.repeat(40)), '••••••••••••');
});
