// Exit 0 when the agent serves GET /health and GET /autostart; 77 with the reason when it
// does not; 1 when the test cannot run at all (port 21212 taken by another process).
import { portIsFree, probeAgent } from "./support.mjs";

if (!(await portIsFree(21212))) {
  console.log("port 21212 is already in use; stop the running agent first");
  process.exit(1);
}
const result = await probeAgent();
if (!result.ok) {
  console.log(result.why);
  process.exit(77);
}
