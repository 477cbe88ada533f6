// HTTP/2 clients that misbehave on purpose, for the hostile-input tests. Prints
// one JSON object with what the service did.
//   node http2_hostile.js stall                 a POST /start whose request never ends:
//                                               {rstCode, seconds} once the service resets it
//   node http2_hostile.js leave-start PATH MS   a start of PATH whose stream the client
//                                               resets after MS milliseconds: {reset: true}
//   node http2_hostile.js bodies N M SIZE       N connections with M streams each, all at
//                                               once, each sending a start body of SIZE
//                                               bytes: {statuses: {status: count}}
'use strict';
const http2 = require('node:http2');

const [mode, ...args] = process.argv.slice(2);
const session = mode === 'bodies' ? null : http2.connect('http://127.0.0.1:47890');
if (session) session.on('error', () => {});

function done(result) {
  console.log(JSON.stringify(result));
  session.destroy();
}

if (mode === 'stall') {
  const began = Date.now();
  const stream = session.request({ ':method': 'POST', ':path': '/start', 'content-type': 'application/json' },
                                 { endStream: false });
  stream.write('{"path": ');  // and nothing more
  stream.on('error', () => {});
  stream.on('close', () => done({ rstCode: stream.rstCode, seconds: (Date.now() - began) / 1000 }));
} else if (mode === 'leave-start') {
  const [path, ms] = args;
  const stream = session.request({ ':method': 'POST', ':path': '/start', 'content-type': 'application/json' });
  stream.on('error', () => {});
  stream.end(JSON.stringify({ path, arg: '' }));
  setTimeout(() => {
    stream.close(http2.constants.NGHTTP2_CANCEL);
    setTimeout(() => done({ reset: true }), 100);
  }, Number(ms));
} else if (mode === 'bodies') {
  const [connections, streams, size] = args.map(Number);
  const body = JSON.stringify({ path: '/no/such/file', arg: 'x'.repeat(size - 40) });
  const statuses = {};
  const replies = [];
  for (let c = 0; c < connections; c++) {
    // The client itself buffers every body: let it.
    const connection = http2.connect('http://127.0.0.1:47890', { maxSessionMemory: 1000 });
    connection.on('error', () => {});
    for (let i = 0; i < streams; i++) {
      replies.push(new Promise((resolve) => {
        const stream = connection.request({ ':method': 'POST', ':path': '/start', 'content-type': 'application/json' });
        stream.on('response', (h) => { statuses[h[':status']] = (statuses[h[':status']] || 0) + 1; });
        stream.on('error', () => {});
        stream.on('data', () => {});
        stream.on('close', () => {
          if (stream.rstCode) statuses[`reset ${stream.rstCode}`] = (statuses[`reset ${stream.rstCode}`] || 0) + 1;
          resolve();
        });
        stream.end(body);
      }));
    }
    Promise.all(replies).then(() => connection.close());
  }
  Promise.all(replies).then(() => console.log(JSON.stringify({ statuses })));
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
