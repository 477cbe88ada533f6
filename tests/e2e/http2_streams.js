// Sends a batch of requests on ONE HTTP/2 connection (prior knowledge), all
// streams open at once, and prints their replies as JSON:
//   node http2_streams.js < requests.json   (a list of {method, path, headers, chunks})
// `chunks` are body pieces written with a pause between them, so that a body
// arrives in several DATA frames.
'use strict';
const http2 = require('node:http2');

const requests = JSON.parse(require('node:fs').readFileSync(0, 'utf8'));
const session = http2.connect('http://127.0.0.1:47890');
session.on('error', (error) => { console.error(error); process.exit(2); });

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function send({ method, path, headers = {}, chunks = [] }) {
  return new Promise((resolve) => {
    const stream = session.request({ ':method': method, ':path': path, ...headers },
                                   { endStream: chunks.length === 0 });
    const reply = { status: 0, headers: {}, body: '' };
    stream.on('response', (h) => { reply.status = h[':status']; reply.headers = h; });
    stream.setEncoding('utf8');
    stream.on('data', (d) => { reply.body += d; });
    stream.on('close', () => resolve(reply));
    stream.on('error', () => {});
    (async () => {
      for (let i = 0; i < chunks.length; i++) {
        await pause(20);
        if (stream.destroyed || stream.closed) return;
        if (i === chunks.length - 1) stream.end(chunks[i]); else stream.write(chunks[i]);
      }
    })();
  });
}

Promise.all(requests.map(send)).then((replies) => {
  console.log(JSON.stringify(replies));
  session.close();
});
