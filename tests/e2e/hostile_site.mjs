// The offline Zalo fixture for the hostile-page test: the basic scenario,
// every press of send printed as one line "sent <json>" (the server keeps
// them across page loads). The flood itself is started in the page by the test.
// A second server, another site, serves the frame that floods from inside the
// account page (frameUrl): the wide-object flood of hostile.js, reporting its
// figures to the page above it.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bootMsArg, startFixtureServer } from '../fixtures/zalo/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const hostile = fs.readFileSync(path.join(here, '../fixtures/zalo/public/app/hostile.js'), 'utf8');
const frame = `<!doctype html><meta charset="utf-8"><script type="module">
${hostile}
const ms = Number(new URLSearchParams(location.search).get('ms')) || 20000;
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
const stats = channel ? startWideFlood({ ms }, channel.postMessage.bind(channel)) : () => ({ running: false, noChannel: true });
const tell = () => { const s = stats(); parent.postMessage({ wideFlood: s }, '*'); if (s.running) setTimeout(tell, 250); };
tell();
</script>`;
const other = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
  res.end(frame);
});
await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));

const srv = await startFixtureServer({ defaultScenario: 'basic', logSends: true, bootMs: bootMsArg() });
console.log(JSON.stringify({ port: srv.port, chatUrl: srv.chatUrl(), loginUrl: srv.loginUrl(),
  frameUrl: `http://127.0.0.1:${other.address().port}/frame.html` }));
