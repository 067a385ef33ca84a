// Reads GET /events with the npm eventsource client and prints the data of every runtime
// event as one JSON line, after a line "ready" once the stream is open.
//
//   node routes_extagent_events.mjs <url> <bearer token>
import {EventSource} from 'eventsource';

const [url, token] = process.argv.slice(2);
// The test stops reading when it has seen enough.
process.stdout.on('error', () => process.exit(0));
const es = new EventSource(url, {
  fetch: (input, init) => fetch(input, {...init, headers: {...init.headers, Authorization: `Bearer ${token}`}}),
});
es.addEventListener('ready', () => console.log('ready'));
es.addEventListener('runtime.event', (e) => console.log(e.data));
es.onerror = (e) => console.log(JSON.stringify({type: 'error', message: String(e.message)}));
