// Turns what one release of a tool printed on standard output during a run of drive.mjs
// (run.sh's recorder: NAME.args, its arguments NUL-separated, NAME.fault, the fault of the
// model API it started under, NAME.out, and NAME.status, how it ended) into the fixtures the
// fake tools replay: one file per road and per bad day's fault ("exec-resume-...-429"), one
// run of each, its secrets and ids masked, cut to a few KB. A new release then shows up as a
// diff of these files in review.
//   node fixtures.mjs TOOL RELEASE RECORDED_DIR FIXTURES_DIR

import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

// At most this many lines of a road: its first ones and its last ones (where it ends).
const HEAD_LINES = 24;
const TAIL_LINES = 6;

// The road a run was on, from its subcommand and options alone (never its prompt, nor the
// values of its options, except the output format, which decides what it prints).
function roadOf(args) {
  const valued = new Set(["-o", "--output-format"]);
  const skipped = new Set(["verbose", "allowedTools", "model", "input-format", "skip-git-repo-check", "include-directories"]);
  const words = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === "--") break;
    if (i === 0 && !arg.startsWith("-")) words.push(arg);
    else if (i === 1 && words[0] === "exec" && arg === "resume") words.push(arg);
    else if (arg.startsWith("-") && arg.length > 1) {
      const name = arg.replace(/^-+/, "");
      if (!skipped.has(name)) words.push(name);
      if (valued.has(arg) && i + 1 < args.length) words.push(args[++i]);
    }
  }
  return words.join("-").replace(/[^A-Za-z0-9-]+/g, "-") || "bare";
}

// Ids, secrets and run-to-run noise masked, so that two runs of the same release give the same
// bytes: UUIDs, the tools' session and response ids, keys, the home folder, times and dates,
// durations and latencies (any member named *_ms or *Ms) and retry delays, the process ids in
// socket names, sign-in links' challenges, states and callback ports, and the stand-in's chat
// answer counter (which depends on how many questions came before).
// Spacing is kept: a pretty-printed document stays as the tool laid it out.
export function masked(text, home) {
  return text
    .split(home).join("$HOME")
    .replace(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi, "00000000-0000-4000-8000-000000000000")
    .replace(/\b(sk-[A-Za-z0-9_-]{4,}|AIza[0-9A-Za-z_-]{4,}|standin-key)\b/g, "***")
    .replace(/\b(msg|resp|req|toolu|call)_[A-Za-z0-9_]+/g, "$1_0")
    .replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)/g, "2026-01-01T00:00:00.000Z")
    .replace(/(Today's date is )[^(\\\n]*?(?= \(|\.|\\n|\n)/g, "$1Thursday, January 1, 2026")
    .replace(/"([A-Za-z_]+_ms|[A-Za-z]+Ms|total_cost_usd|created_at|timestamp|costUSD)":(\s*)[\d.]+/g, (_, name, space) => `"${name}":${space}0`)
    .replace(/\/cc-socks\/\d+\.sock/g, "/cc-socks/0.sock")
    // A retry's delay, drawn at random by the tool (Gemini's "Retrying in 19s...").
    .replace(/(Retrying in )\d+(m?s)\b/g, "$10$2")
    // Sign-in links: their challenge, state and callback port; Claude's backups' times.
    .replace(/(https:\/\/claude\.ai\/oauth\/authorize\?)[A-Za-z0-9_-]+/g, "$1z-0")
    .replace(/\b(code_challenge|state)=[A-Za-z0-9_.~%-]+/g, "$1=0")
    .replace(/(localhost|127\.0\.0\.1)(%3A|:)\d{2,5}/g, (_, host, colon) => `${host}${colon}${host === "localhost" ? "1455" : "0"}`)
    .replace(/\.claude\.json\.(corrupted|backup)\.\d{10,}/g, ".claude.json.$1.0")
    .replace(/stand-in chat answer \d+/g, "stand-in chat answer N");
}

// A run's text masked as above, and its folders named: the home folder, the run's work folder,
// the tool's working folder, and the run's folder as a tool writes it into a name of its own
// (Claude's project folders).
export function maskedRun(text, { home, work, cwd }) {
  let body = masked(text, home || "/nonexistent");
  if (work) body = body.split(work).join("$WORK");
  body = body.replace(/ondrel-real-(tools|setup)[.-][A-Za-z0-9]{6}/g, "ondrel-real-$1.XXXXXX");
  if (cwd) body = body.split(cwd).join("$CWD");
  return body;
}

// How a recorded run ended: "exit N" or "signal N" as the recorder wrote it, or null for a run
// that never ended on its own (killed with its process group, as the agent's time limit does).
function endOf(recorded, name) {
  const file = path.join(recorded, `${name}.status`);
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").trim() : null;
}

// Whether a run's last line is a JSON-RPC reply (a result or an error for a request's id).
function answered(text) {
  try {
    const last = JSON.parse(text.trimEnd().split("\n").pop());
    return last?.jsonrpc === "2.0" && last.id !== undefined && !last.method && ("result" in last || "error" in last);
  } catch {
    return false;
  }
}

function main(tool, release, recorded, out) {
  fs.mkdirSync(out, { recursive: true });
  const seen = new Map();
  const goodRoad = new Map();  // a fault's road: the road its runs take on a good day
  const unfinished = [];
  const runs = fs.readdirSync(recorded).filter((f) => f.endsWith(".args")).sort();
  for (const file of runs) {
    const name = file.replace(/\.args$/, "");
    const args = fs.readFileSync(path.join(recorded, file), "utf8").split("\0").filter((a, i, all) => i < all.length - 1 || a);
    const output = path.join(recorded, `${name}.out`);
    if (!fs.existsSync(output)) continue;
    const text = fs.readFileSync(output, "utf8");
    if (!text.trim()) continue;
    // A run stopped from outside printed what it had when it was stopped, not what the
    // release prints on that road: kept apart, never a road's recording. A session the agent
    // ends once its turn is answered (Gemini's ACP mode, after a failed prompt) has said all it
    // had to say: its last line is the reply to the agent's last request.
    const end = endOf(recorded, name);
    let road = roadOf(args);
    if ((end === null && !answered(text)) || end?.startsWith("signal")) {
      unfinished.push(`${road} (${end ?? "killed"})`);
      continue;
    }
    // A run on a bad day is the road of that day's fault (the fault of the model API when it
    // started); on a good day, one that retried or ended in an error is a road of its own.
    const fault = fs.existsSync(path.join(recorded, `${name}.fault`)) ? fs.readFileSync(path.join(recorded, `${name}.fault`), "utf8").trim() : "";
    if (fault) {
      const good = road;
      road += `-${fault.replace(/[^A-Za-z0-9-]+/g, "-")}`;
      goodRoad.set(road, good);
    } else {
      if (/"retry":true/.test(text)) road += "-retried";
      if (/"is_error":true|"type":"turn\.failed"|"type":"error"|"error":\{/.test(text)) road += "-error";
    }
    let lines = text.split("\n");
    if (lines[lines.length - 1] === "") lines.pop();
    // A document printed over many lines (Gemini's JSON answer) is kept whole; JSON lines are cut.
    let whole = false;
    try {
      JSON.parse(text);
      whole = true;
    } catch {}
    if (!whole && lines.length > HEAD_LINES + TAIL_LINES) lines = [...lines.slice(0, HEAD_LINES), ...lines.slice(-TAIL_LINES)];
    const workHome = /"cwd":"([^"]*)"/.exec(text)?.[1];
    const body = maskedRun(lines.join("\n") + "\n", {
      home: process.env.ONDREL_REAL_HOME,  // the agent's working folder's parent: drive.mjs's WORK/home
      work: process.env.ONDREL_REAL_WORK,
      cwd: workHome,
    });
    // Of several runs on one road (two analysis passes start at once, chats differ only in
    // their counter), the one whose text sorts first: the same whichever started first.
    if (!seen.has(road) || body < seen.get(road)) seen.set(road, body);
  }
  // A run the fault never reached (a version or status probe while it was on) printed what it
  // prints on a good day: that road's recording is enough.
  for (const [road, good] of goodRoad) if (seen.get(road) === seen.get(good)) seen.delete(road);
  for (const [road, body] of seen) fs.writeFileSync(path.join(out, `${road}.jsonl`), body);
  console.log(`${tool.padEnd(6)} fixtures: ${[...seen.keys()].sort().map((r) => `${r}.jsonl`).join(", ") || "none"} in ${out}`);
  if (unfinished.length) console.log(`${tool.padEnd(6)} left out ${unfinished.length} run(s) that did not end on their own: ${unfinished.join(", ")}`);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) main(...process.argv.slice(2));
