// Facebook bridge: injected by the core at document start of every page load
// in a Facebook account window (top frame, page's main world). It answers the
// core's page calls, reports the page's status, and reads and drives the
// Facebook pages the way a user would: it reads the rendered document, its
// cookies and the page's embedded data, and acts by synthetic input events.
// It never talks to Facebook's servers itself. Page text only ever goes back
// to the core as data.
//
// Prefix put in front of this text by the core:
//   window.__ZA_DEBUG = <true|false>;                  debug methods and traffic logs
//   window.__ZA_FB_SITES = ["<desktop origin>", ...];  the configured Facebook sites
//
// The build puts the shared frame (page/frame.js) in front of this text; the
// call protocol, the channel, the toast and the busy cover are there.

  // The configured Facebook sites (origins). The first is the desktop site,
  // whose origin group addresses are written with.
  var SITES = (function () {
    var list = Array.isArray(window.__ZA_FB_SITES) ? window.__ZA_FB_SITES : [];
    var out = [];
    list.forEach(function (s) {
      try {
        var u = new URL(String(s));
        if (u.protocol === 'https:' || u.protocol === 'http:') out.push(u.origin);
      } catch (e) { /* not an address */ }
    });
    if (!out.length) out.push('https://www.facebook.com');
    return out;
  })();
  var DESKTOP_ORIGIN = SITES[0];

  function escapeRe(s) {
    return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  // "facebook.com" and the hosts (with port) of the configured sites.
  var DOMAIN_RE = '(?:facebook\\.com' + SITES.map(function (o) {
    return '|' + escapeRe(o.replace(/^[a-z]+:\/\//, ''));
  }).join('') + ')';

  // Taken before the page runs: the page's own scripts may replace them later.
  var inputValueSetter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  var textAreaValueSetter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;

  // ---------------------------------------------------------- page routines

  function sleep(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  function rand(lo, hi) {
    return lo + Math.floor(Math.random() * (hi - lo + 1));
  }

  function text(el) {
    return el ? (el.textContent || '').replace(/\s+/g, ' ').trim() : '';
  }

  function rendered(el) {
    if (!el) return '';
    var t = el.innerText;
    return typeof t === 'string' ? t : (el.textContent || '');
  }

  function bodyText(max) {
    return document.body ? rendered(document.body).slice(0, max || 3000) : '';
  }

  function lines(el) {
    return rendered(el).split('\n').map(function (l) { return l.trim(); }).filter(Boolean);
  }

  function lower(s) {
    return String(s == null ? '' : s).toLowerCase();
  }

  // Cut at a number of code points, never inside a surrogate pair.
  function cut(s, n) {
    var cps = Array.from(String(s));
    return cps.length <= n ? String(s) : cps.slice(0, n).join('');
  }

  function visible(el) {
    return !!el && typeof el.getClientRects === 'function' && el.getClientRects().length > 0;
  }

  function q(sel, root) {
    return (root || document).querySelector(sel);
  }

  function qa(sel, root) {
    return Array.prototype.slice.call((root || document).querySelectorAll(sel));
  }

  function label(el) {
    return (el && el.getAttribute && el.getAttribute('aria-label')) || '';
  }

  function byLabel(labels, root) {
    var list = qa('[aria-label]', root);
    for (var i = 0; i < list.length; i++) {
      if (labels.indexOf(label(list[i])) >= 0 && visible(list[i])) return list[i];
    }
    return null;
  }

  function dialogs() {
    return qa('[role="dialog"]').filter(visible);
  }

  function composerDialog() {
    var list = dialogs();
    for (var i = 0; i < list.length; i++) {
      if (q('[role="textbox"][contenteditable="true"]', list[i])) return list[i];
    }
    return null;
  }

  async function waitFor(test, limitMs, stepMs) {
    var start = Date.now();
    for (;;) {
      var v = test();
      if (v) return v;
      if (Date.now() - start > limitMs) return null;
      await sleep(stepMs || 250);
    }
  }

  function mainRegion() {
    return q('[role="main"]') || document.body;
  }

  function buttons(root) {
    return qa('[role="button"]', root);
  }

  // Texts matched the way the vocabulary says.
  function isOneOf(s, list) {
    var l = lower(s);
    return list.some(function (w) { return l === lower(w); });
  }

  function holdsOneOf(s, list) {
    var l = lower(s);
    return list.some(function (w) { return l.indexOf(lower(w)) >= 0; });
  }

  function startsWithOneOf(s, list) {
    var l = lower(s);
    return list.some(function (w) { return l.indexOf(lower(w)) === 0; });
  }

  // Case-sensitive, at the start: the close buttons ("Đóng", "Close").
  function startsExactly(s, list) {
    var t = String(s == null ? '' : s);
    return list.some(function (w) { return t.indexOf(w) === 0; });
  }

  // ------------------------------------------------------------- vocabulary

  var V = {
    composer: ['viết gì đi', 'đang nghĩ gì', 'write something', "what's on your mind", 'tạo bài viết công khai',
      'create a public post'],
    photo: ['Ảnh/video', 'Photo/video', 'Ảnh/Video'],
    post: ['Đăng', 'Post'],
    close: ['Đóng', 'Close'],
    discard: ['Bỏ', 'Discard', 'Bỏ bài viết', 'Delete'],
    joinLabel: ['Tham gia nhóm', 'Join group'],
    joinTextGroup: ['Tham gia nhóm', 'Join group'],
    joinTextSearch: ['Tham gia', 'Join'],
    pendingText: ['đã gửi yêu cầu', 'huỷ yêu cầu', 'hủy yêu cầu', 'cancel request', 'requested'],
    joinedText: ['Đã tham gia', 'Joined'],
    privatePrivacy: ['riêng tư', 'private'],
    publicPrivacy: ['công khai', 'public'],
    privateGroup: ['nhóm riêng tư', 'private group'],
    publicGroup: ['nhóm công khai', 'public group'],
    unavailable: ['nội dung này hiện không hiển thị', "content isn't available", "this content isn't available"],
    leaveItem: ['Rời nhóm', 'Leave group'],
    leaveDialog: ['rời nhóm', 'rời khỏi nhóm', 'leave group'],
    leaveConfirm: ['Rời khỏi nhóm', 'Rời nhóm', 'Leave group', 'Leave'],
    cancel: ['Huỷ', 'Hủy', 'Cancel'],
    questions: ['câu hỏi', 'question', 'quy tắc', 'rules'],
    avatarPrefix: ['Ảnh đại diện của', 'Profile picture of'],
    switchLabel: ['Chuyển sang', 'Switch to'],
    logOut: 'Đăng xuất',
    menuButton: ['Trang cá nhân của bạn', 'Your profile', 'Trang của bạn', 'Your Page'],
    reserved: ['joins', 'feed', 'discover', 'create', 'search']
  };

  var MEMBERS_RE = /(\d[\d.,]*\s*(?:triệu|nghìn|ngàn|tr|K|M|k)?)\s*(?:thành viên|members?)/i;

  // The count as the page writes it, unit included: "3,6K", "1,3 triệu", "2.1M".
  function memberCount(s) {
    var m = MEMBERS_RE.exec(s || '');
    return m ? m[1].trim() : null;
  }

  // -------------------------------------------------------- reading the page

  function cookie(name) {
    var all = document.cookie || '';
    var key = name + '=';
    var start = -1;
    if (all.indexOf(key) === 0) start = key.length;
    else if (all.indexOf('; ' + key) >= 0) start = all.indexOf('; ' + key) + 2 + key.length;
    if (start < 0) return null;
    var end = all.indexOf(';', start);
    var raw = all.slice(start, end < 0 ? undefined : end);
    try {
      return decodeURIComponent(raw);
    } catch (e) {
      return raw;
    }
  }

  function variant() {
    if (document.getElementById('screen-root') || q('[data-mcomponent]')) return 'bloks';
    if (q('[data-sigil]')) return 'mtouch';
    if (q('[role="navigation"], [role="main"], [role="feed"]')) return 'comet';
    return 'unknown';
  }

  function isLoginPage() {
    if (document.getElementById('login_form')) return true;
    var forms = qa('form');
    for (var i = 0; i < forms.length; i++) {
      if ((forms[i].getAttribute('action') || '').indexOf('/login/') >= 0) return true;
    }
    return location.pathname.indexOf('/login') === 0;
  }

  function isCheckpoint() {
    var p = location.pathname;
    return ['/checkpoint/', '/confirmemail', '/recover/', '/suspended', '/disabled'].some(function (w) {
      return p.indexOf(w) >= 0;
    });
  }

  var currentUser = null;
  var CURRENT_USER_RE = /CurrentUserInitialData"?\s*,\s*\[\]\s*,\s*(\{[\s\S]*?\})\s*,\s*\d+\s*\]/g;

  function readCurrentUser() {
    if (currentUser) return currentUser;
    var scripts = document.scripts || [];
    for (var i = 0; i < scripts.length; i++) {
      var body = scripts[i].textContent || '';
      if (body.indexOf('CurrentUserInitialData') < 0) continue;
      CURRENT_USER_RE.lastIndex = 0;
      var m;
      while ((m = CURRENT_USER_RE.exec(body))) {
        try {
          var o = JSON.parse(m[1]);
          if (o && o.USER_ID != null && o.USER_ID !== '') {
            currentUser = {
              accountId: o.ACCOUNT_ID == null ? '' : String(o.ACCOUNT_ID),
              userId: String(o.USER_ID),
              name: o.NAME == null ? '' : String(o.NAME)
            };
            return currentUser;
          }
        } catch (e) { /* not this one */ }
      }
    }
    return null;
  }

  function absoluteWeb(s) {
    return typeof s === 'string' && /^https?:\/\//i.test(s) ? s : null;
  }

  function picture(el) {
    if (!el) return null;
    var image = el.querySelector('svg image');
    if (image) {
      var href = absoluteWeb(image.getAttribute('xlink:href') || image.getAttributeNS('http://www.w3.org/1999/xlink', 'href')) ||
        absoluteWeb(image.getAttribute('href'));
      if (href) return href;
    }
    var img = el.querySelector('img');
    return img ? absoluteWeb(img.src) : null;
  }

  // Path words of the site that are never a user name.
  var RESERVED_PATHS = ['profile.php', 'me', 'groups', 'pages', 'watch', 'marketplace', 'events', 'gaming', 'friends',
    'home.php', 'login', 'checkpoint', 'settings', 'notifications', 'messages', 'bookmarks', 'saved', 'search',
    'reel', 'reels', 'stories', 'photo', 'photo.php', 'photos', 'videos', 'story.php', 'permalink.php', 'help',
    'privacy', 'policies', 'ads', 'business', 'fundraisers', 'memories', 'feeds', 'live', 'news', 'games', 'user'];

  function isReservedPath(segment) {
    return RESERVED_PATHS.indexOf(lower(segment)) >= 0;
  }

  // The leftmost of: an id query parameter, "/user/" and digits, the domain
  // and a last path segment (a user name; never a path word of the site).
  function idFromAddress(addr) {
    if (typeof addr !== 'string' || !addr) return null;
    var found = [];
    var m = /[?&]id=(\d+)/.exec(addr);
    if (m) found.push({ at: m.index, order: 0, id: m[1] });
    m = /\/user\/(\d+)/.exec(addr);
    if (m) found.push({ at: m.index, order: 1, id: m[1] });
    var re = new RegExp(DOMAIN_RE + '/([A-Za-z0-9.]+)/?(?=[?#]|$)', 'g');
    while ((m = re.exec(addr))) {
      if (!isReservedPath(m[1])) {
        found.push({ at: m.index, order: 2, id: m[1] });
        break;
      }
    }
    if (!found.length) return null;
    found.sort(function (a, b) { return a.at - b.at || a.order - b.order; });
    return found[0].id;
  }

  // An address that names no id (a "/me/" link) is the login's own profile
  // for a personal identity; for a Page it says nothing.
  function numericId(id, kind) {
    if (id == null) return kind === 'personal' ? cookie('c_user') : null;
    if (/^\d+$/.test(id)) return id;
    if (kind === 'personal') return cookie('c_user') || id;
    return id;
  }

  function kindFromLabel(l) {
    return startsWithOneOf(l, ['Trang của', 'Your Page', 'Page ']) ? 'page' : 'personal';
  }

  function menuButton() {
    var list = qa('[aria-label]');
    for (var i = 0; i < list.length; i++) {
      if (V.menuButton.indexOf(label(list[i])) >= 0) return list[i];
    }
    return null;
  }

  var COMPOSER_LINK_PREFIXES = ['Trang cá nhân của ', 'Trang của ', 'Profile of ', 'Page of '];

  function identity() {
    var cu = readCurrentUser();
    if (cu) {
      var isPage = cu.accountId !== '' && cu.accountId !== cu.userId;
      return {
        name: cu.name || null,
        avatar: picture(menuButton()),
        url: location.origin + (isPage ? '/profile.php?id=' + cu.userId : '/me/'),
        id: cu.userId,
        kind: isPage ? 'page' : 'personal'
      };
    }

    var rails = qa('[role="navigation"]').filter(function (n) {
      var l = label(n);
      return l === 'Lối tắt' || l === 'Shortcuts';
    });
    if (rails.length) {
      var link = q('a[href]', rails[0]);
      if (link && text(link)) {
        return {
          name: cut(text(link), 80),
          avatar: picture(link),
          url: link.href,
          id: numericId(idFromAddress(link.href), 'personal'),
          kind: 'personal'
        };
      }
    }

    var own = qa('a[aria-label][href*="/user/"]').filter(function (a) {
      return startsWithOneOf(label(a), COMPOSER_LINK_PREFIXES);
    })[0];
    if (own) {
      var l = label(own);
      var prefix = COMPOSER_LINK_PREFIXES.filter(function (p) { return lower(l).indexOf(lower(p)) === 0; })[0];
      var kind = kindFromLabel(l);
      return {
        name: cut(l.slice(prefix.length), 80),
        avatar: picture(own),
        url: own.href,
        id: numericId(idFromAddress(own.href), kind),
        kind: kind
      };
    }

    var button = menuButton();
    var light = qa('[aria-label]').filter(function (e) {
      var x = label(e);
      return x === 'Go to profile' || x === 'Đi đến trang cá nhân';
    })[0] || null;
    var profile = qa('a[href]').filter(function (a) {
      var href = a.getAttribute('href') || '';
      return href.indexOf('/me') === 0 || (a.hasAttribute('data-sigil') && href.indexOf('/profile.php?id=') >= 0);
    })[0] || null;
    var k = button ? kindFromLabel(label(button)) : 'personal';
    var name = profile ? text(profile) : '';
    return {
      name: name && name.length < 60 ? name : null,
      avatar: picture(button) || picture(light) || picture(profile),
      url: profile ? profile.href : null,
      id: profile ? numericId(idFromAddress(profile.href), k) : null,
      kind: k
    };
  }

  function status() {
    var login = isLoginPage();
    var checkpoint = isCheckpoint();
    var head = bodyText(4000);
    var unsupported = holdsOneOf(head, ['không hỗ trợ Facebook', 'browser is not supported', "isn't supported"]);
    var blocked = holdsOneOf(head, ['tạm thời bị chặn', 'temporarily blocked']);
    var loggedIn = !!cookie('c_user') && !login && !checkpoint && !unsupported;
    var who = null;
    if (loggedIn) {
      try {
        who = identity();
      } catch (e) {
        who = null; // an identity that cannot be read is no failure of status
      }
    }
    var name = who ? who.name : null;
    var avatar = who ? who.avatar : null;
    return {
      host: location.hostname,
      url: location.href,
      path: location.pathname || '',
      title: document.title || '',
      readyState: document.readyState,
      variant: variant(),
      userAgent: navigator.userAgent,
      clientHints: !!navigator.userAgentData,
      loggedIn: loggedIn,
      loginPage: login,
      checkpoint: checkpoint,
      unsupported: unsupported,
      blocked: blocked,
      fbName: name,
      fbAvatar: avatar,
      fbProfileUrl: who ? who.url : null,
      fbProfileId: who ? who.id : null,
      fbProfileKind: who ? who.kind : null,
      zaloName: name,
      zaloAvatar: avatar
    };
  }

  // ------------------------------------------------------------ page actions

  function find(p) {
    var what;
    var candidates;
    if (p.selector != null && p.selector !== '') {
      what = String(p.selector);
      candidates = qa(what);
    } else if (p.label != null && p.label !== '') {
      what = String(p.label);
      candidates = qa('[aria-label]').filter(function (e) { return label(e) === what; });
    } else if (p.text != null && p.text !== '') {
      what = String(p.text);
      candidates = qa('div[role="button"], button, a, span, div').filter(function (e) { return text(e) === what; });
    } else {
      throw new Error('cần selector, label hoặc text');
    }
    var index = p.index == null ? 0 : Number(p.index) || 0;
    var el = candidates[index];
    if (!el) throw new Error('không thấy phần tử (' + what + ', có ' + candidates.length + ')');
    return el;
  }

  function pointer(el, type, x, y) {
    var init = { bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y, view: window,
      pointerId: 1, pointerType: 'touch', isPrimary: true, button: 0, buttons: type === 'pointerdown' ? 1 : 0 };
    var ev = typeof PointerEvent === 'function' ? new PointerEvent(type, init) : new MouseEvent(type, init);
    el.dispatchEvent(ev);
  }

  function mouse(el, type, x, y, buttonsDown) {
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y,
      view: window, button: 0, buttons: buttonsDown }));
  }

  async function click(target) {
    var el = target && target.nodeType === 1 ? target : find(target || {});
    try {
      el.scrollIntoView({ block: 'center', inline: 'center' });
    } catch (e) { /* detached or not scrollable: click where it is */ }
    await sleep(80);
    var r = el.getBoundingClientRect();
    var x = r.left + r.width / 2;
    var y = r.top + r.height / 2;
    pointer(el, 'pointerdown', x, y);
    mouse(el, 'mousedown', x, y, 1);
    pointer(el, 'pointerup', x, y);
    mouse(el, 'mouseup', x, y, 0);
    mouse(el, 'click', x, y, 0);
    return { tag: el.tagName, label: el.getAttribute('aria-label'), text: cut(text(el), 80) };
  }

  function escape() {
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', keyCode: 27, bubbles: true,
      cancelable: true }));
  }

  async function typeInto(p) {
    var el = find(p);
    var t = p.text == null ? '' : String(p.text);
    el.focus();
    await sleep(50);
    if (el.isContentEditable) {
      document.execCommand('insertText', false, t);
    } else {
      var setter = el instanceof HTMLTextAreaElement ? textAreaValueSetter : inputValueSetter;
      var current = typeof el.value === 'string' ? el.value : '';
      if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) apply(setter, el, [current + t]);
      else el.value = current + t;
      el.dispatchEvent(new InputEvent('input', { bubbles: true, data: t, inputType: 'insertText' }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    }
    var value = typeof el.value === 'string' && el.value ? el.value : (el.textContent || '');
    return { tag: el.tagName, value: value.slice(0, 200) };
  }

  function attr(el, name) {
    var v = el.getAttribute(name);
    return v == null ? null : v;
  }

  function editables() {
    return qa('textarea, input:not([type="hidden"]), [contenteditable="true"], [contenteditable="plaintext-only"], [role="textbox"]')
      .map(function (el) {
        return {
          tag: el.tagName,
          type: attr(el, 'type'),
          role: attr(el, 'role'),
          label: attr(el, 'aria-label'),
          placeholder: attr(el, 'placeholder'),
          name: attr(el, 'name'),
          visible: visible(el),
          mcomponent: attr(el, 'data-mcomponent')
        };
      });
  }

  // Addresses the script may open: https on Facebook's own hosts, and the
  // configured sites. Anything else (other hosts, javascript:, file:, data:)
  // is refused, so a page call can never send the window elsewhere.
  function allowedAddress(u) {
    if (SITES.indexOf(u.origin) >= 0) return true;
    if (u.protocol !== 'https:' || u.username || u.password) return false;
    var host = u.hostname.toLowerCase();
    return host === 'facebook.com' || /\.facebook\.com$/.test(host);
  }

  function navigate(p) {
    var raw = p.url == null ? '' : String(p.url);
    if (!raw) throw new Error('url trống');
    // An address with a scheme is taken as it is (and only web ones pass);
    // anything else is a path on the page's own origin.
    var target = null;
    try {
      target = /^[a-z][a-z0-9+.-]*:/i.test(raw) ? new URL(raw) : new URL(raw.charAt(0) === '/' ? raw : '/' + raw, location.origin);
    } catch (e) {
      target = null;
    }
    if (!target || !allowedAddress(target)) throw new Error('không mở địa chỉ ngoài Facebook: ' + raw);
    var href = target.href;
    setTimeout(function () { location.href = href; }, 80);
    return true;
  }

  function markup(p) {
    var sel = p.selector == null || p.selector === '' ? 'body' : String(p.selector);
    var max = p.max == null ? 20000 : Number(p.max);
    var index = p.index == null ? 0 : Number(p.index) || 0;
    var el = qa(sel)[index];
    if (!el) throw new Error('không thấy ' + sel);
    return el.outerHTML.slice(0, max);
  }

  function distinct(values, limit) {
    var seen = Object.create(null);
    var out = [];
    for (var i = 0; i < values.length && out.length < limit; i++) {
      var v = values[i];
      if (!v || seen[v]) continue;
      seen[v] = true;
      out.push(v);
    }
    return out;
  }

  function pageInfo(p) {
    var ariaLimit = p.ariaLimit == null ? 80 : Number(p.ariaLimit);
    var sigilLimit = p.sigilLimit == null ? 80 : Number(p.sigilLimit);
    var info = status();
    info.htmlLength = document.documentElement ? document.documentElement.outerHTML.length : 0;
    info.forms = qa('form').slice(0, 20).map(function (f) {
      return {
        action: attr(f, 'action'),
        method: attr(f, 'method'),
        id: f.id || null,
        sigil: attr(f, 'data-sigil'),
        inputs: qa('input, textarea, select, button', f).slice(0, 30).map(function (i) {
          return i.tagName.toLowerCase() + ':' + (attr(i, 'type') || '') + ':' + (attr(i, 'name') || i.id || '');
        })
      };
    });
    info.textareas = qa('textarea').length;
    info.fileInputs = qa('input[type="file"]').length;
    info.textboxes = qa('[role="textbox"], [contenteditable="true"]').length;
    info.roleButtons = qa('[role="button"], button').length;
    info.sigils = distinct(qa('[data-sigil]').map(function (e) { return e.getAttribute('data-sigil'); }), sigilLimit);
    info.ariaLabels = distinct(qa('[aria-label]').map(label), ariaLimit);
    info.links = qa('a[href]').slice(0, 400).map(function (a) {
      return { href: a.getAttribute('href'), text: cut(text(a), 60) };
    }).filter(function (l) { return l.text; }).slice(0, 80);
    return info;
  }

  // ------------------------------------------------------------------ groups

  function groupIdOf(href) {
    var s = String(href || '');
    var i = s.indexOf('/groups/');
    if (i < 0) return null;
    var id = s.slice(i + 8).split(/[/?#]/)[0];
    return id || null;
  }

  function groupLinks(root) {
    return qa('a[href]', root).filter(function (a) { return a.href.indexOf('/groups/') >= 0; });
  }

  function groupRowUrl(id) {
    return DESKTOP_ORIGIN + '/groups/' + id + '/';
  }

  function isReserved(id) {
    return V.reserved.indexOf(id) >= 0;
  }

  function joinedItems(main) {
    return qa('[role="list"] [role="listitem"]', main).filter(function (li) { return groupLinks(li).length > 0; });
  }

  function joinedCount(main) {
    var seen = Object.create(null);
    var n = 0;
    joinedItems(main).forEach(function (li) {
      var id = groupIdOf(groupLinks(li)[0].href);
      if (id && !isReserved(id) && !seen[id]) {
        seen[id] = true;
        n++;
      }
    });
    return n;
  }

  function headingTotal(main) {
    var hs = qa('h1, h2, h3', main);
    for (var i = 0; i < hs.length; i++) {
      var m = /\((\d+)\)\s*$/.exec(text(hs[i]));
      if (m) return Number(m[1]);
    }
    return 0;
  }

  function scrollToBottom(offset) {
    var h = document.documentElement.scrollHeight || document.body.scrollHeight;
    window.scrollTo(0, Math.max(0, h - (offset || 0)));
  }

  async function myGroups() {
    var main = await waitFor(function () { return q('[role="main"]'); }, 15000) || document.body;
    if (!await waitFor(function () { return joinedItems(main).length > 0; }, 15000)) {
      throw new Error('không thấy danh sách nhóm trên trang (' + location.pathname + ')');
    }
    var total = headingTotal(main);
    var quiet = 0;
    for (var pass = 0; pass < 80 && quiet < 3; pass++) {
      var count = joinedCount(main);
      if (total > 0 && count >= total) break;
      scrollToBottom(0);
      var grew = await waitFor(function () { return joinedCount(main) > count; }, 6000, 300);
      quiet = grew ? 0 : quiet + 1;
      await sleep(rand(300, 700));
    }
    window.scrollTo(0, 0);
    var rows = [];
    var taken = Object.create(null);
    joinedItems(main).forEach(function (li) {
      var id = groupIdOf(groupLinks(li)[0].href);
      if (!id || isReserved(id) || taken[id]) return;
      taken[id] = true;
      var ls = lines(li);
      var note = ls.slice(1, 3).join(' ');
      rows.push({ fbId: id, url: groupRowUrl(id), name: ls[0] || id, note: note || null, total: total });
    });
    return rows;
  }

  function searchResults(main) {
    return qa('[role="article"]', main).filter(function (a) { return groupLinks(a).length > 0; });
  }

  function privacyOf(s, privateWords, publicWords) {
    if (holdsOneOf(s, privateWords)) return 'private';
    if (holdsOneOf(s, publicWords)) return 'public';
    return 'unknown';
  }

  function stripAvatarPrefix(s) {
    for (var i = 0; i < V.avatarPrefix.length; i++) {
      var p = V.avatarPrefix[i];
      if (lower(s).indexOf(lower(p)) === 0) return s.slice(p.length).replace(/^\s+/, '');
    }
    return s;
  }

  function parseResult(article) {
    var links = groupLinks(article).filter(function (a) { return groupIdOf(a.href); });
    if (!links.length) return null;
    var nameLink = links.filter(function (a) { return text(a); })[0] || links[0];
    var id = groupIdOf(nameLink.href);
    if (isReserved(id)) return null;
    var ls = lines(article);
    // Privacy and member count come from the lines after the name line: a
    // group named "Public Speaking …" or "… riêng tư" says nothing by its name.
    // A name that shares its line with more (a badge) leaves every line but
    // those holding the name.
    var nameLine = text(nameLink);
    var at = nameLine ? ls.indexOf(nameLine) : -1;
    var after = at >= 0 || !nameLine ? ls.slice(at + 1)
      : ls.filter(function (l) { return l.indexOf(nameLine) < 0; });
    var meta = after.filter(function (l) { return holdsOneOf(l, V.privatePrivacy.concat(V.publicPrivacy)); })[0] || '';
    var counted = memberCount(meta) || after.map(memberCount).filter(Boolean)[0] || null;
    var name = nameLine || ls[0] || label(nameLink) || id;
    name = cut(stripAvatarPrefix(name), 200);
    var bs = buttons(article);
    var join = bs.some(function (b) { return startsWithOneOf(label(b), V.joinLabel) || isOneOf(text(b), V.joinTextSearch); });
    var pending = bs.some(function (b) { return holdsOneOf(text(b), V.pendingText) || holdsOneOf(label(b), V.pendingText); });
    return {
      fbId: id,
      url: groupRowUrl(id),
      name: name,
      privacy: privacyOf(meta, V.privatePrivacy, V.publicPrivacy),
      members: counted,
      joined: !join && !pending,
      pending: pending,
      meta: meta
    };
  }

  async function searchGroups(p) {
    var limit = p.limit == null ? 60 : Number(p.limit);
    if (!(limit > 0)) limit = 60;
    var main = await waitFor(function () { return q('[role="main"]'); }, 15000) || document.body;
    if (!await waitFor(function () { return searchResults(main).length > 0; }, 20000)) {
      if (holdsOneOf(bodyText(6000), ['không tìm thấy kết quả', 'no results'])) return [];
      throw new Error('không thấy kết quả tìm nhóm trên trang (' + location.pathname + ')');
    }
    var quiet = 0;
    for (var pass = 0; pass < 80 && quiet < 4; pass++) {
      var count = searchResults(main).length;
      if (count >= limit) break;
      scrollToBottom(900);
      await sleep(rand(150, 350));
      scrollToBottom(0);
      var grew = await waitFor(function () { return searchResults(main).length > count; }, 12000, 300);
      quiet = grew ? 0 : quiet + 1;
      await sleep(rand(300, 700));
    }
    window.scrollTo(0, 0);
    var rows = [];
    var taken = Object.create(null);
    var list = searchResults(main);
    for (var i = 0; i < list.length && rows.length < limit; i++) {
      var row = parseResult(list[i]);
      if (!row || taken[row.fbId]) continue;
      taken[row.fbId] = true;
      rows.push(row);
    }
    return rows;
  }

  function composerTrigger() {
    var list = buttons(mainRegion());
    for (var i = 0; i < list.length; i++) {
      if (visible(list[i]) && (holdsOneOf(text(list[i]), V.composer) || holdsOneOf(label(list[i]), V.composer))) return list[i];
    }
    return null;
  }

  function groupButtons() {
    var bs = buttons(mainRegion()).filter(visible);
    return {
      join: bs.filter(function (b) { return startsWithOneOf(label(b), V.joinLabel) || isOneOf(text(b), V.joinTextGroup); })[0] || null,
      pending: bs.filter(function (b) { return holdsOneOf(text(b), V.pendingText) || holdsOneOf(label(b), V.pendingText); })[0] || null,
      joined: bs.filter(function (b) { return isOneOf(text(b), V.joinedText); })[0] || null
    };
  }

  function groupState() {
    var head = rendered(mainRegion()).slice(0, 3000);
    var privacy = privacyOf(head, V.privateGroup, V.publicGroup);
    var b = groupButtons();
    var trigger = composerTrigger();
    return {
      url: location.href,
      privacy: privacy,
      members: memberCount(head),
      joined: !b.join && !b.pending && (!!b.joined || !!trigger || privacy !== 'unknown'),
      pending: !!b.pending,
      canPost: !!trigger,
      unavailable: holdsOneOf(head, V.unavailable)
    };
  }

  async function joinGroup() {
    var b = groupButtons();
    if (!b.join) return groupState().joined ? 'joined' : 'failed';
    await click(b.join);
    await sleep(rand(2500, 4000));
    var first = dialogs()[0];
    if (first && holdsOneOf(rendered(first), V.questions)) {
      var close = buttons(first).filter(function (x) { return visible(x) && startsExactly(label(x), V.close); })[0];
      if (close) await click(close);
      await sleep(500);
      return 'questions';
    }
    var st = groupState();
    if (st.pending) return 'pending';
    return st.joined ? 'joined' : 'failed';
  }

  async function closeTopDialog() {
    var list = dialogs();
    var top = list[list.length - 1];
    if (top) {
      var b = buttons(top).concat(qa('button', top)).filter(function (x) {
        return isOneOf(text(x), V.cancel) || startsExactly(label(x), V.close);
      })[0];
      if (b) await click(b);
      else escape();
    }
    await sleep(300);
  }

  async function leaveGroup(p) {
    var dryRun = p.dryRun === true;
    var b = groupButtons();
    if (!b.joined) {
      if (b.join) return { left: true, already: true };
      throw new Error('không thấy nút "Đã tham gia" trên trang nhóm');
    }
    await click(b.joined);
    var item = await waitFor(function () {
      return qa('[role="menuitem"]').filter(function (m) { return visible(m) && isOneOf(text(m), V.leaveItem); })[0];
    }, 6000);
    if (!item) {
      escape();
      throw new Error('menu của nút Đã tham gia không có mục Rời nhóm');
    }
    if (dryRun) {
      escape();
      await sleep(300);
      return { dryRun: true, menuHasLeave: true };
    }
    await click(item);
    var confirm = await waitFor(function () {
      var ds = dialogs();
      for (var i = 0; i < ds.length; i++) {
        if (!holdsOneOf(rendered(ds[i]), V.leaveDialog)) continue;
        var c = buttons(ds[i]).concat(qa('button', ds[i])).filter(function (x) {
          return visible(x) && isOneOf(text(x), V.leaveConfirm);
        })[0];
        if (c) return c;
      }
      return null;
    }, 8000);
    if (!confirm) {
      await closeTopDialog();
      throw new Error('không thấy hộp xác nhận "Rời nhóm?"');
    }
    var pressed = text(confirm);
    await click(confirm);
    var left = await waitFor(function () {
      var now = groupButtons();
      return dialogs().length === 0 && !now.joined && !!now.join;
    }, 20000, 500);
    if (!left) {
      await closeTopDialog();
      throw new Error('đã bấm "' + pressed + '" nhưng trang vẫn hiện Đã tham gia sau 20s');
    }
    return { left: true };
  }

  // ---------------------------------------------------------------- profiles

  function switchRest(el) {
    var l = label(el);
    for (var i = 0; i < V.switchLabel.length; i++) {
      var w = V.switchLabel[i];
      if (lower(l).indexOf(lower(w) + ' ') === 0) return l.slice(w.length).trim();
    }
    return null;
  }

  function accountMenu() {
    var list = qa('[role="dialog"], [role="menu"]');
    for (var i = 0; i < list.length; i++) {
      var el = list[i];
      if (!visible(el)) continue;
      if (qa('[aria-label]', el).some(function (x) { return switchRest(x) !== null; })) return el;
      if ((el.textContent || '').indexOf(V.logOut) >= 0) return el;
    }
    return null;
  }

  async function openAccountMenu() {
    var button = menuButton();
    if (!button) throw new Error('không thấy nút menu tài khoản (ảnh đại diện góc phải)');
    button.click();
    var menu = await waitFor(accountMenu, 6000);
    if (!menu) throw new Error('menu tài khoản không mở');
    return menu;
  }

  function readMenu(menu) {
    var rows = [];
    var me = qa('a[href]', menu).filter(function (a) { return a.href.indexOf('/me') >= 0; })[0];
    var who = null;
    try { who = identity(); } catch (e) { who = null; }
    var activeName = me && text(me) ? text(me) : (who && who.name ? who.name : null);
    if (activeName) {
      rows.push({ name: cut(activeName, 80), active: true, kind: who ? who.kind : 'personal', id: who ? who.id : null });
    }
    qa('[aria-label]', menu).forEach(function (el) {
      var rest = switchRest(el);
      if (rest !== null) rows.push({ name: cut(rest, 80), active: false, kind: 'unknown', id: null });
    });
    return rows;
  }

  function closeAccountMenu() {
    escape();
    var button = menuButton();
    if (!button) return;
    var still = qa('[role="dialog"], [role="menu"]').some(function (el) {
      return visible(el) && (el.textContent || '').indexOf(V.logOut) >= 0;
    });
    if (still) button.click();
  }

  async function listProfiles() {
    var menu = await openAccountMenu();
    var rows = readMenu(menu);
    closeAccountMenu();
    await sleep(300);
    return rows;
  }

  // A name is matched whole; the page cuts names at 80 characters, so a
  // requested name of exactly 80 also matches a longer name that begins with it.
  function sameProfile(shown, wanted) {
    return shown === wanted || (Array.from(wanted).length === 80 && cut(shown, 80) === wanted);
  }

  async function switchProfile(p) {
    var name = p.name == null ? '' : String(p.name);
    if (!name) throw new Error('thiếu tên hồ sơ');
    var menu = await openAccountMenu();
    var target = qa('[aria-label]', menu).filter(function (el) {
      var rest = switchRest(el);
      return rest !== null && sameProfile(rest, name);
    })[0];
    if (!target) {
      var names = readMenu(menu).map(function (r) { return r.name; });
      closeAccountMenu();
      if (names.some(function (n) { return sameProfile(n, name); })) return { already: true, name: name };
      throw new Error('không thấy hồ sơ "' + name + '" trong menu (có: ' + names.join(', ') + ')');
    }
    setTimeout(function () { target.click(); }, 80);
    return { switching: true, name: name };
  }

  // ----------------------------------------------------------------- posting

  var PENDING_RE = /chờ (?:quản trị viên )?(?:phê )?duyệt|đang chờ xét duyệt|pending approval|will be reviewed|được xem xét/i;

  // Letters only, single blanks: what survives the editor's own rewriting of
  // emoji, white space and links, while a dropped or truncated line still shows.
  function comparable(s) {
    return String(s || '').replace(/[^\p{L}]+/gu, ' ').trim();
  }

  function editorText(box) {
    return comparable(typeof box.innerText === 'string' ? box.innerText : box.textContent);
  }

  var segmenter = null;
  try {
    if (typeof Intl === 'object' && typeof Intl.Segmenter === 'function') segmenter = new Intl.Segmenter('vi', { granularity: 'grapheme' });
  } catch (e) { segmenter = null; }

  function graphemes(line) {
    if (segmenter) {
      var out = [];
      var it = segmenter.segment(line)[Symbol.iterator]();
      for (var r = it.next(); !r.done; r = it.next()) out.push(r.value.segment);
      return out;
    }
    return Array.from(line);
  }

  async function lineBreak() {
    if (!document.execCommand('insertParagraph', false)) document.execCommand('insertText', false, '\n');
    await sleep(rand(40, 100));
  }

  async function typePass(box, lineList, whole) {
    box.focus();
    for (var i = 0; i < lineList.length; i++) {
      var clusters = graphemes(lineList[i]);
      if (whole) {
        if (clusters.length) document.execCommand('insertText', false, lineList[i]);
        await sleep(60);
      } else {
        for (var at = 0; at < clusters.length;) {
          var n = Math.min(rand(20, 60), clusters.length - at);
          document.execCommand('insertText', false, clusters.slice(at, at + n).join(''));
          at += n;
          await sleep(rand(40, 120));
        }
      }
      if (i < lineList.length - 1) await lineBreak();
    }
    await sleep(400);
    return editorText(box);
  }

  async function clearEditor(box) {
    box.focus();
    document.execCommand('selectAll', false);
    document.execCommand('delete', false);
    await sleep(150);
    if (editorText(box)) {
      var range = document.createRange();
      range.selectNodeContents(box);
      var sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      document.execCommand('delete', false);
      await sleep(150);
    }
  }

  // Types the text and checks it: {complete, held, wanted} in comparison form.
  async function typeAndVerify(box, t) {
    var lineList = String(t).replace(/\r\n?/g, '\n').split('\n');
    var wanted = comparable(t);
    var held = await typePass(box, lineList, false);
    if (held !== wanted) {
      await clearEditor(box);
      held = await typePass(box, lineList, true);
    }
    return { complete: held === wanted, held: held, wanted: wanted };
  }

  function base64Bytes(b64) {
    var bin = atob(String(b64 || ''));
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  function previewCount(dialog) {
    var imgs = qa('img', dialog).filter(function (i) { return /^(blob|data):/.test(i.getAttribute('src') || ''); });
    var vids = qa('video', dialog).filter(function (v) { return /^blob:/.test(v.getAttribute('src') || ''); });
    return imgs.length + vids.length;
  }

  async function attachToComposer(dialog, images) {
    var input = q('input[type="file"]', dialog);
    if (!input) {
      var photo = byLabel(V.photo, dialog);
      if (photo) {
        await click(photo);
        input = await waitFor(function () { return q('input[type="file"]', dialog); }, 8000);
      }
    }
    if (!input) throw new Error('không thấy ô chọn ảnh trong hộp soạn bài');
    var dt = new DataTransfer();
    images.forEach(function (img) {
      var bytes = base64Bytes(img && img.b64);
      var type = img && img.mime ? String(img.mime) : 'image/png';
      var name = img && img.name ? String(img.name) : 'photo.png';
      dt.items.add(new File([bytes], name, { type: type }));
    });
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    var enough = await waitFor(function () { return previewCount(dialog) >= images.length; }, 30000, 500);
    if (!enough) {
      throw new Error('Facebook chưa hiện đủ ảnh xem trước sau 30s (' + previewCount(dialog) + '/' + images.length + ')');
    }
    await sleep(800);
    return previewCount(dialog);
  }

  function postButton(dialog) {
    return buttons(dialog).filter(function (b) { return visible(b) && V.post.indexOf(label(b)) >= 0; })[0] || null;
  }

  async function closeComposer() {
    var dialog = composerDialog();
    if (!dialog) return false;
    var close = buttons(dialog).filter(function (b) {
      return visible(b) && startsExactly(label(b), V.close);
    })[0];
    if (close) await click(close);
    await sleep(800);
    var ask = dialogs().filter(function (d) {
      return d !== dialog && holdsOneOf(rendered(d), ['bỏ', 'discard', 'xoá', 'delete']);
    })[0];
    if (ask) {
      var discard = qa('[role="button"], button', ask).filter(function (b) {
        return V.discard.indexOf(text(b)) >= 0 || V.discard.indexOf(label(b)) >= 0;
      })[0];
      if (discard) await click(discard);
    }
    var gone = await waitFor(function () { return !composerDialog(); }, 5000);
    return !!gone;
  }

  function snippet() {
    var from = dialogs()[0] || q('[role="main"]') || document.body;
    return cut(rendered(from).replace(/\s+/g, ' ').trim(), 240);
  }

  // A link of the article, cut at its query, against the author's address.
  function sameAddress(link, author) {
    return String(link).split('?')[0].replace(/\/$/, '') === String(author).replace(/\/$/, '');
  }

  // The post links ("/posts/" or "/permalink/" addresses, cut at the query)
  // under a root.
  function postLinks(root) {
    return qa('a[href]', root).map(function (a) { return a.href.split('?')[0]; }).filter(function (h) {
      return h.indexOf('/posts/') >= 0 || h.indexOf('/permalink/') >= 0;
    });
  }

  // The published post is a post link that was not on the page before the
  // press (`known`): an older post by the same author never counts. Of the
  // first articles with a new link, the author's own wins; without one, a
  // single new link is the post and several say nothing.
  function findPostUrl(main, author, known) {
    var fresh = [];
    qa('[role="article"]', main).slice(0, 5).forEach(function (article) {
      var link = postLinks(article).filter(function (h) { return !known[h]; })[0];
      if (!link) return;
      var own = !!author && qa('a[href]', article).some(function (a) { return sameAddress(a.href, author); });
      fresh.push({ url: link, own: own });
    });
    var mine = fresh.filter(function (f) { return f.own; })[0];
    if (mine) return mine.url;
    return fresh.length === 1 ? fresh[0].url : null;
  }

  // What appeared on the page after the click: lines of the body that were
  // not there before, and the text of dialogs and alerts opened since. The
  // group's rules, shown all along, never count; nor do the post's own lines.
  function newText(before, ownLines) {
    var fresh = lines(document.body).filter(function (l) { return !before.lines[l] && !ownLines[l]; });
    qa('[role="dialog"], [role="alert"], [role="status"]').forEach(function (d) {
      if (before.nodes.indexOf(d) < 0 && visible(d)) fresh.push(rendered(d));
    });
    return fresh.join('\n');
  }

  // `ctx`: the call. Stopped by the core (its time ran out, so it has given
  // the post up), it ends at its next step before the press and closes the
  // composer it opened; once Đăng is pressed it runs to its end.
  async function createPost(p, ctx) {
    var step = 'chuẩn bị';
    var pressed = false;
    var steps = {
      set: function (s) {
        if (!pressed) ctx.check();
        step = s;
      },
      press: function () {
        ctx.check();
        pressed = true;
      }
    };
    try {
      return await createPostSteps(p, steps);
    } catch (e) {
      if (ctx.stopped && !pressed && composerDialog()) {
        try { await closeComposer(); } catch (x) { /* the failure below says enough */ }
      }
      var msg = failureText(e);
      if (msg.indexOf('SKIP:') === 0) throw e;
      throw new Error(msg + '\n• bước: ' + step + '\n• trang: ' + location.href + '\n• Facebook hiện: "' + snippet() + '"');
    }
  }

  async function createPostSteps(p, steps) {
    var setStep = steps.set;
    var v = variant();
    if (v !== 'comet') throw new Error('Facebook đang trả giao diện ' + v + ', bridge chỉ làm được trên bản máy tính (Comet)');
    var t = p.text == null ? '' : String(p.text);
    var images = Array.isArray(p.images) ? p.images : [];
    if (!t.trim() && !images.length) throw new Error('bài trống');
    var profileName = p.profileName == null ? '' : String(p.profileName);

    setStep('tìm ô soạn bài trên trang nhóm');
    var main = await waitFor(function () { return q('[role="main"]'); }, 15000) || document.body;
    var trigger = await waitFor(composerTrigger, 15000);
    if (!trigger) {
      var st = groupState();
      if (st.unavailable) throw new Error('SKIP: nhóm không tồn tại hoặc không xem được');
      if (st.pending) throw new Error('SKIP: đã gửi yêu cầu tham gia, chờ quản trị viên duyệt');
      if (!st.joined) throw new Error('SKIP: chưa tham gia nhóm' + (st.privacy === 'private' ? ' riêng tư' : ''));
      throw new Error('SKIP: nhóm không cho bạn đăng bài (không có ô soạn bài)');
    }

    setStep('mở hộp soạn bài');
    await click(trigger);
    var dialog = await waitFor(composerDialog, 12000);
    if (!dialog) throw new Error('hộp soạn bài không mở');
    var box = q('[role="textbox"][contenteditable="true"]', dialog);
    if (!box) throw new Error('hộp soạn bài mở nhưng không có ô gõ chữ');

    if (profileName) {
      var header = rendered(dialog).replace(/\s+/g, ' ').trim().slice(0, 300);
      if (header.indexOf(profileName) < 0) {
        await closeComposer();
        throw new Error('hộp soạn bài không đăng dưới tên "' + profileName + '" (đầu hộp: "' + cut(header, 120) +
          '"); chuyển hồ sơ trong tab Facebook rồi thử lại');
      }
    }
    await sleep(rand(400, 800));

    var typedChars = 0;
    if (t.trim()) {
      setStep('gõ nội dung');
      var typed = await typeAndVerify(box, t);
      if (!typed.complete) {
        await closeComposer();
        throw new Error('nội dung điền vào ô soạn bị thiếu (' + typed.held.length + '/' + typed.wanted.length +
          ' ký tự), đã đóng hộp soạn, không đăng');
      }
      typedChars = typed.held.length;
    }

    var attached = 0;
    if (images.length) {
      setStep('đính kèm ' + images.length + ' ảnh');
      attached = await attachToComposer(dialog, images);
    }

    setStep('chờ nút Đăng sáng');
    var button = await waitFor(function () {
      var b = postButton(dialog);
      return b && b.getAttribute('aria-disabled') !== 'true' ? b : null;
    }, 20000);
    if (!button) {
      var there = !!postButton(dialog);
      await closeComposer();
      throw new Error(there ? 'nút Đăng vẫn bị mờ sau 20s' : 'không thấy nút Đăng trong hộp soạn bài');
    }

    if (p.dryRun === true) {
      setStep('đóng hộp soạn (thử khô)');
      var closed = await closeComposer();
      return { dryRun: true, typedChars: typedChars, attached: attached, closed: closed };
    }

    setStep('bấm Đăng, chờ hộp soạn đóng');
    await sleep(rand(500, 1200));
    var before = { lines: Object.create(null), nodes: qa('[role="dialog"], [role="alert"], [role="status"]') };
    lines(document.body).forEach(function (l) { before.lines[l] = true; });
    var ownLines = Object.create(null);
    String(t).replace(/\r\n?/g, '\n').split('\n').forEach(function (l) { if (l.trim()) ownLines[l.trim()] = true; });
    var known = Object.create(null);
    postLinks(document.body).forEach(function (h) { known[h] = true; });
    steps.press();
    await click(button);
    if (!await waitFor(function () { return !composerDialog(); }, 120000, 500)) {
      throw new Error('hộp soạn bài không đóng sau khi bấm Đăng (2 phút)');
    }

    setStep('tìm bài vừa đăng');
    await sleep(2500);
    var pending = PENDING_RE.test(newText(before, ownLines).slice(0, 6000));
    var author = p.profileUrl ? String(p.profileUrl) : null;
    if (!author) {
      try { author = identity().url; } catch (e) { author = null; }
    }
    return { posted: true, pending: pending, postUrl: findPostUrl(main, author, known), typedChars: typedChars, attached: attached };
  }

  // ------------------------------------------------------------------ toast

  function toast(p) {
    p = p && typeof p === 'object' ? p : {};
    showToast(p.text, p.ok, p.ms);
    return true;
  }

  // ---------------------------------------------------------------- install

  methods.ping = function () { return 'pong'; };
  methods.click = function (p) { return click(p); };
  methods.type = typeInto;
  methods.editables = editables;
  methods.status = status;
  methods.myGroups = myGroups;
  methods.searchGroups = searchGroups;
  methods.listProfiles = listProfiles;
  methods.switchProfile = switchProfile;
  methods.leaveGroup = leaveGroup;
  methods.groupState = groupState;
  methods.joinGroup = joinGroup;
  methods.createPost = createPost;
  methods.closeComposer = closeComposer;
  methods.pageInfo = pageInfo;
  methods.html = markup;
  methods.navigate = navigate;
  methods.toast = toast;
  methods.cancelTask = function () { return true; };

  // The three overlay hooks of a Zalo page do nothing here: the core may call
  // them on any account window.
  installFrame({
    setBusy: setBusy,
    toast: toast,
    setQuickReplies: noop,
    setThreadInfo: noop,
    refreshThread: noop
  }, status, { site: 'Facebook', accent: '#1877f2', toastBottom: '24px', toastOk: '#1f7a4d' });
