/*
 * Holds the phone page as three compile-time raw string literals (HTML, script and style sheet)
 * and returns each as a QByteArray. The HTML is a fixed shell whose sections start hidden, and the
 * script decides which of them to show. A guest's PIN is posted to /api/session. A 200 shows the
 * app, reads /api/state and opens the /api/events stream, and each state it delivers goes to every
 * view registered with live.on. Any 401 answer stops the stream and sends the page back to the PIN
 * box. The HTML asks for the other two as /app.css and /app.js, so those paths must serve
 * pageStyle and pageScript.
 */
#include "stage/web/page.h"

namespace ktv::stage::web {

namespace {

// Every text a guest sees is set with textContent by the script: no song data is ever read as
// markup.
constexpr const char kHtml[] = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta name="referrer" content="no-referrer">
<title>手机点歌</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header><h1 id="room">手机点歌</h1></header>
<main>
<section id="pin-box" hidden>
  <h2>请输入房间密码</h2>
  <p class="hint">密码在房间电视的欢迎画面上，扫描二维码可直接进入。</p>
  <form id="pin-form" autocomplete="off">
    <input id="pin" type="tel" inputmode="numeric" maxlength="4" pattern="[0-9]{4}" placeholder="4位数字" aria-label="房间密码">
    <button id="pin-go" type="submit">进入</button>
  </form>
  <p id="pin-message" class="message" role="alert"></p>
</section>
<section id="app" hidden>
  <section id="now" class="card" aria-labelledby="now-head">
    <h2 id="now-head">正在播放</h2>
    <p id="now-title" class="now-title">没有在播放的歌曲</p>
    <p id="now-singer" class="meta"></p>
    <div id="now-bar" class="bar" role="progressbar" aria-label="播放进度" aria-valuemin="0" aria-valuemax="100"><div id="now-fill"></div></div>
    <p class="times"><span id="now-position">0:00</span><span id="now-duration">0:00</span></p>
    <p id="now-state" class="chips"></p>
  </section>
  <section id="search-box" aria-label="点歌">
    <h2>点歌</h2>
    <form id="search-form" autocomplete="off">
      <select id="by" aria-label="查找方式">
        <option value="title">歌名</option>
        <option value="singer">歌星</option>
        <option value="initials">拼音首字母</option>
        <option value="code">歌曲代号</option>
      </select>
      <input id="q" type="search" maxlength="40" placeholder="输入歌名中的字" aria-label="查找内容">
      <button id="search" type="submit">查找</button>
    </form>
    <p id="status" class="message" role="status"></p>
    <ol id="results"></ol>
    <nav id="pager" hidden>
      <button id="prev" type="button">上一页</button>
      <span id="page-info"></span>
      <button id="next" type="button">下一页</button>
    </nav>
  </section>
  <section id="queue-box" aria-labelledby="queue-head">
    <h2 id="queue-head">待播放列表 <span id="queue-count"></span></h2>
    <p id="mine-next" class="hint" hidden></p>
    <ol id="queue"></ol>
    <p id="queue-empty" class="hint">现在没有等待的歌曲</p>
  </section>
</section>
</main>
<div id="panel-volume" class="panel" hidden>
  <button type="button" data-action="volume_down">音量 −</button>
  <button type="button" data-action="mute" id="mute">静音</button>
  <button type="button" data-action="volume_up">音量 +</button>
</div>
<div id="panel-key" class="panel" hidden>
  <button type="button" data-action="key_down">降调</button>
  <button type="button" data-action="key_reset">原调</button>
  <button type="button" data-action="key_up">升调</button>
</div>
<div id="toast" role="status" hidden></div>
<nav id="controls" aria-label="遥控" hidden>
  <button type="button" id="c-skip">切歌</button>
  <button type="button" data-action="replay">重唱</button>
  <button type="button" id="c-pause">暂停</button>
  <button type="button" data-action="vocal" id="c-vocal" aria-label="原唱/伴唱"><span id="v-vocal">原唱</span><span id="v-backing">伴唱</span></button>
  <button type="button" id="c-volume" aria-controls="panel-volume">音量</button>
  <button type="button" id="c-key" aria-controls="panel-key">音调</button>
</nav>
<div id="confirm" class="dialog" role="dialog" aria-modal="true" aria-labelledby="confirm-text" hidden>
  <div class="dialog-box">
    <p id="confirm-text">确定切歌吗？</p>
    <div class="dialog-buttons">
      <button type="button" id="confirm-no">取消</button>
      <button type="button" id="confirm-yes">确定</button>
    </div>
  </div>
</div>
</body>
</html>
)html";

// The page's script, in parts that later features extend: `api` (requests and their answers),
// `live` (the room's state: the push channel, its reconnection and the fallback reads; views
// subscribe with live.on), the views (now playing, queue, search) and the controls.
constexpr const char kScript[] = R"js('use strict';
(function () {
  var $ = function (id) { return document.getElementById(id); };

  // ---- Small helpers -----------------------------------------------------------------------
  function el(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function button(text, className, onClick) {
    var b = el('button', className, text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }
  function clock(ms) {
    var s = Math.max(0, Math.floor((ms || 0) / 1000));
    var m = Math.floor(s / 60);
    s = s % 60;
    return m + ':' + (s < 10 ? '0' : '') + s;
  }

  // ---- The API --------------------------------------------------------------------------------
  var api = {
    call: function (method, url, body) {
      var opts = { method: method, credentials: 'same-origin', headers: {} };
      if (body !== undefined) {
        opts.headers['Content-Type'] = 'application/json';
        opts.body = JSON.stringify(body);
      }
      return fetch(url, opts).then(function (r) {
        return r.json().catch(function () { return {}; }).then(function (data) {
          if (r.status === 401) signedOut();
          return { status: r.status, data: data };
        });
      });
    },
    // A refusal's words for the guest.
    message: function (res, fallback) {
      return (res && res.data && res.data.message) || fallback;
    }
  };
  var offline = '网络不通，请稍后再试';

  // ---- The room's state, live ---------------------------------------------------------------
  var live = {
    state: null,
    listeners: [],
    source: null,
    backoff: 500,
    lastHeard: 0,
    retry: null,
    on: function (fn) { live.listeners.push(fn); if (live.state) fn(live.state); },
    take: function (state, receivedAt) {
      state.receivedAt = receivedAt || Date.now();
      live.state = state;
      live.listeners.forEach(function (fn) { fn(state); });
    },
    read: function () {
      return api.call('GET', '/api/state').then(function (res) {
        if (res.status === 200) live.take(res.data);
        return res;
      });
    },
    connected: function () { return live.source && live.source.readyState === 1; },
    connect: function (again) {
      live.stop();
      var source = new EventSource('/api/events');
      live.source = source;
      source.addEventListener('open', function () {
        live.backoff = 500;
        live.lastHeard = Date.now();
        // Whatever changed while the page was away: the state is read again.
        if (again) live.read();
      });
      source.addEventListener('state', function (e) {
        live.lastHeard = Date.now();
        try { live.take(JSON.parse(e.data)); } catch (err) { /* a broken message: the next one */ }
      });
      source.addEventListener('ping', function () { live.lastHeard = Date.now(); });
      source.addEventListener('error', function () {
        if (live.source !== source) return;
        // Reconnected by the page itself, waiting longer each time up to 5 s; meanwhile the state
        // is read every 5 s (and the read tells when the session has ended).
        live.stop();
        live.retry = setTimeout(function () { live.connect(true); }, live.backoff);
        live.backoff = Math.min(5000, live.backoff * 2);
        live.read().catch(function () {});
      });
    },
    stop: function () {
      if (live.retry) clearTimeout(live.retry);
      live.retry = null;
      if (live.source) live.source.close();
      live.source = null;
    },
    watchdog: null,
    start: function () {
      live.connect(false);
      if (live.watchdog) return;
      live.watchdog = setInterval(function () {
        if ($('app').hidden) return;
        // Silent for longer than two keep-alives: the connection is dead though not closed.
        if (live.connected() && Date.now() - live.lastHeard > 25000) live.connect(true);
        if (!live.connected()) live.read().catch(function () {});
      }, 5000);
    }
  };

  // ---- Signing in ---------------------------------------------------------------------------
  function showPin(message) {
    live.stop();
    $('app').hidden = true;
    $('controls').hidden = true;
    hidePanels();
    $('pin-box').hidden = false;
    $('pin-message').textContent = message || '';
    $('pin').focus();
  }
  function signedOut() {
    if (!$('app').hidden) showPin('请先输入房间密码');
    else if ($('pin-box').hidden) showPin('');
  }
  function showApp() {
    $('pin-box').hidden = true;
    $('app').hidden = false;
    live.read().catch(function () {});
    live.start();
  }
  $('pin-form').addEventListener('submit', function (e) {
    e.preventDefault();
    var pin = $('pin').value.trim();
    api.call('POST', '/api/session', { pin: pin }).then(function (res) {
      if (res.status === 200) { $('pin').value = ''; showApp(); }
      else showPin(api.message(res, '房间密码不对'));
    }).catch(function () { showPin(offline); });
  });

  // ---- Now playing --------------------------------------------------------------------------
  function nowPosition(p, state) {
    var at = p.position_ms + (p.paused ? 0 : Date.now() - state.receivedAt);
    return p.duration_ms > 0 ? Math.min(at, p.duration_ms) : at;
  }
  function showPosition() {
    var state = live.state;
    var p = state && state.playing;
    if (!p) return;
    var at = nowPosition(p, state);
    $('now-position').textContent = clock(at);
    $('now-duration').textContent = p.duration_ms > 0 ? clock(p.duration_ms) : '--:--';
    var percent = p.duration_ms > 0 ? Math.round(100 * at / p.duration_ms) : 0;
    $('now-fill').style.width = percent + '%';
    $('now-bar').setAttribute('aria-valuenow', String(percent));
  }
  live.on(function (state) {
    $('room').textContent = state.room || '手机点歌';
    var p = state.playing;
    $('now').classList.toggle('idle', !p);
    $('now-title').textContent = p ? p.title : '没有在播放的歌曲';
    $('now-singer').textContent = p ? p.singer : '';
    var chips = $('now-state');
    chips.textContent = '';
    if (p) {
      [p.paused ? '已暂停' : '播放中',
       p.vocal,
       p.key === 0 ? '原调' : '音调 ' + (p.key > 0 ? '+' : '−') + Math.abs(p.key),
       p.muted ? '静音' : '音量 ' + p.volume.lit + '/28'
      ].forEach(function (t) { if (t) chips.appendChild(el('span', 'chip', t)); });
      showPosition();
    } else {
      $('now-position').textContent = '0:00';
      $('now-duration').textContent = '0:00';
      $('now-fill').style.width = '0%';
    }
  });
  setInterval(showPosition, 500);

  // ---- The queue ----------------------------------------------------------------------------
  var rowNotes = {};  // a row's message under it, by the row's ID, until the row changes
  function mayMove(state, row) {
    return state.remote === 'all' || (state.remote === 'on' && row.mine);
  }
  function moveRow(row, path, li) {
    api.call('POST', path, { id: row.id }).then(function (res) {
      if (res.status === 200) {
        delete rowNotes[row.id];
        toast(path === '/api/queue/front' ? '已顶歌：' + row.title : '已删除：' + row.title);
      } else {
        rowNotes[row.id] = api.message(res, '操作失败');
        var note = li.querySelector('.row-msg') || li.appendChild(el('p', 'row-msg'));
        note.textContent = rowNotes[row.id];
      }
    }).catch(function () { toast(offline, true); });
  }
  live.on(function (state) {
    var list = $('queue');
    list.textContent = '';
    var before = -1;
    state.queue.forEach(function (row, i) {
      if (row.mine && before < 0) before = i;
      var li = el('li', 'song' + (row.mine ? ' mine' : ''));
      li.dataset.id = row.id;
      var info = el('div', 'info');
      var title = el('span', 'title');
      title.appendChild(el('span', 'pos', row.position + '. '));
      title.appendChild(document.createTextNode(row.title));
      if (row.mine) title.appendChild(el('span', 'tag', '我点的'));
      info.appendChild(title);
      info.appendChild(el('span', 'meta', [row.singer, row.song_n].filter(function (x) {
        return x !== null && x !== undefined && x !== '';
      }).join(' · ')));
      li.appendChild(info);
      if (mayMove(state, row)) {
        var actions = el('div', 'actions');
        if (i > 0) actions.appendChild(button('顶歌', 'front', function () { moveRow(row, '/api/queue/front', li); }));
        actions.appendChild(button('删除', 'delete', function () { moveRow(row, '/api/queue/delete', li); }));
        li.appendChild(actions);
      }
      if (rowNotes[row.id]) li.appendChild(el('p', 'row-msg', rowNotes[row.id]));
      list.appendChild(li);
    });
    $('queue-empty').hidden = state.queue.length > 0;
    $('queue-count').textContent = state.queue.length ? '（' + state.queue.length + ' 首）' : '';
    var next = $('mine-next');
    next.hidden = before < 0;
    next.textContent = before === 0 ? '下一首就是您点的歌' : '您点的下一首歌前面还有 ' + before + ' 首';
  });

  // ---- Searching and requesting ---------------------------------------------------------------
  var search = { by: 'title', q: '', page: 1, pages: 0 };
  var placeholders = { title: '输入歌名中的字', singer: '输入歌星名', initials: '例如 YLDB', code: '输入歌曲代号' };
  function say(text) { $('status').textContent = text; }
  function order(song, btn, li) {
    btn.disabled = true;
    var note = li.querySelector('.row-msg');
    if (note) note.remove();
    api.call('POST', '/api/requests', { song_n: song.song_n }).then(function (res) {
      if (res.status === 201) {
        btn.textContent = '✓ 已点';
        btn.classList.add('done');
        setTimeout(function () {
          btn.textContent = '点歌';
          btn.classList.remove('done');
          btn.disabled = false;
        }, 2000);
        return;
      }
      li.appendChild(el('p', 'row-msg', api.message(res, '点歌失败')));
      btn.disabled = false;
    }).catch(function () {
      li.appendChild(el('p', 'row-msg', offline));
      btn.disabled = false;
    });
  }
  function render(data) {
    var list = $('results');
    list.textContent = '';
    data.songs.forEach(function (s) {
      var li = el('li', 'song');
      var info = el('div', 'info');
      info.appendChild(el('span', 'title', s.title));
      info.appendChild(el('span', 'meta', s.singer + ' · ' + s.language + ' · ' + s.song_n));
      li.appendChild(info);
      var btn = button('点歌', 'order', function () { order(s, btn, li); });
      li.appendChild(btn);
      list.appendChild(li);
    });
    search.pages = data.pages;
    $('pager').hidden = data.pages <= 1;
    $('page-info').textContent = '第 ' + data.page + ' / ' + data.pages + ' 页';
    $('prev').disabled = data.page <= 1;
    $('next').disabled = data.page >= data.pages;
    say(data.total ? '找到 ' + data.total + ' 首歌' : '没有找到歌曲');
  }
  function find(page) {
    search.page = page;
    say('正在查找…');
    var url = '/api/songs?by=' + encodeURIComponent(search.by) + '&q=' +
        encodeURIComponent(search.q) + '&page=' + page;
    api.call('GET', url).then(function (res) {
      if (res.status === 401) return;
      if (res.status !== 200) { say(api.message(res, '查找失败')); return; }
      render(res.data);
      // Another page: its first song in view.
      if (page !== 1 || search.shown) $('results').scrollIntoView({ block: 'start' });
      search.shown = true;
    }).catch(function () { say(offline); });
  }
  $('search-form').addEventListener('submit', function (e) {
    e.preventDefault();
    search.shown = false;
    search.by = $('by').value;
    search.q = $('q').value.trim();
    if (!search.q) { say('请输入要查找的内容'); return; }
    find(1);
  });
  $('by').addEventListener('change', function () { $('q').placeholder = placeholders[$('by').value]; });
  $('prev').addEventListener('click', function () { if (search.page > 1) find(search.page - 1); });
  $('next').addEventListener('click', function () { if (search.page < search.pages) find(search.page + 1); });

  // ---- The controls -------------------------------------------------------------------------
  var toastTimer = null;
  function toast(text, failed) {
    var t = $('toast');
    t.textContent = text;
    t.classList.toggle('failed', !!failed);
    t.hidden = false;
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { t.hidden = true; }, 2500);
  }
  var names = { skip: '切歌', replay: '重唱', pause: '暂停', resume: '继续', vocal: '原唱/伴唱',
                volume_up: '音量 +', volume_down: '音量 −', mute: '静音', key_up: '升调',
                key_down: '降调', key_reset: '原调' };
  function send(action) {
    api.call('POST', '/api/control', { action: action }).then(function (res) {
      if (res.status === 200) toast('✓ ' + names[action]);
      else if (res.status !== 401) toast(api.message(res, '操作失败'), true);
    }).catch(function () { toast(offline, true); });
  }
  function hidePanels() {
    $('panel-volume').hidden = true;
    $('panel-key').hidden = true;
  }
  function togglePanel(id) {
    var open = $(id).hidden;
    hidePanels();
    $(id).hidden = !open;
  }
  document.querySelectorAll('[data-action]').forEach(function (b) {
    b.addEventListener('click', function () { send(b.dataset.action); });
  });
  $('c-pause').addEventListener('click', function () {
    var p = live.state && live.state.playing;
    // The page says which it means: a 暂停 never resumes a song someone else paused.
    send(p && p.paused ? 'resume' : 'pause');
  });
  $('c-volume').addEventListener('click', function () { togglePanel('panel-volume'); });
  $('c-key').addEventListener('click', function () { togglePanel('panel-key'); });
  $('c-skip').addEventListener('click', function () {
    hidePanels();
    $('confirm').hidden = false;
    $('confirm-no').focus();
  });
  $('confirm-no').addEventListener('click', function () { $('confirm').hidden = true; });
  $('confirm-yes').addEventListener('click', function () {
    $('confirm').hidden = true;
    send('skip');
  });
  live.on(function (state) {
    var on = state.remote !== 'off';
    $('controls').hidden = !on || $('app').hidden;
    document.body.classList.toggle('remote', on);
    if (!on) hidePanels();
    var p = state.playing;
    $('c-pause').textContent = p && p.paused ? '继续' : '暂停';
    $('mute').textContent = p && p.muted ? '取消静音' : '静音';
    // Both words on the button, the room's choice lit (neither for a song without the choice).
    $('v-vocal').classList.toggle('on', !!p && p.vocal === '原唱');
    $('v-backing').classList.toggle('on', !!p && p.vocal === '伴唱');
  });

  // ---- Start ----------------------------------------------------------------------------------
  // A PIN in the address (a link the guest was given) only fills the box: the guest sends it.
  var given = /[?&]pin=([0-9]{4})(&|$)/.exec(location.search);
  if (given) { showPin(''); $('pin').value = given[1]; }
  else if (location.hash === '#key-old') showPin('二维码已更换，请扫描电视上的新二维码，或输入房间密码');
  if (location.hash || location.search) history.replaceState(null, '', '/');
  if ($('pin-box').hidden) {
    api.call('GET', '/api/state').then(function (res) {
      if (res.status === 401) return;
      showApp();
    }).catch(function () { showPin(offline); });
  }
})();
)js";

// Layout for a phone screen. The [hidden] rule carries !important so the hidden attribute still
// wins over the display: flex that #controls, .panel, .dialog and #pager get by id or class. The
// fixed layers stack by z-index: the control bar at 10, the volume and key panels at 11 (72px up,
// just above the bar), the toast at 12 (140px up) and the skip dialog at 20 over everything.
// body.remote pads main's bottom by 96px so the fixed bar does not hide the last queue rows.
// env(safe-area-inset-bottom) adds the phone's bottom inset where there is one.
constexpr const char kStyle[] = R"css(* { box-sizing: border-box; }
[hidden] { display: none !important; }
html { -webkit-text-size-adjust: 100%; }
body { margin: 0; font-family: "Noto Sans CJK SC", "WenQuanYi Zen Hei", "PingFang SC", sans-serif; background: #101830; color: #f4f4f8; font-size: 17px; line-height: 1.4; }
header { background: #0a0f20; padding: 10px 14px; }
h1 { margin: 0 auto; max-width: 720px; font-size: 22px; color: #ffd400; overflow-wrap: anywhere; }
h2 { font-size: 18px; margin: 18px 0 8px; color: #a6caf0; }
main { padding: 10px 12px 24px; max-width: 720px; margin: 0 auto; }
body.remote main { padding-bottom: calc(96px + env(safe-area-inset-bottom)); }
form { display: flex; gap: 6px; flex-wrap: wrap; }
input, select, button { font: inherit; font-size: 17px; min-height: 44px; padding: 8px 10px; border-radius: 8px; border: 1px solid #4a5a80; }
input, select { background: #f4f4f8; color: #101830; }
#q { flex: 1 1 140px; min-width: 0; }
#pin { width: 8em; letter-spacing: 4px; }
button { min-width: 44px; background: #ffd400; color: #101830; border: none; font-weight: bold; cursor: pointer; }
button:disabled { opacity: 0.5; }
.message { min-height: 1.4em; color: #ffd400; margin: 8px 0; }
.hint { color: #9aa4c0; font-size: 14px; }
ol { list-style: none; margin: 0; padding: 0; }
.card { background: #18224a; border-radius: 12px; padding: 10px 14px 12px; }
.card h2 { margin-top: 0; }
.now-title { font-size: 20px; font-weight: bold; margin: 0; overflow-wrap: anywhere; }
#now.idle .now-title { color: #9aa4c0; font-weight: normal; font-size: 17px; }
.bar { height: 8px; background: #26335a; border-radius: 4px; margin: 10px 0 4px; overflow: hidden; }
#now-fill { height: 100%; width: 0; background: #ffd400; }
.times { display: flex; justify-content: space-between; font-size: 13px; color: #9aa4c0; margin: 0; }
.chips { display: flex; flex-wrap: wrap; gap: 6px; margin: 8px 0 0; }
.chip { font-size: 13px; background: #26335a; border-radius: 12px; padding: 2px 10px; }
.song { display: flex; flex-wrap: wrap; align-items: center; gap: 8px; padding: 8px 4px; border-bottom: 1px solid #26335a; }
.info { flex: 1 1 0; min-width: 0; }
.title { display: block; font-size: 18px; overflow-wrap: anywhere; }
.meta { display: block; font-size: 13px; color: #9aa4c0; margin: 0; overflow-wrap: anywhere; }
.pos { color: #9aa4c0; }
.actions { display: flex; gap: 6px; }
.actions button { background: #a6caf0; }
.actions .delete { background: #f0a6a6; }
.order.done { background: #3ccf6e; opacity: 1; }
.row-msg { flex-basis: 100%; margin: 0; color: #ff9a9a; font-size: 14px; }
.song.mine .title { color: #ffd400; }
.tag { margin-left: 8px; font-size: 12px; background: #ffd400; color: #101830; border-radius: 4px; padding: 1px 5px; white-space: nowrap; }
#pager { display: flex; justify-content: space-between; align-items: center; margin: 10px 0; }
#controls { position: fixed; left: 0; right: 0; bottom: 0; z-index: 10; display: flex; justify-content: center; gap: 4px; padding: 8px 6px calc(8px + env(safe-area-inset-bottom)); background: #0a0f20; border-top: 1px solid #26335a; }
#controls button { flex: 1 1 0; max-width: 110px; min-height: 52px; padding: 4px 2px; font-size: 15px; background: #26335a; color: #f4f4f8; }
#controls #c-skip { background: #ffd400; color: #101830; }
#c-vocal span { display: block; font-size: 13px; line-height: 1.25; opacity: 0.6; }
#c-vocal span.on { opacity: 1; color: #ffd400; }
.panel { position: fixed; left: 0; right: 0; bottom: calc(72px + env(safe-area-inset-bottom)); z-index: 11; display: flex; justify-content: center; gap: 8px; padding: 10px; background: #18224a; border-top: 1px solid #4a5a80; }
.panel button { flex: 0 1 120px; }
#toast { position: fixed; left: 50%; transform: translateX(-50%); bottom: calc(140px + env(safe-area-inset-bottom)); z-index: 12; max-width: 90%; background: #f4f4f8; color: #101830; border-radius: 20px; padding: 8px 16px; font-size: 15px; text-align: center; box-shadow: 0 2px 8px rgba(0, 0, 0, 0.5); }
#toast.failed { background: #ff9a9a; }
.dialog { position: fixed; inset: 0; z-index: 20; background: rgba(0, 0, 0, 0.6); display: flex; align-items: center; justify-content: center; }
.dialog-box { background: #f4f4f8; color: #101830; border-radius: 12px; padding: 18px; width: min(320px, 90%); text-align: center; font-size: 18px; }
.dialog-buttons { display: flex; gap: 12px; justify-content: center; }
.dialog-buttons button { flex: 1 1 0; }
#confirm-no { background: #c8cede; }
)css";

}  // namespace

// Each call copies the literal into a new QByteArray up to its terminating NUL. That is the whole
// text, since none of the three literals holds a NUL. The element ids in this HTML are what the
// script looks up with $(), so renaming one on either side leaves that lookup null and the script
// throws at its first use.
QByteArray pageHtml() { return QByteArray(kHtml); }
// The script keeps the last state in live.state along with its arrival time. The progress display
// ticks every 500 ms by adding the time since arrival unless paused, capped at the duration:
// position_ms 60000 received 2.5 s ago shows 1:02. After a stream error it reconnects after 500,
// 1000, 2000, 4000, then 5000 ms, reading the state at each error. Every 5 s a watchdog restarts a
// stream silent for over 25 s and reads the state while none is connected. The pause button sends
// pause or resume based on the last state it has seen.
QByteArray pageScript() { return QByteArray(kScript); }
// The classes the script toggles (idle, mine, done, failed, on, remote) must keep the same names
// in both literals, or the state shows without its look.
QByteArray pageStyle() { return QByteArray(kStyle); }

}  // namespace ktv::stage::web
