// A loopback stand-in of one AI tool's model API: the Anthropic Messages API (Claude Code),
// the Gemini API (Gemini CLI, in -p or ACP mode alike) or the OpenAI Responses API (Codex
// CLI). It answers the agent's prompts with fixed valid answers, streamed slowly in small
// pieces, answers whatever else the tool asks on its own with a short text (or a value of the
// JSON schema it asked for), and records every request: the conversation it carried, its
// images, and when its answer started and ended.
//
// Used by drive.mjs; also runs by itself for a look at a tool's traffic:
//   node standin.mjs claude|gemini|codex PORT [RECORD.jsonl]

import http from "node:http";
import fs from "node:fs";
import { createHash } from "node:crypto";
import { pathToFileURL } from "node:url";

// --- The fixed answers --------------------------------------------------------------------

const steps = [
  { step: "Open the app", userNeed: "See what the service offers", status: "present", issue: null },
  { step: "Enter email", userNeed: "Give an address to sign up with", status: "partial", issue: "The email field has no hint of the expected format." },
  { step: "Confirm email", userNeed: "Know that the address was accepted", status: "missing", issue: "No screen confirms the address." },
  { step: "Start using", userNeed: "Reach the first useful screen", status: "unverified", issue: "첨부된 화면에 해당 단계가 없어 확인할 수 없어요." },
];

const flowSummary = { title: "Sign-up gaps", description: "A new user signs up but never learns whether the email was accepted." };

function insight(index, stepKey) {
  const problems = [
    "stand-in insight 1: the user cannot tell whether the email was accepted before moving on.",
    "stand-in insight 2: the user has to guess the password rules until the form refuses one.",
  ];
  return {
    screen: index === 0 ? "Welcome" : "Sign up",
    elementRef: index + 1,
    ...stepKey(index),
    problem: problems[index],
    priority: index === 0 ? "high" : "medium",
    hypotheses: [
      {
        hypothesis: `If we confirm each step as it completes, fewer users will abandon sign-up (${index + 1}).`,
        basis: [{ name: "Feedback principle", desc: "Users continue when they see their action took effect." }],
        actions: [{ action: "Inline confirmation under the email field", effect: "Sign-up completion up", effort: "low", impact: "high" }],
      },
    ],
  };
}

export const answers = {
  journey: { journey: { flow: "Sign up", steps }, flowSummary, overallScore: 62 },
  insights: { insights: [0, 1].map((i) => insight(i, (n) => ({ journeyStep: steps[n + 1].step }))) },
  single: {
    journey: { flow: "Sign up", steps },
    insights: [0, 1].map((i) => insight(i, (n) => ({ journeyStepIndex: n + 1 }))),
    flowSummary,
    overallScore: 62,
  },
  hypotheses: {
    hypotheses: [
      {
        hypothesis: "stand-in hypothesis: if we show the password rules up front, more users will finish sign-up.",
        basis: [{ name: "Error prevention", desc: "Rules known in advance prevent failed attempts." }],
        actions: [{ action: "Rule checklist beside the password field", effect: "Form errors down", effort: "low", impact: "medium" }],
      },
    ],
  },
};

export const insightProblems = answers.insights.insights.map((i) => i.problem);
export const hypothesisText = answers.hypotheses.hypotheses[0].hypothesis;

// The answer to the n-th chat question (1-based); its tag tells the answers apart.
export function chatTag(n) {
  return `stand-in chat answer ${n}`;
}
function chatAnswer(n) {
  return (
    `**${chatTag(n)}.** The sign-up screen leaves the user unsure whether the email was accepted.\n` +
    "- Evidence: the journey step \"Confirm email\" is missing.\n" +
    "- Evidence: the insight on the Welcome screen says so.\n" +
    "> **Bottom line:** confirm the address on the spot."
  );
}

// --- What a prompt asks for -----------------------------------------------------------------

// The kind of prompt the agent composed, read from the text of the last user turn.
export function promptKind(text) {
  if (text.includes("Generate hypotheses and action items for the following UX problem")) return "hypotheses";
  if (text.includes("## Analysis Task — Journey only")) return "journey";
  if (text.includes("## Analysis Task — Insights only")) return "insights";
  if (text.includes("## Analysis Criteria")) return "single";
  if (text.includes("\n\nUser question:\n")) return "chat";
  return "other";
}

// A value of a JSON schema, for the tools' own structured side requests (a next-speaker
// check, a model router, a title): the first of each enum, the least number allowed (1 when
// none is given), "user" for free text.
function valueOfSchema(schema, depth = 0) {
  if (!schema || typeof schema !== "object" || depth > 8) return "user";
  if (Array.isArray(schema.enum) && schema.enum.length) return schema.enum[0];
  if (schema.const !== undefined) return schema.const;
  const pick = schema.anyOf || schema.oneOf;
  if (Array.isArray(pick) && pick.length) return valueOfSchema(pick[0], depth + 1);
  let type = schema.type;
  if (Array.isArray(type)) type = type.find((t) => t !== "null") || type[0];
  type = typeof type === "string" ? type.toLowerCase() : type;
  if (type === "object" || schema.properties) {
    const out = {};
    for (const [key, sub] of Object.entries(schema.properties || {})) out[key] = valueOfSchema(sub, depth + 1);
    return out;
  }
  if (type === "array") return [];
  if (type === "boolean") return false;
  if (type === "integer" || type === "number") return schema.minimum ?? 1;
  return "user";
}

// --- Reading the three wire formats into one shape ------------------------------------------

function imageOf(mime, base64) {
  const data = typeof base64 === "string" ? base64 : "";
  const bytes = Buffer.from(data.slice(0, 16), "base64");
  let magic = "unknown";
  if (bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47) magic = "png";
  else if (bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) magic = "jpeg";
  return {
    mime: mime || "",
    magic,
    bytes: Math.floor((data.replace(/=+$/, "").length * 3) / 4),
    sha256: createHash("sha256").update(Buffer.from(data, "base64")).digest("hex").slice(0, 16),
  };
}

function imageOfDataUrl(url) {
  const match = /^data:([^;,]*)(;base64)?,(.*)$/s.exec(url || "");
  return match ? imageOf(match[1], match[3]) : { mime: "", magic: "url", bytes: 0, ref: String(url).slice(0, 200) };
}

function textOfParts(parts) {
  return parts.filter((p) => typeof p === "string").join("\n");
}

// Anthropic Messages: system, messages[{role, content: string | blocks}].
function readAnthropic(body) {
  const turns = [];
  for (const message of body.messages || []) {
    const texts = [];
    const images = [];
    const content = typeof message.content === "string" ? [{ type: "text", text: message.content }] : message.content || [];
    for (const block of content) {
      if (block.type === "text") texts.push(block.text);
      else if (block.type === "image") images.push(block.source?.type === "base64" ? imageOf(block.source.media_type, block.source.data) : { mime: "", magic: "url", bytes: 0 });
      else if (block.type === "tool_result") texts.push(typeof block.content === "string" ? block.content : JSON.stringify(block.content));
    }
    turns.push({ role: message.role === "assistant" ? "assistant" : "user", text: textOfParts(texts), images });
  }
  return turns;
}

// Gemini: contents[{role: user|model, parts[{text} | {inlineData:{mimeType, data}} | ...]}].
function readGemini(body) {
  const turns = [];
  for (const content of body.contents || []) {
    const texts = [];
    const images = [];
    for (const part of content.parts || []) {
      if (typeof part.text === "string") {
        if (!part.thought) texts.push(part.text);
      } else if (part.inlineData) images.push(imageOf(part.inlineData.mimeType, part.inlineData.data));
      else if (part.fileData) images.push({ mime: part.fileData.mimeType || "", magic: "url", bytes: 0, ref: part.fileData.fileUri });
      else if (part.functionResponse) texts.push(JSON.stringify(part.functionResponse));
      else if (part.functionCall) texts.push(JSON.stringify(part.functionCall));
    }
    turns.push({ role: content.role === "model" ? "assistant" : "user", text: textOfParts(texts), images });
  }
  return turns;
}

// OpenAI Responses: input (string | items[{type: message, role, content[{input_text} |
// {input_image} | {output_text}]}]); other items (reasoning, calls) carry no conversation text.
function readResponses(body) {
  if (typeof body.input === "string") return [{ role: "user", text: body.input, images: [] }];
  const turns = [];
  for (const item of body.input || []) {
    if (item.type && item.type !== "message") continue;
    const texts = [];
    const images = [];
    const content = typeof item.content === "string" ? [{ type: "input_text", text: item.content }] : item.content || [];
    for (const part of content) {
      if (typeof part.text === "string") texts.push(part.text);
      else if (part.type === "input_image") images.push(imageOfDataUrl(part.image_url));
    }
    const role = item.role === "assistant" ? "assistant" : item.role === "user" ? "user" : "system";
    turns.push({ role, text: textOfParts(texts), images });
  }
  return turns;
}

// The prompt this request answers: the last user turn that holds one of the agent's prompts
// (a tool may add turns of its own after it, such as Claude Code's environment notes), else
// the last user turn with text.
function lastUserTurn(turns) {
  for (let i = turns.length - 1; i >= 0; i--) if (turns[i].role === "user" && promptKind(turns[i].text) !== "other") return i;
  for (let i = turns.length - 1; i >= 0; i--) if (turns[i].role === "user" && turns[i].text.trim()) return i;
  return -1;
}

// --- Streaming ------------------------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The answer cut into pieces of a few dozen characters, spread over `ms`. A chat answer's
// tag is a piece of its own, so that the rest is cut the same whatever its counter: a tool's
// recorded deltas are then the same from run to run once the counter is masked.
function pieces(text, ms) {
  const tag = /^\*\*stand-in chat answer \d+\.\*\*/.exec(text)?.[0] ?? "";
  const rest = text.slice(tag.length);
  const count = Math.max(8, Math.min(60, Math.ceil(rest.length / 40)));
  const size = Math.ceil(rest.length / count);
  const out = tag ? [tag] : [];
  for (let at = 0; at < rest.length; at += size) out.push(rest.slice(at, at + size));
  return { list: out, gap: ms / Math.max(1, out.length) };
}

// The tokens an answer is counted as: its length with the chat counter at one digit, so that
// the usage a tool prints does not change with how many questions came before.
function tokensOf(text) {
  return Math.ceil(text.replace(/stand-in chat answer \d+/g, "stand-in chat answer 0").length / 4);
}

function sse(res, event, data) {
  res.write((event ? `event: ${event}\n` : "") + `data: ${JSON.stringify(data)}\n\n`);
}

// --- The server -----------------------------------------------------------------------------

// The bad days of a model API, as each service shows them. A fault applies to the requests
// for the agent's prompts (not to the tools' own side questions) until it is cleared:
//   "429", "500"   an error status with the service's JSON error;
//   "overloaded"   503 UNAVAILABLE (Gemini, OpenAI) or 529 overloaded_error (Anthropic);
//   "cut"          a third of the answer streamed, then the connection is reset;
//   "stall"        a third of the answer streamed, then nothing more (the connection stays open);
//   "502"          a gateway's HTML page, no JSON at all.
export const faults = ["429", "500", "overloaded", "cut", "stall", "502"];

function errorReply(tool, fault) {
  const status = fault === "overloaded" ? (tool === "claude" ? 529 : 503) : Number(fault);
  const message =
    fault === "429" ? "Resource has been exhausted (e.g. check quota)." : fault === "500" ? "Internal error encountered." : "The model is overloaded. Please try again later.";
  if (tool === "claude") {
    const type = fault === "429" ? "rate_limit_error" : fault === "500" ? "api_error" : "overloaded_error";
    return { status, body: { type: "error", error: { type, message: fault === "overloaded" ? "Overloaded" : message } } };
  }
  if (tool === "gemini") {
    const state = fault === "429" ? "RESOURCE_EXHAUSTED" : fault === "500" ? "INTERNAL" : "UNAVAILABLE";
    return { status, body: { error: { code: status, message, status: state } } };
  }
  const code = fault === "429" ? "rate_limit_exceeded" : fault === "500" ? "server_error" : "server_is_overloaded";
  return { status, body: { error: { message, type: code, param: null, code } } };
}

export function startStandIn({ tool, port, recordFile, streamMs = 5000, log = () => {} }) {
  const records = [];
  let chats = 0;
  let seq = 0;
  let fault = null;
  const clock = () => Date.now();

  function answerFor(kind, body, structured) {
    if (kind === "chat") return chatAnswer(++chats);
    if (answers[kind]) return JSON.stringify(answers[kind], null, 2);
    if (structured) return JSON.stringify(valueOfSchema(structured));
    return "OK";
  }

  // Kept from its arrival, so that a reader sees the streams still under way; written out
  // when its answer has ended.
  function record(entry) {
    if (recordFile) fs.appendFileSync(recordFile, JSON.stringify(entry) + "\n");
  }

  async function stream(res, entry, text, write) {
    const { list, gap } = pieces(text, entry.kind === "other" || entry.kind === "side" ? 0 : streamMs);
    entry.firstPieceAt = clock();
    // A cut or a stall comes a third of the way into the answer.
    const stopAt = entry.fault === "cut" || entry.fault === "stall" ? Math.max(1, Math.floor(list.length / 3)) : Infinity;
    for (const [index, piece] of list.entries()) {
      if (res.destroyed) break;
      if (index === stopAt) {
        if (entry.fault === "cut") res.socket?.resetAndDestroy?.() ?? res.destroy();
        else await new Promise((resolve) => res.on("close", resolve));
        throw new Error(`fault ${entry.fault}`);
      }
      write(piece);
      if (gap) await sleep(gap);
    }
  }

  async function anthropic(req, res, url, body, entry) {
    if (url.pathname.endsWith("/count_tokens")) {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ input_tokens: 100 }));
    }
    if (!url.pathname.endsWith("/v1/messages")) return notFound(res);
    const text = entry.answer;
    const id = `msg_standin_${entry.seq}`;
    const model = body.model || "claude-standin";
    const usage = { input_tokens: 100, output_tokens: tokensOf(text), cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
    if (!body.stream) {
      res.writeHead(200, { "content-type": "application/json" });
      entry.firstPieceAt = clock();
      return res.end(JSON.stringify({ id, type: "message", role: "assistant", model, content: [{ type: "text", text }], stop_reason: "end_turn", stop_sequence: null, usage }));
    }
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    sse(res, "message_start", { type: "message_start", message: { id, type: "message", role: "assistant", model, content: [], stop_reason: null, stop_sequence: null, usage: { ...usage, output_tokens: 1 } } });
    sse(res, "content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } });
    sse(res, "ping", { type: "ping" });
    await stream(res, entry, text, (piece) => sse(res, "content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: piece } }));
    sse(res, "content_block_stop", { type: "content_block_stop", index: 0 });
    sse(res, "message_delta", { type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: usage.output_tokens } });
    sse(res, "message_stop", { type: "message_stop" });
    res.end();
  }

  async function gemini(req, res, url, body, entry) {
    const match = /\/models\/([^/:]+):(\w+)$/.exec(url.pathname);
    if (!match) return notFound(res);
    const [, model, method] = match;
    const usageMetadata = { promptTokenCount: 100, candidatesTokenCount: tokensOf(entry.answer), totalTokenCount: 100 + tokensOf(entry.answer) };
    const chunk = (text, last) => ({
      candidates: [{ content: { role: "model", parts: [{ text }] }, index: 0, ...(last ? { finishReason: "STOP" } : {}) }],
      usageMetadata,
      modelVersion: model,
      responseId: `standin-${entry.seq}`,
    });
    if (method === "countTokens") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ totalTokens: 100 }));
    }
    if (method === "generateContent") {
      res.writeHead(200, { "content-type": "application/json" });
      entry.firstPieceAt = clock();
      return res.end(JSON.stringify(chunk(entry.answer, true)));
    }
    if (method !== "streamGenerateContent") return notFound(res);
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    const { list } = pieces(entry.answer, 0);
    let index = 0;
    await stream(res, entry, entry.answer, (piece) => {
      index++;
      res.write(`data: ${JSON.stringify(chunk(piece, index === list.length))}\r\n\r\n`);
    });
    res.end();
  }

  async function responses(req, res, url, body, entry) {
    if (!url.pathname.endsWith("/responses")) return notFound(res);
    const text = entry.answer;
    const id = `resp_standin_${entry.seq}`;
    const itemId = `msg_standin_${entry.seq}`;
    const usage = { input_tokens: 100, input_tokens_details: { cached_tokens: 0 }, output_tokens: tokensOf(text), output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 100 + tokensOf(text) };
    const item = { type: "message", id: itemId, role: "assistant", status: "completed", content: [{ type: "output_text", text, annotations: [] }] };
    const response = (status) => ({ id, object: "response", created_at: Math.floor(clock() / 1000), status, model: body.model || "standin", output: status === "completed" ? [item] : [], usage: status === "completed" ? usage : null });
    if (body.stream === false) {
      res.writeHead(200, { "content-type": "application/json" });
      entry.firstPieceAt = clock();
      return res.end(JSON.stringify(response("completed")));
    }
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    let n = 0;
    const event = (type, data) => sse(res, type, { type, sequence_number: n++, ...data });
    event("response.created", { response: response("in_progress") });
    event("response.in_progress", { response: response("in_progress") });
    event("response.output_item.added", { output_index: 0, item: { ...item, status: "in_progress", content: [] } });
    event("response.content_part.added", { item_id: itemId, output_index: 0, content_index: 0, part: { type: "output_text", text: "", annotations: [] } });
    await stream(res, entry, text, (piece) => event("response.output_text.delta", { item_id: itemId, output_index: 0, content_index: 0, delta: piece }));
    event("response.output_text.done", { item_id: itemId, output_index: 0, content_index: 0, text });
    event("response.content_part.done", { item_id: itemId, output_index: 0, content_index: 0, part: item.content[0] });
    event("response.output_item.done", { output_index: 0, item });
    event("response.completed", { response: response("completed") });
    res.end();
  }

  function notFound(res) {
    res.writeHead(404, { "content-type": "application/json" });
    res.end(JSON.stringify({ error: { code: 404, message: "not served by the stand-in", status: "NOT_FOUND" } }));
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const receivedAt = clock();
      const url = new URL(req.url, "http://127.0.0.1");
      const raw = Buffer.concat(chunks).toString("utf8");
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        body = { unparsed: raw.slice(0, 2000) };
      }
      let turns = [];
      if (req.method === "POST") {
        if (tool === "claude") turns = readAnthropic(body);
        else if (tool === "gemini") turns = readGemini(body);
        else turns = readResponses(body);
      }
      const last = lastUserTurn(turns);
      const structured = body.generationConfig?.responseJsonSchema || body.generationConfig?.responseSchema || body.text?.format?.schema || null;
      // A request for a value of a schema is the tool's own side question about the prompt
      // (Gemini CLI's model router and next-speaker check carry the prompt too).
      const kind = structured ? "side" : last >= 0 ? promptKind(turns[last].text) : "other";
      const entry = {
        seq: ++seq,
        method: req.method,
        path: url.pathname + url.search,
        model: body.model || (/\/models\/([^/:]+)/.exec(url.pathname) || [])[1] || null,
        stream: tool === "gemini" ? url.pathname.includes(":streamGenerateContent") : !!body.stream,
        kind,
        turns,
        lastUser: last,
        receivedAt,
        firstPieceAt: null,
        endedAt: null,
        answer: "",
      };
      entry.answer = req.method === "POST" ? answerFor(kind, body, structured) : "";
      const prompted = ["journey", "insights", "single", "hypotheses", "chat"].includes(kind);
      if (fault && prompted && req.method === "POST") entry.fault = fault;
      records.push(entry);
      log(`stand-in: #${entry.seq} ${req.method} ${entry.path} kind=${kind} turns=${turns.length} images=${turns.reduce((n, t) => n + t.images.length, 0)}`);
      try {
        if (req.method === "HEAD") res.writeHead(200).end();  // a reachability probe
        else if (req.method !== "POST") notFound(res);
        else if (entry.fault === "502") {
          res.writeHead(502, { "content-type": "text/html" });
          res.end("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n");
        } else if (["429", "500", "overloaded"].includes(entry.fault)) {
          const { status, body: error } = errorReply(tool, entry.fault);
          res.writeHead(status, { "content-type": "application/json", ...(entry.fault === "429" ? { "retry-after": "1" } : {}) });
          res.end(JSON.stringify(error));
        }
        else if (tool === "claude") await anthropic(req, res, url, body, entry);
        else if (tool === "gemini") await gemini(req, res, url, body, entry);
        else await responses(req, res, url, body, entry);
      } catch (error) {
        entry.error = String(error);
        if (!res.headersSent) res.writeHead(500);
        res.end();
      }
      entry.endedAt = clock();
      record(entry);
    });
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(port, "127.0.0.1", () => resolve({ server, records, setFault: (f) => (fault = f), close: () => new Promise((r) => {
      server.close(r);
      server.closeAllConnections();
    }) }));
  });
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [tool, port, recordFile] = process.argv.slice(2);
  if (!["claude", "gemini", "codex"].includes(tool) || !port) {
    console.error("usage: node standin.mjs claude|gemini|codex PORT [RECORD.jsonl]");
    process.exit(2);
  }
  await startStandIn({ tool, port: Number(port), recordFile, log: (line) => console.log(line) });
  console.log(`stand-in for ${tool} on 127.0.0.1:${port}`);
}
