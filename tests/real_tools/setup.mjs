// Drives the agent's setup routes with one real AI tool, as the plugin's setup screen does:
// install, sign-in, sign-out and /health. Started by setup.sh inside a network namespace of
// its own (127.0.0.1:21212 is ours here); npm reaches the registry through the bridge on
// 127.0.0.1:BRIDGE_PORT. Prints one line per step, held or not.
//   node setup.mjs BRIDGE_PORT TOOL AGENT WORK_DIR SYS_DIR RESULTS_DIR

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { AGENT, call } from "./agent_client.mjs";
import { maskedRun } from "./fixtures.mjs";

const [bridgePort, tool, agentProgram, work, sys, results, fixtures] = process.argv.slice(2);
const packages = { claude: "@anthropic-ai/claude-code", gemini: "@google/gemini-cli", codex: "@openai/codex" };
const labels = { claude: "Claude", gemini: "Gemini", codex: "Codex" };
const pkg = packages[tool];
const label = labels[tool];
const home = path.join(work, "home");
const elsewhere = path.join(work, "elsewhere");
const logFile = path.join(home, ".ondrel", "logs", "ondrel.log");
fs.mkdirSync(results, { recursive: true });

let failures = 0;
function report(state, step, text) {
  if (state === "FAIL") failures++;
  const line = `${tool.padEnd(6)} ${state.padEnd(4)} ${step}: ${text}`;
  console.log(line);
  fs.appendFileSync(path.join(results, "steps.txt"), line + "\n");
}
const check = (step, ok, text) => report(ok ? "held" : "FAIL", step, text);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const secs = (ms) => `${(ms / 1000).toFixed(1)} s`;

// --- The agent, started anew for each environment ---------------------------------------------

const proxy = `http://127.0.0.1:${bridgePort}`;
const baseEnv = {
  HOME: home,
  PATH: `${path.join(work, "bin")}:${sys}`,
  LANG: "C.UTF-8",
  npm_config_https_proxy: proxy,
  npm_config_proxy: proxy,
  npm_config_fund: "false",
  npm_config_audit: "false",
  npm_config_update_notifier: "false",
};
// The machine's certificate authorities, as its own npm is told of them.
for (const name of ["NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR"]) if (process.env[name]) baseEnv[name] = process.env[name];
const cafile = spawnSync("npm", ["config", "get", "cafile"], { encoding: "utf8" }).stdout?.trim();
if (cafile && cafile !== "null" && cafile !== "undefined") baseEnv.npm_config_cafile = cafile;
let agent = null;
let starts = 0;

async function startAgent(extraEnv = {}) {
  await stopAgent();
  starts++;
  const out = fs.openSync(path.join(results, `agent-${starts}.stdout`), "w");
  const err = fs.openSync(path.join(results, `agent-${starts}.stderr`), "w");
  agent = spawn(agentProgram, [], { cwd: home, env: { ...baseEnv, ...extraEnv }, stdio: ["ignore", out, err], detached: true });
  for (let i = 0; i < 200; i++) {
    try {
      if ((await call("GET", "/health", undefined, 60000)).status === 200) return;
    } catch {}
    await sleep(100);
  }
  throw new Error("the agent did not start");
}

async function stopAgent() {
  if (!agent) return;
  const exited = new Promise((resolve) => agent.once("exit", resolve));
  try {
    process.kill(-agent.pid, "SIGTERM");
  } catch {}
  await Promise.race([exited, sleep(10000)]);
  agent = null;
}

async function task(id, limitMs) {
  const started = Date.now();
  while (Date.now() - started < limitMs) {
    const reply = await call("GET", `/cli/setup/${id}`);
    if (reply.json && reply.json.status !== "running") return { ...reply.json, ms: Date.now() - started };
    await sleep(250);
  }
  return { status: "running", message: "(still running)", ms: Date.now() - started };
}

async function entry() {
  const reply = await call("GET", "/health", undefined, 60000);
  return reply.json.availableCLIs.find((e) => e.id === tool);
}

const logText = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, "utf8") : "");
async function logLine(pattern, limitMs) {
  const started = Date.now();
  while (Date.now() - started < limitMs) {
    const line = logText().split("\n").find((l) => pattern.test(l));
    if (line) return line;
    await sleep(200);
  }
  return null;
}

// --- What each tool stores once its browser sign-in is done (as the tool writes it) ----------

function writeFile(relative, text, mode = 0o600) {
  const file = path.join(home, relative);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode });
}
const b64 = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");
// Far off, and the same on every run: the files are fixtures of the fake tools too.
const expires = Date.UTC(2100, 0, 1);
const credentials = {
  claude: () =>
    writeFile(".claude/.credentials.json", JSON.stringify({ claudeAiOauth: { accessToken: "sk-ant-oat01-fake", refreshToken: "sk-ant-ort01-fake",
      expiresAt: expires, scopes: ["user:inference", "user:profile"], subscriptionType: "pro" } })),
  codex: () =>
    writeFile(".codex/auth.json", JSON.stringify({ auth_mode: "chatgpt", OPENAI_API_KEY: null, tokens: {
      id_token: `${b64({ alg: "none", typ: "JWT" })}.${b64({ email: "ada@example.com", "https://api.openai.com/auth": { chatgpt_plan_type: "plus", chatgpt_account_id: "acc" } })}.c2ln`,
      access_token: `${b64({ alg: "none", typ: "JWT" })}.${b64({ exp: expires / 1000 })}.c2ln`, refresh_token: "rt_fake", account_id: "acc" },
      last_refresh: new Date(Date.UTC(2026, 0, 1)).toISOString() }, null, 2)),
  gemini: () => {
    writeFile(".gemini/oauth_creds.json", JSON.stringify({ access_token: "ya29.fake", refresh_token: "1//0fake", scope: "https://www.googleapis.com/auth/cloud-platform",
      token_type: "Bearer", expiry_date: expires }, null, 2));
    writeFile(".gemini/google_accounts.json", JSON.stringify({ active: "ada@example.com", old: [] }, null, 2));
  },
};
const credentialsFile = { claude: ".claude/.credentials.json", codex: ".codex/auth.json", gemini: ".gemini/oauth_creds.json" }[tool];
// What the browser's sign-in leaves, which the release then takes as signed in (the step
// "health OAuth files"): the fake tools write these files when their browser is done.
const signInFiles = { claude: [".claude/.credentials.json"], codex: [".codex/auth.json"], gemini: [".gemini/oauth_creds.json", ".gemini/google_accounts.json"] }[tool];
const linkPattern = { claude: /\[INFO\] \[login\] Claude: https:\/\/claude\.ai\/oauth\/authorize/,
  codex: /\[INFO\] \[login\] Codex: https:\/\/auth\.openai\.com\/oauth\/authorize/,
  gemini: /\[INFO\] \[login\] Gemini: https:\/\/accounts\.google\.com\/o\/oauth2/ }[tool];

// --- What the release printed on each road of the setup -------------------------------------
// Once installed, the tool as the agent finds it is a recorder beside the package's own program
// (as in run.sh): each run's arguments, standard output and error and exit status are kept in
// recorded/, with the step it ran in. recordRoads() turns them into the fixtures the fake tools
// replay, one file per step and command, under FIXTURES/TOOL/RELEASE/signin/.

const recorded = path.join(results, "recorded");
const wrote = new Map();  // the files the release wrote, by the name of their fixture
const stepFile = path.join(work, "step");
let release = null;
function during(step) {
  fs.writeFileSync(stepFile, step);
}

function wrapTool() {
  const launcher = path.join(home, ".npm-global/bin", tool);
  const real = fs.realpathSync(launcher);
  release = JSON.parse(fs.readFileSync(path.join(home, ".npm-global/lib/node_modules", pkg, "package.json"), "utf8")).version;
  const recorder = path.join(path.dirname(real), ".ondrel-recorder");
  fs.mkdirSync(recorded, { recursive: true });
  fs.writeFileSync(recorder, `#!/bin/bash
n=$(date +%s%N)-$$
r='${recorded}'/$n
cp '${stepFile}' "$r.step" 2>/dev/null
printf '%s\\0' "$@" >"$r.args"
"${real}" "$@" > >(tee "$r.out") 2> >(tee "$r.err" >&2)
status=$?
echo $status >"$r.exit"
wait
exit $status
`, { mode: 0o755 });
  fs.rmSync(launcher);
  fs.symlinkSync(recorder, launcher);
}

// The road's name: its step and its command ("health-oauth-files.auth-status").
const slug = (text) => text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
// The keys given to the tools, and the key as Codex shows it (its first 8 and last 5
// characters): placeholders the fake tools fill in with the key they were given.
const keys = { "sk-proj-standin0123456789": "{key}", "sk-proj-***56789": "{shown key}" };
function masked(text) {
  for (const [key, placeholder] of Object.entries(keys)) text = text.split(key).join(placeholder);
  return maskedRun(text, { home, work });
}
function recordRoads() {
  if (!fixtures || !release || !fs.existsSync(recorded)) return;
  const out = path.join(fixtures, tool, release, "signin");
  const roads = new Map();
  for (const file of fs.readdirSync(recorded).filter((f) => f.endsWith(".args")).sort()) {
    const base = path.join(recorded, file.replace(/\.args$/, ""));
    const read = (ext) => (fs.existsSync(base + ext) ? fs.readFileSync(base + ext, "utf8") : null);
    const raw = read(".args");
    const args = raw === "\0" ? [] : raw.split("\0").slice(0, -1);
    // The agent's look at the release comes whenever its probes run (run.sh records it).
    if (args.length === 1 && args[0] === "--version") continue;
    const step = read(".step") ?? "install";
    const exit = read(".exit");
    const road = `${slug(step)}.${slug(args.join(" ")) || "bare"}`;
    const run = {
      args: args.map(masked),
      stdout: masked(read(".out") ?? ""),
      stderr: masked(read(".err") ?? ""),
      // A sign-in that waits for its browser ends when the agent ends it.
      exit: exit === null ? null : Number(exit.trim()),
    };
    // Masked, the runs of one road are mostly the same text (the status is asked again and
    // again); of those that differ, the one whose text sorts first, whichever came first.
    const text = JSON.stringify(run, null, 2) + "\n";
    if (!roads.has(road) || text < roads.get(road)) roads.set(road, text);
  }
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });
  for (const [road, text] of roads) fs.writeFileSync(path.join(out, `${road}.json`), text);
  for (const [name, text] of wrote) fs.writeFileSync(path.join(out, name), masked(text));
  console.log(`${tool.padEnd(6)} fixtures: ${roads.size} sign-in roads in ${out}`);
}

// --- The steps ---------------------------------------------------------------------------------

async function install() {
  fs.writeFileSync(path.join(home, ".npmrc"), `prefix=${elsewhere}\n`);
  let id = (await call("POST", "/cli/install", { cli: tool })).json?.setupId;
  let done = await task(id, 600000);
  const expected = `${pkg} was installed by npm into ${elsewhere}/bin, but the agent does not search there for ${tool}`;
  check("install outside the search folders", done.status === "failed" && done.message === expected && fs.existsSync(path.join(elsewhere, "bin", tool)),
    `${done.status}: ${done.message}`);

  fs.writeFileSync(path.join(home, ".npmrc"), `prefix=${path.join(home, ".npm-global")}\n`);
  const [first, second] = await Promise.all([call("POST", "/cli/install", { cli: tool }), call("POST", "/cli/install", { cli: tool })]);
  const ids = [first, second].map((r) => r.json?.setupId).filter(Boolean);
  const refused = [first, second].filter((r) => r.json?.error === "Installation already in progress");
  id = ids[0];
  done = await task(id, 600000);
  const version = fs.existsSync(path.join(home, ".npm-global/lib/node_modules", pkg, "package.json"))
    ? JSON.parse(fs.readFileSync(path.join(home, ".npm-global/lib/node_modules", pkg, "package.json"), "utf8")).version : "?";
  check("install", done.status === "complete" && done.message === `${pkg} installed successfully`, `${done.message} (${pkg}@${version}, ${secs(done.ms)})`);
  check("second install at once", ids.length === 1 && refused.length === 1, `${ids.length} task, ${refused.length} refused: ${JSON.stringify(refused[0]?.json)}`);
  const e = await entry();
  check("health after install", e.installed === true && e.authenticated === false, JSON.stringify({ installed: e.installed, authenticated: e.authenticated }));
  check("install again", (await task((await call("POST", "/cli/install", { cli: tool })).json.setupId, 60000)).message === "already_installed", "already_installed");
}

// A sign-in that the user finishes in the (fake) browser once the link is in the log.
// The fake browser: the opener the tools start (xdg-open) notes the page it was given.
const opened = path.join(work, "opened.txt");
fs.writeFileSync(path.join(work, "bin", "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });

async function signInWithBrowser(step) {
  during(step);
  const started = Date.now();
  fs.rmSync(opened, { force: true });
  const id = (await call("POST", "/cli/login", { cli: tool })).json.setupId;
  const line = await logLine(linkPattern, tool === "gemini" ? 15000 : 60000);
  if (line || tool !== "gemini") {
    check(`${step}: link in the log`, line !== null, line ? `after ${secs(Date.now() - started)}: ${line.slice(0, 110)}…` : logText().split("\n").slice(-5).join(" | "));
  } else {
    // With a display Gemini hands its link to the browser and prints none.
    const link = fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").trim() : "";
    report("n/a", `${step}: link in the log`, "the tool printed no link: it handed it to the browser");
    check(`${step}: link reaches the browser`, link.startsWith("https://accounts.google.com/o/oauth2/v2/auth?"), `xdg-open got ${link.slice(0, 90)}…`);
  }
  const running = await call("GET", `/cli/setup/${id}`);
  check(`${step}: waits for the browser`, running.json.status === "running", running.json.status + (running.json.message ? `: ${running.json.message}` : ""));
  credentials[tool]();
  for (const file of signInFiles) wrote.set(`browser.${path.basename(file)}`, fs.readFileSync(path.join(home, file), "utf8"));
  const done = await task(id, 240000);
  check(`${step}: fake browser ends the wait`, done.status === "complete" && done.message === `${label} login complete`,
    `${done.status}: ${done.message} ${secs(Date.now() - started)} after the start (the wait is 3 minutes)`);
}

async function earlyExit() {
  during("early exit");
  // A configuration file the tool cannot read: it says so and ends.
  if (tool === "codex") writeFile(".codex/config.toml", "model = \n");
  if (tool === "claude") {
    fs.writeFileSync(path.join(home, ".claude.json"), "x");
  }
  const started = Date.now();
  const id = (await call("POST", "/cli/login", { cli: tool })).json.setupId;
  const done = await task(id, 240000);
  if (tool === "claude") fs.rmSync(path.join(home, ".claude.json"), { force: true });
  if (tool === "codex") fs.rmSync(path.join(home, ".codex/config.toml"), { force: true });
  check("early exit", done.status === "failed" && done.message.startsWith(`${label} execution failed: `) && done.ms < 60000,
    `${done.status} after ${secs(done.ms)}: ${done.message}`);
  if (tool === "gemini") {
    const settings = JSON.parse(fs.readFileSync(path.join(home, ".gemini/settings.json"), "utf8"));
    check("google sign-in selected", settings.security?.auth?.selectedType === "oauth-personal", JSON.stringify(settings));
  }
}

async function healthForm(step, expectSignedIn, extra = "") {
  during(`health ${step}`);
  const e = await entry();
  check(`health ${step}`, e.authenticated === expectSignedIn && (expectSignedIn ? e.accountInfo !== null : e.accountInfo === null),
    `authenticated ${e.authenticated}, accountInfo ${JSON.stringify(e.accountInfo)}${extra}`);
}

async function signOut() {
  during("sign-out");
  const reply = await call("POST", "/cli/logout", { cli: tool }, 60000);
  check("sign-out", reply.json?.success === true && !fs.existsSync(path.join(home, credentialsFile)), reply.text);
  await healthForm("signed out", false);
}

async function apiKeys() {
  if (tool === "claude") {
    await startAgent({ ANTHROPIC_API_KEY: "sk-ant-api03-standin" });
    await healthForm("API key (ANTHROPIC_API_KEY)", true);
  } else if (tool === "codex") {
    const codex = path.join(home, ".npm-global/bin/codex");
    during("API key login");
    const login = spawnSync(codex, ["login", "--with-api-key"], { env: baseEnv, input: "sk-proj-standin0123456789\n", encoding: "utf8", timeout: 60000 });
    // What the release wrote: its sign-in file, for the fake tool's own login to write.
    const written = path.join(home, ".codex/auth.json");
    if (fs.existsSync(written)) wrote.set("api-key-login.auth.json", fs.readFileSync(written, "utf8"));
    await healthForm("API key (codex login --with-api-key)", true, ` (login: ${login.stderr.trim().split("\n").pop()})`);
    fs.rmSync(path.join(home, ".codex/auth.json"), { force: true });
  } else {
    fs.rmSync(path.join(home, ".gemini/settings.json"), { force: true });
    await startAgent({ GEMINI_API_KEY: "AIza-standin" });
    await healthForm("API key (GEMINI_API_KEY, no method selected)", true);
    writeFile(".gemini/settings.json", JSON.stringify({ security: { auth: { selectedType: "gemini-api-key" } } }));
    await healthForm("API key (GEMINI_API_KEY, its method selected)", true);
  }
  await startAgent();
}

async function corrupted() {
  credentials[tool]();
  const file = path.join(home, credentialsFile);
  fs.writeFileSync(file, fs.readFileSync(file, "utf8").slice(0, 20));
  await healthForm("corrupted credentials file", false);
  fs.rmSync(file, { force: true });
}

// The runs a release refuses or fails before it asks its model, signed out (no network here):
// what the fake tools print for them.
function refusals() {
  const launcher = path.join(home, ".npm-global/bin", tool);
  const folder = path.join(work, "not-a-repository");
  fs.mkdirSync(folder, { recursive: true });
  const runs = {
    claude: [["not signed in", ["-p", "--output-format", "stream-json", "--verbose"], {}]],
    codex: [
      ["not signed in", ["exec", "--experimental-json", "--skip-git-repo-check", "--", "hi"], {}],
      ["outside a repository", ["exec", "--experimental-json", "--", "hi"], {}],
      ["no prompt", ["exec", "--experimental-json", "--skip-git-repo-check", "--", "-"], { CODEX_API_KEY: "sk-proj-standin", input: "" }],
      ["no key", ["login", "--with-api-key"], { input: "" }],
    ],
    // Past its sign-in (a key, its method selected), Gemini refuses before it asks its model.
    gemini: [
      ["no method", [], { input: "Y\n", unselected: true }],
      ["not signed in", ["-p", "hi", "-o", "json", "--skip-trust"], {}],
      ["untrusted folder", ["-p", "hi", "-o", "json"], { GEMINI_API_KEY: "AIza-standin" }],
      ["no prompt", ["-p", "", "-o", "json", "--skip-trust"], { GEMINI_API_KEY: "AIza-standin", input: "" }],
      ["unknown session", ["--resume", "no-such-session", "-p", "hi", "-o", "json", "--skip-trust"], { GEMINI_API_KEY: "AIza-standin" }],
      ["sessions", ["--list-sessions"], { GEMINI_API_KEY: "AIza-standin" }],
      ["sandbox without a command", ["-p", "hi", "-o", "json", "--skip-trust", "--sandbox"], { GEMINI_API_KEY: "AIza-standin" }],
    ],
  }[tool];
  for (const [step, args, { input = "say hi", unselected = false, ...env }] of runs) {
    if (unselected) fs.rmSync(path.join(home, ".gemini/settings.json"), { force: true });
    during(step);
    const run = spawnSync(launcher, args, { cwd: folder, env: { ...baseEnv, ...env }, input, encoding: "utf8", timeout: 90000 });
    report("held", step, `exit ${run.status ?? run.signal}: ${(run.stderr || run.stdout || "").trim().split("\n").pop()?.slice(0, 120)}`);
  }
}

async function main() {
  fs.mkdirSync(home, { recursive: true });
  await startAgent();
  during("install");
  await install();
  if ((await entry()).installed !== true) return;
  wrapTool();
  if (tool === "gemini") {
    await earlyExit();  // no display: the tool cannot open a browser and says so
    await startAgent({ DISPLAY: ":99" });
    await signInWithBrowser("sign-in with a browser");
  } else {
    await earlyExit();
    await signInWithBrowser("sign-in with no display");
  }
  await healthForm("OAuth files", true);
  await signOut();
  await startAgent();
  await apiKeys();
  await corrupted();
  refusals();
}

try {
  await main();
} catch (error) {
  report("FAIL", "driver", error.stack || String(error));
}
await stopAgent();
recordRoads();
if (fs.existsSync(logFile)) fs.copyFileSync(logFile, path.join(results, "ondrel.log"));
process.exit(failures ? 1 : 0);
