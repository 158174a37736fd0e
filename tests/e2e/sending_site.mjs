// The offline Zalo fixture for the bulk-send road: the basic scenario with a
// slow send (2.5 s until a sent text shows), so that a send is long enough to
// be interrupted. Prints one JSON line {port, chatUrl, loginUrl}, then one
// line "sent <json>" for every send a page made, across every launch.
import { bootMsArg, startFixtureServer } from '../fixtures/zalo/server.mjs';

const srv = await startFixtureServer({ defaultScenario: 'sending', logSends: true, bootMs: bootMsArg() });
srv.addScenario('sending', { extends: 'basic', timing: { send: 2500 } });
console.log(JSON.stringify({ port: srv.port, chatUrl: srv.chatUrl(), loginUrl: srv.loginUrl() }));
