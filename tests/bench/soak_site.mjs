// The offline Zalo fixture for the soak benchmark: the basic scenario with
// quick page reactions, so the sending loop's own pace sets the rate; one
// stdout line "sent <json>" for every press of send.
import { startFixtureServer } from '../fixtures/zalo/server.mjs';

const srv = await startFixtureServer({ defaultScenario: 'soak', logSends: true });
srv.addScenario('soak', { extends: 'basic', timing: { search: 60, open: 50, paste: 30, send: 60 } });
console.log(JSON.stringify({ port: srv.port, chatUrl: srv.chatUrl(), loginUrl: srv.loginUrl() }));
