// Follows a chat run's stream with the npm eventsource client and prints every event as one
// JSON line; exits at chat.done or after the given number of events.
//
//   node chat_sse_client.mjs <url> <bearer token> <events> [Last-Event-ID]
import {EventSource} from 'eventsource';

const [url, token, want, lastEventId] = process.argv.slice(2);
const es = new EventSource(url, {
  fetch: (input, init) => {
    const headers = {...init.headers, Authorization: `Bearer ${token}`};
    if (lastEventId && !headers['Last-Event-ID']) headers['Last-Event-ID'] = lastEventId;
    return fetch(input, {...init, headers});
  },
});
let seen = 0;
for (const type of ['ready', 'chat.event', 'chat.done', 'heartbeat']) {
  es.addEventListener(type, (e) => {
    console.log(JSON.stringify({type: e.type, id: e.lastEventId, data: e.data}));
    if (++seen >= Number(want) || type === 'chat.done') {
      es.close();
      process.exit(0);
    }
  });
}
es.onerror = (e) => console.log(JSON.stringify({type: 'error', message: String(e.message)}));
