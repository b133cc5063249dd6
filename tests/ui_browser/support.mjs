// Shared pieces of the browser tests: the agent under a temporary HOME, the embedded page
// served by ondrel_page_server, and Debian's Chromium driven by playwright-core. run.sh runs
// them in the tests' own environment and network, so port 21212 is theirs.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const buildDir = resolve(process.env.ONDREL_BUILD_DIR ?? join(here, "..", "..", "build", "test"));
// The agent program whose tool search stays inside its HOME (tests/support/main/agent_main.cpp).
export const agentBinary = join(buildDir, "ondrel_test_agent");
export const pageServerBinary = join(buildDir, "ondrel_page_server");
export const API = "http://127.0.0.1:21212";

export function chromiumPath() {
  for (const p of ["/usr/lib/chromium/chromium", "/usr/bin/chromium"]) if (existsSync(p)) return p;
  return undefined;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves when `check` returns a truthy value; rejects after `timeoutMs`.
export async function waitFor(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(100);
  }
}

export function portIsFree(port) {
  return new Promise((res) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => { socket.destroy(); res(false); });
    socket.once("error", () => res(true));
  });
}

async function fetchStatus(path) {
  try {
    const reply = await fetch(API + path, { signal: AbortSignal.timeout(5000) });
    return { status: reply.status, text: await reply.text() };
  } catch {
    return undefined;
  }
}

// A temporary HOME for one agent; `prepare(home)` lays out files before the agent starts.
export function makeHome(prepare) {
  const home = mkdtempSync(join(tmpdir(), "ondrel-ui-home-"));
  mkdirSync(join(home, ".ondrel"), { recursive: true, mode: 0o700 });
  // Start at login off, so the agent registers nothing at start-up on its own.
  writeFileSync(join(home, ".ondrel", "settings.json"), '{\n  "onboarded": false,\n  "autostart": false\n}\n');
  prepare?.(home);
  return home;
}

export function removeHome(home) {
  rmSync(home, { recursive: true, force: true });
}

// The agent, on 127.0.0.1:21212, headless, under `home`.
export class Agent {
  constructor(home) {
    this.home = home;
    this.child = undefined;
    this.output = "";
  }

  async start() {
    if (!(await portIsFree(21212))) throw new Error("port 21212 is taken: an agent of an earlier test still runs");
    const env = { ...process.env, HOME: this.home, XDG_CONFIG_HOME: join(this.home, ".config") };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    // The agent's start-up task may fetch Node.js; tests never reach the network, so any
    // download is pointed at a closed local port and fails at once.
    for (const k of ["https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"]) delete env[k];
    env.https_proxy = "http://127.0.0.1:9";
    this.child = spawn(agentBinary, [], { env, cwd: this.home, stdio: ["ignore", "pipe", "pipe"] });
    this.child.stdout.on("data", (d) => (this.output += d));
    this.child.stderr.on("data", (d) => (this.output += d));
    const exited = new Promise((res) => this.child.once("exit", (code, signal) => res({ code, signal })));
    this.exited = exited;
    const ready = waitFor(async () => (await fetchStatus("/health"))?.status === 200, 15000, "GET /health");
    const first = await Promise.race([ready, exited.then((e) => e)]);
    if (first !== true) {
      const how = first.signal ? `signal ${first.signal}` : `status ${first.code}`;
      throw new Error(`the agent exited (${how}) before serving /health\n${this.output}`);
    }
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill("SIGKILL");
    await this.exited;
    await waitFor(() => portIsFree(21212), 5000, "port 21212 to close");
  }
}

// The embedded page over HTTP on an ephemeral port; resolves to its base address.
export async function startPageServer() {
  const child = spawn(pageServerBinary, ["0"], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((res, rej) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) res(Number(out.trim()));
    });
    child.once("exit", () => rej(new Error("ondrel_page_server exited")));
  });
  return { url: `http://127.0.0.1:${port}/`, stop: () => child.kill("SIGKILL") };
}

// Debian's Chromium, headless, with its own networking off and a fresh profile.
export async function launchBrowser() {
  const { chromium } = await import("playwright-core");
  const profile = mkdtempSync(join(tmpdir(), "ondrel-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    viewport: { width: 480, height: 600 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page with a recorder of content-security-policy violations.
export async function openPage(context, url) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page.consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") page.consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => page.consoleErrors.push(String(e)));
  await page.goto(url);
  return page;
}

// "#30D158" → "rgb(48, 209, 88)", the form computed styles use; rgba() texts stay as they are.
export function cssColour(value) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(value);
  if (!m) return value;
  return `rgb(${parseInt(m[1], 16)}, ${parseInt(m[2], 16)}, ${parseInt(m[3], 16)})`;
}
