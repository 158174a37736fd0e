// Zalo bridge: injected by the core at document start of every page load in a
// Zalo account window (top frame, page's main world). It answers the core's
// page calls, reports page events, and reads and drives the Zalo Web page the
// way a user would. It reads only what the page application has already made
// readable (rendered document, component properties, in-memory store, plain
// local-storage entries) and never talks to Zalo's servers.
//
// Prefix put in front of this text by the core:
//   window.__ZA_DEBUG = <true|false>;            debug methods and traffic logs
//   window.__ZA_CHAT_HOST = "<host name>";       the chat site (default chat.zalo.me)
//
// The build puts the shared frame (page/frame.js) in front of this text; the
// call protocol, the channel, the toast and the busy cover are there.

  var CHAT_HOST = typeof window.__ZA_CHAT_HOST === 'string' && window.__ZA_CHAT_HOST
    ? window.__ZA_CHAT_HOST : 'chat.zalo.me';

  // Taken before the page runs: the page's own scripts may replace them later.
  var inputValueSetter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  var pageFetch = typeof window.fetch === 'function' ? bound(window.fetch, window) : null;

  // Before every press of send the core stores a mark that the message may be
  // out (a crash after it never sends the job again); the page presses only
  // once the core says the mark is stored. No answer in time: no press.
  var PRESS_ASK_MS = 10000;
  var PRESS_REFUSED_TEXT = 'chưa bấm gửi: ứng dụng không ghi nhận được lượt gửi này';
  var pressWaits = bareObject();

  // Awaited, never chained with .then: a page that replaces
  // Promise.prototype.then must not skip the check and press anyway.
  async function askToPress(ctx) {
    ctx.check();
    var ok = await new NativePromise(function (resolve) {
      var timer = setTimeout(function () { done(false); }, PRESS_ASK_MS);
      function done(answer) {
        if (pressWaits[ctx.id] !== done) return;
        clearTimeout(timer);
        delete pressWaits[ctx.id];
        resolve(answer === true);
      }
      pressWaits[ctx.id] = done;
      deliver('bridge_pressing', { id: ctx.id }).catch(function () { done(false); });
    });
    if (!ok) throw new Error(PRESS_REFUSED_TEXT);
    ctx.check();
    ctx.pressed = true;
  }

  function pressReply(id, ok) {
    var done = typeof id === 'string' ? pressWaits[id] : null;
    if (done) done(ok);
  }

  // ---------------------------------------------------------- page reading

  function sleep(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  var ZALO_ID = /^g?\d{8,25}$/;
  function isZaloId(v) {
    return typeof v === 'string' && ZALO_ID.test(v);
  }

  var BASE64ISH = /^[A-Za-z0-9+/]{16,}={0,2}$/;
  // A name the page has not decrypted yet looks like base64: no name.
  function cleanName(v) {
    if (typeof v !== 'string') return null;
    var s = v.replace(/\u00a0/g, ' ').trim();
    if (!s || BASE64ISH.test(s)) return null;
    return s;
  }

  function cleanAvatar(v) {
    return typeof v === 'string' && /^(https?|data):/.test(v) ? v : null;
  }

  function visible(el) {
    return !!el && el.offsetParent !== null;
  }

  function allVisible(sel, root) {
    return Array.prototype.filter.call((root || document).querySelectorAll(sel), visible);
  }

  function firstVisible(sel, root) {
    var list = (root || document).querySelectorAll(sel);
    for (var i = 0; i < list.length; i++) if (visible(list[i])) return list[i];
    return null;
  }

  function text(el) {
    return el ? (el.textContent || '').trim() : '';
  }

  function className(el) {
    return (el && el.getAttribute && el.getAttribute('class')) || '';
  }

  function firstImage(el) {
    var img = el && el.querySelector('img');
    return img ? cleanAvatar(img.src) : null;
  }

  function fiberOf(el) {
    if (!el) return null;
    var keys = Object.keys(el);
    for (var i = 0; i < keys.length; i++) {
      if (keys[i].indexOf('__reactFiber$') === 0 || keys[i].indexOf('__reactInternalInstance$') === 0) {
        return el[keys[i]];
      }
    }
    return null;
  }

  // The first properties object, up the component chain of the nearest
  // element that carries one, for which `wanted` holds.
  function findProps(el, wanted, maxElements, maxRecords) {
    maxElements = maxElements || 12;
    maxRecords = maxRecords || 30;
    var rec = null;
    for (var n = 0; el && n < maxElements && !rec; n++, el = el.parentElement) rec = fiberOf(el);
    for (var i = 0; rec && i < maxRecords; i++, rec = rec.return) {
      var p = rec.memoizedProps;
      try {
        if (p && typeof p === 'object' && wanted(p)) return p;
      } catch (e) { /* a property that cannot be read is not the wanted one */ }
    }
    return null;
  }

  function scrollerOf(el) {
    for (var n = 0; el && n < 15; n++, el = el.parentElement) {
      if (el.scrollHeight > el.clientHeight + 10 && /^(auto|scroll|overlay)$/.test(getComputedStyle(el).overflowY)) {
        return el;
      }
    }
    return null;
  }

  function byTitle(title) {
    var list = document.querySelectorAll('[title]');
    for (var i = 0; i < list.length; i++) {
      if (list[i].getAttribute('title') === title && visible(list[i])) return list[i];
    }
    return null;
  }

  async function clickTab(name) {
    var tab = byTitle(name);
    if (!tab) return false;
    tab.click();
    await sleep(900);
    return true;
  }

  function mouse(el, type) {
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window }));
  }

  async function clickSubmenu(pattern) {
    var entries = allVisible(".menu__name, [class*='menu'] [class*='name']");
    for (var i = 0; i < entries.length; i++) {
      if (!pattern.test(text(entries[i]))) continue;
      var target = entries[i].closest(".clickable, [class*='item'], [class*='menu-item'], li, div") || entries[i];
      mouse(target, 'mousedown');
      mouse(target, 'mouseup');
      target.click();
      await sleep(1200);
      return true;
    }
    return false;
  }

  // Scrolls down by `dy` and waits for the list's scroll event (its rows are
  // rendered from it), then `settle` ms. On a busy machine the event comes
  // frames later; scrolling again before it would merge two steps into one and
  // the rows between would never be rendered. A page that never sends the
  // event costs `limit` ms a step, no more.
  async function scrollStep(scroller, dy, settle) {
    var before = scroller.scrollTop;
    var heard = false;
    var onScroll = function () { heard = true; };
    scroller.addEventListener('scroll', onScroll, { passive: true });
    try {
      scroller.scrollTop = before + dy;
      if (scroller.scrollTop !== before) {
        for (var w = 0; w < 40 && !heard; w++) await sleep(40);
      }
    } finally {
      scroller.removeEventListener('scroll', onScroll, { passive: true });
    }
    await sleep(settle);
    return scroller.scrollTop !== before;
  }

  // Harvests a virtualised list while scrolling it to its end, then scrolls
  // back to the top. `harvest` returns the keys of the rows it saw: a list that
  // renders a while after its scroll event still shows the old rows, and is
  // given up to ~0.6 s to show new ones before the next step. `check` runs
  // before every step (cancellation).
  async function scrollHarvest(scroller, harvest, maxSteps, check) {
    var seen = harvest();
    if (!scroller) return;
    for (var i = 0; i < maxSteps; i++) {
      if (check) check();
      var moved = await scrollStep(scroller, Math.max(200, 0.8 * scroller.clientHeight), 85);
      var now = harvest();
      for (var w = 0; moved && now === seen && w < 10; w++) {
        await sleep(60);
        now = harvest();
      }
      seen = now;
      if (!moved) break;
    }
    scroller.scrollTop = 0;
  }

  function typeSearch(value) {
    var box = firstVisible('#contact-search-input');
    if (!box) throw new Error('không tìm thấy ô tìm kiếm');
    box.focus();
    apply(inputValueSetter, box, [value]);
    box.dispatchEvent(new Event('input', { bubbles: true }));
    return box;
  }

  function composer() {
    return firstVisible('#richInput');
  }

  function rowName(row) {
    return text(row && row.querySelector(".conv-item-title__name, [class*='name']")).replace(/\u00a0/g, ' ').trim();
  }

  function headerName() {
    var el = document.querySelector('[class*="header-title"], .chat-header .name, [class*="chat-title"]');
    return text(el).replace(/\u00a0/g, ' ').trim();
  }

  function openConversationId() {
    var sel = document.querySelector('#conversationList .conv-item.selected');
    var row = sel && sel.closest('.msg-item[anim-data-id]');
    var fromRow = row && row.getAttribute('anim-data-id');
    if (isZaloId(fromRow)) return fromRow;
    var anchor = document.querySelector('#chatViewContainer header') || composer();
    var found = null;
    findProps(anchor, function (p) {
      var c = [p.chatController && p.chatController.convId, p.convId, p.conversation && p.conversation.userId];
      for (var i = 0; i < c.length; i++) if (isZaloId(c[i])) { found = c[i]; return true; }
      return false;
    }, 1, 24);
    return found;
  }

  // ------------------------------------------------------ status and events

  // The user's own name, from the document title "Zalo - <name>".
  function ownName() {
    var m = /^Zalo\s*[-–]\s*(.+)$/.exec(document.title || '');
    return m ? m[1].trim() : null;
  }

  function status() {
    var title = document.title || '';
    var host = location.hostname;
    var loggedIn = host === CHAT_HOST &&
      (!!composer() || !!document.querySelector('#conversationList, #main-tab, #contact-search-input'));
    var avatar = null;
    if (loggedIn) {
      var img = document.querySelector('.nav__tabs__zalo img');
      if (img && /^https?:/.test(img.src)) avatar = img.src;
    }
    return {
      host: host,
      url: location.href,
      title: title,
      zaloName: ownName(),
      zaloAvatar: avatar,
      loggedIn: loggedIn,
      readyState: document.readyState
    };
  }

  // ------------------------------------------------------------ cancelling

  var taskCancelled = false;

  // A cancellable task clears a cancel left over from an earlier one.
  function startTask() {
    taskCancelled = false;
  }

  function checkCancelled() {
    if (taskCancelled) throw new Error('Đã huỷ');
  }

  // -------------------------------------------------------------- contacts

  function contactItemId(el) {
    var rec = fiberOf(el);
    for (var i = 0; rec && i < 8; i++, rec = rec.return) {
      var p = rec.memoizedProps;
      if (p && isZaloId(p.itemId)) return p.itemId;
    }
    return null;
  }

  function hiddenIds() {
    var ids = new Set();
    try {
      for (var i = 0; i < localStorage.length; i++) {
        var key = localStorage.key(i);
        if (!key || !/data_ids_hidden_chat$/.test(key)) continue;
        var list = JSON.parse(localStorage.getItem(key));
        if (Array.isArray(list)) list.forEach(function (id) { if (isZaloId(id)) ids.add(id); });
      }
    } catch (e) { /* unreadable entry: keep the ids read before it */ }
    return ids;
  }

  async function revealHidden(pin, found, check) {
    await clickTab('Tin nhắn');
    if (!firstVisible('#contact-search-input')) return;
    try {
      typeSearch(pin);
      await sleep(1700);
      var names = [];
      allVisible('.conv-item').forEach(function (row) {
        var n = rowName(row);
        if (n && names.indexOf(n) < 0) names.push(n);
      });
      for (var i = 0; i < names.length; i++) {
        check();
        var name = cleanName(names[i]);
        if (!name) continue;
        typeSearch(pin); // opening a conversation closes the results
        await sleep(1100);
        var row = allVisible('.conv-item').filter(function (r) { return rowName(r) === names[i]; })[0];
        if (!row) continue;
        var avatar = firstImage(row);
        row.click();
        await sleep(1200);
        var group = !!document.querySelector('[title*="hành viên"], [aria-label*="hành viên"]');
        var id = openConversationId();
        found({ id: isZaloId(id) ? id : 'h:' + name, kind: group ? 'group' : 'friend', name: name,
                avatar: avatar, hidden: true });
      }
    } finally {
      try { typeSearch(''); } catch (e) { /* search box gone */ }
    }
  }

  // Not a task cancelTask stops (a members-export cancel must not abort a
  // contacts sync): only the core stops it, by its call id.
  async function contacts(params, ctx) {
    var check = ctx ? ctx.check : function () {};
    var map = new Map();
    function add(c) { if (!map.has(c.id)) map.set(c.id, c); }

    var list = document.querySelector('#conversationList');
    if (list) {
      await scrollHarvest(scrollerOf(list) || list, function () {
        var keys = [];
        list.querySelectorAll('.msg-item[anim-data-id]').forEach(function (row) {
          var id = row.getAttribute('anim-data-id');
          keys.push(id);
          var name = cleanName(text(row.querySelector('.conv-item-title__name')));
          if (!isZaloId(id) || !name) return;
          add({ id: id, kind: id.charAt(0) === 'g' ? 'group' : 'friend', name: name, avatar: firstImage(row), hidden: false });
        });
        return keys.join('|');
      }, 60, check);
    }

    check();
    if (await clickTab('Danh bạ')) {
      var harvestList = async function (kind) {
        var first = document.querySelector('.contact-item-v2-wrapper');
        await scrollHarvest(first ? scrollerOf(first) : null, function () {
          var keys = [];
          document.querySelectorAll('.contact-item-v2-wrapper').forEach(function (el) {
            var name = cleanName(text(el.querySelector('.name, .name-wrapper')));
            var id = contactItemId(el);
            keys.push(id + '/' + name);
            if (!name || !id) return;
            add({ id: id, kind: kind, name: name, avatar: firstImage(el), hidden: false });
          });
          return keys.join('|');
        }, 120, check);
      };
      await clickSubmenu(/bạn bè/i);
      await sleep(400);
      await harvestList('friend');
      check();
      if (await clickSubmenu(/nhóm/i)) {
        await sleep(400);
        await harvestList('group');
      }
    }

    var hidden = hiddenIds();
    map.forEach(function (c) { if (hidden.has(c.id)) c.hidden = true; });

    var pin = params.hiddenPin == null ? '' : String(params.hiddenPin);
    if (pin) {
      try {
        await revealHidden(pin, function (h) {
          var same = map.get(h.id) || null;
          if (!same) map.forEach(function (c) { if (!same && c.hidden && c.name === h.name) same = c; });
          if (same) same.hidden = true;
          else map.set(h.id, h);
        }, check);
      } catch (e) {
        if (ctx && ctx.stopped) throw e;
      }
    }

    check();
    await clickTab('Tin nhắn');
    var out = [];
    map.forEach(function (c) {
      out.push({ id: c.id, kind: c.kind, name: c.name, avatar: c.avatar, hidden: c.hidden,
                 source: c.hidden ? 'hidden' : 'dom' });
    });
    return out;
  }

  // ---------------------------------------------------------- conversations

  function conversationProps(row, id) {
    return findProps(row, function (p) { return p.id === id && 'displayName' in p; });
  }

  function unreadEntry(ctl, id) {
    try {
      var data = ctl.unreadDataManager.data;
      return (data instanceof Map ? data.get(id) : data[id]) || null;
    } catch (e) {
      return null;
    }
  }

  function count(v) {
    var n = Number(v);
    return isFinite(n) && n > 0 ? n : 0;
  }

  function unreadOf(props, id) {
    var e = props ? unreadEntry(props.convlistController, id) : null;
    return e ? count(e.smsUnreadCount) : 0;
  }

  async function threads() {
    await clickTab('Tin nhắn');
    var list = document.querySelector('#conversationList');
    if (!list) return [];
    var found = new Map();
    await scrollHarvest(scrollerOf(list) || list, function () {
      var keys = [];
      list.querySelectorAll('.msg-item[anim-data-id]').forEach(function (row) {
        var id = row.getAttribute('anim-data-id');
        keys.push(id);
        if (!isZaloId(id) || found.has(id)) return;
        var p = conversationProps(row, id);
        var name = (p && cleanName(p.displayName)) || cleanName(rowName(row));
        if (!name) return;
        var t = p && p.previewMsg ? Number(p.previewMsg.messageTime) : NaN;
        var kind = p && typeof p.isGroup === 'boolean' ? (p.isGroup ? 'group' : 'friend')
          : (id.charAt(0) === 'g' ? 'group' : 'friend');
        found.set(id, {
          id: id, kind: kind, name: name, avatar: firstImage(row),
          pinned: row.classList.contains('pinned'),
          lastMsgAt: t > 0 ? Math.floor(t / 1000) : null,
          unread: unreadOf(p, id)
        });
      });
      return keys.join('|');
    }, 80);
    return Array.from(found.values());
  }

  // The page application's store, cached until it stops answering.
  var storeRef = null;

  function storeState(store) {
    try {
      var s = store.getState();
      return s && s.conversations && s.conversations.alls ? s : null;
    } catch (e) {
      return null;
    }
  }

  function appState(list) {
    var s = storeRef && storeState(storeRef);
    if (s) return s;
    storeRef = null;
    var rec = fiberOf(list);
    for (var i = 0; rec && i < 400; i++, rec = rec.return) {
      var p = rec.memoizedProps;
      var store = p && ((p.value && p.value.store) || p.store);
      if (store && typeof store.getState === 'function') {
        s = storeState(store);
        if (s) {
          storeRef = store;
          return s;
        }
      }
    }
    return null;
  }

  function hiddenInboxItems(list, firstRow, listed) {
    var items = [];
    var holder = findProps(firstRow, function (p) { return !!p.convlistController; }, 4, 30);
    var ctl = holder && holder.convlistController;
    var ids = ctl && ctl.listHiddens;
    if (!ids || typeof ids.forEach !== 'function') return items;
    var state = appState(list);
    var me = state && state.user ? state.user.userId : null;
    ids.forEach(function (raw) {
      var id = raw == null ? '' : String(raw);
      if (!id || listed.has(id)) return;
      listed.add(id);
      var u = unreadEntry(ctl, id);
      var unread = u ? count(u.smsUnreadCount) : 0;
      var unreadAt = u ? count(u.lastProcessMsgTime) : 0;
      var conv = state && state.conversations.alls[id];
      var msgs = conv && conv.messages;
      var last = msgs && msgs.length ? msgs[msgs.length - 1] : null;
      var kind = id.charAt(0) === 'g' ? 'group' : 'friend';
      if (!last) {
        if (unread > 0 && unreadAt > 0) {
          items.push({ id: id, name: '', kind: kind, unread: unread, lastMsgMs: unreadAt, text: '',
                       sender: null, system: false, hidden: true });
        }
        return;
      }
      var own = last.fromUid != null && (String(last.fromUid) === '0' || (me != null && String(last.fromUid) === String(me)));
      var body = typeof last.message === 'string' ? last.message : (Number(last.msgType) === 2 ? '[Hình ảnh]' : '[File]');
      items.push({
        id: id, name: '', kind: kind, unread: unread,
        lastMsgMs: Math.max(count(last.sendDttm) || count(last.serverTime), unreadAt),
        text: body,
        sender: own ? 'Bạn' : (typeof last.dName === 'string' ? last.dName : null),
        system: false, hidden: true
      });
    });
    return items;
  }

  function inbox() {
    var list = document.querySelector('#conversationList');
    if (!list) return [];
    var items = [];
    var listed = new Set();
    var rows = list.querySelectorAll('.msg-item[anim-data-id]');
    rows.forEach(function (row) {
      var id = row.getAttribute('anim-data-id');
      var p = conversationProps(row, id);
      if (!p) return;
      listed.add(id);
      var pm = p.previewMsg || {};
      var t = Number(pm.messageTime);
      items.push({
        id: id,
        name: cleanName(p.displayName) || '',
        kind: p.isGroup === true ? 'group' : 'friend',
        unread: unreadOf(p, id),
        lastMsgMs: isFinite(t) ? t : 0,
        text: typeof pm.message === 'string' ? pm.message : '',
        sender: typeof pm.dName === 'string' ? pm.dName : null,
        system: !!pm.isSystemMsg
      });
    });
    if (rows.length) {
      try {
        items = items.concat(hiddenInboxItems(list, rows[0], listed));
      } catch (e) { /* hidden conversations left out of this answer */ }
    }
    return items;
  }

  // ------------------------------------------------- opening conversations

  var RESULT_ID_KEYS = ['itemId', 'convId', 'threadId', 'userId', 'groupId', 'id'];

  // A search result's own id. A user.userId beside it is the user's own id.
  function resultId(el) {
    var p = findProps(el, function (q) {
      if (isZaloId(q.conv && q.conv.userId) || isZaloId(q.item && q.item.userId)) return true;
      return RESULT_ID_KEYS.some(function (k) { return isZaloId(q[k]); });
    }, 4, 10);
    if (!p) return null;
    if (isZaloId(p.conv && p.conv.userId)) return p.conv.userId;
    if (isZaloId(p.item && p.item.userId)) return p.item.userId;
    for (var i = 0; i < RESULT_ID_KEYS.length; i++) if (isZaloId(p[RESULT_ID_KEYS[i]])) return p[RESULT_ID_KEYS[i]];
    return null;
  }

  // A result carrying another id than the wanted one is never picked; without
  // a name nothing is picked by name.
  function pickResult(query, targetId) {
    var results = allVisible('.conv-item').map(function (el) { return { el: el, id: resultId(el), name: rowName(el) }; });
    var wantId = isZaloId(targetId);
    if (wantId) {
      for (var i = 0; i < results.length; i++) if (results[i].id === targetId) return results[i].el;
    }
    if (!query) return null;
    var candidates = wantId ? results.filter(function (r) { return !r.id; }) : results;
    var lower = query.toLowerCase();
    var hit = candidates.filter(function (r) { return r.name === query; })[0] ||
      candidates.filter(function (r) { return r.name.toLowerCase().indexOf(lower) === 0; })[0] ||
      candidates.filter(function (r) { return r.name.toLowerCase().indexOf(lower) >= 0; })[0];
    return hit ? hit.el : null;
  }

  async function poll(limitMs, everyMs, probe) {
    var deadline = Date.now() + limitMs;
    for (;;) {
      var v = probe();
      if (v || Date.now() >= deadline) return v;
      await sleep(everyMs);
    }
  }

  function waitResult(query, targetId, limitMs) {
    return poll(limitMs, 250, function () { return pickResult(query, targetId); });
  }

  // True when the open conversation is the wanted one; a different id means
  // Zalo opened someone else (same name), which must never get the message.
  async function verifyOpened(name, wanted) {
    if (!isZaloId(wanted)) return false;
    var seen = null;
    var ok = await poll(3000, 150, function () {
      var id = openConversationId();
      if (id) seen = id;
      return id === wanted;
    });
    if (ok) return true;
    if (seen) {
      throw new Error("mở nhầm hội thoại: tìm '" + name + "' (ID " + wanted + ") nhưng Zalo mở '" + headerName() +
        "' (ID " + seen + ")");
    }
    return false;
  }

  function asText(v) {
    return v == null ? '' : String(v);
  }

  async function openByTarget(query, targetId, hidden, pin) {
    query = asText(query);
    await clickTab('Tin nhắn');
    if (isZaloId(targetId)) {
      var own = document.querySelector('#conversationList .msg-item[anim-data-id="' + targetId + '"] .conv-item');
      if (visible(own)) {
        own.click();
        await sleep(700);
        if (composer()) return { via: 'convrow', targetId: targetId, verified: await verifyOpened(query, targetId) };
      }
    }
    var via = 'search';
    var row;
    if (hidden) {
      if (!pin) throw new Error('chat ẩn cần mã ẩn (đặt ở tab Tài khoản)');
      via = 'hidden';
      typeSearch('');
      await sleep(400);
      typeSearch(pin);
      row = await waitResult(query, targetId, 6000);
      // The PIN found nothing by that name: most often the PIN itself is wrong.
      if (!row) throw new Error('không thấy chat ẩn: ' + query + ' (mã ẩn có thể sai, kiểm tra ở tab Tài khoản)');
    } else {
      typeSearch(query);
      row = await waitResult(query, targetId, 5000);
      if (!row) {
        if (allVisible('.conv-item').some(function (r) { return rowName(r) === query; })) {
          throw new Error("có kết quả tên '" + query + "' nhưng ID không khớp " + targetId +
            ' (trùng tên? hãy đồng bộ lại danh bạ)');
        }
        throw new Error('không có kết quả tìm kiếm cho: ' + query);
      }
    }
    var matched = rowName(row);
    row.click();
    await sleep(900);
    return { via: via, query: query, matched: matched, verified: await verifyOpened(query, targetId) };
  }

  async function waitForComposer() {
    for (var i = 0; i < 30 && !composer(); i++) await sleep(150);
    if (!composer()) return false;
    await sleep(600);
    return !!composer();
  }

  async function openByPhone(phone) {
    var digits = asText(phone).replace(/\D/g, '');
    if (!/^0\d{9}$/.test(digits)) throw new Error('số điện thoại không hợp lệ: ' + asText(phone));
    await clickTab('Tin nhắn');
    typeSearch('');
    await sleep(300);
    typeSearch(digits);
    var row = await poll(8000, 250, function () {
      return allVisible('.conv-item').filter(function (r) { return text(r).replace(/\D/g, '').indexOf(digits) >= 0; })[0];
    });
    if (!row) {
      typeSearch('');
      throw new Error('không tìm thấy tài khoản Zalo cho số ' + digits +
        ' (không có Zalo, hoặc Zalo đã chặn tìm theo số hôm nay)');
    }
    var matched = rowName(row).replace(/Số điện thoại:[\s\S]*$/, '').trim();
    row.click();
    if (!(await waitForComposer())) throw new Error('không mở được khung chat với số ' + digits);
    var stranger = allVisible('div, span').some(function (e) { return text(e) === 'NGƯỜI LẠ'; });
    return { via: 'phone', phone: digits, matched: matched, stranger: stranger };
  }

  // --------------------------------------------- dialogs and group members

  // Dialogs are fixed-position: shown means laid out at all.
  function shown(el) {
    return !!el && el.getClientRects().length > 0;
  }

  function allShown(sel, root) {
    return Array.prototype.filter.call((root || document).querySelectorAll(sel), shown);
  }

  function profileDialog() {
    return allShown('.zl-modal')[0] || null;
  }

  function dialogButtons(dialog) {
    return allShown('button, [class*="btn"]', dialog);
  }

  async function closeProfileDialog() {
    var dialog = profileDialog();
    if (!dialog) return;
    var close = allShown('[class*="close"], [title="Đóng"]', dialog)[0];
    if (close) close.click();
    else key(document, 'keydown', 'Escape', 27);
    for (var i = 0; i < 20 && profileDialog(); i++) await sleep(80);
  }

  async function closeAllDialogs() {
    for (var i = 0; i < 4 && allShown('.zl-modal').length; i++) await closeProfileDialog();
  }

  function dialogMemberId(dialog) {
    var p = findProps(dialog.querySelector('button') || dialog, function (q) {
      return typeof q.convId === 'string' && /^\d{8,25}$/.test(q.convId);
    });
    return p ? p.convId : null;
  }

  function memberRows() {
    return allShown('.chat-box-member__info');
  }

  async function openMemberPanel() {
    if (memberRows().length) return true;
    var control = allVisible('[title]').filter(function (e) { return e.getAttribute('title').indexOf('hành viên') >= 0; })[0];
    if (!control) return false;
    for (var attempt = 0; attempt < 2; attempt++) {
      control.click();
      for (var i = 0; i < 25 && !memberRows().length; i++) await sleep(150);
      if (memberRows().length) return true;
    }
    return false;
  }

  function withoutQuery(url) {
    return asText(url).split('?')[0];
  }

  // Opens the profile dialog of a group member found by name (and id, when
  // one is given) in the group's member list.
  async function openMemberProfile(groupName, groupId, memberName, memberId) {
    await closeAllDialogs();
    await openByTarget(groupName, groupId, false, '');
    await sleep(800);
    if (!(await openMemberPanel())) throw new Error('không mở được danh sách thành viên của nhóm ' + groupName);
    var wanted = cleanName(memberName) || '';
    var tried = new Set();
    var stale = 0;
    for (var step = 0; step < 400; step++) {
      var rows = memberRows();
      for (var i = 0; i < rows.length; i++) {
        var row = rows[i];
        if ((cleanName(row.getAttribute('title')) || '') !== wanted) continue;
        var img = row.querySelector('img');
        var id = wanted + '|' + withoutQuery(img && img.src);
        if (tried.has(id)) continue;
        tried.add(id);
        (row.querySelector('.chat-box-member__info__name') || row).click();
        for (var w = 0; w < 25 && !profileDialog(); w++) await sleep(100);
        var dialog = profileDialog();
        if (!dialog) continue;
        await sleep(250);
        if (memberId == null || memberId === '' || asText(dialogMemberId(dialog)) === asText(memberId)) return dialog;
        await closeProfileDialog();
      }
      var scroller = rows.length ? scrollerOf(rows[0]) : null;
      if (!scroller) break;
      if (!(await scrollStep(scroller, Math.max(200, 0.6 * scroller.clientHeight), 120))) {
        if (++stale >= 3) break;
        await sleep(400);
      } else {
        stale = 0;
      }
    }
    var first = memberRows()[0];
    var back = first && scrollerOf(first);
    if (back) back.scrollTop = 0;
    if (tried.size) throw new Error('có người tên này trong nhóm nhưng ID không khớp');
    throw new Error("không thấy '" + memberName + "' trong nhóm " + groupName + ' (đã rời nhóm?)');
  }

  async function openViaGroup(groupName, groupId, name, uid) {
    var dialog = await openMemberProfile(groupName, groupId, name, uid);
    var button = dialogButtons(dialog).filter(function (b) { return text(b) === 'Nhắn tin'; })[0];
    if (!button) {
      await closeAllDialogs();
      throw new Error('hồ sơ của ' + name + ' không có nút Nhắn tin');
    }
    button.click();
    var ok = await waitForComposer();
    await closeAllDialogs();
    if (!ok) throw new Error('không mở được khung chat với ' + name);
    return { via: 'group', groupId: groupId, name: name, uid: uid == null ? null : uid };
  }

  // --------------------------------------------------------- member list

  // The first of the page's own databases named "zdb_" and digits.
  async function pageDatabase() {
    if (!indexedDB.databases) return null;
    var list = await indexedDB.databases();
    for (var i = 0; i < list.length; i++) {
      if (/^zdb_\d+$/.test(asText(list[i].name))) return openDb(list[i].name);
    }
    return null;
  }

  // Only the plain id fields of the page's stores are read; names and bodies
  // there stay encrypted and untouched. Any failure leaves its part empty.
  async function storedIds(groupId) {
    var out = { memberIds: [], total: null, friendIds: [] };
    var db = null;
    try {
      db = await pageDatabase();
      if (!db) return out;
      if (/^g\d+$/.test(asText(groupId))) {
        try {
          var rec = await idbRequest(db.transaction('group', 'readonly').objectStore('group').get(groupId));
          if (rec && Array.isArray(rec.memberIds)) out.memberIds = rec.memberIds.map(asText);
          if (rec && typeof rec.totalMember === 'number' && isFinite(rec.totalMember)) out.total = rec.totalMember;
        } catch (e) { /* no group record */ }
      }
      try {
        var keys = await idbRequest(db.transaction('friend', 'readonly').objectStore('friend').getAllKeys());
        out.friendIds = keys.map(asText);
      } catch (e) { /* no friend store */ }
    } catch (e) {
      /* no database list or no database */
    } finally {
      if (db) db.close();
    }
    return out;
  }

  async function friendIds() {
    return (await storedIds(null)).friendIds;
  }

  // ------------------------------------------------------- friend requests

  // A button or strip action with such a text means a request still waits.
  var RECALL_PATTERN = /thu hồi|hu[ỷy] lời mời|hu[ỷy] kết bạn/i;
  var ADD_ACTION = /^(Gửi kết bạn|Kết bạn)$/;
  var CONFIRM_TEXTS = ['thu hồi', 'đồng ý', 'xác nhận'];
  var GREETING_BOX = '.friend-profile__addfriend__msg';
  var GREETING_CHARS = 150;

  function buttonTexts(dialog) {
    var out = [];
    (dialog ? dialogButtons(dialog) : []).forEach(function (b) {
      var t = text(b);
      if (t && out.indexOf(t) < 0) out.push(t);
    });
    return out;
  }

  function shownDialogs() {
    return allShown('.zl-modal');
  }

  function firstChars(s, n) {
    return Array.from(asText(s)).slice(0, n).join('');
  }

  // Through the element's own value setter, so the page's framework sees the change.
  function setBoxValue(box, value) {
    var proto = box.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    var desc = Object.getOwnPropertyDescriptor(proto, 'value');
    if (desc && desc.set) apply(desc.set, box, [value]);
    else box.value = value;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    box.dispatchEvent(new Event('change', { bubbles: true }));
  }

  function greetingShown(box) {
    return !!box && box.isConnected && shown(box);
  }

  // The greeting dialog after the add button was clicked: fills the greeting
  // (an empty one keeps the page's own) and sends. `fallback` is where the send
  // button is looked for when no dialog is shown.
  async function sendGreeting(message, fallback, ctx) {
    var box = null;
    for (var i = 0; i < 30; i++) {
      box = allShown(GREETING_BOX)[0] || null;
      if (box) break;
      await sleep(100);
    }
    if (!box) throw new Error('Zalo không mở hộp lời mời kết bạn');
    var greeting = firstChars(message, GREETING_CHARS);
    if (greeting) setBoxValue(box, greeting);
    await sleep(300);
    var dialogs = shownDialogs();
    var scope = dialogs.length ? dialogs[dialogs.length - 1] : fallback;
    var send = scope ? allShown('button', scope).filter(function (b) {
      return className(b).indexOf('btn-primary') >= 0 && text(b).indexOf('Kết bạn') >= 0;
    })[0] : null;
    if (!send) throw new Error('không thấy nút gửi lời mời');
    ctx.check();
    send.click();
    for (var w = 0; w < 50 && greetingShown(box); w++) await sleep(100);
    await sleep(600);
    return box;
  }

  // After a click that may ask first: confirms in the newest dialog when one
  // more dialog is shown than `before`.
  async function confirmIfAsked(before) {
    var dialogs = shownDialogs();
    if (dialogs.length <= before) return;
    var last = dialogs[dialogs.length - 1];
    var confirm = allShown('button, [class*="btn"]', last).filter(function (e) {
      return CONFIRM_TEXTS.indexOf(text(e).toLowerCase()) >= 0;
    }).pop();
    if (!confirm) return;
    confirm.click();
    await sleep(700);
  }

  function inDialog(el) {
    return !!(el.closest && el.closest('.zl-modal'));
  }

  // The last shown element outside the dialogs whose text matches (the strip
  // of a stranger's conversation).
  function stripAction(pattern) {
    var found = null;
    allVisible('button, [class*="btn"], div, span').forEach(function (el) {
      if (!inDialog(el) && pattern.test(text(el))) found = el;
    });
    return found;
  }

  function memberProfile(p) {
    return openMemberProfile(asText(p.groupQuery), p.groupId, asText(p.name), p.uid);
  }

  async function addFriend(p, ctx) {
    try {
      var dialog = await memberProfile(p);
      var buttons = dialogButtons(dialog);
      var texts = buttonTexts(dialog);
      if (buttons.some(function (b) { return RECALL_PATTERN.test(text(b)); })) {
        return { sent: false, already: 'pending', buttons: texts };
      }
      var add = buttons.filter(function (b) { return text(b) === 'Kết bạn'; })[0];
      if (!add) return { sent: false, already: texts.indexOf('Nhắn tin') >= 0 ? 'friend' : 'none', buttons: texts };
      ctx.check();
      add.click();
      var box = await sendGreeting(p.message, dialog, ctx);
      var after = buttonTexts(profileDialog());
      if (greetingShown(box)) throw new Error('Zalo không nhận lời mời (hộp vẫn mở)');
      return { sent: true, buttons: after };
    } finally {
      await closeAllDialogs();
    }
  }

  async function recallFriendRequest(p, ctx) {
    try {
      var dialog = await memberProfile(p);
      var buttons = dialogButtons(dialog);
      var texts = buttonTexts(dialog);
      var recall = buttons.filter(function (b) { return RECALL_PATTERN.test(text(b)); })[0];
      if (!recall) {
        var state = texts.indexOf('Kết bạn') >= 0 ? 'not_pending' : texts.indexOf('Nhắn tin') >= 0 ? 'friend' : 'unknown';
        return { recalled: false, state: state, buttons: texts };
      }
      ctx.check();
      var before = shownDialogs().length;
      recall.click();
      await sleep(700);
      await confirmIfAsked(before);
      var now = profileDialog();
      // No profile left to look at: nothing shows that the request is gone.
      if (!now) return { recalled: false, state: 'unknown', buttons: [] };
      var after = buttonTexts(now);
      return {
        recalled: !after.some(function (t) { return RECALL_PATTERN.test(t); }),
        state: after.indexOf('Kết bạn') >= 0 ? 'not_pending' : 'pending',
        buttons: after
      };
    } finally {
      await closeAllDialogs();
    }
  }

  async function addFriendByPhone(p, ctx) {
    try {
      var opened = await openByPhone(p.phone);
      var matched = opened.matched;
      if (!opened.stranger) return { sent: false, already: 'friend', matched: matched };
      if (stripAction(RECALL_PATTERN)) return { sent: false, already: 'pending', matched: matched };
      var add = stripAction(ADD_ACTION);
      if (!add) return { sent: false, already: 'none', matched: matched };
      ctx.check();
      add.click();
      var box = await sendGreeting(p.message, null, ctx);
      if (greetingShown(box)) throw new Error('Zalo không nhận lời mời (hộp vẫn mở)');
      return { sent: true, matched: matched };
    } finally {
      await closeAllDialogs();
    }
  }

  async function recallFriendRequestByPhone(p, ctx) {
    try {
      var opened = await openByPhone(p.phone);
      if (!opened.stranger) return { recalled: false, state: 'friend' };
      var recall = stripAction(RECALL_PATTERN);
      if (!recall) return { recalled: false, state: stripAction(ADD_ACTION) ? 'not_pending' : 'unknown' };
      ctx.check();
      var before = shownDialogs().length;
      recall.click();
      await sleep(700);
      await confirmIfAsked(before);
      var still = stripAction(RECALL_PATTERN);
      var add = stripAction(ADD_ACTION);
      // No strip left to look at: nothing shows that the request is gone.
      if (!still && !add) return { recalled: false, state: 'unknown' };
      return { recalled: !still, state: add ? 'not_pending' : 'pending' };
    } finally {
      await closeAllDialogs();
    }
  }

  function inviteAction() {
    return allVisible('.card-wrapper.sent--friend [class*="btn__action"], button, [class*="btn"]').filter(function (e) {
      var t = text(e).toLowerCase();
      return t === 'thu hồi' || t === 'thu hồi lời mời';
    })[0] || null;
  }

  function inviteName(card, action) {
    var el = card.querySelector('.card-name .name') || card.querySelector('.card-name');
    var name = el ? cleanName(text(el)) : null;
    if (!name) name = firstChars(text(card).replace(text(action), '').trim(), 60);
    return name;
  }

  // Every request still waiting in the contacts tab's invitations list,
  // whoever sent it. Cancellable between invitations.
  async function recallAllPending(p, ctx) {
    startTask();
    await closeAllDialogs();
    if (!(await clickTab('Danh bạ'))) throw new Error('không mở được tab Danh bạ');
    if (!(await clickSubmenu(/lời mời kết bạn/i))) throw new Error('không thấy mục Lời mời kết bạn trong Danh bạ');
    await sleep(800);
    var names = [];
    for (var i = 0; i < 500; i++) {
      checkCancelled();
      ctx.check();
      var action = inviteAction();
      if (!action) break;
      var card = action.closest('.card-wrapper') || action.parentElement;
      var name = inviteName(card, action);
      var before = shownDialogs().length;
      action.click();
      await sleep(600);
      var dialogs = shownDialogs();
      if (dialogs.length > before) {
        var confirm = allShown('*', dialogs[dialogs.length - 1]).filter(function (e) {
          return CONFIRM_TEXTS.indexOf(text(e).toLowerCase()) >= 0;
        }).pop();
        if (!confirm) throw new Error('không thấy nút xác nhận thu hồi');
        confirm.click();
        await sleep(600);
      }
      for (var w = 0; w < 20 && action.isConnected && visible(action); w++) await sleep(150);
      if (action.isConnected && visible(action)) {
        throw new Error('Zalo không thu hồi được lời mời của ' + name + ' (đã thu hồi ' + names.length + ')');
      }
      names.push(name);
      await sleep(400 + Math.floor(Math.random() * 401));
    }
    var emptyAfter = !inviteAction();
    await clickTab('Tin nhắn');
    return { recalled: names.length, names: names, emptyAfter: emptyAfter };
  }

  function memberControl() {
    return allVisible('[title]').filter(function (e) { return e.getAttribute('title').indexOf('hành viên') >= 0; })[0] || null;
  }

  // "1.234 thành viên" gives 1234; 0 or nothing readable gives null.
  function shownMemberCount(control) {
    var source = control.getAttribute('title') || '';
    var m = /(\d[\d.]*)\s*thành viên/.exec(source) || /(\d[\d.]*)\s*thành viên/.exec(text(control));
    var n = m ? parseInt(m[1].replace(/\./g, ''), 10) : NaN;
    return isFinite(n) && n > 0 ? n : null;
  }

  // One shown row as {name, avatar, role, me, isFriend}, or null without a name.
  function readMemberRow(row) {
    var nameEl = row.querySelector('.chat-box-member__info__name');
    var name = cleanName(row.getAttribute('title')) || cleanName(text(nameEl)) || '';
    if (!name) return null;
    var full = (row.textContent || '').replace(/\u00a0/g, ' ');
    var rest = full.replace(name, '').split('Kết bạn').join('');
    var role = /trưởng (nhóm|cộng đồng)/i.test(rest) ? 'owner' : /phó (nhóm|cộng đồng)/i.test(rest) ? 'admin' : 'member';
    return {
      name: name,
      avatar: firstImage(row),
      role: role,
      me: rest.indexOf('Bạn') >= 0,
      isFriend: full.indexOf('Kết bạn') < 0
    };
  }

  async function memberIdFromProfile(row) {
    (row.querySelector('.chat-box-member__info__name') || row).click();
    for (var w = 0; w < 20 && !profileDialog(); w++) await sleep(100);
    var dialog = profileDialog();
    if (!dialog) return null;
    await sleep(120);
    var id = dialogMemberId(dialog);
    await closeProfileDialog();
    return id;
  }

  async function groupMembers(p) {
    startTask();
    var limit = Number(p.maxMembers);
    if (!isFinite(limit) || limit === 0) limit = 5000;
    limit = Math.max(1, Math.floor(limit));
    var withIds = !!p.withIds;
    var query = asText(p.query);
    var targetId = p.targetId == null ? null : asText(p.targetId);

    var opened = await openByTarget(query, targetId, !!p.hidden, asText(p.hiddenPin));
    await sleep(800);

    var control = memberControl();
    if (!control) throw new Error('đây không phải nhóm (không thấy nút thành viên)');
    var shownTotal = shownMemberCount(control);
    if (!(await openMemberPanel())) throw new Error('không mở được danh sách thành viên');
    var restricted = /chỉ trưởng\/phó/i.test(text(document.querySelector('.chat-box-member')));

    var members = [];
    var taken = new Set();
    var ids = new Set();
    var progressTotal = function () { return Math.min(shownTotal || members.length, limit); };
    var first = memberRows()[0];
    var scroller = first ? scrollerOf(first) : null;
    var stale = 0;

    for (var step = 0; step < 2000 && members.length < limit; step++) {
      checkCancelled();
      var rows = memberRows();
      for (var i = 0; i < rows.length && members.length < limit; i++) {
        var m = readMemberRow(rows[i]);
        if (!m) continue;
        // The page signs avatar addresses anew on every render.
        var key = m.name + '\n' + withoutQuery(m.avatar) + '\n' + m.role;
        if (taken.has(key)) continue;
        taken.add(key);
        var uid = null;
        if (withIds) {
          uid = await memberIdFromProfile(rows[i]);
          if (uid != null) {
            if (ids.has(uid)) continue;
            ids.add(uid);
          }
        }
        members.push({ uid: uid, name: m.name, avatar: m.avatar, role: m.role, me: m.me, isFriend: m.isFriend });
        if (members.length % 5 === 0) {
          emit('members-progress', { phase: withIds ? 'ids' : 'names', done: members.length, total: progressTotal() });
        }
      }
      if (!scroller) break;
      if (!(await scrollStep(scroller, Math.max(200, 0.6 * scroller.clientHeight), 120))) {
        if (++stale >= 3) break;
        await sleep(500);
      } else {
        stale = 0;
      }
    }

    if (scroller) scroller.scrollTop = 0;
    await closeProfileDialog();
    var stored = await storedIds(targetId);
    emit('members-progress', { phase: 'done', done: members.length, total: progressTotal() });
    return {
      opened: opened,
      groupId: targetId,
      name: query,
      me: ownName(),
      total: shownTotal != null ? shownTotal : stored.total,
      restricted: restricted,
      members: members,
      memberIds: stored.memberIds,
      friendIds: stored.friendIds
    };
  }

  // ------------------------------------------------------------- composer

  function key(el, type, name, code) {
    var ev = new KeyboardEvent(type, { key: name, code: name, keyCode: code, which: code, bubbles: true, cancelable: true });
    if (ev.keyCode !== code) {
      Object.defineProperty(ev, 'keyCode', { get: function () { return code; } });
      Object.defineProperty(ev, 'which', { get: function () { return code; } });
    }
    el.dispatchEvent(ev);
  }

  // Zalo's editor keeps its own model of the text: it is fed as a paste.
  function paste(el, fill) {
    el.focus();
    var data = new DataTransfer();
    fill(data);
    el.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: data }));
  }

  function lineCount(t) {
    return t.replace(/[\r\n]+$/, '').split(/\r\n|\r|\n/).length;
  }

  function sendButtons() {
    return allVisible('.chat-box-input-button, [title="Gửi"]').filter(function (b) {
      return /btn-tertiary-primary|btn-primary/.test(className(b));
    });
  }

  async function typeText(t) {
    var box = composer();
    if (!box) throw new Error('không tìm thấy ô soạn tin (#richInput)');
    paste(box, function (d) { d.setData('text/plain', t); });
    var lines = lineCount(t);
    var done = await poll(8000, 300, function () {
      var cur = composer();
      return cur && sendButtons().length > 0 && !cur.classList.contains('empty') && cur.children.length >= lines ? cur : null;
    });
    if (done) return done;
    if (sendButtons().length) return composer() || box; // the model holds the text even if rendering lags
    throw new Error('không nhập được nội dung vào ô soạn tin');
  }

  function clickSend() {
    var buttons = sendButtons();
    if (!buttons.length) return false;
    var b = buttons[buttons.length - 1];
    var opts = { bubbles: true, cancelable: true, view: window };
    b.dispatchEvent(new PointerEvent('pointerdown', opts));
    b.dispatchEvent(new MouseEvent('mousedown', opts));
    b.dispatchEvent(new PointerEvent('pointerup', opts));
    b.dispatchEvent(new MouseEvent('mouseup', opts));
    b.dispatchEvent(new MouseEvent('click', opts));
    return true;
  }

  function clearComposer() {
    var box = composer();
    if (!box) return;
    box.focus();
    box.innerHTML = '<div id="input_line_0"><br></div>';
    box.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
    key(box, 'keydown', 'Backspace', 8);
    key(box, 'keyup', 'Backspace', 8);
  }

  // Ids of the shown messages that are the account's own.
  function ownMessageIds() {
    var ids = new Set();
    document.querySelectorAll('[id^="bb_msg_id_"]').forEach(function (el) {
      var item = el.closest('.chat-item') || el;
      var props = messageProps(item);
      var d = props && props.data;
      var fromUid = d && d.fromUid != null ? String(d.fromUid) : null;
      var userId = props && props.user && props.user.userId;
      var mine = item.classList.contains('me') || fromUid === '0' ||
        (fromUid !== null && userId != null && userId !== '' && String(userId) === fromUid);
      if (mine) ids.add(el.id);
    });
    return ids;
  }

  function newOwnMessage(before) {
    var found = false;
    ownMessageIds().forEach(function (id) { if (!before.has(id)) found = true; });
    return found;
  }

  // Only a new message of the account's own, absent before the press,
  // confirms a send: the composer cannot be trusted to clear, a message that
  // comes in meanwhile is not ours, and a long list may drop old rows.
  async function submitAndWait(images, ctx) {
    var before = ownMessageIds();
    await askToPress(ctx);
    var via = 'button';
    if (!clickSend()) {
      via = 'enter';
      var box = composer();
      if (box) {
        key(box, 'keydown', 'Enter', 13);
        key(box, 'keypress', 'Enter', 13);
        key(box, 'keyup', 'Enter', 13);
      }
    }
    var fresh = false;
    for (var i = 0; i < 12 + 8 * images && !fresh; i++) {
      await sleep(300);
      fresh = newOwnMessage(before);
    }
    return { sent: fresh, via: via };
  }

  // ---------------------------------------------------------------- images

  var PHOTO_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/jxl'];

  // One image to paste; types Zalo does not take as photos become PNG.
  async function imageFile(img) {
    var name = img && typeof img.name === 'string' && img.name ? img.name : null;
    var mime = img && typeof img.mime === 'string' && img.mime ? img.mime : 'image/png';
    var bin = atob(asText(img && img.b64));
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    if (PHOTO_TYPES.indexOf(mime) >= 0) return new File([bytes], name || 'photo.png', { type: mime });
    var picture = await createImageBitmap(new Blob([bytes], { type: mime }));
    var canvas = document.createElement('canvas');
    canvas.width = picture.width;
    canvas.height = picture.height;
    canvas.getContext('2d').drawImage(picture, 0, 0);
    var png = await new Promise(function (resolve, reject) {
      canvas.toBlob(function (b) { if (b) resolve(b); else reject(new Error('không chuyển được ảnh sang PNG')); }, 'image/png');
    });
    var base = (name || '').replace(/\.[^.]*$/, '') || 'photo';
    return new File([png], base + '.png', { type: 'image/png' });
  }

  function previewCount() {
    var n = parseInt(text(document.querySelector('.input-preview-area-header__count')), 10);
    return isFinite(n) ? n : 0;
  }

  async function pasteFiles(box, files) {
    paste(box, function (d) { files.forEach(function (f) { d.items.add(f); }); });
    await poll(15000, 300, function () { return previewCount() >= files.length; });
    return previewCount() > 0;
  }

  // Pastes the pictures, retrying only while nothing was attached so that no
  // picture is added twice. Returns the number the composer took.
  async function attachImages(images, box) {
    var files = [];
    for (var i = 0; i < images.length; i++) files.push(await imageFile(images[i]));
    for (var attempt = 0; attempt < 3; attempt++) {
      if (attempt > 0) await sleep(1500);
      var target = box && box.isConnected && visible(box) ? box : composer();
      if (target && await pasteFiles(target, files)) return previewCount();
    }
    throw new Error('không đính kèm được ảnh (Zalo không nhận ảnh dán vào sau 3 lần thử)');
  }

  // After a picture message the upload finishes and Zalo resets or replaces
  // the composer, wiping anything typed before that.
  async function composerAfterImages() {
    await poll(20000, 300, function () {
      var box = composer();
      return box && previewCount() === 0 && box.classList.contains('empty');
    });
    await sleep(1500);
  }

  // ---------------------------------------------------------------- sending

  // `ctx`: the call; stopped by the core, it ends at its next step and
  // leaves nothing typed behind.
  async function sendMessage(p, ctx) {
    try {
      return await sendSteps(p, ctx);
    } catch (e) {
      if (ctx.stopped) {
        try { clearComposer(); } catch (x) { /* nothing typed */ }
      }
      throw e;
    }
  }

  async function sendSteps(p, ctx) {
    var images = Array.isArray(p.images) ? p.images : [];
    var body = asText(p.text);
    var hasText = body.trim() !== '';
    if (!hasText && !images.length) throw new Error('nội dung trống');

    var opened;
    if (p.phone) opened = await openByPhone(p.phone);
    else if (p.viaGroupId) opened = await openViaGroup(asText(p.viaGroupName), asText(p.viaGroupId), asText(p.query), p.targetId);
    else opened = await openByTarget(p.query, p.targetId, !!p.hidden, asText(p.hiddenPin));
    ctx.check();

    if (!composer()) throw new Error('không tìm thấy ô soạn tin (#richInput)');

    if (p.splitImages === true && hasText && images.length) {
      clearComposer();
      var taken = await attachImages(images);
      var pictures = await submitAndWait(images.length, ctx);
      if (!pictures.sent) {
        clearComposer();
        throw new Error('đã đính kèm ảnh nhưng không thấy tin ảnh mới trong hội thoại (có thể chưa gửi được)');
      }
      await composerAfterImages();
      ctx.check();
      await typeText(body);
      var words = await submitAndWait(0, ctx);
      clearComposer();
      if (!words.sent) throw new Error('đã gửi ảnh nhưng không thấy tin chữ mới trong hội thoại (có thể chưa gửi được)');
      return { opened: opened, sent: true, via: words.via, images: taken, split: true };
    }

    var box = null;
    if (hasText) box = await typeText(body); // a caption typed after pictures would be lost
    ctx.check();
    var attached = images.length ? await attachImages(images, box) : 0;
    var sent = await submitAndWait(images.length, ctx);
    clearComposer();
    if (!sent.sent) throw new Error('đã soạn xong nhưng không thấy tin mới trong hội thoại (có thể chưa gửi được)');
    return { opened: opened, sent: true, via: sent.via, images: attached };
  }

  async function fillComposer(p) {
    var box = await typeText(asText(p.text));
    box.focus();
    return { ok: true };
  }

  // -------------------------------------------------- conversation export

  var EXPORT = {
    openWait: 1200,
    steps: 400,
    wheel: -400,
    growthTries: 16,
    growthPause: 250,
    staleSteps: 2,
    pictureTries: 20,
    picturePause: 300,
    chunk: 32768
  };

  // Beyond the range of a date: no time at all.
  var MAX_TIME = 8.64e15;

  function messageList() {
    return document.querySelector('#messageViewScroll');
  }

  function messageItems() {
    var list = messageList();
    return list ? list.querySelectorAll('.chat-item') : [];
  }

  // The properties of a message element: the first, up the component chain
  // of its bubble, whose `data` is the page's message record.
  function messageProps(item) {
    var rec = fiberOf(item.querySelector('.chat-message')) || fiberOf(item);
    for (var i = 0; rec && i < 10; i++, rec = rec.return) {
      try {
        var p = rec.memoizedProps;
        var d = p && p.data;
        if (d && typeof d === 'object' && !Array.isArray(d) && d.msgId != null && d.msgId !== '') return p;
      } catch (e) { /* a property that cannot be read is not a message */ }
    }
    return null;
  }

  // The page keeps times as numbers or as numeric text.
  function timeValue(v) {
    var n;
    if (typeof v === 'number') n = v;
    else if (typeof v === 'string' && v.trim() !== '') n = Number(v);
    else return null;
    if (!isFinite(n) || n === 0 || Math.abs(n) > MAX_TIME) return null;
    return Math.floor(n);
  }

  function messageTime(d) {
    var order = [d.sendDttm, d.serverTime, d.localDttm];
    for (var i = 0; i < order.length; i++) {
      var t = timeValue(order[i]);
      if (t !== null) return t;
    }
    return null;
  }

  function messageParams(v) {
    if (typeof v === 'string') {
      try {
        var parsed = JSON.parse(v);
        return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
      } catch (e) {
        return {};
      }
    }
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  }

  function str(v) {
    return typeof v === 'string' ? v : '';
  }

  function scalar(v) {
    if (typeof v === 'string' || typeof v === 'boolean') return v;
    return typeof v === 'number' && isFinite(v) ? v : null;
  }

  function num(v) {
    return typeof v === 'number' && isFinite(v) ? v : null;
  }

  function firstText(list) {
    for (var i = 0; i < list.length; i++) if (str(list[i])) return list[i];
    return '';
  }

  function joinTexts(list) {
    return list.filter(function (v) { return str(v) !== ''; }).join('\n');
  }

  // Sizes go out as whole numbers: the core reads them as integers.
  function size(v) {
    var n = num(v);
    return n === null || Math.abs(n) > MAX_TIME ? null : Math.round(n);
  }

  function exportImage(body, params, idx) {
    return {
      idx: idx,
      url: firstText([body.oriUrl, body.normalUrl, body.thumbUrl]) || null,
      width: size(params.width),
      height: size(params.height),
      title: str(body.title),
      blob: null
    };
  }

  // What a message's body is, by the page's origin type and body shape:
  // {kind, text, images, extra}.
  function describeBody(d) {
    var body = d.message;
    var origin = d.originMsgType == null ? '' : String(d.originMsgType);
    var params = messageParams(d.params);
    var none = { kind: 'text', text: '', images: [], extra: null };
    if (typeof body === 'string') {
      none.text = body;
      return none;
    }
    if (Array.isArray(body)) {
      var images = [];
      body.forEach(function (entry, i) {
        var m = entry && entry.message;
        if (m && typeof m === 'object' && !Array.isArray(m)) {
          images.push(exportImage(m, entry.params === undefined ? params : messageParams(entry.params), i));
        }
      });
      return { kind: 'album', text: '', images: images, extra: null };
    }
    if (!body || typeof body !== 'object') return { kind: origin || 'unknown', text: '', images: [], extra: null };
    function field(name) {
      return body[name] != null ? body[name] : params[name];
    }
    function has(word) {
      return origin.indexOf(word) >= 0;
    }
    if (origin === 'chat.photo' || d.msgType === 2) {
      return { kind: 'photo', text: firstText([body.title, body.description]), images: [exportImage(body, params, 0)], extra: null };
    }
    if (has('sticker')) return { kind: 'sticker', text: '', images: [], extra: { id: scalar(field('id')), catId: scalar(field('catId')) } };
    if (has('voice')) {
      return { kind: 'voice', text: '', images: [], extra: { href: scalar(field('href')), duration: scalar(field('duration')) } };
    }
    if (has('video')) {
      return { kind: 'video', text: str(body.title), images: [], extra: { href: scalar(field('href')), thumb: scalar(field('thumb')) } };
    }
    if (has('gif')) return { kind: 'gif', text: '', images: [], extra: { href: scalar(field('href')) } };
    if (has('file')) {
      var size = field('totalSize') != null ? field('totalSize') : field('size');
      return { kind: 'file', text: firstText([body.title, body.fileName]), images: [],
               extra: { href: scalar(field('href')), size: scalar(size), ext: scalar(field('fileExt')) } };
    }
    if (has('location')) {
      return { kind: 'location', text: firstText([body.desc, body.title]), images: [],
               extra: { lat: scalar(field('lat')), lon: scalar(field('lon')) } };
    }
    if (has('recommended') || has('link') || has('share')) {
      return { kind: 'link', text: joinTexts([body.title, body.description]), images: [],
               extra: { href: scalar(field('href')), thumb: scalar(field('thumb')) } };
    }
    return {
      kind: origin || 'msg' + (d.msgType == null ? '' : String(d.msgType)),
      text: joinTexts([body.title, body.description, body.text, body.content]),
      images: [],
      extra: jsonSafe(body, 2)
    };
  }

  function isBlob(url) {
    return typeof url === 'string' && url.indexOf('blob:') === 0;
  }

  // The decoded pictures of a message element for its `count` images. When
  // the element shows one picture element per image, each image keeps its
  // own place (a picture that did not decode gives none, instead of handing
  // the next picture to the wrong image); otherwise the decoded ones pair up
  // by position.
  function pictureBlobs(item, count) {
    var all = Array.prototype.map.call(item.querySelectorAll('img.zimg-el'), function (img) { return img.src; });
    var out = [];
    if (all.length === count) {
      for (var i = 0; i < count; i++) out.push(isBlob(all[i]) ? all[i] : null);
      return out;
    }
    var blobs = all.filter(isBlob);
    for (var j = 0; j < count; j++) out.push(j < blobs.length ? blobs[j] : null);
    return out;
  }

  function harvestMessages(query, own) {
    var seen = new Set();
    var out = [];
    Array.prototype.forEach.call(messageItems(), function (item) {
      var props = messageProps(item);
      if (!props) return;
      var d = props.data;
      var msgId = String(d.msgId);
      if (seen.has(msgId)) return;
      seen.add(msgId);
      var fromUid = d.fromUid == null ? null : String(d.fromUid);
      var userId = props.user && props.user.userId;
      var me = item.classList.contains('me') || (userId != null && userId !== '' && String(userId) === fromUid);
      var sender = me ? (own || 'Tôi')
        : firstText([props.senderName, d.dName, query]) || fromUid || '';
      var body = describeBody(d);
      if (body.images.length) {
        var blobs = pictureBlobs(item, body.images.length);
        body.images.forEach(function (img, i) { img.blob = blobs[i]; });
      }
      out.push({
        msgId: msgId,
        cliMsgId: d.cliMsgId == null ? null : String(d.cliMsgId),
        ts: messageTime(d),
        fromUid: fromUid,
        sender: sender,
        me: me,
        kind: body.kind,
        text: body.text,
        images: body.images,
        extra: body.extra
      });
    });
    return out;
  }

  function messageCountNow() {
    return messageItems().length;
  }

  // Scrolls the history in, older messages first prepended by the page,
  // until `limit` messages show or two steps bring nothing new.
  async function loadHistory(limit) {
    if (!messageList() || !messageList().parentElement) throw new Error('không thấy khung tin nhắn (#messageViewScroll)');
    var n = messageCountNow();
    var stale = 0;
    for (var step = 0; step < EXPORT.steps && n < limit; step++) {
      checkCancelled();
      var scroller = messageList() && messageList().parentElement;
      if (!scroller) throw new Error('không thấy khung tin nhắn (#messageViewScroll)');
      scroller.scrollTop = 0;
      scroller.dispatchEvent(new WheelEvent('wheel', { deltaY: EXPORT.wheel, bubbles: true, cancelable: true }));
      var before = n;
      for (var w = 0; w < EXPORT.growthTries && messageCountNow() <= before; w++) await sleep(EXPORT.growthPause);
      n = messageCountNow();
      emit('export-progress', { phase: 'load', count: n });
      if (n > before) stale = 0;
      else if (++stale >= EXPORT.staleSteps) break;
    }
    return n;
  }

  function messageLimit(v) {
    var n = Math.floor(Number(v));
    if (!isFinite(n) || n === 0) n = 2000;
    return Math.max(1, n);
  }

  async function exportConversation(p) {
    startTask();
    var limit = messageLimit(p.maxMessages);
    var query = asText(p.query);
    var opened = await openByTarget(query, p.targetId, !!p.hidden, asText(p.hiddenPin));
    await sleep(EXPORT.openWait);
    var loaded = await loadHistory(limit);
    var own = status().zaloName;
    var messages = harvestMessages(query, own)
      .map(function (m, i) { return { m: m, i: i }; })
      .sort(function (a, b) { return (a.m.ts || 0) - (b.m.ts || 0) || a.i - b.i; })
      .map(function (x) { return x.m; });
    if (messages.length > limit) messages = messages.slice(messages.length - limit);
    var scroller = messageList() && messageList().parentElement;
    if (scroller) scroller.scrollTop = scroller.scrollHeight;
    return { opened: opened, loaded: loaded, name: query, me: own, messages: messages };
  }

  // The bytes behind an address of the page, as base64 text.
  async function readPicture(url) {
    if (!pageFetch) throw new Error('fetch not available');
    var res = await pageFetch(url);
    if (!res.ok) throw new Error('HTTP ' + res.status);
    var blob = await res.blob();
    var bytes = new Uint8Array(await blob.arrayBuffer());
    if (!bytes.length) throw new Error('empty picture');
    var parts = [];
    for (var i = 0; i < bytes.length; i += EXPORT.chunk) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + EXPORT.chunk)));
    }
    return { mime: blob.type || 'application/octet-stream', size: bytes.length, b64: btoa(parts.join('')) };
  }

  function findMessageItem(msgId) {
    var items = messageItems();
    for (var i = 0; i < items.length; i++) {
      var props = messageProps(items[i]);
      if (props && String(props.data.msgId) === msgId) return { item: items[i], data: props.data };
    }
    return null;
  }

  async function fetchBlob(p) {
    var url = asText(p.url);
    var msgId = p.msgId == null ? '' : String(p.msgId);
    if (url) {
      try {
        return await readPicture(url);
      } catch (e) { /* the picture is read again through its message */ }
    }
    var found = msgId ? findMessageItem(msgId) : null;
    if (found) {
      var idx = Math.floor(Number(p.idx));
      if (!isFinite(idx) || idx < 0) idx = 0;
      // `idx` is the picture's place in the message's list, which may hold
      // entries that are no pictures.
      var images = describeBody(found.data).images;
      var place = images.findIndex(function (im) { return im.idx === idx; });
      if (place < 0) place = idx;
      var count = Math.max(images.length, place + 1);
      // Brought into view, the page decodes its pictures again.
      found.item.scrollIntoView({ block: 'center' });
      for (var t = 0; t < EXPORT.pictureTries; t++) {
        if (t > 0) await sleep(EXPORT.picturePause);
        var item = found.item.isConnected ? found.item : ((findMessageItem(msgId) || {}).item || found.item);
        var blob = pictureBlobs(item, count)[place];
        if (!blob) continue;
        try {
          return await readPicture(blob);
        } catch (e) { /* tried again */ }
      }
    }
    throw new Error('không lấy được ảnh' + (msgId ? ' của tin ' + msgId : ''));
  }

  methods.exportConversation = exportConversation;
  methods.fetchBlob = fetchBlob;

  // --------------------------------------------------------------- overlay

  // What Vireolan adds to the Zalo page: the quick-reply bar above the
  // composer, the thread bar under the open conversation's header, popovers,
  // toasts and the busy cover. Everything is built from text nodes (names,
  // notes and templates never become markup) with ids and classes beginning
  // "za-"; Zalo's own elements are never changed. The core answers through the
  // hooks below; every user action goes out as a page event.

  // The overlay's own short timers (note save, toast, busy delay) are the
  // page's current ones, like sleep's; the placement ticks are taken now.
  function soon(fn, ms) {
    return setTimeout(fn, ms);
  }
  function cancelSoon(t) {
    clearTimeout(t);
  }

  var overlay = {
    quickReplies: [],
    curThread: { id: null, name: '' },
    threadInfo: null,
    head: null,          // the thread bar element, kept across Zalo's re-renders
    noteOpen: false,
    noteEditor: null,    // {wrap, area, status, id, name} while the editor is open
    noteTimer: null,
    popover: null,       // the open popover element
    popoverOwner: null,  // the button that opened it
  };

  var NOTE_SAVE_MS = 900;
  var PLACE_EVERY_MS = 400;

  var FONT = '13px "Segoe UI",system-ui,sans-serif';
  var OVERLAY_STYLE = [
    '#za-quick,#za-head,.za-pop{font:' + FONT + ';color:#1c2430;box-sizing:border-box}',
    '#za-quick{display:flex;flex-wrap:nowrap;overflow-x:auto;align-items:center;gap:6px;padding:5px 12px 2px;' +
      'width:100%;background:#fff;border-top:1px solid #e4e8ec;white-space:nowrap}',
    '#za-quick::-webkit-scrollbar{height:3px}#za-quick::-webkit-scrollbar-thumb{background:#dfe2e7;border-radius:2px}',
    '#za-quick .za-label{color:#8b95a5;flex:none}',
    '#za-quick .za-chip{flex:none;border-radius:14px;padding:3px 10px;max-width:200px;overflow:hidden;' +
      'text-overflow:ellipsis;white-space:nowrap;cursor:pointer;font:inherit;background:#e5efff;' +
      'border:1px solid #c7dcff;color:#0b4fbf}',
    '#za-quick .za-chip:hover{background:#d2e4ff}',
    '#za-quick .za-chip.za-off{background:#f3f5f6;border-color:#dfe2e7;color:#8b95a5;cursor:default}',
    '#za-quick .za-chip.za-later{background:#fff7e6;border-color:#ffd591;color:#ad4e00}',
    '#za-head{display:flex;flex-wrap:wrap;align-items:center;gap:6px;padding:4px 12px 5px;background:#fff;' +
      'border-bottom:1px solid #e4e8ec;flex:none}',
    '#za-head .za-btn,.za-pop .za-btn{font:inherit;border-radius:8px;padding:3px 10px;cursor:pointer;' +
      'background:#f7f8fa;border:1px solid #dfe2e7;color:#1c2430;white-space:nowrap}',
    '#za-head .za-btn:hover,.za-pop .za-btn:hover{background:#eef1f5}',
    '#za-head .za-btn:disabled,.za-pop .za-btn:disabled{opacity:.55;cursor:default}',
    '#za-head .za-btn.za-is-on{background:#e5efff;border-color:#c7dcff;color:#0b4fbf}',
    '#za-head .za-btn.za-is-off{background:#fff1f0;border-color:#ffcfcc;color:#b42318}',
    '.za-pop .za-btn.za-primary{background:#0068ff;border-color:#0068ff;color:#fff}',
    '.za-pop .za-btn.za-primary:hover{background:#0056d6}',
    '#za-head .za-tag{font-size:11px;border-radius:10px;padding:1px 8px;color:#5b6675;background:#fff;' +
      'border:1px solid #dfe2e7}',
    '#za-head .za-tag.za-red{color:#b42318;border-color:#ffcfcc;background:#fff1f0}',
    '#za-head .za-snippet{font-size:12px;color:#5b6675;min-width:120px;flex:1 1 120px;overflow:hidden;' +
      'text-overflow:ellipsis;white-space:nowrap;border-left:3px solid #ffd666;padding-left:6px;cursor:pointer}',
    '#za-head .za-note-wrap{flex:1 1 100%;display:flex;flex-direction:column;gap:2px}',
    '#za-note{width:100%;min-height:56px;max-height:160px;height:64px;resize:vertical;background:#fffbe6;' +
      'border:1px solid #dfe2e7;border-radius:8px;padding:6px 8px;font:inherit;color:#1c2430;box-sizing:border-box}',
    '#za-head .za-note-status{font-size:11px;color:#8b95a5;text-align:right;min-height:14px}',
    '.za-pop{position:fixed;z-index:2147483500;background:#fff;border-radius:12px;' +
      'box-shadow:0 8px 28px rgba(20,30,50,.22);padding:12px 14px;min-width:300px;max-width:420px;' +
      'display:flex;flex-direction:column;gap:8px}',
    '.za-pop .za-pop-title{font-weight:700;font-size:14px}',
    '.za-pop .za-hint{font-size:12px;color:#8b95a5;white-space:pre-line}',
    '.za-pop .za-preview{font-size:12px;color:#5b6675;white-space:pre-wrap;word-break:break-word}',
    '.za-pop label{display:flex;align-items:center;gap:4px;flex-wrap:wrap}',
    '.za-pop select{font:inherit;max-width:100%}',
    '.za-pop input[type=datetime-local]{font:inherit}',
    '.za-pop .za-grid{display:grid;grid-template-columns:repeat(3,1fr);gap:6px}',
    '.za-pop .za-row{display:flex;gap:6px;align-items:center;flex-wrap:wrap}',
  ].join('\n');

  function ensureStyle() {
    if (document.getElementById('za-style') || !document.head) return;
    var st = document.createElement('style');
    st.id = 'za-style';
    st.textContent = OVERLAY_STYLE;
    document.head.appendChild(st);
  }

  function asStr(v) {
    return typeof v === 'string' ? v : '';
  }

  function node(tag, cls, textValue) {
    var el = document.createElement(tag);
    if (cls) el.className = cls;
    if (textValue != null) el.textContent = String(textValue);
    return el;
  }

  // The overlay's own clicks, keys and typing stay inside it: Zalo's handlers
  // further up (React's root listeners, shortcuts that pull the focus into the
  // composer) never see them.
  var KEPT_EVENTS = ['mousedown', 'mouseup', 'click', 'dblclick', 'keydown', 'keypress', 'keyup', 'input',
    'beforeinput', 'paste', 'cut', 'copy', 'compositionstart', 'compositionupdate', 'compositionend'];

  function keepInside(root) {
    KEPT_EVENTS.forEach(function (type) {
      listen(root, type, function (ev) { ev.stopPropagation(); });
    });
    return root;
  }

  // Only a real click acts, never one a page script fakes: every overlay
  // control ends in something the core acts on (a scheduled send, an
  // auto-reply override, a note, an export, a filled composer). Every overlay
  // listener goes on through the frame (listen), out of the page's reach.
  function button(label, cls, title, onClick) {
    var el = node('button', cls, label);
    el.type = 'button';
    if (title) el.title = title;
    if (onClick) {
      listen(el, 'click', function (ev) {
        ev.preventDefault();
        ev.stopPropagation();
        if (el.disabled || !trusted(ev)) return;
        onClick(el);
      });
    }
    return el;
  }

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function timeText(d) {
    return d.toLocaleTimeString('vi-VN', { hour: '2-digit', minute: '2-digit' });
  }

  function dateTimeText(d) {
    return timeText(d) + ' ' + d.toLocaleDateString('vi-VN');
  }

  // ---- quick-reply bar

  function chip(label, cls, title, onClick) {
    if (!onClick) {
      var off = node('span', cls, label);
      if (title) off.title = title;
      return off;
    }
    return button(label, cls, title, onClick);
  }

  function drawQuickBar(bar) {
    bar.textContent = '';
    bar.appendChild(node('span', 'za-label', 'Vireolan:'));
    bar.appendChild(chip('⏰ Gửi sau…', 'za-chip za-later', 'Lên lịch gửi nội dung đang soạn cho hội thoại này',
      openSchedulePopover));
    if (!overlay.quickReplies.length) {
      bar.appendChild(chip('chưa có mẫu tin (thêm ở tab Cài đặt → Mẫu tin nhắn)', 'za-chip za-off', '', null));
      return;
    }
    overlay.quickReplies.forEach(function (item) {
      var id = item && typeof item.id === 'string' ? item.id : '';
      var name = item && item.name != null ? String(item.name) : '';
      var body = item && item.text != null ? String(item.text) : '';
      bar.appendChild(chip(name, 'za-chip', body.slice(0, 300), function () {
        emit('quick-reply', plain({ id: id, thread: headerName() }));
      }));
    });
  }

  // Zalo re-renders its footer now and then and drops foreign nodes, so the
  // bar is put back right above the toolbar on every tick.
  function placeQuickBar() {
    var bar = document.getElementById('za-quick');
    var tools = composer() && document.querySelector('.chat-box-bar');
    if (!tools || !tools.parentNode) {
      if (bar) bar.style.display = 'none';
      return;
    }
    ensureStyle();
    if (!bar) {
      bar = keepInside(document.createElement('div'));
      bar.id = 'za-quick';
    }
    if (bar.parentNode !== tools.parentNode || bar.nextSibling !== tools) tools.parentNode.insertBefore(bar, tools);
    if (!bar.firstChild) drawQuickBar(bar);
    bar.style.display = 'flex';
  }

  function setQuickReplies(items) {
    overlay.quickReplies = Array.isArray(items) ? items : [];
    var bar = document.getElementById('za-quick');
    if (bar) drawQuickBar(bar);
    try { placeQuickBar(); } catch (e) { /* the next tick places it */ }
  }

  // ---- thread bar

  function chatHeader() {
    return document.querySelector('#chatViewContainer > header#header, #chatViewContainer header');
  }

  function info() {
    return overlay.threadInfo;
  }

  function storedNote() {
    var i = info();
    return i ? asStr(i.note) : '';
  }

  function autoReplyOf(i) {
    return i && i.autoReply && typeof i.autoReply === 'object' ? i.autoReply : null;
  }

  function autoReplyMode(i) {
    var a = autoReplyOf(i);
    return a && typeof a.mode === 'string' && a.mode ? a.mode : 'default';
  }

  function autoReplyLabel(i) {
    var mode = autoReplyMode(i);
    if (mode === 'off') return 'tắt cho hội thoại này';
    if (mode === 'on') return 'bật: ' + (asStr(autoReplyOf(i).label) || '?');
    return i.globalOn === true ? 'theo luật chung' : 'theo luật chung (đang tắt)';
  }

  function drawThreadBar() {
    var bar = overlay.head;
    if (!bar) return;
    var i = info();
    var cur = overlay.curThread;
    var note = storedNote();
    var noteShown = note.trim() !== '';
    // The open note editor stays in place (focus, caret and typed text kept);
    // everything before it is drawn anew.
    var editor = overlay.noteOpen && i ? ensureNoteEditor() : null;
    if (!editor) dropNoteEditor();
    Array.prototype.slice.call(bar.childNodes).forEach(function (c) {
      if (!editor || c !== editor.wrap) bar.removeChild(c);
    });
    var items = [];

    var autoText = '🤖 Tự trả lời: ' + (i ? autoReplyLabel(i) : cur.id != null ? '…' : 'không rõ hội thoại');
    var mode = i ? autoReplyMode(i) : 'default';
    var auto = button(autoText, 'za-btn za-auto' + (mode === 'on' ? ' za-is-on' : mode === 'off' ? ' za-is-off' : ''),
      'Bật/tắt trả lời tự động riêng cho hội thoại này', openAutoReplyPopover);
    auto.disabled = !i;
    items.push(auto);

    var noteText = overlay.noteOpen ? '📝 Đóng ghi chú' : noteShown ? '📝 Ghi chú •' : '📝 Ghi chú';
    var noteBtn = button(noteText, 'za-btn za-note-btn' + (noteShown ? ' za-is-on' : ''),
      'Ghi chú riêng về khách này, chỉ bạn thấy (lưu trong Vireolan)', function () { toggleNote(); });
    noteBtn.disabled = !i;
    items.push(noteBtn);

    var exp = button('📤 Xuất hội thoại', 'za-btn za-export',
      'Lưu hội thoại này thành conversation.html (kèm ảnh) vào thư mục xuất', function () {
        if (overlay.curThread.id == null) return;
        emit('export', plain({ id: overlay.curThread.id, name: overlay.curThread.name }));
      });
    exp.disabled = cur.id == null;
    items.push(exp);

    if (i && i.excluded === true) items.push(node('span', 'za-tag za-red', '⛔ Không gửi'));
    if (i && Array.isArray(i.tags)) {
      i.tags.forEach(function (t) { items.push(node('span', 'za-tag', t == null ? '' : String(t))); });
    }
    if (noteShown && !overlay.noteOpen) {
      var snip = node('span', 'za-snippet', note.replace(/\s+/g, ' ').trim());
      snip.title = note;
      listen(snip, 'click', function (ev) {
        ev.preventDefault();
        ev.stopPropagation();
        if (trusted(ev)) toggleNote(true);
      });
      items.push(snip);
    }
    if (editor && editor.wrap.parentNode !== bar) bar.appendChild(editor.wrap);
    items.forEach(function (el) {
      if (editor) bar.insertBefore(el, editor.wrap);
      else bar.appendChild(el);
    });
  }

  function ensureNoteEditor() {
    var cur = overlay.curThread;
    var ed = overlay.noteEditor;
    if (ed && ed.id === cur.id) return ed;
    dropNoteEditor();
    var wrap = node('div', 'za-note-wrap');
    var area = document.createElement('textarea');
    area.id = 'za-note';
    area.placeholder = 'Ghi chú về khách: địa chỉ, số đo, đã mua gì, lưu ý… Tự lưu khi gõ xong.';
    area.value = storedNote();
    var statusLine = node('div', 'za-note-status', '');
    wrap.appendChild(area);
    wrap.appendChild(statusLine);
    // The conversation the note is typed for: a switch before the save never
    // moves the text to the newly opened one.
    ed = { wrap: wrap, area: area, status: statusLine, id: cur.id, name: cur.name, stored: area.value, typed: null };
    // Only what the user typed is saved: text a page script puts in the
    // field, with events of its own, never is.
    listen(area, 'input', function (ev) {
      if (!trusted(ev)) return;
      ed.typed = area.value;
      statusLine.textContent = 'đang gõ…';
      if (overlay.noteTimer) cancelSoon(overlay.noteTimer);
      overlay.noteTimer = soon(function () { saveNote(ed); }, NOTE_SAVE_MS);
    });
    listen(area, 'blur', function () { saveNote(ed); });
    overlay.noteEditor = ed;
    return ed;
  }

  function dropNoteEditor() {
    var ed = overlay.noteEditor;
    if (!ed) return;
    saveNote(ed);
    overlay.noteEditor = null;
    if (ed.wrap.parentNode) ed.wrap.parentNode.removeChild(ed.wrap);
  }

  function saveNote(ed) {
    if (overlay.noteTimer) {
      cancelSoon(overlay.noteTimer);
      overlay.noteTimer = null;
    }
    if (ed.id == null) return;
    var textNow = ed.typed;
    ed.typed = null;
    if (textNow == null) return;
    var i = overlay.curThread.id === ed.id ? info() : null;
    if (textNow === (i ? storedNote() : ed.stored)) return;
    if (i) i.note = textNow;
    ed.stored = textNow;
    emit('note-save', plain({ id: ed.id, name: ed.name, text: textNow }));
    ed.status.textContent = 'Đã lưu ' + timeText(new Date());
  }

  function toggleNote(open) {
    if (!info()) return;
    overlay.noteOpen = open === undefined ? !overlay.noteOpen : open;
    drawThreadBar();
    if (overlay.noteOpen && overlay.noteEditor) overlay.noteEditor.area.focus();
  }

  function switchThread(id, name) {
    dropNoteEditor();
    overlay.curThread = { id: id, name: name };
    overlay.threadInfo = null;
    overlay.noteOpen = false;
    closePopovers();
    drawThreadBar();
    if (id != null) emit('thread-open', plain({ id: id, name: name }));
  }

  function placeThreadBar() {
    var header = chatHeader();
    var bar = overlay.head;
    if (!header || !header.parentNode) {
      if (bar) bar.style.display = 'none';
      return;
    }
    ensureStyle();
    if (!bar) {
      bar = overlay.head = keepInside(document.createElement('div'));
      bar.id = 'za-head';
    }
    if (bar.parentNode !== header.parentNode || bar.previousSibling !== header) {
      header.parentNode.insertBefore(bar, header.nextSibling);
    }
    bar.style.display = 'flex';
    var id = openConversationId();
    var name = headerName();
    if (id !== overlay.curThread.id) switchThread(id, name);
    else if (name !== overlay.curThread.name) overlay.curThread.name = name;
    else if (!bar.firstChild) drawThreadBar();
  }

  function setThreadInfo(value) {
    if (!value || typeof value !== 'object' || overlay.curThread.id == null || value.id !== overlay.curThread.id) return;
    overlay.threadInfo = value;
    var ed = overlay.noteEditor;
    // What the user is typing wins over the stored note arriving meanwhile.
    if (ed && ed.id === value.id && document.activeElement !== ed.area && !overlay.noteTimer) {
      ed.area.value = ed.stored = asStr(value.note);
    }
    drawThreadBar();
  }

  function refreshThread() {
    var cur = overlay.curThread;
    if (cur.id != null) emit('thread-open', plain({ id: cur.id, name: cur.name }));
  }

  // ---- popovers

  function closePopovers() {
    if (overlay.popover && overlay.popover.parentNode) overlay.popover.parentNode.removeChild(overlay.popover);
    overlay.popover = null;
    overlay.popoverOwner = null;
  }

  // Under the button when it fits above the window's bottom, else above it;
  // kept 8 px inside the window.
  function showPopover(pop, owner) {
    closePopovers();
    ensureStyle();
    keepInside(pop);
    pop.style.visibility = 'hidden';
    pop.style.left = '0px';
    pop.style.top = '0px';
    document.body.appendChild(pop);
    overlay.popover = pop;
    overlay.popoverOwner = owner;
    var r = owner.getBoundingClientRect();
    var h = pop.offsetHeight;
    var w = pop.offsetWidth;
    var top = r.bottom + 4 + h <= window.innerHeight - 8 ? r.bottom + 4 : r.top - 4 - h;
    var left = Math.max(8, Math.min(r.left, window.innerWidth - w - 8));
    pop.style.left = Math.round(left) + 'px';
    pop.style.top = Math.round(Math.max(8, top)) + 'px';
    pop.style.visibility = '';
  }

  function popoverShell(title) {
    var pop = node('div', 'za-pop');
    pop.appendChild(node('div', 'za-pop-title', title));
    return pop;
  }

  function openAutoReplyPopover(owner) {
    var i = info();
    var cur = overlay.curThread;
    if (!i || cur.id == null) return;
    var pop = popoverShell('Tự trả lời cho ' + (cur.name || 'hội thoại này'));
    var mode = autoReplyMode(i);
    var group = 'za-ar-' + Date.now();
    var select = document.createElement('select');
    select.className = 'za-ar-ref';
    var rules = Array.isArray(i.rules) ? i.rules : [];
    var templates = Array.isArray(i.templates) ? i.templates : [];
    function option(parent, value, label) {
      var o = document.createElement('option');
      o.value = value;
      o.textContent = label;
      parent.appendChild(o);
    }
    function optGroup(label, list, prefix, labelKey) {
      if (!list.length) return;
      var g = document.createElement('optgroup');
      g.label = label;
      list.forEach(function (x) {
        if (x && typeof x === 'object') option(g, prefix + asStr(x.id), x[labelKey] == null ? '' : String(x[labelKey]));
      });
      select.appendChild(g);
    }
    optGroup('Luật trả lời', rules, 'rule:', 'label');
    optGroup('Mẫu tin nhắn', templates, 'tpl:', 'name');
    if (!rules.length && !templates.length) option(select, '', 'chưa có luật / mẫu nào');
    var a = autoReplyOf(i);
    if (mode === 'on' && a && asStr(a.source) && asStr(a.refId)) {
      var wanted = (a.source === 'template' ? 'tpl:' : 'rule:') + a.refId;
      Array.prototype.forEach.call(select.options, function (o) { if (o.value === wanted) select.value = wanted; });
    }
    var radios = [];
    function choice(value, label, extra) {
      var row = node('label', 'za-choice');
      var r = document.createElement('input');
      r.type = 'radio';
      r.name = group;
      r.value = value;
      r.checked = value === mode || (value === 'default' && mode !== 'on' && mode !== 'off');
      listen(r, 'change', function () { if (r.checked && value === 'on') select.focus(); });
      radios.push(r);
      row.appendChild(r);
      row.appendChild(document.createTextNode(' ' + label));
      if (extra) row.appendChild(extra);
      pop.appendChild(row);
    }
    choice('default', 'Theo luật chung của tài khoản');
    choice('on', 'Bật: trả lời mọi tin đến của hội thoại này bằng', select);
    choice('off', 'Tắt: bỏ qua mọi luật cho hội thoại này');
    pop.appendChild(node('div', 'za-hint',
      'Khi bật, tool trả lời mỗi tin đến (cách nhau ít nhất 90 giây) kể cả khi công tắc chung đang tắt.'));
    var row = node('div', 'za-row');
    row.appendChild(button('Lưu', 'za-btn za-primary', '', function () {
      var picked = radios.filter(function (r) { return r.checked; })[0];
      var chosen = picked ? picked.value : 'default';
      var ref = select.value || '';
      if (chosen === 'on' && !ref) {
        toast({ text: 'Chưa có luật hay mẫu để chọn (thêm ở tab Trả lời tự động / Cài đặt).', ok: false });
        return;
      }
      var isTpl = ref.indexOf('tpl:') === 0;
      var refId = isTpl ? ref.slice(4) : ref.indexOf('rule:') === 0 ? ref.slice(5) : ref;
      emit('autoreply-set', plain({ id: cur.id, name: cur.name, mode: chosen, source: isTpl ? 'template' : 'rule', refId: refId }));
      closePopovers();
    }));
    row.appendChild(button('Đóng', 'za-btn', '', closePopovers));
    pop.appendChild(row);
    showPopover(pop, owner);
  }

  // The composer's text as the user sees it, or empty.
  function composerText() {
    var box = composer();
    if (!box || box.classList.contains('empty')) return '';
    return (box.innerText || '').replace(/\u00a0/g, ' ').replace(/\n{3,}/g, '\n\n').trim();
  }

  function localInputValue(d) {
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + 'T' +
      pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }

  function at(base, dayOffset, hour, minute) {
    var d = new Date(base.getTime());
    d.setDate(d.getDate() + dayOffset);
    d.setHours(hour, minute, 0, 0);
    return d;
  }

  function openSchedulePopover(owner) {
    var textNow = composerText();
    if (!textNow) {
      toast({ text: 'Soạn nội dung trong ô chat trước, rồi bấm Gửi sau.', ok: false });
      return;
    }
    var id = openConversationId();
    var name = headerName();
    if (id == null) {
      toast({ text: 'Không xác định được hội thoại đang mở.', ok: false });
      return;
    }
    var now = new Date();
    var pop = popoverShell('Gửi sau cho ' + name);
    pop.appendChild(node('div', 'za-preview', textNow.length > 120 ? textNow.slice(0, 120) + '…' : textNow));
    function schedule(d) {
      emit('schedule', plain({ id: id, name: name, text: textNow, runAt: Math.floor(d.getTime() / 1000) }));
      closePopovers();
    }
    var evening = now.getHours() < 20;
    var presets = [
      ['15 phút nữa', new Date(now.getTime() + 15 * 60000)],
      ['1 giờ nữa', new Date(now.getTime() + 60 * 60000)],
      ['3 giờ nữa', new Date(now.getTime() + 180 * 60000)],
      [evening ? 'Tối nay 20:00' : 'Tối mai 20:00', at(now, evening ? 0 : 1, 20, 0)],
      ['Sáng mai 08:00', at(now, 1, 8, 0)],
      ['Trưa mai 11:30', at(now, 1, 11, 30)],
    ];
    var grid = node('div', 'za-grid');
    presets.forEach(function (p) {
      grid.appendChild(button(p[0], 'za-btn za-preset', dateTimeText(p[1]), function () { schedule(p[1]); }));
    });
    pop.appendChild(grid);
    var row = node('div', 'za-row');
    var input = document.createElement('input');
    input.type = 'datetime-local';
    input.className = 'za-when';
    var inAnHour = new Date(now.getTime() + 60 * 60000);
    inAnHour.setSeconds(0, 0);
    input.value = localInputValue(inAnHour);
    row.appendChild(input);
    row.appendChild(button('Lên lịch', 'za-btn za-primary', '', function () {
      var d = input.value ? new Date(input.value) : null;
      if (!d || isNaN(d.getTime())) {
        toast({ text: 'Giờ không hợp lệ', ok: false });
        return;
      }
      if (d.getTime() - Date.now() < 30000) {
        toast({ text: 'Chọn một thời điểm trong tương lai', ok: false });
        return;
      }
      schedule(d);
    }));
    pop.appendChild(row);
    pop.appendChild(node('div', 'za-hint', 'Tin nằm ở tab Lịch gửi; tool tự gửi khi tới giờ (trong giờ gửi an toàn).'));
    showPopover(pop, owner);
  }

  // A press anywhere outside the popover and the buttons that open one closes it.
  function outsidePress(ev) {
    var pop = overlay.popover;
    if (!pop) return;
    var t = ev.target;
    if (t && t.nodeType === 1 && (pop.contains(t) || t.closest('.za-auto, .za-later'))) return;
    closePopovers();
  }

  // ---- toasts

  function toast(arg) {
    var a = arg && typeof arg === 'object' ? arg : {};
    showToast(a.text, a.ok);
    if (a.clearComposer) {
      try { clearComposer(); } catch (e) { /* no composer to clear */ }
    }
    return { ok: true };
  }

  function startOverlay() {
    listen(document, 'mousedown', outsidePress, true);
    repeat(function () {
      try { placeQuickBar(); } catch (e) { /* one failed placement changes nothing */ }
    }, PLACE_EVERY_MS);
    repeat(function () {
      try { placeThreadBar(); } catch (e) { /* the next tick tries again */ }
    }, PLACE_EVERY_MS);
  }

  // ---------------------------------------------------------------- install

  methods.ping = function () { return 'pong'; };
  methods.status = status;
  methods.contacts = contacts;
  methods.threads = threads;
  methods.inbox = inbox;
  methods.sendMessage = sendMessage;
  methods.fillComposer = fillComposer;
  methods.toast = toast;
  methods.groupMembers = groupMembers;
  methods.friendIds = friendIds;
  methods.addFriend = addFriend;
  methods.recallFriendRequest = recallFriendRequest;
  methods.addFriendByPhone = addFriendByPhone;
  methods.recallFriendRequestByPhone = recallFriendRequestByPhone;
  methods.recallAllPending = recallAllPending;
  methods.cancelTask = function () {
    taskCancelled = true;
    return true;
  };

  installFrame({
    __pressReply: pressReply,
    setQuickReplies: setQuickReplies,
    setBusy: setBusy,
    setThreadInfo: setThreadInfo,
    toast: toast,
    refreshThread: refreshThread
  }, status, { site: 'Zalo', accent: '#0068ff', toastBottom: '96px', toastOk: '#1c2430' });
  startOverlay();
