// The offline Zalo fixture for the hostile-page test: the basic scenario,
// every press of send printed as one line "sent <json>" (the server keeps
// them across page loads). The flood itself is started in the page by the test.
import { startFixtureServer } from '../fixtures/zalo/server.mjs';

const srv = await startFixtureServer({ defaultScenario: 'basic', logSends: true });
console.log(JSON.stringify({ port: srv.port, chatUrl: srv.chatUrl(), loginUrl: srv.loginUrl() }));
