// The Node.js peer of bench/run.sh: reads a POSTed body whole, parses it with JSON.parse and
// answers a small JSON record, as a plain Node `http` server would. Usage: node node_server.js PORT
'use strict';
const http = require('http');
const { randomUUID } = require('crypto');

const port = Number(process.argv[2]);
http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    let reply;
    try {
      const data = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      reply = Array.isArray(data.frames) ? { projectId: randomUUID() } : { error: 'no frames' };
    } catch (e) {
      reply = { error: String(e) };
    }
    const body = JSON.stringify(reply);
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  });
}).listen(port, '127.0.0.1');
