// The settings page in Chromium against the agent: status, start-at-login switch,
// confirmation, links, policy. Run by run.sh.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { palette, texts } from "./expected.mjs";
import {
  Agent, agentBinary, buildDir, cssColour, launchBrowser, makeHome, openPage, removeHome, sleep, startPageServer, waitFor,
} from "./support.mjs";

const HEALTH_INTERVAL_MS = 5000;
// A failed check needs the connection refusal on top of the interval; allow some slack.
const STATUS_SLACK_MS = 3000;

const isApi = (path, method) => (request) => {
  const url = new URL(request.url());
  return url.port === "21212" && url.pathname === path && (!method || request.method() === method);
};
const apiUrl = (path) => (url) => url.port === "21212" && url.pathname === path;

let pageServer;
let browser;

before(async () => {
  pageServer = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  pageServer?.stop();
});

// Runs `body(page, agent, home)` with a fresh agent under a prepared HOME and a fresh page.
async function withAgent(prepare, body, { route } = {}) {
  const home = makeHome(prepare);
  const agent = new Agent(home);
  let page;
  try {
    await agent.start();
    await route?.(browser.context);
    page = await openPage(browser.context, pageServer.url);
    await body(page, agent, home);
    const violations = await page.evaluate(() => window.__violations);
    assert.deepEqual(violations, [], "no content-security-policy violations");
  } finally {
    await page?.close();
    await browser.context.unrouteAll({ behavior: "ignoreErrors" });
    await agent.stop();
    removeHome(home);
  }
}

const statusText = (page) => page.locator('[data-testid="status"] span').nth(1);
const statusDot = (page) => page.locator('[data-testid="status-dot"]');
const toggle = (page) => page.getByRole("switch", { name: texts.openAtLogin });
const overlay = (page) => page.locator('[data-testid="overlay"]');
const style = (locator, property) => locator.evaluate((el, p) => getComputedStyle(el)[p], property);

// Waits out the track's colour transition.
async function expectSwitch(page, on) {
  const colour = cssColour(on ? palette.toggleTrackOn : palette.toggleTrackOff);
  await waitFor(async () => (await toggle(page).getAttribute("aria-checked")) === String(on) &&
    (await style(toggle(page), "backgroundColor")) === colour, 3000, `the switch to be ${on ? "on" : "off"}`);
}

function autostartFile(home) {
  return join(home, ".config", "autostart", "Ondrel.desktop");
}

describe("settings page against the agent", () => {
  test("status goes from Connecting... to running, to not responding when the agent stops, and back", async () => {
    let releaseFirst;
    const firstHeld = new Promise((r) => (releaseFirst = r));
    await withAgent(undefined, async (page, agent) => {
      // The first check is held, so the connecting state is on screen.
      await waitFor(async () => (await statusText(page).textContent()) === texts.connecting, 3000, "Connecting...");
      assert.equal(await style(statusDot(page), "backgroundColor"), cssColour(palette.textTertiary));
      releaseFirst();
      await waitFor(async () => (await statusText(page).textContent()) === texts.running, 10000, texts.running);
      assert.equal(await style(statusDot(page), "backgroundColor"), cssColour(palette.success));

      await agent.stop();
      const stoppedAt = Date.now();
      await waitFor(async () => (await statusText(page).textContent()) === texts.notResponding,
        HEALTH_INTERVAL_MS + STATUS_SLACK_MS, texts.notResponding);
      assert.ok(Date.now() - stoppedAt <= HEALTH_INTERVAL_MS + STATUS_SLACK_MS);
      assert.equal(await style(statusDot(page), "backgroundColor"), cssColour(palette.error));

      await agent.start();
      const startedAt = Date.now();
      await waitFor(async () => (await statusText(page).textContent()) === texts.running,
        HEALTH_INTERVAL_MS + STATUS_SLACK_MS, `${texts.running} again`);
      assert.ok(Date.now() - startedAt <= HEALTH_INTERVAL_MS + STATUS_SLACK_MS);
    }, {
      route: async (context) => {
        let first = true;
        await context.route(apiUrl("/health"), async (route) => {
          if (first) {
            first = false;
            await firstHeld;
          }
          await route.continue();
        });
      },
    });
  });

  test("the switch reads {\"enabled\":false} and turning it on sends {\"enabled\":true} at once", async () => {
    await withAgent(undefined, async (page, agent, home) => {
      await expectSwitch(page, false);
      const [request] = await Promise.all([
        page.waitForRequest(isApi("/autostart", "POST"), { timeout: 2000 }),
        toggle(page).click(),
      ]);
      assert.equal(request.postData(), '{"enabled":true}');
      assert.equal((await request.allHeaders())["content-type"], "application/json");
      assert.equal(await overlay(page).count(), 0, "turning on asks nothing");
      const reply = await (await request.response()).json();
      // The agent registers itself as it runs, from its build tree too, and the switch
      // follows its answer.
      assert.deepEqual(reply, { enabled: true, success: true });
      await expectSwitch(page, true);
      assert.equal(await toggle(page).isDisabled(), false);
      assert.ok(readFileSync(autostartFile(home), "utf8").includes(`\nExec="${realpathSync(agentBinary)}"\n`),
        readFileSync(autostartFile(home), "utf8"));
    });
  });

  test("turning off asks first and sends {\"enabled\":false} only after Turn Off", async () => {
    const prepare = (home) => {
      mkdirSync(join(home, ".config", "autostart"), { recursive: true });
      writeFileSync(autostartFile(home), "[Desktop Entry]\nType=Application\nName=Ondrel\n");
    };
    await withAgent(prepare, async (page, agent, home) => {
      await sleep(500);  // the autostart reading has landed
      await expectSwitch(page, true);
      const posts = [];
      page.on("request", (r) => { if (isApi("/autostart", "POST")(r)) posts.push(r.postData()); });

      await toggle(page).click();
      await overlay(page).waitFor({ timeout: 2000 });
      assert.equal(await page.getByText(texts.confirmText, { exact: true }).count(), 1);
      // A click on the dimmed area outside the box does nothing.
      await page.mouse.click(5, 5);
      assert.equal(await overlay(page).count(), 1);
      // The health checks keep running under the confirmation.
      await page.waitForRequest(isApi("/health", "GET"), { timeout: HEALTH_INTERVAL_MS + 1000 });
      await page.getByRole("button", { name: texts.cancel, exact: true }).click();
      assert.equal(await overlay(page).count(), 0);
      await sleep(300);
      assert.deepEqual(posts, [], "Cancel sends nothing");
      await expectSwitch(page, true);

      await toggle(page).click();
      const [request] = await Promise.all([
        page.waitForRequest(isApi("/autostart", "POST"), { timeout: 2000 }),
        page.getByRole("button", { name: texts.turnOff, exact: true }).click(),
      ]);
      assert.equal(request.postData(), '{"enabled":false}');
      assert.equal(await overlay(page).count(), 0);
      assert.deepEqual(await (await request.response()).json(), { enabled: false, success: true });
      await expectSwitch(page, false);
      assert.equal(existsSync(autostartFile(home)), false, "the login entry is gone");
      assert.deepEqual(posts, ['{"enabled":false}']);
    });
  });

  test("a change the agent refuses ({\"success\":false}) leaves the switch where it was", async () => {
    // A file where the configuration folder should be: registering start at login must fail.
    const prepare = (home) => writeFileSync(join(home, ".config"), "not a folder");
    await withAgent(prepare, async (page) => {
      await expectSwitch(page, false);
      const before = await page.locator("body").innerText();
      const [request] = await Promise.all([
        page.waitForRequest(isApi("/autostart", "POST"), { timeout: 2000 }),
        toggle(page).click(),
      ]);
      const reply = await (await request.response()).json();
      assert.equal(reply.success, false);
      assert.equal(typeof reply.error, "string");
      await waitFor(async () => !(await toggle(page).isDisabled()), 2000, "the change to end");
      await expectSwitch(page, false);
      assert.equal(await page.locator("body").innerText(), before, "no message is shown");
    });
  });

  test("a second press while a change is in flight does nothing", async () => {
    let release;
    const held = new Promise((r) => (release = r));
    await withAgent(undefined, async (page) => {
      await expectSwitch(page, false);
      const posts = [];
      page.on("request", (r) => { if (isApi("/autostart", "POST")(r)) posts.push(r.postData()); });
      await toggle(page).click();
      await waitFor(async () => posts.length === 1, 2000, "the change to be sent");
      await waitFor(() => toggle(page).isDisabled(), 2000, "the switch to be disabled");
      assert.equal(await style(toggle(page), "opacity"), "0.5");
      await toggle(page).click({ force: true });
      await toggle(page).evaluate((el) => el.dispatchEvent(new MouseEvent("click", { bubbles: true })));
      await sleep(300);
      release();
      await waitFor(async () => !(await toggle(page).isDisabled()), 3000, "the change to end");
      assert.equal(await style(toggle(page), "opacity"), "1");
      assert.deepEqual(posts, ['{"enabled":true}']);
    }, {
      route: async (context) => {
        await context.route(apiUrl("/autostart"), async (route) => {
          if (route.request().method() === "POST") await held;
          await route.continue();
        });
      },
    });
  });

  test("replies that are not JSON are ignored", async () => {
    const cors = { "access-control-allow-origin": "*", "content-type": "text/html" };
    await withAgent(undefined, async (page) => {
      // The reading failed, so the switch keeps its initial position: on.
      await sleep(500);
      await expectSwitch(page, true);
      await toggle(page).click();
      const [request] = await Promise.all([
        page.waitForRequest(isApi("/autostart", "POST"), { timeout: 2000 }),
        page.getByRole("button", { name: texts.turnOff, exact: true }).click(),
      ]);
      assert.equal(request.postData(), '{"enabled":false}');
      await waitFor(async () => !(await toggle(page).isDisabled()), 2000, "the change to end");
      await expectSwitch(page, true);
      assert.equal(await statusText(page).textContent(), texts.running);
    }, {
      route: async (context) => {
        await context.route(apiUrl("/autostart"), (route) =>
          route.fulfill({ status: 200, headers: cors, body: "<html>not json</html>" }));
      },
    });
  });

  test("a reading without \"enabled\" ({}) leaves the switch on", async () => {
    await withAgent(undefined, async (page) => {
      await page.waitForResponse((r) => isApi("/autostart", "GET")(r.request()), { timeout: 3000 });
      await sleep(300);
      await expectSwitch(page, true);
    }, {
      route: async (context) => {
        await context.route(apiUrl("/autostart"), (route) => route.fulfill({
          status: 200, headers: { "access-control-allow-origin": "*" }, contentType: "application/json", body: "{}",
        }));
      },
    });
  });

  test("texts, links, footer and a screenshot at 480 x 600", async () => {
    await withAgent(undefined, async (page) => {
      await waitFor(async () => (await statusText(page).textContent()) === texts.running, 10000, texts.running);
      assert.equal(await page.title(), texts.title);
      assert.equal(await page.locator("html").getAttribute("lang"), "en");
      assert.equal(await page.locator("h1").textContent(), texts.title);
      const logo = page.getByRole("img", { name: texts.logoAlt });
      assert.deepEqual(await logo.evaluate((img) => [img.naturalWidth, img.width, img.height]), [256, 48, 48]);

      const card = page.getByRole("link", { name: new RegExp(texts.pluginCardTitle) });
      assert.equal(await card.getAttribute("target"), "_blank");
      assert.equal(await card.getAttribute("rel"), "noreferrer");
      assert.match(await card.getAttribute("href"), /^https:\/\//);
      assert.equal(await card.innerText(), `${texts.pluginCardTitle}\n${texts.pluginCardSubtitle}`);

      const feedback = page.getByRole("link", { name: texts.feedback, exact: true });
      assert.equal(await feedback.getAttribute("target"), "_blank");
      assert.equal(await feedback.getAttribute("rel"), "noreferrer");
      assert.match(await feedback.getAttribute("href"), /^https:\/\//);
      assert.equal(await style(feedback, "color"), cssColour(palette.textTertiary));
      const version = page.getByText(texts.version, { exact: true });
      assert.equal(await version.count(), 1);
      assert.equal(await style(version, "color"), cssColour(palette.textTertiary));
      assert.equal(await page.getByText(texts.openAtLogin, { exact: true }).count(), 1);
      assert.equal(await style(page.locator("body"), "backgroundColor"), "rgb(44, 44, 44)");
      // The page never scrolls.
      assert.equal(await style(page.locator("body"), "overflow"), "hidden");

      await sleep(400);  // the entry animation has finished
      const dir = join(buildDir, "ui_browser");
      mkdirSync(dir, { recursive: true });
      const file = join(dir, "settings-480x600.png");
      await page.screenshot({ path: file });
      const png = readFileSync(file);
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [480, 600]);
      console.log(`screenshot: ${file}`);
    });
  });

  test("the policy lets the page reach port 21212 under both names and nothing else", async () => {
    await withAgent(undefined, async (page) => {
      const results = await page.evaluate(async () => {
        const attempt = (url) => fetch(url).then((r) => `status ${r.status}`, () => "blocked");
        return {
          localhost: await attempt("http://localhost:21212/health"),
          loopback: await attempt("http://127.0.0.1:21212/health"),
          otherPort: await attempt("http://127.0.0.1:21213/health"),
          otherHost: await attempt("http://127.0.0.2:21212/health"),
        };
      });
      assert.deepEqual(results, {
        localhost: "status 200", loopback: "status 200", otherPort: "blocked", otherHost: "blocked",
      });
      const violations = await page.evaluate(() => window.__violations.splice(0));
      assert.deepEqual(violations.sort(), [
        "connect-src http://127.0.0.1:21213/health",
        "connect-src http://127.0.0.2:21212/health",
      ]);
    });
  });
});
