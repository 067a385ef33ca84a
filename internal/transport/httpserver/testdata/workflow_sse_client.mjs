// Reads GET /v1/workflows/events with the npm eventsource client and prints every frame as one
// JSON line; closes the stream after the given number of frames and exits.
//
//   node workflow_sse_client.mjs <url> <bearer token> <frames>
import {EventSource} from 'eventsource';

const [url, token, want] = process.argv.slice(2);
const es = new EventSource(url, {
  fetch: (input, init) => fetch(input, {...init, headers: {...init.headers, Authorization: `Bearer ${token}`}}),
});
let seen = 0;
for (const type of ['ready', 'heartbeat', 'workflow.event', 'workflow.flowback']) {
  es.addEventListener(type, (e) => {
    console.log(JSON.stringify({type: e.type, id: e.lastEventId, data: JSON.parse(e.data)}));
    if (++seen >= Number(want)) {
      es.close();
      setTimeout(() => process.exit(0), 50);
    }
  });
}
es.onerror = (e) => console.log(JSON.stringify({type: 'error', message: String(e.message)}));
