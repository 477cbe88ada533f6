// HTTP/2 clients that misbehave on purpose, for the hostile-input tests. Prints
// one JSON object with what the service did.
//   node http2_hostile.js stall                 a POST /start whose request never ends:
//                                               {rstCode, seconds} once the service resets it
//   node http2_hostile.js leave-start PATH MS   a start of PATH whose stream the client
//                                               resets after MS milliseconds: {reset: true}
'use strict';
const http2 = require('node:http2');

const [mode, ...args] = process.argv.slice(2);
const session = http2.connect('http://127.0.0.1:47890');
session.on('error', () => {});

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
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
