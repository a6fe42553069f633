// The account screens' DOM-free rules: subtitles, search, sorting and site
// groups, form checks, one-time codes, the sentences of sync, import, devices
// and members, biometric readiness, the automatic prompt, and the account
// action's road when the back end ended the session.
import test from 'node:test';
import assert from 'node:assert/strict';

import {
  acctMatches, acctSubtitle, biometricFor, bioBoxUsable, browserQueryNotice, buildRecord, checkForm,
  checkNewMaster, conflictSideLines, createAcctAction, groupItems, groupLine, importNotice, indexItems, memberLine,
  noMatchHint, shouldAutoTouch, sortItems, startRefresh, syncNotice, totpDisplay, totpSeconds, vaultNavLine,
} from '../../ui/account_logic.js';
import { acctError, createBusy } from '../../ui/logic.js';

const login = (title, username, url, id = title + username) => ({ id, record: { kind: 'login', title, username, url, extra: {} } });
const other = (kind, extra, title = kind) => ({ id: title, record: { kind, title, username: '', url: '', extra } });
const sealed = (id) => ({ id, record: null });

test('each kind has its subtitle, else its name', () => {
  const table = [
    [login('Mail', 'ann', 'https://mail.example'), 'ann · https://mail.example'],
    [login('Mail', '', ''), '网站账号'],
    [other('credit_card', { holder: 'Ann', card_number: '4111 1111 1111 1234' }), 'Ann · ****1234'],
    [other('credit_card', {}), '信用卡'],
    [other('bank_card', { bank_name: '招商银行', card_number: '6225880012345678' }), '招商银行 · ****5678'],
    [other('api_key', { service: 'OpenAI' }), 'OpenAI'],
    [other('server', { username: 'root', host: 'db.example', port: '22' }), 'root@db.example:22'],
    [other('server', { host: 'db.example' }), 'db.example'],
    [other('server', {}), '服务器主机'],
    [other('secure_note', { body: '一二三四五六七八九十'.repeat(4) }), '一二三四五六七八九十'.repeat(3)],
    [{ id: 'p', record: { kind: 'passkey', title: 'p', username: 'ann', extra: { rp_id: 'a.example' } } }, 'ann · a.example'],
    [{ id: 'x', record: { kind: 'mystery', title: 'x', username: 'u', url: '' } }, 'u'],
    [sealed('s'), '由其他密钥加密'],
  ];
  for (const [item, line] of table) assert.equal(acctSubtitle(item), line, JSON.stringify(item.record));
});

test('search covers title, kind name, username, URL and extra values; filters by kind', () => {
  const card = other('credit_card', { issuer: 'Harbour Bank' }, 'Travel');
  assert.equal(acctMatches(card, '', 'harbour'), true);
  assert.equal(acctMatches(card, '', '信用卡'), true);
  assert.equal(acctMatches(card, 'login', ''), false);
  assert.equal(acctMatches(login('Mail', 'Ann', 'https://m.example'), 'login', '  ANN '), true);
  assert.equal(acctMatches(sealed('s'), '', '解密'), true);
  assert.equal(acctMatches(sealed('s'), 'login', ''), true, 'an undecryptable item counts as login');
  assert.equal(acctMatches(sealed('s'), '', 'mail'), false);
});

test('three same-title logins on one origin group; logins without URL never do', () => {
  const items = sortItems([
    login('Mail', 'carol', 'https://mail.example/b'),
    sealed('s1'),
    login('mail', 'ann', 'https://mail.example/a'),
    login('Bank', 'x', ''),
    login('Mail', 'bob', 'https://mail.example'),
    login('Bank', 'y', ''),
  ]);
  assert.deepEqual(items.map((i) => (i.record ? `${i.record.title}/${i.record.username}` : 'sealed')),
    ['Bank/x', 'Bank/y', 'mail/ann', 'Mail/bob', 'Mail/carol', 'sealed']);
  const entries = groupItems(items);
  assert.equal(entries.length, 4);
  assert.equal(entries[0].item.record.username, 'x');
  assert.equal(entries[1].item.record.username, 'y');
  assert.equal(entries[2].members.length, 3);
  assert.equal(groupLine(entries[2].members), '3 个账号 · mail.example');
  assert.equal(entries[3].item.record, null);
  // Another origin is another group.
  assert.equal(groupItems(sortItems([login('Mail', 'a', 'https://a.example'), login('Mail', 'b', 'https://b.example')])).length, 2);
});

test('the indexed list shows what the plain rules show, for every filter and search', () => {
  const items = [
    login('Mail', 'carol', 'https://mail.example/b'),
    sealed('s1'),
    login('mail', 'ann', 'https://mail.example/a'),
    login(' Mail ', 'dan', 'https://mail.example/c'),
    login('Mail', 'erin', 'https://other.example'),
    login('Bank', 'x', ''),
    other('credit_card', { issuer: 'Harbour Bank' }, 'Travel'),
    other('secure_note', { body: 'mail server notes' }, 'Notes'),
  ];
  const index = indexItems(items);
  const names = (entries) => entries.map((e) => (e.group ? `[${e.members.map((m) => m.id).join(',')}]` : e.item.id));
  for (const [filter, search] of [['', ''], ['', 'mail'], ['login', ''], ['login', ' MAIL '], ['', '解密'], ['credit_card', 'bank'], ['', 'nothing']]) {
    const plain = items.filter((i) => acctMatches(i, filter, search));
    const shown = index.visible(filter, search);
    assert.equal(shown.count, plain.length, `${filter}/${search}`);
    assert.deepEqual(names(shown.entries), names(groupItems(sortItems(plain))), `${filter}/${search}`);
  }
  // One origin groups; another origin, and a title that sorts elsewhere
  // (its blanks count in the order), stand alone.
  assert.deepEqual(names(index.visible('login', '').entries).filter((n) => n.startsWith('[')), ['[mailann,Mailcarol]']);
});

test('form checks name the title and each blank required field', () => {
  assert.equal(checkForm('login', 'Mail', {}), null);
  const failed = checkForm('bank_card', ' ', { bank_name: '', card_number: ' ' });
  assert.equal(failed.first, '名称不能为空。');
  assert.deepEqual(failed.fields, { bank_name: '银行不能为空。', card_number: '卡号不能为空。' });
  assert.equal(checkForm('secure_note', 'n', { body: '' }).first, '正文不能为空。');
  assert.equal(checkNewMaster('short', 'short'), '主密码至少需要 12 个字符。');
  assert.equal(checkNewMaster('long enough pw', 'long enough px'), '两次输入的主密码不一致。');
  assert.equal(checkNewMaster('long enough pw', 'x', { changing: true }), '两次输入的新主密码不一致。');
  assert.equal(checkNewMaster('long enough pw', 'long enough pw'), null);
});

test('records keep login fields at the top level and other kinds in extra', () => {
  const now = new Date('2026-01-02T03:04:05Z');
  assert.deepEqual(buildRecord('login', ' Mail ', { url: 'u', username: 'n', password: 'p', notes: '', totp: 'K' }, now), {
    title: 'Mail', kind: 'login', extra: { totp: 'K' }, username: 'n', password: 'p', url: 'u', notes: '', updated_at: '2026-01-02T03:04:05.000Z',
  });
  const card = buildRecord('api_key', 'k', { service: 's', key: 'K' }, now);
  assert.deepEqual([card.username, card.password, card.extra], ['', '', { service: 's', key: 'K', secret: '', endpoint: '' }]);
});

test('one-time codes, sync, import, members and conflicts read as the screens show them', () => {
  assert.equal(totpDisplay('123456'), '123 456');
  assert.equal(totpDisplay('12345678'), '12345678');
  assert.deepEqual(totpSeconds(6), { text: '6 秒', urgent: false });
  assert.deepEqual(totpSeconds(5), { text: '5 秒', urgent: true });
  assert.deepEqual(syncNotice({ pushed: 1, pulled: 2, conflicts: ['a', 'b'] }), { text: '同步完成：推送 1，拉取 2，冲突 2。', error: true });
  assert.deepEqual(syncNotice({ pushed: 0, pulled: 0, conflicts: [] }).error, false);
  assert.deepEqual(importNotice({ format: 'Bitwarden JSON', count: 3, skipped: ['a', 'b', 'c', 'd'], failed: ['x', 'y', 'z'] }), {
    text: '已从 Bitwarden JSON 导入 3 条。跳过 4 条：a；b；c…。3 条写入失败：x；y。', error: true,
  });
  assert.deepEqual(importNotice({ format: 'CSV', count: 1, skipped: [], failed: [] }), { text: '已从 CSV 导入 1 条。', error: false });
  assert.equal(vaultNavLine({ member_count: 3, access: 'read', openable: true }), '3 人 · 只读');
  assert.equal(vaultNavLine({ member_count: 2, access: 'write', openable: false }), '待对方重新共享');
  assert.equal(memberLine({ role: 'owner' }), '所有者');
  assert.equal(memberLine({ role: 'member', has_identity: false, has_wrap: false }), '对方还没登录过新版客户端，无法共享密钥');
  assert.equal(memberLine({ role: 'member', has_identity: true, has_wrap: false }), '待重新共享密钥');
  assert.equal(memberLine({ role: 'member', has_identity: true, has_wrap: true, access: 'read' }), '只读');
  assert.equal(noMatchHint('bank_card', ' 招行 '), '类型：银行卡 · 「招行」');
  assert.deepEqual(conflictSideLines({ state: 'sealed' }), ['（无法解密）']);
  assert.deepEqual(conflictSideLines({ state: 'deleted' }), ['（已删除）']);
  assert.deepEqual(conflictSideLines(null), ['（无）']);
  assert.deepEqual(conflictSideLines({ state: 'live', record: { kind: 'bank_card', title: 'B', extra: { card_number: '1' } } }),
    ['名称：B', '类型：银行卡', '银行：—', '卡号：••••••••', '持卡人：—']);
});

test('biometrics are ready only for the recorded e-mail; the prompt comes once, in front', () => {
  const status = { available: true, enabled: true, email: 'ann@example.com' };
  assert.equal(biometricFor(status, ' Ann@Example.com '), true);
  assert.equal(biometricFor(status, 'bob@example.com'), false);
  assert.equal(biometricFor({ ...status, available: false }, 'ann@example.com'), false);
  assert.equal(bioBoxUsable({ available: false, enabled: false }), false);
  assert.equal(bioBoxUsable({ available: false, enabled: true }), true);
  const ready = { prompted: false, touchBusy: false, busy: false, signedIn: false, unlockShown: true, ready: true, focused: true };
  assert.equal(shouldAutoTouch(ready), true);
  for (const key of ['prompted', 'touchBusy', 'busy', 'signedIn']) assert.equal(shouldAutoTouch({ ...ready, [key]: true }), false, key);
  for (const key of ['unlockShown', 'ready', 'focused']) assert.equal(shouldAutoTouch({ ...ready, [key]: false }), false, key);
  assert.equal(browserQueryNotice('timeout'), '未收到浏览器请求。');
  assert.equal(browserQueryNotice('toString'), '本次查询已结束。');
});

test('a session the back end ended shows the lock screens before the sentence', async () => {
  // A scripted back end: each command answers from the script.
  const script = {
    account_items: () => Promise.reject('账号会话已因闲置锁定，请重新登录。'),
    account_sync: () => Promise.reject('账号会话已关闭，请重新登录。'),
    account_save: () => Promise.reject('sync_conflict_unresolved'),
  };
  const invoke = (cmd) => script[cmd]();
  const shown = [];
  let signedIn = true;
  const errors = [];
  const busy = createBusy({ onError: (e) => errors.push(String(e)) });
  const acctAction = createAcctAction({
    run: (fn) => busy.run(fn),
    signedIn: () => signedIn,
    onLocked: (reason) => {
      shown.push(reason);
      signedIn = false;
    },
    sentence: acctError,
  });

  await acctAction(() => invoke('account_items'));
  assert.deepEqual(shown, ['5 分钟无操作已锁定'], 'the idle text locks at once, with the idle reason');
  assert.deepEqual(errors, ['账号会话已因闲置锁定，请重新登录。']);

  signedIn = true;
  await acctAction(() => invoke('account_sync'));
  assert.deepEqual(shown, ['5 分钟无操作已锁定', null]);

  signedIn = true;
  await acctAction(() => invoke('account_save'));
  assert.equal(shown.length, 2, 'other errors leave the screen');
  assert.equal(errors[2], '该条目有未裁决的同步冲突，请先处理冲突。');
});

// Timers the test moves by hand, and questions it answers when it likes.
function manualRefresh() {
  const intervals = new Map();
  let next = 1;
  const timers = {
    setInterval: (fn) => {
      intervals.set(next, fn);
      return next++;
    },
    clearInterval: (id) => intervals.delete(id),
  };
  const tickAll = () => [...intervals.values()].forEach((fn) => fn());
  return { timers, tickAll, intervals };
}
function question() {
  let answer;
  let refuse;
  const promise = new Promise((ok, no) => {
    answer = ok;
    refuse = no;
  });
  return { promise, answer, refuse };
}
const settle = () => new Promise((resolve) => setImmediate(resolve));

test('a one-time code refresher asks once at a time and only its own failure stops it', async () => {
  const clock = manualRefresh();
  let open = 'a';
  const asked = { a: [], b: [] };
  const shown = { a: [], b: [] };
  const failed = { a: [], b: [] };
  const refresher = (id) => startRefresh({
    ask: () => {
      const q = question();
      asked[id].push(q);
      return q.promise;
    },
    current: () => open === id,
    show: (answer) => shown[id].push(answer),
    fail: (e) => failed[id].push(e),
    timers: clock.timers,
  });

  const a = refresher('a');
  assert.equal(asked.a.length, 1, 'asked at once');
  clock.tickAll();
  clock.tickAll();
  assert.equal(asked.a.length, 1, 'no new question while one is unanswered');
  asked.a[0].answer('123456');
  await settle();
  assert.deepEqual(shown.a, ['123456']);
  clock.tickAll();
  assert.equal(asked.a.length, 2);

  // Another item opens while a's second question is out; a's late failure
  // must neither show nor stop b.
  open = 'b';
  const b = refresher('b');
  asked.a[1].refuse('item_unavailable');
  asked.b[0].answer('654321');
  await settle();
  assert.deepEqual(failed.a, []);
  assert.equal(b.running, true);
  assert.deepEqual(shown.b, ['654321']);
  clock.tickAll();
  assert.equal(a.running, false, 'a stops at its first tick once its item is not open');
  assert.equal(asked.b.length, 2);

  // b's own failure while open shows and stops b.
  asked.b[1].refuse('item_unavailable');
  await settle();
  assert.deepEqual(failed.b, ['item_unavailable']);
  assert.equal(b.running, false);
  assert.equal(clock.intervals.size, 0);
});
