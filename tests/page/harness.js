// Page-test harness: Debian's Chromium headless shell driven by
// playwright-core, the offline Zalo fixture site, and the bridge script
// injected the way the shell does it: at document start, top frame only, main
// world, first the shell's page object (window.__VIREOLAN_INTERNALS__ with
// invoke and the view's token), then the core's prefix and the script text.
// The page object's invoke records every message; calls go in through the same
// expression the core evaluates.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { startFixtureServer } from '../fixtures/zalo/server.mjs';
import { startFixtureServer as startFacebookServer } from '../fixtures/facebook/server.mjs';

// Each site's script put together the way the build does it: the same CMake
// step, the shared frame in front of the site's own text.
function pageScript(site) {
  const root = new URL('../../', import.meta.url);
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vireolan-page-')), site);
  execFileSync('cmake', [`-DFRAME=${new URL('page/frame.js', root).pathname}`, `-DSITE=${new URL(`page/${site}`, root).pathname}`,
    `-DOUT=${out}`, '-P', new URL('cmake/page_script.cmake', root).pathname]);
  const text = fs.readFileSync(out, 'utf8');
  fs.rmSync(path.dirname(out), { recursive: true, force: true });
  return text;
}

export const BRIDGE_TEXT = pageScript('zalo-bridge.js');
export const FACEBOOK_TEXT = pageScript('facebook-bridge.js');

const CHROMIUM_ARGS = [
  '--no-sandbox', // tests run as root
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--no-proxy-server',
  '--disable-features=Translate,MediaRouter,OptimizationHints',
];

// The initialisation script the core gives a Zalo account view.
export function initScript({ debug = false, chatHost }) {
  return `window.__ZA_DEBUG = ${debug ? 'true' : 'false'};\n` +
    `window.__ZA_CHAT_HOST = ${JSON.stringify(chatHost)};\n${BRIDGE_TEXT}`;
}

// The initialisation script the core gives a Facebook account view.
export function facebookInitScript({ debug = false, sites }) {
  return `window.__ZA_DEBUG = ${debug ? 'true' : 'false'};\n` +
    `window.__ZA_FB_SITES = ${JSON.stringify(sites)};\n${FACEBOOK_TEXT}`;
}

// The expression bridge::Bridge::call evaluates for one page call.
export function callExpression(id, method, params) {
  return `(function(){ if(!window.__za){ return; } window.__za.__handle(${JSON.stringify(id)}, ` +
    `${JSON.stringify(method)}, ${params === undefined ? 'null' : JSON.stringify(params)}); })();`;
}

// The shell's page object; `sink` hands each message to the test. Like the
// shell's, it serialises with functions taken before the page runs. Each
// message names its document, which counts what it posted, so that a test on
// the fake clock can wait for all of it before moving the page's time on.
function pageObjectScript(token) {
  return `if (window.top === window) (function (sink, token, stringify, define) {
  var doc = String(Math.random()).slice(2), posted = 0;
  define(window, '__vireolanPosted', { value: function () { return [doc, posted]; } });
  window.__VIREOLAN_INTERNALS__ = {
    token: token,
    invoke: function (cmd, args) {
      try {
        sink('{"cmd":' + stringify(String(cmd)) + ',"args":' + stringify(args === undefined ? null : args) +
          ',"doc":"' + doc + '"}');
        posted++;
        return Promise.resolve(null);
      } catch (e) {
        return Promise.reject(e);
      }
    }
  };
})(window.__vireolanSink, ${JSON.stringify(token)}, JSON.stringify, Object.defineProperty);`;
}

// Playwright's launch() starts Chromium with a fresh temporary --user-data-dir
// of its own and removes it at close. The headless shell is the same engine
// without the browser around it: the suite takes half the CPU it took in the
// full browser's headless mode.
export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium-headless-shell', headless: true, args: CHROMIUM_ARGS });
}

export async function startFixture() {
  return startFixtureServer();
}

let scenarioSeq = 0;

export class ZaloPage {
  // opts: scenario (name) or scenarioData (object, optionally with "extends"),
  // debug, url (to start elsewhere), app (wait for the rendered chat app),
  // bridge (inject the script), pageObject (inject the shell's page object),
  // clock (the page's timers on Playwright's fake clock, driven with runFor).
  static async open(browser, server, opts = {}) {
    const z = new ZaloPage();
    await z.init(browser, server, opts);
    return z;
  }

  // beforeBridge: a script (or a function of the view's token giving one)
  // that runs after the shell's page object and before the bridge.
  async init(browser, server, { scenario, scenarioData, debug = false, url, path, app = true, bridge = true, pageObject = true, clock = false, beforeBridge } = {}) {
    this.server = server;
    this.token = crypto.randomUUID();
    this.messages = [];
    this.console = [];
    this.errors = [];
    this.waiters = new Set();
    // How the core answers a request to press send: true (the mark is
    // stored), false, or 'none' (no answer at all).
    this.pressAnswer = true;
    this.pressing = new Set(); // press answers on their way into the page
    this.context = await browser.newContext({ viewport: { width: 1280, height: 720 }, locale: 'vi-VN' });
    this.page = await this.context.newPage();
    this.page.on('console', (m) => this.console.push(m.text()));
    this.page.on('pageerror', (e) => this.errors.push(String(e && e.message)));
    this.handled = new Map(); // document -> how many of its messages were handled here
    await this.page.exposeBinding('__vireolanSink', (source, json) => {
      if (source.frame !== this.page.mainFrame()) return;
      const { doc, ...posted } = JSON.parse(json);
      const msg = { ...posted, at: Date.now(), url: source.frame.url() };
      this.messages.push(msg);
      for (const w of [...this.waiters]) w(msg);
      if (msg.cmd === 'bridge_pressing') this.answerPress(msg.args);
      if (doc) this.handled.set(doc, (this.handled.get(doc) || 0) + 1);
    });
    // The Facebook page's own timers, the script's status timer included, run
    // on the fake clock when it is installed before the script.
    if (clock && this.clockFirst) await this.page.clock.install();
    if (bridge) {
      if (pageObject) await this.page.addInitScript(pageObjectScript(this.token));
      if (beforeBridge) await this.page.addInitScript(typeof beforeBridge === 'function' ? beforeBridge(this.token) : beforeBridge);
      await this.page.addInitScript(`if (window.top === window) (0, eval)(${JSON.stringify(this.initText(debug, server))});`);
    }
    if (clock && !this.clockFirst) await this.page.clock.install();
    await this.load({ scenario, scenarioData, url, app, path });
  }

  initText(debug, server) {
    return initScript({ debug, chatHost: server.chatHost });
  }

  // Loads a page of the fixture (the chat site with a scenario, or `url`) in
  // this tab: a new document, so a fresh bridge.
  async load({ scenario = 'basic', scenarioData, url, app = true } = {}) {
    if (scenarioData) {
      scenario = this.server.addScenario(`t${process.pid}-${++scenarioSeq}`, { extends: 'basic', ...scenarioData });
    }
    this.scenario = scenario;
    await this.page.goto(url || this.server.chatUrl(scenario));
    if (app && !url) await this.page.waitForSelector('#conversationList', { state: 'attached' });
  }

  // Answers a press request the way bridge::Bridge::pressing does.
  answerPress(args) {
    if (this.pressAnswer === 'none' || !args || args.token !== this.token) return;
    const expr = `window.__za && window.__za.__pressReply(${JSON.stringify(args.id)}, ${this.pressAnswer === true});`;
    const sent = this.page.evaluate(expr).catch(() => {});
    this.pressing.add(sent);
    sent.finally(() => this.pressing.delete(sent));
  }

  // Stops one call the way the core does when its time runs out.
  stop(id) {
    return this.page.evaluate(`window.__za && window.__za.__stop(${JSON.stringify(id)});`);
  }

  // Resolves with the first recorded message (already seen or coming) that
  // matches, or fails after timeoutMs.
  waitMessage(match, timeoutMs = 30000, what = 'message') {
    const seen = this.messages.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      const check = (m) => {
        if (!match(m)) return;
        clearTimeout(timer);
        this.waiters.delete(check);
        resolve(m);
      };
      this.waiters.add(check);
    });
  }

  // Starts a page call the way the core does; returns {id, answer} where
  // answer resolves with the bridge_result arguments.
  async start(method, params, timeoutMs = 60000) {
    const id = crypto.randomUUID();
    await this.page.evaluate(callExpression(id, method, params));
    const answer = this.waitMessage((m) => m.cmd === 'bridge_result' && m.args.id === id, timeoutMs, `answer to ${method}`)
      .then((m) => m.args);
    answer.catch(() => {});
    return { id, answer };
  }

  async call(method, params, timeoutMs) {
    return (await this.start(method, params, timeoutMs)).answer;
  }

  // The method's result; fails the test when the page answered with a failure.
  async ok(method, params, timeoutMs) {
    const a = await this.call(method, params, timeoutMs);
    if (!a.ok) throw new Error(`${method} failed: ${a.data}`);
    return a.data;
  }

  // The failure text; fails the test when the page answered with a result.
  async fail(method, params, timeoutMs) {
    const a = await this.call(method, params, timeoutMs);
    if (a.ok) throw new Error(`${method} answered ${JSON.stringify(a.data)} instead of failing`);
    return a.data;
  }

  // With clock: true, stops the page's time, which flows with real time from
  // the install: after this only runFor moves it, so a slow machine cannot
  // run the page ahead between a test's steps.
  async pauseClock() {
    for (const ahead of [50, 300, 1500, 4000]) {
      const now = await this.page.evaluate(() => Date.now());
      try {
        await this.page.clock.pauseAt(now + ahead);
        return;
      } catch (e) { /* the page's time ran past it meanwhile: further ahead */ }
    }
    throw new Error('the page clock could not be paused');
  }

  // With clock: true, runs the page's timers ahead until `pending` settles,
  // so that time limits of several seconds pass in a moment. A press request
  // heard during a step is answered before the next one: the core answers in
  // real time, which must not run out the page's wait for it.
  async settle(pending, stepMs = 500) {
    let done = false;
    pending.then(() => { done = true; }, () => { done = true; });
    while (!done) {
      await this.page.clock.runFor(stepMs);
      await this.caughtUp();
      if (this.pressing.size) await Promise.all([...this.pressing]);
    }
    return pending;
  }

  // Waits until every message the page has posted was handled here: on a
  // loaded machine one can reach the test late, and the page's time must not
  // run on past a wait for its answer (a press request answered after the
  // page gave up on it).
  async caughtUp(limitMs = 30000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const mark = await this.page.evaluate(() => (window.__vireolanPosted ? window.__vireolanPosted() : null)).catch(() => null);
      if (!mark || (this.handled.get(mark[0]) || 0) >= mark[1]) return;
      if (Date.now() > deadline) throw new Error(`the page posted ${mark[1]} messages; ${this.handled.get(mark[0]) || 0} reached the test`);
      await sleep(10);
    }
  }

  // A call whose page time runs on the fake clock: the answer's arguments.
  async callFast(method, params) {
    return this.settle((await this.start(method, params, 120000)).answer);
  }

  async okFast(method, params) {
    const a = await this.callFast(method, params);
    if (!a.ok) throw new Error(`${method} failed: ${a.data}`);
    return a.data;
  }

  async failFast(method, params) {
    const a = await this.callFast(method, params);
    if (a.ok) throw new Error(`${method} answered ${JSON.stringify(a.data)} instead of failing`);
    return a.data;
  }

  events(kind) {
    return this.messages.filter((m) => m.cmd === 'bridge_event' && (!kind || m.args.kind === kind)).map((m) => m.args);
  }

  waitEvent(kind, timeoutMs = 15000, match = () => true) {
    return this.waitMessage((m) => m.cmd === 'bridge_event' && m.args.kind === kind && match(m.args), timeoutMs, `event ${kind}`)
      .then((m) => m.args);
  }

  // Runs fn(window.__fixture, arg) in the page.
  fixture(fn, arg) {
    return this.page.evaluate(([src, a]) => (0, eval)(`(${src})`)(window.__fixture, a), [fn.toString(), arg]);
  }

  async close() {
    await this.context.close();
  }
}

// A Facebook account page on the Facebook fixture. load() opens `path`
// (default "/") in the scenario; scenarioData registers one extending "basic".
export class FacebookPage extends ZaloPage {
  get clockFirst() { return true; }

  static async open(browser, server, opts = {}) {
    const z = new FacebookPage();
    await z.init(browser, server, opts);
    return z;
  }

  initText(debug, server) {
    return facebookInitScript({ debug, sites: [server.origin] });
  }

  async load({ scenario = 'basic', scenarioData, path = '/', url } = {}) {
    if (scenarioData) {
      scenario = this.server.addScenario(`f${process.pid}-${++scenarioSeq}`, { extends: 'basic', ...scenarioData });
    }
    this.scenario = scenario;
    await this.page.goto(url || this.server.url(path, scenario));
  }

  // Opens another path in the same scenario (a new document, a fresh bridge)
  // and waits for its "ready".
  async goto(path) {
    const before = this.events('ready').length;
    await this.page.goto(new URL(path, this.server.origin).href);
    await this.waitMessage(() => this.events('ready').length > before, 15000, 'ready after navigation');
  }

  log() {
    return this.page.evaluate(() => window.__fixture.log.slice());
  }
}

export async function sleep(ms) {
  await new Promise((r) => setTimeout(r, ms));
}

// One browser and one fixture server per test file; withPage opens a fresh
// browser context for one test and closes it afterwards.
// site: "zalo" (default) or "facebook".
export function pageEnv({ site = 'zalo' } = {}) {
  const Page = site === 'facebook' ? FacebookPage : ZaloPage;
  const env = {
    browser: null,
    server: null,
    async withPage(opts, fn) {
      const z = await Page.open(env.browser, env.server, opts);
      try {
        return await fn(z);
      } finally {
        await z.close();
      }
    },
  };
  // Called inside a describe: one page for all its tests (read-only tests
  // that need no fresh document of their own). Returns a getter.
  env.sharedPage = (opts, setup) => {
    let z = null;
    before(async () => {
      z = await Page.open(env.browser, env.server, opts);
      if (setup) await setup(z);
    });
    after(async () => { await z?.close(); });
    return () => z;
  };
  before(async () => {
    [env.browser, env.server] = await Promise.all([launchBrowser(), site === 'facebook' ? startFacebookServer() : startFixture()]);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}
