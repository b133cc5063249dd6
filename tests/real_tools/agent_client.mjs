// The agent as the plugin reaches it, for the scripts that drive it inside their network
// namespace (127.0.0.1:21212 is theirs there).

export const AGENT = "http://127.0.0.1:21212";

// One request: its status, its text, and the text read as JSON (null when it is not).
export async function call(method, route, body, timeoutMs = 30000) {
  const response = await fetch(AGENT + route, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: response.status, text, json };
}
