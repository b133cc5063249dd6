// Drives the agent with one real AI tool against the stand-in of its model API, the road the
// Figma plugin takes: settings, import, analysis, chats, a streamed chat, hypotheses, health.
// Prints one line per step, held or not, and checks what reached the model API and when.
// Started by run.sh inside a network namespace of its own (127.0.0.1:21212 is ours here):
//   node drive.mjs TOOL AGENT TOOL_BIN_DIR WORK_DIR RESULTS_DIR

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startStandIn, promptKind, insightProblems, hypothesisText, answers, faults } from "./standin.mjs";
import { importBody } from "./screens.mjs";
import { AGENT, call } from "./agent_client.mjs";

const [tool, agentProgram, toolBin, work, results] = process.argv.slice(2);
const STANDIN_PORT = 18080;
const streamMs = Number(process.env.ONDREL_REAL_STREAM_MS || 5000);
// A step whose tool has sent nothing to the model API for this long is waiting on something.
const STALL_MS = Number(process.env.ONDREL_REAL_STALL_MS || 30000);
// The faults of the model API to drive the tool through ("none" for the good road alone).
const FAULTS = (process.env.ONDREL_REAL_FAULTS || faults.join(",")).split(",").filter((f) => faults.includes(f));
// Those the streamed chat is driven through too.
const STREAM_FAULTS = FAULTS.filter((f) => f === "429" || f === "cut");
// The agent's time limits of a chat turn and an analysis, and the slack a step is given.
const CHAT_LIMIT_MS = 180000;
const ANALYSIS_LIMIT_MS = 300000;
const SLACK_MS = 15000;

// What the agent's road does with each tool: which calls carry the screenshots, which answers
// it streams, and whether a chat resumes the tool's own conversation.
const roads = {
  // snapshotChat: each delta of a streamed chat on screenshots is the whole answer so far.
  claude: { analysisKinds: ["journey", "insights"], chatImages: true, streamImages: true, partial: true, liveChat: true, resumes: false, snapshotChat: true },
  gemini: { analysisKinds: ["single"], chatImages: false, streamImages: true, partial: false, liveChat: false, resumes: true },
  codex: { analysisKinds: ["single"], chatImages: false, streamImages: false, partial: false, liveChat: false, resumes: true },
};
const road = roads[tool];

fs.mkdirSync(results, { recursive: true });
const requestsFile = path.join(results, "requests.jsonl");
fs.writeFileSync(requestsFile, "");
const stepsFile = path.join(results, "steps.txt");
fs.writeFileSync(stepsFile, "");

// The steps of the road in order; a step that an earlier failure left without its input is
// reported as skipped.
const roadSteps = ["start", "settings", "import", "analyze", "analysis images", "partial result", "chat 1", "chat 1 images", "chat 2", "chat 2 history",
  "chat stream", "chat stream live", "chat stream images", "chat stream history", "hypotheses", "chat 4", "chat 4 history",
  "two jobs", ...FAULTS.map((f) => `fault ${f}: chat`), ...STREAM_FAULTS.map((f) => `fault ${f}: chat stream`), ...(FAULTS.includes("cut") ? ["fault cut: analysis"] : []), "health"];
const reported = new Set();
let failures = 0;
function report(state, step, text) {
  reported.add(step);
  if (state === "FAIL") failures++;
  const line = `${tool.padEnd(6)} ${state.padEnd(4)} ${step}: ${text}`;
  console.log(line);
  fs.appendFileSync(stepsFile, line + "\n");
}
const held = (step, text) => report("held", step, text);
const failed = (step, text) => report("FAIL", step, text);
const notOnRoad = (step, text) => report("n/a", step, text);
const secs = (ms) => `${(ms / 1000).toFixed(1)} s`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// --- The tool's home, as its user would have it after a headless sign-in --------------------

const home = path.join(work, "home");
fs.mkdirSync(home, { recursive: true });
const base = `http://127.0.0.1:${STANDIN_PORT}`;
const env = { HOME: home, PATH: `${toolBin}:${path.join(work, "sys")}`, LANG: "C.UTF-8", TMPDIR: path.join(work, "tmp") };
fs.mkdirSync(env.TMPDIR, { recursive: true });
if (tool === "claude") {
  Object.assign(env, { ANTHROPIC_BASE_URL: base, ANTHROPIC_API_KEY: "sk-ant-standin" });
} else if (tool === "gemini") {
  Object.assign(env, { GOOGLE_GEMINI_BASE_URL: base, GEMINI_API_KEY: "standin-key" });
  fs.mkdirSync(path.join(home, ".gemini"), { recursive: true });
  fs.writeFileSync(path.join(home, ".gemini", "settings.json"), JSON.stringify({ security: { auth: { selectedType: "gemini-api-key" } } }, null, 2));
} else {
  Object.assign(env, { OPENAI_API_KEY: "sk-standin" });
  fs.mkdirSync(path.join(home, ".codex"), { recursive: true });
  fs.writeFileSync(
    path.join(home, ".codex", "config.toml"),
    `model = "gpt-5.5"\nmodel_provider = "standin"\n\n[model_providers.standin]\nname = "Stand-in"\nbase_url = "${base}/v1"\nenv_key = "OPENAI_API_KEY"\nwire_api = "responses"\n`,
  );
  // The tool's own headless sign-in: the key on standard input.
  const login = spawnSync(path.join(toolBin, "codex"), ["login", "--with-api-key"], { env, input: "sk-standin\n", encoding: "utf8", timeout: 60000 });
  if (login.status !== 0) console.log(`codex login --with-api-key exited ${login.status}: ${login.stderr}`);
}

// --- The stand-in and the agent -------------------------------------------------------------

const standin = await startStandIn({ tool, port: STANDIN_PORT, recordFile: requestsFile, streamMs });
const records = standin.records;
// The fault of the model API, also where run.sh's recorder reads it as each run of the tool
// starts: a run on a bad day is recorded as that fault's road. An analysis under a fault is
// named apart ("cut-analysis"), so that a tool whose analysis and chat take the same road keeps
// a recording of each.
const faultFile = path.join(results, "fault");
fs.writeFileSync(faultFile, "");
function setFault(fault, name = fault) {
  standin.setFault(fault);
  fs.writeFileSync(faultFile, name ?? "");
}

const agentOut = fs.openSync(path.join(results, "agent.stdout"), "w");
const agentErr = fs.openSync(path.join(results, "agent.stderr"), "w");
// Standard input is a pipe left open, as under a launcher or a terminal multiplexer: a tool
// that inherits it and waits for its end holds its run.
const agent = spawn(agentProgram, [], { cwd: home, env, stdio: ["pipe", agentOut, agentErr], detached: true });
agent.stdin.on("error", () => {});  // an agent that has gone no longer reads it
let agentExit = null;
agent.on("exit", (code, signal) => (agentExit = signal || code));
let stdinClosed = null;  // {step, after}: when the stall guard had to close it

// Waits for `work` while guarding against a stall: once the step has been running for
// STALL_MS with nothing sent to the model API, the agent's standard input is closed.
async function guarded(step, work) {
  const started = Date.now();
  const firstSeq = records.length;
  const guard = setInterval(() => {
    // A reachability probe is no sign of a run under way: only a request for an answer is.
    const asked = records.slice(firstSeq).some((r) => r.method === "POST");
    if (stdinClosed || asked || Date.now() - started < STALL_MS) return;
    stdinClosed = { step, after: Date.now() - started };
    agent.stdin.end();
  }, 500);
  try {
    return await work();
  } finally {
    clearInterval(guard);
  }
}

// The stand-in's records of the requests that arrived since `from` (an index into records).
const since = (from, kinds) => records.slice(from).filter((r) => !kinds || kinds.includes(r.kind));
const lastTurn = (record) => record.turns[record.lastUser] || { text: "", images: [] };
const earlierTurns = (record) => record.turns.slice(0, Math.max(0, record.lastUser));
// The images of the user's side of this exchange: the prompt's turn and the user turns around
// it since the last answer (a tool may put the images in a turn of their own).
function promptImages(record) {
  if (record.lastUser < 0) return [];
  let from = record.lastUser;
  while (from > 0 && record.turns[from - 1].role === "user") from--;
  let to = record.lastUser;
  while (to + 1 < record.turns.length && record.turns[to + 1].role === "user") to++;
  return record.turns.slice(Math.max(0, from), to + 1).flatMap((t) => t.images);
}
const describeImage = (i) => `${i.mime || "no type"} ${i.bytes} B` + (i.mime === `image/${i.magic}` ? "" : ` (bytes: ${i.magic})`);
const describeImages = (images) => (images.length ? images.map(describeImage).join(", ") : "none");
const before = (lead, what) => (lead < 0 ? `${secs(-lead)} after ${what}` : `only ${secs(lead)} before ${what}`);
const tagOf = (text) => (/stand-in chat answer \d+/.exec(text || "") || [null])[0];

function checkImages(step, requests, expected) {
  if (!requests.length) return failed(step, "no request reached the model API");
  const problems = [];
  for (const record of requests) {
    const images = promptImages(record);
    const good = images.filter((i) => (i.magic === "jpeg" || i.magic === "png") && i.bytes > 100);
    // A declared type that is not what the bytes are: the real service refuses such an image.
    const mislabelled = images.filter((i) => i.magic !== "url" && i.mime !== `image/${i.magic}`);
    if (mislabelled.length) problems.push(`#${record.seq} (${record.kind}) declared ${mislabelled.map(describeImage).join(", ")}`);
    // The screenshots that were sent, each once: no image twice, none left out.
    const distinct = new Set(good.map((i) => i.sha256)).size;
    if (good.length >= expected && distinct !== good.length) problems.push(`#${record.seq} (${record.kind}) carried ${good.length} images of which only ${distinct} differ`);
    if (good.length < expected) {
      const refs = (lastTurn(record).text.match(/@\/\S+\.(png|jpe?g)/g) || []).length;
      problems.push(`#${record.seq} (${record.kind}) carried ${good.length} of ${expected} images [${describeImages(images)}]` + (refs ? `; its prompt text still holds ${refs} @-references to image files` : ""));
    }
  }
  if (problems.length) {
    // Where a release cannot take the screenshots, the agent is to say so in its log.
    const log = path.join(home, ".ondrel", "logs", "ondrel.log");
    const warned = fs.existsSync(log) && fs.readFileSync(log, "utf8").split("\n").some((l) => l.includes("[WARN") && /screenshot|image/i.test(l));
    return failed(step, problems.join("; ") + `; the agent's log ${warned ? "warns" : "gives no warning"} of it`);
  }
  held(step, requests.map((r) => `#${r.seq} (${r.kind}): ${describeImages(promptImages(r))}`).join("; "));
}

// Whether the chat request carries the previous answer of this job's conversation, and as
// what: earlier turns of a resumed conversation, or the agent's own history in the prompt.
function checkHistory(step, record, previousTag) {
  if (!record) return failed(step, "no chat request reached the model API");
  if (!previousTag) return failed(step, "the previous chat gave no answer to look for");
  const earlier = earlierTurns(record);
  const inTurns = earlier.some((t) => t.role === "assistant" && t.text.includes(previousTag));
  const inPrompt = lastTurn(record).text.includes(previousTag);
  const foreign = earlier.find((t) => t.role === "user" && promptKind(t.text) === "hypotheses");
  const ownAnalysis = earlier.some((t) => t.role === "user" && road.analysisKinds.includes(promptKind(t.text)));
  const shape = `${earlier.filter((t) => t.role !== "system").length} earlier turns`;
  if (road.resumes) {
    if (foreign) return failed(step, `resumed another conversation: its earlier turns hold the hypotheses request, not this job's chat (${shape}; "${previousTag}" ${inTurns ? "among them" : "absent"})`);
    if (!inTurns) return failed(step, `the conversation was not resumed: "${previousTag}" is not among the ${shape}` + (inPrompt ? " (only in the prompt's history text)" : ""));
    if (!ownAnalysis) return failed(step, `resumed a conversation without this job's analysis (${shape})`);
    return held(step, `resumed this job's conversation: ${shape}, the analysis and "${previousTag}" among them`);
  }
  if (inPrompt || inTurns) return held(step, `"${previousTag}" reached the tool ${inTurns ? "as an earlier turn" : "in the prompt's conversation history"}`);
  failed(step, `"${previousTag}" is not in the request (${shape})`);
}

// --- The steps --------------------------------------------------------------------------------

async function main() {
  // start
  let up = false;
  for (let i = 0; i < 150 && !up && agentExit === null; i++) {
    try {
      up = (await call("GET", "/settings", undefined, 2000)).status === 200;
    } catch {
      await sleep(200);
    }
  }
  if (!up) {
    failed("start", `the agent did not answer on 127.0.0.1:21212 (exit ${agentExit}): ${fs.readFileSync(path.join(results, "agent.stderr"), "utf8").slice(-500)}`);
    return;
  }
  agentUp = true;
  held("start", `the agent answers; ${spawnSync(path.join(toolBin, tool), ["--version"], { env, encoding: "utf8", timeout: 60000 }).stdout.trim()}`);

  // settings
  const set = await call("POST", "/settings", { activeCli: tool, onboarded: true });
  const got = await call("GET", "/settings");
  if (set.json?.activeCli === tool && got.json?.activeCli === tool && got.json?.onboarded === true) held("settings", `activeCli "${tool}", onboarded`);
  else failed("settings", `POST answered ${set.text}, GET answered ${got.text}`);

  // import
  const body = importBody();
  const imported = await call("POST", "/import", body);
  const projectId = imported.json?.projectId;
  if (/^[0-9a-f-]{36}$/.test(projectId || "")) held("import", `3 PNG screenshots (${body.frames.map((f) => f.imageData.length).join(", ")} bytes of data URL): project ${projectId}`);
  else return failed("import", imported.text);

  // analyze and poll
  const analysisFrom = records.length;
  const analysisStart = Date.now();
  const started = await call("POST", "/analyze", { projectId });
  const jobId = started.json?.jobId;
  if (!jobId) return failed("analyze", `POST /analyze answered ${started.text}`);
  let job = null;
  let partialAt = null;
  let partialWhat = "";
  await guarded("analyze", async () => {
    while (Date.now() - analysisStart < 330000) {
      let view;
      try {
        view = await call("GET", `/jobs/${jobId}`);
      } catch {
        await sleep(250);
        continue;
      }
      job = view.json;
      const result = job?.result;
      if (job?.status === "running" && result && partialAt === null) {
        const steps = result.journey?.steps?.length || 0;
        const insights = result.insights?.length || 0;
        if (steps || insights) {
          partialAt = Date.now();
          partialWhat = `${steps} journey steps, ${insights} insights`;
        }
      }
      if (job?.status === "complete" || job?.status === "failed") break;
      await sleep(250);
    }
  });
  const analysisTook = Date.now() - analysisStart;
  const analysisRequests = since(analysisFrom, road.analysisKinds);
  if (job?.status === "complete") {
    const result = job.result || {};
    const problems = (result.insights || []).map((i) => i.problem);
    const missing = insightProblems.filter((p) => !problems.includes(p));
    const steps = result.journey?.steps?.length || 0;
    if (job.cli !== tool) failed("analyze", `the job ran with "${job.cli}", not the settings' "${tool}"`);
    else if (steps !== answers.journey.journey.steps.length || missing.length || result.overallScore !== 62) {
      failed("analyze", `complete after ${secs(analysisTook)} but the result is not the stand-in's answer: ${steps} steps, score ${result.overallScore}, missing insights ${JSON.stringify(missing)}`);
    } else held("analyze", `complete after ${secs(analysisTook)}: ${steps} journey steps, ${problems.length} insights, score 62; ${analysisRequests.length} analysis request(s) (${analysisRequests.map((r) => r.kind).join(", ")})`);
  } else {
    // A tool's failure text may carry its stack: the lines above the first frame say it.
    const error = job?.error ? { ...job.error, message: String(job.error.message).split(/\n\s+at /)[0] } : job;
    failed("analyze", `job ${job?.status ?? "unknown"} after ${secs(analysisTook)}: ${JSON.stringify(error)}`.slice(0, 800));
  }
  const kindsSeen = new Set(analysisRequests.map((r) => r.kind));
  const absent = road.analysisKinds.filter((k) => !kindsSeen.has(k));
  if (absent.length) failed("analysis prompts", `no ${absent.join(" or ")} prompt reached the model API (seen: ${since(analysisFrom).map((r) => r.kind).join(", ") || "nothing"})`);
  checkImages("analysis images", analysisRequests, body.frames.length);

  // A road that is not meant to stream is still timed once it shows a partial result.
  if (!road.partial && partialAt === null) {
    // What this road does instead: the one combined pass (a tool may send it more than once
    // on its own), and no pass of the two-pass road.
    const single = analysisRequests.filter((r) => r.kind === "single");
    const kinds = since(analysisFrom).map((r) => r.kind);
    if (!single.length || kinds.includes("journey") || kinds.includes("insights")) failed("partial result", `not the one combined pass: ${kinds.join(", ") || "nothing"} reached the model API`);
    else notOnRoad("partial result", `the combined pass (${single.map((r) => `#${r.seq}`).join(", ")}) and no partial result, as this tool's road is`);
  }
  else if (!analysisRequests.length) failed("partial result", "no analysis stream to compare with");
  else {
    const firstEnd = Math.min(...analysisRequests.map((r) => r.endedAt ?? Infinity));
    const lead = firstEnd - (partialAt ?? Infinity);
    const when = `the first analysis stream ended at +${secs(firstEnd - analysisStart)}`;
    if (partialAt === null) failed("partial result", `no partial result was seen while the job ran; ${when}`);
    else if (lead < 1000) failed("partial result", `the first partial result (${partialWhat}) appeared at +${secs(partialAt - analysisStart)}, ${before(lead, when)}`);
    else held("partial result", `${partialWhat} visible at +${secs(partialAt - analysisStart)}, while the stand-in was still streaming (${when})`);
  }
  analysisCompleted = job?.status === "complete";
  if (!analysisCompleted) return;
  analysesCompleted++;

  // chat twice (plain), then streamed
  const questions = [
    "What is the biggest problem on the sign-up screen?",
    "And how would you fix it first?",
    "Which screen should we test with users first?",
    "Summarise our conversation in one line.",
  ];
  const tags = [];
  async function plainChat(n) {
    const step = `chat ${n}`;
    const from = records.length;
    const chatStart = Date.now();
    let reply;
    try {
      reply = await guarded(step, () => call("POST", "/chat", { jobId, message: questions[n - 1] }, 200000));
    } catch (error) {
      failed(step, `POST /chat: ${error}`);
      return null;
    }
    const chats = since(from, ["chat"]);
    const record = chats[chats.length - 1];
    const tag = tagOf(record?.answer);
    tags[n] = tag;
    const history = reply.json?.chatHistory || [];
    if (reply.json?.error) failed(step, `the agent answered the error ${JSON.stringify(reply.json.error)} after ${secs(Date.now() - chatStart)}`);
    else if (!record) failed(step, `no chat request reached the model API; the agent answered ${reply.text.slice(0, 300)}`);
    else if (reply.json?.response !== record.answer) failed(step, `the reply is not the stand-in's answer: ${JSON.stringify(reply.json?.response).slice(0, 300)}`);
    else if (history.length !== 2 * n || history[2 * n - 2]?.content !== questions[n - 1] || history[2 * n - 1]?.content !== record.answer) {
      failed(step, `the chat history holds ${history.length} messages, not the ${2 * n} of this conversation: ${JSON.stringify(history).slice(0, 300)}`);
    } else held(step, `"${tag}" after ${secs(Date.now() - chatStart)}; history of ${history.length} messages`);
    return record;
  }

  const chat1 = await plainChat(1);
  if (road.chatImages) checkImages("chat 1 images", chat1 ? [chat1] : [], body.frames.length);
  else notOnRoad("chat 1 images", "the agent's plain chat sends no screenshots to this tool");
  const chat2 = await plainChat(2);
  checkHistory("chat 2 history", chat2, tags[1]);

  // chat stream
  {
    const step = "chat stream";
    const from = records.length;
    const streamStart = Date.now();
    const lines = [];
    try {
      await guarded(step, async () => {
        const response = await fetch(AGENT + "/chat/stream", {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({ jobId, message: questions[2] }),
          signal: AbortSignal.timeout(200000),
        });
        const decoder = new TextDecoder();
        let pending = "";
        for await (const piece of response.body) {
          pending += decoder.decode(piece, { stream: true });
          let cut;
          while ((cut = pending.indexOf("\n")) >= 0) {
            const line = pending.slice(0, cut);
            pending = pending.slice(cut + 1);
            if (line.trim()) lines.push({ at: Date.now(), value: JSON.parse(line) });
          }
        }
      });
    } catch (error) {
      failed(step, `POST /chat/stream: ${error}; ${lines.length} lines read`);
    }
    const chats = since(from, ["chat"]);
    const record = chats[chats.length - 1];
    tags[3] = tagOf(record?.answer);
    const deltas = lines.filter((l) => l.value.type === "delta");
    const text = road.snapshotChat ? (deltas[deltas.length - 1]?.value.text ?? "") : deltas.map((l) => l.value.text).join("");
    const grows = deltas.every((l, i) => i === 0 || l.value.text.startsWith(deltas[i - 1].value.text));
    const last = lines[lines.length - 1]?.value;
    if (!record) failed(step, `no chat request reached the model API; lines: ${JSON.stringify(lines.map((l) => l.value)).slice(0, 300)}`);
    else if (last?.type !== "done") failed(step, `the stream ended with ${JSON.stringify(last)} after ${deltas.length} deltas`);
    else if (road.snapshotChat && !grows) failed(step, `the deltas are not snapshots of one growing answer: ${JSON.stringify(deltas.map((l) => l.value.text)).slice(0, 200)}`);
    else if (text !== record.answer) {
      const doubled = text.length >= 2 * record.answer.length - 2 && text.includes(record.answer);
      const what = road.snapshotChat ? "the last snapshot is" : "the deltas joined are";
      failed(step, `${what} not the stand-in's answer (${text.length} bytes for ${record.answer.length}${doubled ? ": the text is doubled" : ""}): ${JSON.stringify(text).slice(0, 200)}`);
    } else held(step, `"${tags[3]}" in ${deltas.length} ${road.snapshotChat ? "snapshots" : "deltas"}, then done, after ${secs(Date.now() - streamStart)}`);

    if (!road.liveChat && deltas.length <= 1) {
      // What this road does instead: the one delta is the whole answer.
      if (deltas.length !== 1 || !record || deltas[0].value.text !== record.answer) failed("chat stream live", `${deltas.length} deltas, not one with the whole answer: ${JSON.stringify(deltas.map((l) => l.value.text)).slice(0, 200)}`);
      else notOnRoad("chat stream live", `the answer handed on whole, as one delta of ${deltas[0].value.text.length} bytes`);
    }
    else if (!record || !deltas.length) failed("chat stream live", "no delta to time");
    else {
      const lead = record.endedAt - deltas[0].at;
      const when = `the stand-in's stream ended at +${secs(record.endedAt - streamStart)}`;
      if (lead < 1000) failed("chat stream live", `the first of ${deltas.length} deltas arrived at +${secs(deltas[0].at - streamStart)}, ${before(lead, when)}`);
      else held("chat stream live", `the first of ${deltas.length} deltas at +${secs(deltas[0].at - streamStart)}, while the stand-in was still streaming (${when})`);
    }
    if (road.streamImages) checkImages("chat stream images", record ? [record] : [], body.frames.length);
    else notOnRoad("chat stream images", "the agent's streamed chat sends no screenshots to this tool");
    checkHistory("chat stream history", record, tags[2]);
  }

  // hypotheses
  {
    const from = records.length;
    const start = Date.now();
    let reply;
    try {
      reply = await guarded("hypotheses", () => call("POST", "/generate-hypotheses", { jobId, problem: insightProblems[0], stepIndex: 1 }, 150000));
    } catch (error) {
      reply = { status: 0, text: String(error), json: null };
    }
    const insight = reply.json?.insight;
    const asked = since(from, ["hypotheses"]);
    if (!asked.length) failed("hypotheses", `no hypotheses request reached the model API; the agent answered ${reply.status} ${reply.text.slice(0, 300)}`);
    else if (insight?.hypotheses?.[0]?.hypothesis !== hypothesisText || insight?.problem !== insightProblems[0] || insight?.screen !== answers.journey.journey.steps[1].step) {
      failed("hypotheses", `the agent answered ${reply.status} ${reply.text.slice(0, 400)}`);
    } else held("hypotheses", `1 hypothesis for "${insight.screen}" after ${secs(Date.now() - start)}`);
  }

  // a chat after the hypotheses: still this job's own conversation
  const chat4 = await plainChat(4);
  checkHistory("chat 4 history", chat4, tags[3]);

  await twoJobs(jobId, tags[4]);
  await faultSteps(jobId, projectId);
}

// Polls a job until it ends or `limit` passes; the job view, and how long it took.
async function waitForJob(jobId, limit) {
  const start = Date.now();
  let job = null;
  while (Date.now() - start < limit) {
    try {
      job = (await call("GET", `/jobs/${jobId}`)).json;
    } catch {}
    if (job?.status === "complete" || job?.status === "failed") break;
    await sleep(250);
  }
  return { job, took: Date.now() - start };
}

// One chat as the plugin asks it; what came back, the chat request the stand-in saw last, and
// how long it took.
async function askChat(jobId, message, timeoutMs = 200000) {
  const from = records.length;
  const start = Date.now();
  let reply;
  try {
    reply = await call("POST", "/chat", { jobId, message }, timeoutMs);
  } catch (error) {
    reply = { status: 0, text: String(error), json: null };
  }
  const chats = since(from, ["chat"]);
  return { reply, record: chats[chats.length - 1], took: Date.now() - start };
}

// Two jobs whose chats alternate: each chat continues its own job's conversation, never the
// other's (a mix-up of sessions shows only with two).
async function twoJobs(firstJob, firstTag) {
  const step = "two jobs";
  const imported = await call("POST", "/import", importBody());
  const started = await call("POST", "/analyze", { projectId: imported.json?.projectId });
  const secondJob = started.json?.jobId;
  if (!secondJob) return failed(step, `the second job did not start: ${started.text.slice(0, 300)}`);
  const { job } = await waitForJob(secondJob, ANALYSIS_LIMIT_MS + SLACK_MS);
  if (job?.status !== "complete") return failed(step, `the second job ended ${job?.status}: ${JSON.stringify(job?.error).slice(0, 300)}`);
  analysesCompleted++;
  const b1 = await askChat(secondJob, "Second job: what is the biggest problem?");
  const a = await askChat(firstJob, "First job: and what next?");
  const b2 = await askChat(secondJob, "Second job: and what next?");
  const tag = (r) => tagOf(r.record?.answer);
  const problems = [];
  for (const [name, r] of [["B1", b1], ["A", a], ["B2", b2]]) {
    if (r.reply.json?.error || r.reply.json?.response !== r.record?.answer) problems.push(`${name} answered ${r.reply.text.slice(0, 200)}`);
  }
  // What each chat carried of the conversations: its own job's last answer, not the other's.
  const carried = (r) => (r.record ? r.record.turns.map((t) => t.text).join("\n") : "");
  const own = [["A", a, firstTag, [tag(b1)]], ["B2", b2, tag(b1), [firstTag, tag(a)]]];
  for (const [name, r, mine, theirs] of own) {
    if (!mine || !carried(r).includes(mine)) problems.push(`${name} does not carry its own job's "${mine}"`);
    const foreign = theirs.filter((t) => t && carried(r).includes(t));
    if (foreign.length) problems.push(`${name} carries the other job's ${foreign.map((t) => `"${t}"`).join(", ")}`);
  }
  const histories = await Promise.all([firstJob, secondJob].map(async (id) => (await call("GET", `/jobs/${id}`)).json?.chatHistory?.length));
  if (problems.length) failed(step, problems.join("; "));
  else held(step, `chats B, A, B each continued their own job (${tag(b1)}, ${tag(a)}, ${tag(b2)}); histories of ${histories.join(" and ")} messages`);
}

// The assistant's messages a job keeps (the user's question is kept whatever the answer).
async function answersStored(jobId) {
  return (await assistantMessages(jobId)).length;
}

async function assistantMessages(jobId) {
  const history = (await call("GET", `/jobs/${jobId}`)).json?.chatHistory;
  return Array.isArray(history) ? history.filter((m) => m.role === "assistant").map((m) => m.content ?? m.text ?? m.message) : [];
}

// A turn that a tool recovered on its own (Claude Code asks once more without streaming when
// the streams broke off): held only when the answer is the whole answer of the last request,
// and that is what the job keeps, once.
async function recovered(jobId, before, text, record) {
  if (!record || text !== record.answer) return `the answer is not the whole answer of the last request (${String(text).length} bytes for ${record?.answer.length ?? 0})`;
  const stored = await assistantMessages(jobId);
  if (stored.length !== before + 1) return `the job's answers went from ${before} to ${stored.length}`;
  if (stored[stored.length - 1] !== record.answer) return `the job keeps ${JSON.stringify(String(stored[stored.length - 1]).slice(0, 200))}, not the answer`;
  return null;
}

// The texts that name each fault.
const namesFault = {
  429: /429|rate.?limit|quota|exhausted|too many/i,
  // Codex names a server error and an overloaded model in words of its own.
  500: /500|internal|high demand|server error/i,
  overloaded: /503|529|overload|unavailable|capacity|high demand/i,
  cut: /reset|terminated|socket|closed|broke off|network|fetch failed|premature|ECONN|connection|stream/i,
  stall: /time.?out|timed out/i,
  502: /502|bad gateway/i,
};

// The agent's WARN lines written since `from` (a size of its log), each cut to a readable
// length: what a fault step left in the log, printed beside the step for the reader.
const agentLog = path.join(home, ".ondrel", "logs", "ondrel.log");
const logSize = () => (fs.existsSync(agentLog) ? fs.statSync(agentLog).size : 0);
function noteWarnings(step, from) {
  const text = fs.existsSync(agentLog) ? fs.readFileSync(agentLog).subarray(from).toString("utf8") : "";
  const warned = text.split("\n").filter((l) => l.includes("[WARN]")).map((l) => (l.length > 400 ? `${l.slice(0, 400)}…` : l));
  report("log", step, warned.length ? warned.join(" | ") : "no WARN line");
}

// One streamed chat under `fault`: held when it ends within the limit either on an error line
// that names the failure, with nothing stored, or (a tool that recovered on its own) on the
// whole answer of the last request, which is what the plugin shows at the end and what the
// job keeps, once.
async function streamFaultStep(jobId, fault) {
  setFault(fault);
  const step = `fault ${fault}: chat stream`;
  const before = await answersStored(jobId);
  const start = Date.now();
  const lines = [];
  try {
    const response = await fetch(AGENT + "/chat/stream", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ jobId, message: `Under fault ${fault}, streamed: what first?` }),
      signal: AbortSignal.timeout(CHAT_LIMIT_MS + 60000),
    });
    const body = await response.text();
    for (const line of body.split("\n")) if (line.trim()) lines.push(JSON.parse(line));
  } catch (error) {
    lines.push({ type: "driver", message: String(error) });
  }
  const took = Date.now() - start;
  const after = await answersStored(jobId);
  const last = lines[lines.length - 1] || {};
  const seen = `${lines.length} lines ending ${JSON.stringify(last).slice(0, 300)} after ${secs(took)}`;
  const chats = records.filter((r) => r.kind === "chat" && r.receivedAt >= start);
  const deltas = lines.filter((l) => l.type === "delta").map((l) => l.text);
  // What the plugin shows at the end: the last snapshot, or the pieces joined.
  const shown = road.snapshotChat ? (deltas[deltas.length - 1] ?? "") : deltas.join("");
  if (took > CHAT_LIMIT_MS + SLACK_MS) failed(step, `${seen}: past the limit`);
  else if (last.type === "done" && fault === "cut") {
    const wrong = await recovered(jobId, before, shown, chats[chats.length - 1]);
    if (wrong) failed(step, `${seen}: what the plugin shows at the end: ${wrong}`);
    else held(step, `recovered: "${tagOf(shown)}" whole in the last of ${deltas.length} ${road.snapshotChat ? "snapshots" : "deltas"} after ${secs(took)} and ${chats.length} chat requests; the job keeps it once`);
  }
  else if (last.type !== "error") failed(step, `${seen}: a failed turn ended as a success`);
  else if (!namesFault[fault].test(last.message || "") && !/exit status/.test(last.message || "")) failed(step, `${seen}: the text does not name the failure`);
  else if (after !== before) failed(step, `${seen}: the job's answers went from ${before} to ${after}`);
  else held(step, seen);
}

// Each fault of the model API in turn: what the plugin sees, and after how long. Held when the
// chat or job ends within its time limit plus the slack with a text that names the failure,
// and nothing of it is stored.
async function faultSteps(jobId, projectId) {
  for (const fault of FAULTS) {
    const step = `fault ${fault}: chat`;
    const logFrom = logSize();
    setFault(fault);
    const before = await answersStored(jobId);
    const { reply, record, took } = await askChat(jobId, `Under fault ${fault}: what would you change?`, CHAT_LIMIT_MS + 60000);
    const after = await answersStored(jobId);
    const text = String(reply.json?.error ?? reply.json?.response ?? reply.text);
    const seen = `${reply.json?.error ? "error" : "answer"} ${JSON.stringify(text.split(/\n\s+at /)[0].slice(0, 300))} after ${secs(took)}`;
    if (took > CHAT_LIMIT_MS + SLACK_MS) failed(step, `${seen}: past the limit of ${secs(CHAT_LIMIT_MS)} + ${secs(SLACK_MS)}`);
    else if (!reply.json?.error && fault === "cut" && reply.status === 200) {
      const wrong = await recovered(jobId, before, reply.json?.response, record);
      if (wrong) failed(step, `${seen}: ${wrong}`);
      else held(step, `recovered: "${tagOf(record.answer)}" whole after ${secs(took)}, ${records.filter((r) => r.kind === "chat" && r.receivedAt >= Date.now() - took).length} chat requests; the job keeps it once`);
    }
    else if (!reply.json?.error) failed(step, `${seen}: the failure was answered as a success`);
    else if (!namesFault[fault].test(text)) failed(step, `${seen}: the text does not name the failure`);
    else if (after !== before) failed(step, `${seen}: the job's answers went from ${before} to ${after}`);
    else held(step, seen);
    noteWarnings(step, logFrom);
  }
  // The streamed chat on an error status (the resumed or ACP road of a tool differs from its
  // plain chat's) and on a cut stream, whose pieces may already have been shown.
  for (const fault of STREAM_FAULTS) {
    const logFrom = logSize();
    await streamFaultStep(jobId, fault);
    noteWarnings(`fault ${fault}: chat stream`, logFrom);
  }
  if (FAULTS.includes("cut")) {
    setFault("cut", "cut-analysis");
    {
      const step = "fault cut: analysis";
      const logFrom = logSize();
      const started = await call("POST", "/analyze", { projectId });
      const id = started.json?.jobId;
      if (!id) failed(step, `POST /analyze answered ${started.text.slice(0, 300)}`);
      else {
        const { job, took } = await waitForJob(id, ANALYSIS_LIMIT_MS + 60000);
        const message = String(job?.error?.message ?? "").split(/\n\s+at /)[0];
        const seen = `job ${job?.status} after ${secs(took)}: ${JSON.stringify(job?.error ?? null).slice(0, 300)}`;
        if (took > ANALYSIS_LIMIT_MS + SLACK_MS) failed(step, `${seen}: past the limit`);
        else if (job?.status === "complete") {
          // A tool may recover on its own (Claude Code asks again without streaming): then the
          // result must be the whole answer, never a cut one.
          analysesCompleted++;
          const problems = (job.result?.insights || []).map((i) => i.problem);
          const whole = job.result?.overallScore === 62 && insightProblems.every((p) => problems.includes(p));
          if (whole) held(step, `recovered: job complete after ${secs(took)} with the stand-in's whole answer`);
          else failed(step, `${seen}: a cut answer ended as a success`);
        } else if (job?.status !== "failed") failed(step, `${seen}: the job did not end`);
        else if (!namesFault.cut.test(message) && !/exit status/.test(message)) failed(step, `${seen}: the text does not name the failure`);
        else held(step, seen);
      }
      noteWarnings(step, logFrom);
    }
  }
  setFault(null);
  // The log names every failed run's reason.
  const log = path.join(home, ".ondrel", "logs", "ondrel.log");
  const warned = fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter((l) => l.includes("[WARN] [cli]")).length : 0;
  if (FAULTS.length) {
    if (warned === 0) failed("fault log", "no failed run is named in the agent's log");
    else held("fault log", `${warned} WARN lines name the failed runs`);
  }
}

async function health() {
  {
    const expected = analysesCompleted;
    const health = await call("GET", "/health", undefined, 60000);
    const entry = (health.json?.availableCLIs || []).find((e) => e.id === tool);
    const problems = [];
    if (health.json?.status !== "ok") problems.push(`status ${health.json?.status}`);
    if (health.json?.activeCli !== tool) problems.push(`activeCli ${JSON.stringify(health.json?.activeCli)}`);
    if (!entry?.installed) problems.push("not installed");
    if (!entry?.authenticated) problems.push("signed in with an API key the tool's own way, yet authenticated false");
    if ((health.json?.dailyUsage?.[tool] ?? 0) !== expected || health.json?.analysisCount !== expected) problems.push(`usage ${JSON.stringify(health.json?.dailyUsage)}, analysisCount ${health.json?.analysisCount}`);
    if (problems.length) failed("health", `${problems.join("; ")}: ${JSON.stringify(entry ?? health.text).slice(0, 400)}`);
    else held("health", `installed, authenticated (${JSON.stringify(entry.accountInfo)}), ${expected} analysis today`);
  }
}

let analysisCompleted = false;
let analysesCompleted = 0;  // every analysis that completed counts towards the day's usage
let agentUp = false;
try {
  await main();
} catch (error) {
  failed("driver", `${error.stack || error}; the agent ${agentExit === null ? "is running" : `exited: ${agentExit}`}`);
}
for (const step of roadSteps) if (step !== "health" && !reported.has(step)) report("skip", step, "an earlier step failed");
try {
  if (agentUp && agentExit === null) await health();
} catch (error) {
  failed("health", String(error));
}
if (!reported.has("health")) report("skip", "health", "the agent is not running");
if (stdinClosed) failed("standard input", `the ${stdinClosed.step} step sent nothing to the model API for ${secs(stdinClosed.after)} until the agent's standard input was closed: the tool waited on it`);
else held("standard input", "no tool run waited on the agent's standard input (left open)");

try {
  process.kill(-agent.pid, "SIGTERM");
} catch {}
await standin.close().catch(() => {});
const log = path.join(home, ".ondrel", "logs", "ondrel.log");
if (fs.existsSync(log)) fs.copyFileSync(log, path.join(results, "ondrel.log"));
console.log(`${tool.padEnd(6)} ${failures ? `${failures} step(s) failed` : "every step held"}; requests and logs in ${results}`);
process.exit(failures ? 1 : 0);
