// The npm registry for an npm inside a network namespace that has only loopback: a file
// socket crosses the namespace's border where no network does.
//   node registry_bridge.mjs outside SOCKET          (outside) an HTTP CONNECT proxy on SOCKET
//                                                    that opens tunnels to the npm registry only
//   node registry_bridge.mjs inside SOCKET PORT      (inside) 127.0.0.1:PORT forwarded to SOCKET
// npm inside then takes https_proxy=http://127.0.0.1:PORT.

import net from "node:net";
import fs from "node:fs";
import { execFileSync } from "node:child_process";

const [mode, socketPath, port] = process.argv.slice(2);

if (mode === "outside") {
  const registry = new URL(execFileSync("npm", ["config", "get", "registry"], { encoding: "utf8" }).trim());
  const allowed = `${registry.hostname}:${registry.port || 443}`;
  fs.rmSync(socketPath, { force: true });
  net.createServer((client) => {
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      client.off("data", onData);
      const [method, target] = head.subarray(0, end).toString("latin1").split("\r\n")[0].split(" ");
      if (method !== "CONNECT" || target !== allowed) {
        client.end("HTTP/1.1 403 Forbidden\r\n\r\n");
        return;
      }
      const [host, targetPort] = target.split(":");
      const upstream = net.connect(Number(targetPort), host, () => {
        client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
        const rest = head.subarray(end + 4);
        if (rest.length) upstream.write(rest);
        client.pipe(upstream).pipe(client);
      });
      upstream.on("error", () => client.destroy());
      client.on("error", () => upstream.destroy());
    };
    client.on("data", onData);
  }).listen(socketPath);
} else if (mode === "inside") {
  net.createServer((client) => {
    const upstream = net.connect(socketPath, () => client.pipe(upstream).pipe(client));
    upstream.on("error", () => client.destroy());
    client.on("error", () => upstream.destroy());
  }).listen(Number(port), "127.0.0.1");
} else {
  console.error("usage: registry_bridge.mjs outside SOCKET | inside SOCKET PORT");
  process.exit(2);
}
