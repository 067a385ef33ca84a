// Reads a server-sent stream with the npm eventsource client and prints every event as one
// JSON line; exits after the given number of events.
//
//   node sse_client.mjs <url> <bearer token> <events>
import {EventSource} from 'eventsource';

const [url, token, want] = process.argv.slice(2);
const es = new EventSource(url, {
  fetch: (input, init) => fetch(input, {...init, headers: {...init.headers, Authorization: `Bearer ${token}`}}),
});
let seen = 0;
for (const type of ['ready', 'runtime.event', 'heartbeat']) {
  es.addEventListener(type, (e) => {
    console.log(JSON.stringify({type: e.type, id: e.lastEventId, data: e.data}));
    if (++seen >= Number(want)) {
      es.close();
      process.exit(0);
    }
  });
}
es.onerror = (e) => console.log(JSON.stringify({type: 'error', message: String(e.message)}));
