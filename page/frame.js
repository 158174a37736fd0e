// Bridge frame, shared by every site's bridge script: the build puts this text
// in front of the site's own text, inside one function (cmake/page_script.cmake),
// so it is a function body, not a script of its own. The site's text adds its
// page methods to `methods` and ends with `installFrame(hooks)`.
//
// The frame runs at document start, before any of the page's own scripts, in
// the page's world. Everything it calls later was taken now: the page may
// replace window.__za, the channel, Map, JSON, timers or Function.prototype.call
// afterwards, and still never sees a call's id or parameters nor gets a
// forged answer out under the view's token; what an await looks up it cannot
// replace at all.

// The shell's channel and this view's token stay in this closure: the page
// object is removed from the window before any page script runs.
var internals = window.__VIREOLAN_INTERNALS__;
try {
  delete window.__VIREOLAN_INTERNALS__;
} catch (e) { /* non-configurable: overwritten below */ }
if (window.__VIREOLAN_INTERNALS__) {
  try { window.__VIREOLAN_INTERNALS__ = undefined; } catch (e) { /* nothing more to do */ }
}
if (window.__za) return; // a second injection into the same document

// ------------------------------------------------------------ taken now

// Calls go through Reflect.apply, never through a function's own .call or
// .apply, which the page can replace.
var apply = Reflect.apply;
var bind = Function.prototype.bind;
var bareCreate = Object.create;
var ownKeys = Object.keys;
var protoOf = Object.getPrototypeOf;
var setProto = Object.setPrototypeOf;
var defineProp = Object.defineProperty;
var freeze = Object.freeze;
var isArray = Array.isArray;
var OBJECT_PROTO = Object.prototype;
var ARRAY_PROTO = Array.prototype;
var NativeError = Error;
var NativePromise = Promise;
var PROMISE_PROTO = NativePromise.prototype;
var errorText = Error.prototype.toString;
var stringify = JSON.stringify;
var addListener = EventTarget.prototype.addEventListener;
// isTrusted is each event's own property; its getter, taken from an event of
// the frame's, reads the flag of any real event and throws on anything else.
var trustedFlag = Object.getOwnPropertyDescriptor(new Event('za'), 'isTrusted').get;

function bound(fn, self) {
  return apply(bind, fn, [self]);
}

// An await of an engine promise whose `constructor` is the engine's Promise
// looks up nothing; any other await, and an async method's answer, resolve
// through the value's `then`, which the page would be handed with the
// resolve function. So the promise's two stay the engine's for good, and no
// plain object or list inherits a `then` the page gives it (the page's own
// assignment of one still lands on its object).
defineProp(PROMISE_PROTO, 'constructor', { value: NativePromise, writable: false, enumerable: false, configurable: false });
defineProp(PROMISE_PROTO, 'then', { value: PROMISE_PROTO.then, writable: false, enumerable: false, configurable: false });
function noThen() { return undefined; }
function ownThen(v) {
  if (this === null || (typeof this !== 'object' && typeof this !== 'function')) return;
  defineProp(this, 'then', { value: v, writable: true, enumerable: true, configurable: true });
}
defineProp(OBJECT_PROTO, 'then', { get: noThen, set: ownThen, enumerable: false, configurable: false });
defineProp(ARRAY_PROTO, 'then', { get: noThen, set: ownThen, enumerable: false, configurable: false });

// Listeners go on with the addEventListener taken now: a page that hooks it
// later never holds a handler to call with an event of its own making.
function listen(target, type, fn, opts) {
  apply(addListener, target, opts === undefined ? [type, fn] : [type, fn, opts]);
}

// A person's own input, never a plain object that says it is trusted.
function trusted(ev) {
  try {
    return apply(trustedFlag, ev, []) === true;
  } catch (e) {
    return false;
  }
}

function isPromise(v) {
  return v !== null && typeof v === 'object' && protoOf(v) === PROMISE_PROTO;
}

var shellInvoke = internals && typeof internals.invoke === 'function' ? bound(internals.invoke, internals) : null;
var token = internals && typeof internals.token === 'string' ? internals.token : '';
internals = null;
var DEBUG = !!window.__ZA_DEBUG;

// The frame's own timers: a page that replaces setTimeout must not hold or
// drop the core's calls.
var later = bound(window.setTimeout, window);
var repeat = bound(window.setInterval, window);

function bareObject() {
  return bareCreate(null);
}

// What goes to the core is copied into objects and lists without a
// prototype: a toJSON, getter or setter the page puts on Object.prototype or
// Array.prototype never sees the token nor rewrites what the core is told.
// Other objects (a Date) are left as they are.
function plain(v, depth) {
  if (v === null || typeof v !== 'object') return v;
  depth = depth || 0;
  if (depth > 200) throw new NativeError('answer nested too deeply');
  var proto = protoOf(v);
  var out;
  if (isArray(v)) {
    if (proto !== ARRAY_PROTO && proto !== null) return v;
    out = [];
    setProto(out, null);
    for (var i = 0; i < v.length; i++) out[i] = plain(v[i], depth + 1);
    return out;
  }
  if (proto !== OBJECT_PROTO && proto !== null) return v;
  out = bareObject();
  var keys = ownKeys(v);
  for (var k = 0; k < keys.length; k++) out[keys[k]] = plain(v[keys[k]], depth + 1);
  return out;
}

// ---------------------------------------------------------------- channel

// The one place a message to the core is built and handed to the shell:
// `fields` (a plain object) in order, then the token.
function post(cmd, fields) {
  if (!shellInvoke) throw new NativeError('shell command channel not available');
  var args = plain(fields);
  args.token = token;
  return shellInvoke(cmd, args);
}

// Awaits the shell's answer without Promise.prototype.then: an await of the
// engine's own promise does not look it up.
async function deliver(cmd, fields) {
  await post(cmd, fields);
}

// Events are best effort: a failure to send one is swallowed here.
async function emit(kind, payload) {
  try {
    await post('bridge_event', { kind: kind, payload: payload === undefined ? null : payload });
  } catch (e) { /* events are best effort */ }
}

// The thrown value as text: a text itself, an error's non-empty message,
// an error without one as the error's name ("Error"), anything else as JSON
// where it has a JSON form, else as text.
function failureText(e) {
  if (typeof e === 'string') return e;
  if (e !== null && typeof e === 'object' && typeof e.message === 'string') {
    if (e.message) return e.message;
    try { return apply(errorText, e, []); } catch (x) { return 'Error'; }
  }
  try {
    var s = stringify(e);
    if (typeof s === 'string') return s;
  } catch (x) { /* no JSON form */ }
  return String(e);
}

// ------------------------------------------------------------------ calls

var methods = bareObject();

// Calls under way by request id. The core stops one call whose time ran out
// by its id; the call sees it at its next step and nothing else is touched.
// An id stopped before its call started never starts.
var STOPPED_TEXT = 'Đã dừng: lệnh chạy quá thời gian';
var STOPPED_KEPT = 64;
var calls = bareObject();
var stoppedEarly = bareObject();
var stoppedOrder = bareObject();
var stoppedFirst = 0;
var stoppedNext = 0;

function callContext(id) {
  var ctx = bareObject();
  ctx.id = id;
  ctx.stopped = stoppedEarly[id] === true;
  ctx.pressed = false;
  delete stoppedEarly[id];
  ctx.check = function () {
    if (ctx.stopped) throw new NativeError(STOPPED_TEXT);
  };
  return ctx;
}

function stopCall(id) {
  if (typeof id !== 'string') return;
  var ctx = calls[id];
  if (ctx) {
    ctx.stopped = true;
    return;
  }
  stoppedEarly[id] = true;
  stoppedOrder[stoppedNext++] = id;
  while (stoppedNext - stoppedFirst > STOPPED_KEPT) {
    delete stoppedEarly[stoppedOrder[stoppedFirst]];
    delete stoppedOrder[stoppedFirst++];
  }
}

// `pressed`: the call failed after it pressed send, so the message may be out.
function answer(id, ok, data, pressed) {
  var a = { id: id, ok: ok, data: data };
  if (pressed) a.pressed = true;
  return deliver('bridge_result', a);
}

async function runCall(id, fn, method, params, ctx) {
  var data;
  var failed = false;
  try {
    if (typeof fn !== 'function') throw new NativeError('unknown method ' + method);
    ctx.check();
    data = fn(params !== null && typeof params === 'object' ? params : {}, ctx);
    // A value that is no promise is the answer as it is, never a thenable.
    if (isPromise(data)) data = await data;
  } catch (e) {
    failed = true;
    data = e;
  }
  delete calls[id];
  if (!failed) {
    try {
      await answer(id, true, data === undefined ? null : data, false);
      return;
    } catch (e) {
      data = e;
    }
  }
  try {
    await answer(id, false, failureText(data), ctx.pressed);
  } catch (e) { /* the core's call runs into its time limit */ }
}

// Returns at once; the method runs in a later step of the page's event loop.
function handle(id, method, params) {
  if (typeof id !== 'string' || typeof method !== 'string') return;
  var fn = methods[method];
  var ctx = callContext(id);
  calls[id] = ctx;
  later(function () { runCall(id, fn, method, params, ctx); }, 0);
}

// -------------------------------------------------- toast and busy cover

// What the site gives: `site` (the name in the cover's hint), `accent` (the
// spinner), `toastBottom`, `toastOk` (the toast's colour when it is no
// error). The toast's and cover's short timers are the page's current ones.
var look = { site: '', accent: '#0068ff', toastBottom: '24px', toastOk: '#1f7a4d' };
var FRAME_FONT = '"Segoe UI",system-ui,-apple-system,Roboto,sans-serif';
var TOAST_MS = 4000;
var BUSY_DELAY_MS = 700;
var BLOCKED_WHILE_BUSY = ['mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu', 'wheel', 'keydown',
  'keypress', 'keyup', 'paste', 'drop'];
var busy = { note: '', timer: null, shown: false };
var toastTimer = null;
var frameStyled = false;

function frameCss() {
  return '#za-toast{position:fixed;left:50%;bottom:' + look.toastBottom + ';transform:translateX(-50%);' +
    'z-index:2147483647;padding:10px 16px;border-radius:8px;font:13px ' + FRAME_FONT + ';color:#fff;' +
    'background:' + look.toastOk + ';box-shadow:0 4px 16px rgba(0,0,0,0.25);max-width:80vw;white-space:pre-line;' +
    'box-sizing:border-box}' +
    '#za-toast.za-err{background:#b42318}' +
    '#za-busy{position:fixed;inset:0;z-index:2147483600;align-items:center;justify-content:center;' +
    'background:rgba(255,255,255,0.55);-webkit-backdrop-filter:blur(1.5px);backdrop-filter:blur(1.5px);' +
    'cursor:progress;font:14px ' + FRAME_FONT + ';color:#1c2430;box-sizing:border-box}' +
    '#za-busy .za-card{display:flex;flex-direction:column;align-items:center;gap:8px;padding:22px 28px;' +
    'background:#fff;border-radius:14px;box-shadow:0 8px 30px rgba(0,0,0,0.18);max-width:420px;text-align:center}' +
    '#za-busy .za-spin{width:34px;height:34px;box-sizing:border-box;border-radius:50%;border:4px solid #d6e4ff;' +
    'border-top-color:' + look.accent + ';animation:za-spin 0.9s linear infinite}' +
    '#za-busy .za-busy-title{font-weight:bold;font-size:15px}' +
    '#za-busy .za-busy-note{color:#0b4fbf}' +
    '#za-busy .za-hint{font-size:12px;color:#8b95a5}' +
    '@keyframes za-spin{to{transform:rotate(360deg)}}';
}

// A constructed sheet needs no content-security-policy allowance; a style
// element is the fallback.
function styleFrame() {
  if (frameStyled) return;
  frameStyled = true;
  try {
    var sheet = new CSSStyleSheet();
    sheet.replaceSync(frameCss());
    document.adoptedStyleSheets = document.adoptedStyleSheets.concat([sheet]);
    return;
  } catch (e) { /* no constructed sheets here */ }
  var st = document.createElement('style');
  st.textContent = frameCss();
  (document.head || document.documentElement).appendChild(st);
}

function frameNode(tag, cls, textValue) {
  var el = document.createElement(tag);
  if (cls) el.className = cls;
  if (textValue != null) el.textContent = String(textValue);
  return el;
}

// Shows `text` (as text, never markup) for `ms` (default 4 s), red when ok
// is false; a new toast replaces the one shown.
function showToast(text, ok, ms) {
  styleFrame();
  var el = document.getElementById('za-toast');
  if (!el) {
    if (!document.body && !document.documentElement) return;
    el = frameNode('div', '');
    el.id = 'za-toast';
    (document.body || document.documentElement).appendChild(el);
  }
  el.textContent = text == null ? '' : String(text);
  el.className = ok === false ? 'za-err' : '';
  el.style.display = 'block';
  if (toastTimer) clearTimeout(toastTimer);
  var wait = ms == null ? TOAST_MS : Number(ms);
  toastTimer = setTimeout(function () {
    toastTimer = null;
    el.style.display = 'none';
  }, isFinite(wait) ? wait : TOAST_MS);
}

function busyCover() {
  var el = document.getElementById('za-busy');
  if (el || (!document.body && !document.documentElement)) return el;
  el = frameNode('div', '');
  el.id = 'za-busy';
  el.style.display = 'none';
  var card = frameNode('div', 'za-card');
  card.appendChild(frameNode('div', 'za-spin'));
  card.appendChild(frameNode('div', 'za-busy-title', 'Vireolan đang thao tác'));
  card.appendChild(frameNode('div', 'za-busy-note', ''));
  card.appendChild(frameNode('div', 'za-hint', 'Đừng bấm vào ' + look.site + ' cho tới khi xong, tool sẽ tự trả lại.'));
  el.appendChild(card);
  (document.body || document.documentElement).appendChild(el);
  return el;
}

function showBusy() {
  busy.timer = null;
  styleFrame();
  var el = busyCover();
  if (!el) return;
  el.querySelector('.za-busy-note').textContent = busy.note;
  el.style.display = 'flex';
  busy.shown = true;
}

// The hook {busy, note}: the cover shows only after 700 ms of busy (short
// holds never flash it); while shown only its note changes.
function setBusy(arg) {
  var on = !!(arg && arg.busy === true);
  busy.note = arg && arg.note != null ? String(arg.note) : '';
  if (busy.timer) {
    clearTimeout(busy.timer);
    busy.timer = null;
  }
  var el = document.getElementById('za-busy');
  if (on) {
    if (busy.shown && el) el.querySelector('.za-busy-note').textContent = busy.note;
    else busy.timer = setTimeout(showBusy, BUSY_DELAY_MS);
    return;
  }
  busy.shown = false;
  if (el) el.style.display = 'none';
}

// The user's own input is swallowed while the cover is shown; the script's
// synthetic events (not trusted) drive the page underneath.
function guardWhileBusy(ev) {
  if (!busy.shown || !trusted(ev)) return;
  ev.stopImmediatePropagation();
  ev.preventDefault();
}

// ------------------------------------------------------------------ debug

// Debug builds only: inspection of the page's stores and traffic, and free
// evaluation. Failures of the traffic wrappers leave the page's own in place.

// Makes a page value safe to send as JSON. Objects deeper than maxDepth
// levels below the value become "[depth]".
function jsonSafe(v, maxDepth, depth) {
  depth = depth || 0;
  if (v === null || v === undefined) return null;
  var t = typeof v;
  if (t === 'string') return v.length > 400 ? v.slice(0, 400) + '...' : v;
  if (t === 'number') return isFinite(v) ? v : null;
  if (t === 'boolean') return v;
  if (t === 'bigint') return String(v);
  if (t === 'function') return '[fn]';
  if (t === 'symbol') return String(v);
  if (typeof Node !== 'undefined' && v instanceof Node) return '[' + (v.nodeName || 'node') + ']';
  if (v instanceof Date) return isNaN(v.getTime()) ? String(v) : v.toISOString();
  if (v instanceof ArrayBuffer) return '[ArrayBuffer ' + v.byteLength + ' bytes]';
  if (ArrayBuffer.isView(v)) return '[' + v.constructor.name + ' ' + v.byteLength + ' bytes]';
  if (typeof Blob !== 'undefined' && v instanceof Blob) {
    return '[' + (v instanceof File ? 'File' : 'Blob') + ' ' + (v.type || '?') + ' ' + v.size + ' bytes]';
  }
  if (depth > maxDepth) return '[depth]';
  if (Array.isArray(v)) {
    return v.slice(0, 50).map(function (x) { return jsonSafe(x, maxDepth, depth + 1); });
  }
  var out = {};
  var keys;
  try { keys = Object.keys(v); } catch (e) { return '[err]'; }
  keys.slice(0, 81).forEach(function (k) {
    try { out[k] = jsonSafe(v[k], maxDepth, depth + 1); } catch (e) { out[k] = '[err]'; }
  });
  if (keys.length > 81) out.__more = true;
  return out;
}

function idbRequest(req) {
  return new Promise(function (resolve, reject) {
    req.onsuccess = function () { resolve(req.result); };
    req.onerror = function () { reject(req.error); };
  });
}

function openDb(name) {
  return idbRequest(indexedDB.open(name));
}

async function discover() {
  var dbs = [];
  var list = indexedDB.databases ? await indexedDB.databases() : [];
  for (var i = 0; i < list.length; i++) {
    var info = { name: list[i].name, version: list[i].version, stores: [] };
    try {
      var db = await openDb(list[i].name);
      var names = Array.from(db.objectStoreNames);
      for (var j = 0; j < names.length; j++) {
        var st = db.transaction(names[j], 'readonly').objectStore(names[j]);
        info.stores.push({ name: names[j], keyPath: jsonSafe(st.keyPath, 6), count: await idbRequest(st.count()) });
      }
      db.close();
    } catch (e) {
      info.error = failureText(e);
    }
    dbs.push(info);
  }
  var storage = [];
  for (var k = 0; k < localStorage.length; k++) {
    var key = localStorage.key(k);
    storage.push({ key: key, length: (localStorage.getItem(key) || '').length });
  }
  return { url: location.href, databases: dbs, localStorage: storage };
}

async function dump(params) {
  var limit = params.limit == null ? 50 : Number(params.limit);
  var offset = params.offset == null ? 0 : Number(params.offset);
  var db = await openDb(String(params.db));
  try {
    var store = db.transaction(String(params.store), 'readonly').objectStore(String(params.store));
    var total = await idbRequest(store.count());
    var rows = await new Promise(function (resolve, reject) {
      var out = [];
      var skipped = offset <= 0;
      var req = store.openCursor();
      req.onerror = function () { reject(req.error); };
      req.onsuccess = function () {
        var cur = req.result;
        if (!cur || out.length >= limit) return resolve(out);
        if (!skipped) { skipped = true; cur.advance(offset); return; }
        out.push({ key: jsonSafe(cur.key, 6), value: jsonSafe(cur.value, 6) });
        cur.continue();
      };
    });
    return { db: String(params.db), store: String(params.store), count: total, offset: offset, rows: rows };
  } finally {
    db.close();
  }
}

var wsLog = [];
var netLog = [];

function keep(log, entry) {
  log.push(entry);
  if (log.length > 300) log.splice(0, log.length - 300);
}

function frameInfo(data) {
  if (typeof data === 'string') return { type: 'text', size: data.length, preview: data.slice(0, 200) };
  if (typeof Blob !== 'undefined' && data instanceof Blob) return { type: 'blob', size: data.size, preview: null };
  if (data && typeof data.byteLength === 'number') return { type: 'binary', size: data.byteLength, preview: null };
  return { type: typeof data, size: 0, preview: null };
}

function logFrame(dir, url, data) {
  var f = dir === 'open' ? { type: 'open', size: 0, preview: null } : frameInfo(data);
  keep(wsLog, { t: Date.now(), dir: dir, url: url, type: f.type, size: f.size, preview: f.preview });
}

function debugAddress(u) {
  return String(u == null ? '' : u).split('?')[0];
}

function installTrafficLogs() {
  try { wrapSocket(); } catch (e) { /* the page keeps its own socket */ }
  try { wrapFetch(); } catch (e) { /* the page keeps its own fetch */ }
  try { wrapRequests(); } catch (e) { /* the page keeps its own requests */ }
}

function wrapSocket() {
  var NativeSocket = window.WebSocket;
  if (typeof NativeSocket === 'function') {
    var Socket = function WebSocket(url, protocols) {
      var ws = protocols === undefined ? new NativeSocket(url) : new NativeSocket(url, protocols);
      var where = ws.url;
      var send = ws.send;
      ws.addEventListener('open', function () { logFrame('open', where); });
      ws.addEventListener('message', function (ev) { logFrame('in', where, ev.data); });
      ws.send = function (data) {
        logFrame('out', where, data);
        return send.call(ws, data);
      };
      return ws;
    };
    Socket.prototype = NativeSocket.prototype;
    ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (k) { Socket[k] = NativeSocket[k]; });
    window.WebSocket = Socket;
  }
}

function wrapFetch() {
  var nativeFetch = window.fetch;
  if (typeof nativeFetch === 'function') {
    window.fetch = function (input, init) {
      var method = (init && init.method) || (input && input.method) || 'GET';
      var url = debugAddress(typeof input === 'string' ? input : (input && input.url) || input);
      return nativeFetch.apply(this, arguments).then(function (res) {
        keep(netLog, { t: Date.now(), kind: 'fetch', method: String(method).toUpperCase(), url: url, status: res.status });
        return res;
      }, function (e) {
        keep(netLog, { t: Date.now(), kind: 'fetch', method: String(method).toUpperCase(), url: url, error: failureText(e) });
        throw e;
      });
    };
  }
}

function wrapRequests() {
  var xhr = window.XMLHttpRequest && window.XMLHttpRequest.prototype;
  if (xhr) {
    var open = xhr.open;
    var sendXhr = xhr.send;
    var seen = new WeakMap();
    xhr.open = function (method, url) {
      seen.set(this, { method: String(method).toUpperCase(), url: debugAddress(url) });
      return open.apply(this, arguments);
    };
    xhr.send = function () {
      var req = this;
      var info = seen.get(req) || { method: 'GET', url: '' };
      req.addEventListener('loadend', function () {
        var entry = { t: Date.now(), kind: 'xhr', method: info.method, url: info.url };
        if (req.status) entry.status = req.status;
        else entry.error = 'network error';
        keep(netLog, entry);
      });
      return sendXhr.apply(this, arguments);
    };
  }
}

function addDebugMethods() {
  installTrafficLogs();
  methods.discover = discover;
  methods.dump = dump;
  methods.wsLog = function () { return wsLog.slice(); };
  methods.netLog = function () { return netLog.slice(); };
  methods.eval = evalCode;
}

async function evalCode(params) {
  var value = (0, eval)(String(params.code == null ? '' : params.code));
  if (value && typeof value.then === 'function') value = await value;
  return jsonSafe(value, 6);
}

// ---------------------------------------------------------------- install

function noop() {}

// Installs window.__za: `hooks` are the site's hooks by name. The page can
// neither replace the object nor its members, so it never catches a call's
// parameters on their way in; only a debug build lets the methods table be
// reached. Then "ready" (now or at the load event) and "status" every 10 s.
function installFrame(hooks, status, siteLook) {
  var k;
  var names = ownKeys(siteLook || {});
  for (k = 0; k < names.length; k++) look[names[k]] = siteLook[names[k]];
  for (var i = 0; i < BLOCKED_WHILE_BUSY.length; i++) {
    listen(window, BLOCKED_WHILE_BUSY[i], guardWhileBusy, { capture: true, passive: false });
  }
  var frame = bareObject();
  frame.__handle = handle;
  frame.__stop = stopCall;
  names = ownKeys(hooks);
  for (k = 0; k < names.length; k++) frame[names[k]] = hooks[names[k]];
  if (DEBUG) {
    addDebugMethods();
    frame.methods = methods;
  } else {
    freeze(methods);
  }
  defineProp(window, '__za', { value: freeze(frame), writable: false, configurable: false, enumerable: false });

  if (document.readyState === 'complete') emit('ready', status());
  else listen(window, 'load', function () { emit('ready', status()); }, { once: true });
  repeat(function () { emit('status', status()); }, 10000);
}
