// The page's DOM-free rules: kind tables and subtitles, error sentences, the
// busy lock, the banner's timing, the search delay, pings and drafts.
import test from 'node:test';
import assert from 'node:assert/strict';

import {
  acctError, acctSessionLost, createBusy, createEpoch, createNotice, createPinger, createSearch,
  kindIcon, localKindOf, navTitle, platformText, rowSubtitle, settleDraft, transferNotice,
} from '../../ui/logic.js';

// Timers the test fires by hand.
function fakeTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  return {
    setTimer(fn, ms) {
      const id = next++;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimer(id) {
      pending.delete(id);
    },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...pending]) {
        if (t.at <= now) {
          pending.delete(id);
          t.fn();
        }
      }
    },
    get count() {
      return pending.size;
    },
  };
}

const settled = () => new Promise((resolve) => setImmediate(resolve));

test('sidebar kinds map to local kinds, titles and icons', () => {
  const table = [
    // sidebar kind, local kind, title, icon
    ['', '', '全部条目', 'grid'],
    ['login', 'login', '网站账号', 'globe'],
    ['credit_card', null, '信用卡', 'card'],
    ['bank_card', null, '银行卡', 'bank'],
    ['api_key', 'api_key', 'API 密钥', 'key'],
    ['server', 'ssh', '服务器主机', 'terminal'],
    ['secure_note', 'note', '安全笔记', 'note'],
    ['passkey', null, '通行密钥', 'passkey'],
  ];
  for (const [nav, local, title, icon] of table) {
    assert.equal(localKindOf(nav), local, nav);
    assert.equal(navTitle(nav), title, nav);
    assert.equal(kindIcon(nav), icon, nav);
  }
  // Local kinds draw as their sidebar kind; anything else as a globe.
  assert.equal(kindIcon('ssh'), 'terminal');
  assert.equal(kindIcon('note'), 'note');
  assert.equal(kindIcon('toString'), 'globe');
  assert.equal(localKindOf('constructor'), null);
});

test('a row shows its username, else its URL, else its kind name', () => {
  const table = [
    [{ kind: 'login', username: 'ann', url: 'https://a.example' }, 'ann'],
    [{ kind: 'login', username: '', url: 'https://a.example' }, 'https://a.example'],
    [{ kind: 'ssh', username: '', url: '' }, '服务器主机'],
    [{ kind: 'note', username: '', url: '' }, '安全笔记'],
    [{ kind: 'api_key', username: '', url: '' }, 'API 密钥'],
  ];
  for (const [row, line] of table) assert.equal(rowSubtitle(row), line);
});

test('codes become sentences and other texts pass unchanged', () => {
  assert.equal(acctError('invalid_code'), '验证码不正确或已过期，请重新发送。');
  assert.equal(acctError(new Error('weak_password')), '主密码至少需要 12 个字符。');
  assert.equal(acctError('保险库已锁定，请重新解锁。'), '保险库已锁定，请重新解锁。');
  assert.equal(acctError('constructor'), 'constructor');
  assert.ok(acctSessionLost('session_closed'));
  assert.ok(acctSessionLost('账号会话已关闭，请重新登录。'));
  assert.ok(!acctSessionLost('账号会话已因闲置锁定，请重新登录。'));
});

test('a click during an action is dropped and the buttons come back after it', async () => {
  const changes = [];
  const errors = [];
  const busy = createBusy({ onChange: (on) => changes.push(on), onError: (e) => errors.push(e) });
  let release;
  const first = busy.run(() => new Promise((resolve) => { release = resolve; }));
  let ranSecond = false;
  assert.equal(await busy.run(() => { ranSecond = true; }), undefined);
  assert.equal(ranSecond, false);
  assert.deepEqual(changes, [true]);
  release('done');
  assert.equal(await first, 'done');
  assert.deepEqual(changes, [true, false]);
  assert.equal(busy.busy, false);

  await busy.run(() => { throw '保险库已锁定，请重新解锁。'; });
  assert.deepEqual(errors, ['保险库已锁定，请重新解锁。']);
  assert.equal(busy.busy, false, 'a failed action frees the lock');
});

test('an answer after a lock changes nothing', () => {
  const epoch = createEpoch();
  const noted = epoch.value;
  assert.equal(epoch.stale(noted, true), false);
  assert.equal(epoch.stale(noted, false), true, 'the vault locked meanwhile');
  epoch.raise();
  assert.equal(epoch.stale(noted, true), true, 'plaintext was cleared meanwhile');
});

test('the three draft answers', async () => {
  const run = async (answer, { saveOk = true, lockMeanwhile = false } = {}) => {
    const epoch = createEpoch();
    const calls = [];
    const goOn = await settleDraft({
      dirty: () => true,
      epoch,
      unlocked: () => true,
      ask: async () => {
        if (lockMeanwhile) epoch.raise();
        return answer;
      },
      save: async () => { calls.push('save'); return saveOk; },
      discard: () => calls.push('discard'),
    });
    return { goOn, calls };
  };
  assert.deepEqual(await run('keep'), { goOn: false, calls: [] });
  assert.deepEqual(await run(null), { goOn: false, calls: [] }, 'Escape keeps editing');
  assert.deepEqual(await run('discard'), { goOn: true, calls: ['discard'] });
  assert.deepEqual(await run('save'), { goOn: true, calls: ['save'] });
  assert.deepEqual(await run('save', { saveOk: false }), { goOn: false, calls: ['save'] });
  assert.deepEqual(await run('save', { lockMeanwhile: true }), { goOn: false, calls: [] });

  let asked = false;
  const clean = await settleDraft({ dirty: () => false, ask: async () => { asked = true; } });
  assert.equal(clean, true);
  assert.equal(asked, false, 'no dialog without edits');
});

test('notices hide after 3.2 s; errors stay until clicked or replaced', () => {
  const timers = fakeTimers();
  const shown = [];
  const banner = createNotice({
    show: (text, error) => shown.push([text, error]),
    hide: () => shown.push(null),
    setTimer: timers.setTimer,
    clearTimer: timers.clearTimer,
  });
  banner.notice('条目已加密保存。');
  timers.advance(3199);
  assert.deepEqual(shown, [['条目已加密保存。', false]]);
  timers.advance(1);
  assert.deepEqual(shown.at(-1), null);

  banner.notice('主密码不正确。', true);
  timers.advance(60000);
  assert.deepEqual(shown.at(-1), ['主密码不正确。', true], 'an error stays');
  banner.click();
  assert.equal(shown.at(-1), null);

  // A new notice cancels the old hide; an empty one hides at once.
  banner.notice('一');
  timers.advance(3000);
  banner.notice('二');
  timers.advance(3000);
  assert.deepEqual(shown.at(-1), ['二', false]);
  banner.notice('');
  assert.equal(shown.at(-1), null);
  assert.equal(timers.count, 0);
});

test('a search dropped during an action runs when the action ends', async () => {
  const timers = fakeTimers();
  const busy = createBusy();
  const refreshed = [];
  let field = 'a';
  const search = createSearch({
    busy,
    refresh: async () => refreshed.push(field),
    setTimer: timers.setTimer,
    clearTimer: timers.clearTimer,
  });

  search.input();
  timers.advance(100);
  field = 'ab';
  search.input();
  timers.advance(179);
  assert.deepEqual(refreshed, [], 'each input restarts the delay');
  timers.advance(1);
  await settled();
  assert.deepEqual(refreshed, ['ab']);

  let release;
  const running = busy.run(() => new Promise((resolve) => { release = resolve; }));
  field = 'abc';
  search.input();
  timers.advance(180);
  await settled();
  assert.deepEqual(refreshed, ['ab'], 'not while the action runs');
  release();
  await running;
  await settled();
  assert.deepEqual(refreshed, ['ab', 'abc']);
});

test('typing sends one touch per 10 s at most, only while unlocked', () => {
  let now = 0;
  let unlocked = true;
  let pings = 0;
  const ping = createPinger({ now: () => now, unlocked: () => unlocked, ping: () => pings++ });
  for (now = 0; now <= 25000; now += 500) ping();
  assert.equal(pings, 3);
  unlocked = false;
  now += 20000;
  ping();
  assert.equal(pings, 3);
});

test('platform texts and transfer sentences', () => {
  assert.equal(platformText('⌘ L', false), 'Ctrl+L');
  assert.equal(platformText('⌘ L', true), '⌘ L');
  assert.equal(platformText('偏好设置 (⌘,)', false), '偏好设置 (Ctrl+,)');
  assert.equal(platformText('我的 Mac', false), '我的电脑');
  assert.equal(platformText('例如：我的另一台 Mac', false), '例如：我的另一台电脑');
  assert.equal(transferNotice('backup', 3), '密文备份已保存，共 3 条。');
  assert.equal(transferNotice('export', 0), '明文导出已保存，请在迁移完成后删除，共 0 条。');
});
