// The page's only channel to the agent: plain HTTP to the local API server.
export const API_BASE = "http://localhost:21212";

export const HEALTH_INTERVAL_MS = 5000;

// True when the server answered with a 2xx status; the body is not read.
export async function checkHealth() {
  try {
    const reply = await fetch(`${API_BASE}/health`);
    return reply.ok;
  } catch {
    return false;
  }
}

// The registered start-at-login state, or undefined when it could not be read.
// A missing or null "enabled" counts as on.
export async function readStartAtLogin() {
  try {
    const reply = await fetch(`${API_BASE}/autostart`);
    const body = await reply.json();
    const enabled = body?.enabled;
    if (enabled === undefined || enabled === null) return true;
    return typeof enabled === "boolean" ? enabled : undefined;
  } catch {
    return undefined;
  }
}

// Asks the agent to change start at login; true only when it reports success.
export async function changeStartAtLogin(enabled) {
  try {
    const reply = await fetch(`${API_BASE}/autostart`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ enabled }),
    });
    const body = await reply.json();
    return body?.success === true;
  } catch {
    return false;
  }
}
