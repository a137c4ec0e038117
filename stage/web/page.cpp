#include "stage/web/page.h"

namespace ktv::stage::web {

namespace {

// Every text a guest sees is set with textContent by the script: no song data is ever read as
// markup.
constexpr const char kHtml[] = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>手机点歌</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header><h1>手机点歌</h1></header>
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
  <h2>待播放列表 <span id="queue-count"></span></h2>
  <ol id="queue"></ol>
  <p id="queue-empty" class="hint">现在没有等待的歌曲</p>
</section>
</main>
</body>
</html>
)html";

constexpr const char kScript[] = R"js('use strict';
(function () {
  var $ = function (id) { return document.getElementById(id); };
  var state = { by: 'title', q: '', page: 1, pages: 0 };
  var placeholders = { title: '输入歌名中的字', singer: '输入歌星名', initials: '例如 YLDB', code: '输入歌曲代号' };

  function call(method, url, body) {
    var opts = { method: method, credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    return fetch(url, opts).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (data) {
        return { status: r.status, data: data };
      });
    });
  }

  function showPin(message) {
    $('app').hidden = true;
    $('pin-box').hidden = false;
    $('pin-message').textContent = message || '';
    $('pin').focus();
  }

  function showApp() {
    $('pin-box').hidden = true;
    $('app').hidden = false;
    loadQueue();
  }

  function say(text) { $('status').textContent = text; }

  function needPin(res) {
    if (res.status === 401) { showPin('请先输入房间密码'); return true; }
    return false;
  }

  function render(data) {
    var list = $('results');
    list.textContent = '';
    data.songs.forEach(function (s) {
      var li = document.createElement('li');
      li.className = 'song';
      var info = document.createElement('div');
      info.className = 'info';
      var title = document.createElement('span');
      title.className = 'title';
      title.textContent = s.title;
      var meta = document.createElement('span');
      meta.className = 'meta';
      meta.textContent = s.singer + ' · ' + s.language + ' · ' + s.song_n;
      info.appendChild(title);
      info.appendChild(meta);
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'order';
      btn.textContent = '点歌';
      btn.addEventListener('click', function () { order(s, btn); });
      li.appendChild(info);
      li.appendChild(btn);
      list.appendChild(li);
    });
    state.pages = data.pages;
    $('pager').hidden = data.pages <= 1;
    $('page-info').textContent = '第 ' + data.page + ' / ' + data.pages + ' 页';
    $('prev').disabled = data.page <= 1;
    $('next').disabled = data.page >= data.pages;
    say(data.total ? '找到 ' + data.total + ' 首歌' : '没有找到歌曲');
  }

  function search(page) {
    state.page = page;
    say('正在查找…');
    var url = '/api/songs?by=' + encodeURIComponent(state.by) + '&q=' +
        encodeURIComponent(state.q) + '&page=' + page;
    call('GET', url).then(function (res) {
      if (needPin(res)) return;
      if (res.status !== 200) { say(res.data.message || '查找失败'); return; }
      render(res.data);
    }).catch(function () { say('网络不通，请稍后再试'); });
  }

  function order(song, btn) {
    btn.disabled = true;
    call('POST', '/api/requests', { song_n: song.song_n }).then(function (res) {
      if (needPin(res)) return;
      if (res.status === 201) say('已点歌：' + res.data.title);
      else say(res.data.message || '点歌失败');
      loadQueue();
    }).catch(function () { say('网络不通，请稍后再试'); })
      .then(function () { setTimeout(function () { btn.disabled = false; }, 1000); });
  }

  function loadQueue() {
    call('GET', '/api/queue').then(function (res) {
      if (needPin(res) || res.status !== 200) return;
      var list = $('queue');
      list.textContent = '';
      res.data.songs.forEach(function (s) {
        var li = document.createElement('li');
        li.textContent = s.title;
        if (s.mine) {
          li.className = 'mine';
          var tag = document.createElement('span');
          tag.className = 'tag';
          tag.textContent = '我点的';
          li.appendChild(tag);
        }
        list.appendChild(li);
      });
      $('queue-empty').hidden = res.data.songs.length > 0;
      $('queue-count').textContent = res.data.songs.length ? '（' + res.data.songs.length + ' 首）' : '';
    }).catch(function () {});
  }

  $('pin-form').addEventListener('submit', function (e) {
    e.preventDefault();
    var pin = $('pin').value.trim();
    call('POST', '/api/session', { pin: pin }).then(function (res) {
      if (res.status === 200) { $('pin').value = ''; showApp(); }
      else showPin(res.data.message || '房间密码不对');
    }).catch(function () { showPin('网络不通，请稍后再试'); });
  });
  $('search-form').addEventListener('submit', function (e) {
    e.preventDefault();
    state.by = $('by').value;
    state.q = $('q').value.trim();
    if (!state.q) { say('请输入要查找的内容'); return; }
    search(1);
  });
  $('by').addEventListener('change', function () { $('q').placeholder = placeholders[$('by').value]; });
  $('prev').addEventListener('click', function () { if (state.page > 1) search(state.page - 1); });
  $('next').addEventListener('click', function () { if (state.page < state.pages) search(state.page + 1); });
  setInterval(function () { if (!$('app').hidden) loadQueue(); }, 10000);

  // A PIN in the address (a link the guest was given) only fills the box: the guest sends it.
  var given = /[?&]pin=([0-9]{4})(&|$)/.exec(location.search);
  if (given) { showPin(''); $('pin').value = given[1]; }
  else if (location.hash === '#key-old') showPin('二维码已更换，请扫描电视上的新二维码，或输入房间密码');
  if (location.hash || location.search) history.replaceState(null, '', '/');
  if ($('pin-box').hidden) {
    call('GET', '/api/queue').then(function (res) {
      if (res.status === 401) showPin(); else showApp();
    }).catch(function () { showPin('网络不通，请稍后再试'); });
  }
})();
)js";

constexpr const char kStyle[] = R"css(* { box-sizing: border-box; }
body { margin: 0; font-family: "Noto Sans CJK SC", "WenQuanYi Zen Hei", sans-serif; background: #101830; color: #f4f4f8; font-size: 17px; }
header { background: #0a0f20; padding: 10px 14px; }
h1 { margin: 0; font-size: 22px; color: #ffd400; }
h2 { font-size: 18px; margin: 18px 0 8px; color: #a6caf0; }
main { padding: 10px 12px 40px; max-width: 640px; margin: 0 auto; }
form { display: flex; gap: 6px; flex-wrap: wrap; }
input, select, button { font-size: 17px; padding: 9px 10px; border-radius: 8px; border: 1px solid #4a5a80; }
input, select { background: #f4f4f8; color: #101830; }
#q { flex: 1 1 140px; min-width: 0; }
#pin { width: 8em; letter-spacing: 4px; }
button { background: #ffd400; color: #101830; border: none; font-weight: bold; }
button:disabled { opacity: 0.5; }
.message { min-height: 1.4em; color: #ffd400; }
.hint { color: #9aa4c0; font-size: 14px; }
ol { list-style: none; margin: 0; padding: 0; }
.song { display: flex; align-items: center; gap: 8px; padding: 9px 4px; border-bottom: 1px solid #26335a; }
.info { flex: 1; min-width: 0; }
.title { display: block; font-size: 18px; overflow-wrap: anywhere; }
.meta { display: block; font-size: 13px; color: #9aa4c0; }
#pager { display: flex; justify-content: space-between; align-items: center; margin: 10px 0; }
#queue li { padding: 7px 4px; border-bottom: 1px solid #26335a; counter-increment: q; }
#queue li::before { content: counter(q) ". "; color: #9aa4c0; }
#queue li.mine { color: #ffd400; }
.tag { margin-left: 8px; font-size: 12px; background: #ffd400; color: #101830; border-radius: 4px; padding: 1px 5px; }
)css";

}  // namespace

QByteArray pageHtml() { return QByteArray(kHtml); }
QByteArray pageScript() { return QByteArray(kScript); }
QByteArray pageStyle() { return QByteArray(kStyle); }

}  // namespace ktv::stage::web
