// The offline Zalo fixture for the bulk-send road: the basic scenario with a
// slow send (2.5 s until a sent text shows), so that a send is long enough to
// be interrupted. Prints one JSON line {port, chatUrl, loginUrl}, then one
// line "sent <json>" for every send a page made, across every launch.
// `--boot MS` sets the app's render delay after load; 0 renders it before the
// load event, so the page's first report already shows the user logged in
// (otherwise the log-in is seen on the page's next status, up to 10 s later).
import { startFixtureServer } from '../fixtures/zalo/server.mjs';

const timing = { send: 2500 };
const boot = process.argv.indexOf('--boot');
if (boot > 0) timing.boot = Number(process.argv[boot + 1]);
const srv = await startFixtureServer({ defaultScenario: 'sending', logSends: true });
srv.addScenario('sending', { extends: 'basic', timing });
console.log(JSON.stringify({ port: srv.port, chatUrl: srv.chatUrl(), loginUrl: srv.loginUrl() }));
